// The longest prefix of whole characters that is at most `maximum` UTF-16 code units long: a
// character outside the Basic Multilingual Plane counts two and is never split in half.
export function cutToUtf16Units(text: string, maximum: number): string {
  if (text.length <= maximum) return text;
  let end = Math.max(0, maximum);
  const last = text.charCodeAt(end - 1);
  const next = text.charCodeAt(end);
  if (end > 0 && last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) end -= 1;
  return text.slice(0, end);
}
