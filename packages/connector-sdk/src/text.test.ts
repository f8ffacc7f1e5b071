import { cutToUtf16Units } from './text';

const EMOJI = '😀';

describe('cutting to UTF-16 units', () => {
  it.each([
    ['a short text', 'abc', 5, 'abc'],
    ['a text at the bound', 'abcde', 5, 'abcde'],
    ['a longer text', 'abcdef', 5, 'abcde'],
    ['a pair that would be split', `ab${EMOJI}`, 3, 'ab'],
    ['a pair that fits whole', `ab${EMOJI}`, 4, `ab${EMOJI}`],
    ['a pair that ends the text after the bound', `${EMOJI}${EMOJI}`, 3, EMOJI],
    ['a lone high surrogate at the bound, a character of its own', 'ab\ud800c', 3, 'ab\ud800'],
    ['a lone low surrogate at the bound', 'ab\udc00c', 3, 'ab\udc00'],
    ['no room at all', `${EMOJI}a`, 0, ''],
  ])('keeps whole characters of %s', (_name, text, maximum, expected) => {
    expect(cutToUtf16Units(text, maximum)).toBe(expected);
  });
});
