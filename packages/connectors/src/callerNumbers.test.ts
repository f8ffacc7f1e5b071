import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { mayContainCallerDigits } from './callerNumbers';
import { normalizeLexwarePhoneNumber } from './providers/lexware/adapter';
import { normalizeMicrosoft365PhoneNumber } from './providers/microsoft-365/adapter';

const normalisers = [
  ['Microsoft 365', normalizeMicrosoft365PhoneNumber],
  ['Lexware', normalizeLexwarePhoneNumber],
] as const;

const digits = (min: number, max: number) => fc.stringMatching(new RegExp(`^\\d{${min},${max}}$`, 'u'));
const separator = fc.constantFrom('', ' ', '-', '/', '.', ' - ');
// Numbers as people type them: a direction mark, a scheme, "+", "00" or a trunk 0, a trunk 0 after
// the code, digit groups split by separators or brackets, an extension.
const typedNumber = fc
  .record({
    scheme: fc.constantFrom('', 'tel:', 'TEL: ', 'x-ms-tel:', ' tel: ', '\u200e', '\u200etel:'),
    start: fc.oneof(digits(1, 3).map((code) => `+${code}`), digits(1, 3).map((code) => `00${code}`), fc.constant('0'), fc.constant('')),
    trunk: fc.constantFrom('', ' (0)', '(0)', ' (0) ', ' 0', '-0', ' (0'),
    groups: fc.array(fc.tuple(separator, digits(1, 5), fc.boolean()), { minLength: 1, maxLength: 5 }),
    extension: fc.constantFrom('', ' ext. 12', ' x7', 'Durchwahl 305', '-12', ' EXT 4'),
  })
  .map(({ scheme, start, trunk, groups, extension }) =>
    [scheme, start, trunk, ...groups.map(([gap, group, bracketed]) => gap + (bracketed ? `(${group})` : group)), extension].join(''),
  );

describe('mayContainCallerDigits', () => {
  it.each(normalisers)('never turns down a text that the %s normaliser reads as the number', (_, normalise) => {
    fc.assert(
      fc.property(fc.oneof(typedNumber, fc.string()), (text) => {
        const number = normalise(text);
        if (number !== null) expect(mayContainCallerDigits(number)(text)).toBe(true);
      }),
      { numRuns: 5_000 },
    );
  });

  it('finds the run wherever the digits hold it, as a search over the digits alone would', () => {
    const callerNumber = fc.tuple(fc.constantFrom('1', '4', '9'), fc.stringMatching(/^[01]{7,14}$/u)).map(([first, rest]) => `+${first}${rest}`);
    // Digits of few kinds with gaps between them: partial matches that restart inside one another.
    const text = fc.array(fc.constantFrom('0', '1', '0', '1', ' ', '-', '(0)', '/'), { maxLength: 40 }).map((parts) => parts.join(''));
    fc.assert(
      fc.property(callerNumber, fc.oneof(text, fc.tuple(text, text, callerNumber).map(([before, after, number]) => before + number.slice(4) + after)), (number, candidate) => {
        expect(mayContainCallerDigits(number)(candidate)).toBe(candidate.replace(/\D/gu, '').includes(number.slice(4)));
      }),
      { numRuns: 5_000 },
    );
  });

  it('turns down texts without the number and every text for a number that is no caller number', () => {
    const forCaller = mayContainCallerDigits('+49301234567');
    expect(['+49 30 1234567', '030 123 45 67', '0049 (30) 1234567-0', 'tel:+49-30-1234567'].map(forCaller)).toEqual([true, true, true, true]);
    expect(['+49 30 7654321', '+49 30 123456', '', 'Zentrale'].map(forCaller)).toEqual([false, false, false, false]);
    for (const number of [undefined, null, '', '+4930', '49301234567', 12]) expect(mayContainCallerDigits(number)('+49 30 1234567')).toBe(false);
  });
});
