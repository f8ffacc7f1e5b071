import { z } from 'zod/mini';

// Length bounds in UTF-16 units, as the native side counts them. The schema library's own
// length checks count code points, so a text of supplementary characters would pass them with
// up to twice the units the native side allows.
export const maxUtf16Units = (maximum: number) =>
  z.refine<string>((text) => text.length <= maximum, { message: `At most ${maximum} UTF-16 units` });

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

// The longest prefix of whole characters that fits `maximum` UTF-16 units.
export function cutToUtf16Units(text: string, maximum: number): string {
  if (text.length <= maximum) return text;
  const end = maximum > 0 && isHighSurrogate(text.charCodeAt(maximum - 1)) ? maximum - 1 : maximum;
  return text.slice(0, Math.max(end, 0));
}
