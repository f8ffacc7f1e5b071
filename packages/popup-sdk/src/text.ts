import { z } from 'zod/mini';

// Lengths of the layout and values are UTF-16 units. The schema library's own length checks
// count code points, which would let a text of supplementary characters take twice the units.
export const maxUtf16Units = (maximum: number) =>
  z.refine<string>((text) => text.length <= maximum, { message: `At most ${maximum} UTF-16 units` });

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

// The longest prefix of whole characters that fits `maximum` UTF-16 units: a pair that would be
// split at the bound is dropped as a whole.
export function cutToUtf16Units(text: string, maximum: number): string {
  if (text.length <= maximum) return text;
  const end = maximum > 0 && isHighSurrogate(text.charCodeAt(maximum - 1)) ? maximum - 1 : maximum;
  return text.slice(0, Math.max(end, 0));
}
