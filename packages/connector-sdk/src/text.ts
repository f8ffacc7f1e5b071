import { z } from 'zod/mini';

// Length bounds in UTF-16 units, as the native side counts them; the schema library's own length
// checks count code points, so a text of supplementary characters would pass them with up to twice
// the units the native side allows.
export const maxUtf16Units = (maximum: number) =>
  z.refine<string>((text) => text.length <= maximum, { message: `At most ${maximum} UTF-16 units` });

export const utf16UnitsBetween = (minimum: number, maximum: number) =>
  z.refine<string>((text) => text.length >= minimum && text.length <= maximum, {
    message: `Expected ${minimum} to ${maximum} UTF-16 units`,
  });

// The longest prefix of whole characters that is at most `maximum` UTF-16 code units long: a
// character outside the Basic Multilingual Plane counts two and is never split in half, a lone
// surrogate counts as the character it is. The one cut of the web side; the native side cuts alike.
export function cutToUtf16Units(text: string, maximum: number): string {
  if (text.length <= maximum) return text;
  let end = Math.max(0, maximum);
  const last = text.charCodeAt(end - 1);
  const next = text.charCodeAt(end);
  if (end > 0 && last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) end -= 1;
  return text.slice(0, end);
}
