// Codes never reach the screen: each is matched, by exact value, by prefix or by a part it
// contains, to a fixed text; the first matching rule wins and anything unmatched takes the fallback.
export type CodeRule<T> =
  | { readonly exact: string; readonly value: T }
  | { readonly prefix: string; readonly value: T }
  | { readonly contains: string; readonly value: T };

export function matchCode<T>(code: string | null | undefined, rules: readonly CodeRule<T>[], fallback: T): T {
  if (typeof code !== 'string') return fallback;
  for (const rule of rules) {
    if ('exact' in rule && code === rule.exact) return rule.value;
    if ('prefix' in rule && code.startsWith(rule.prefix)) return rule.value;
    if ('contains' in rule && code.includes(rule.contains)) return rule.value;
  }
  return fallback;
}
