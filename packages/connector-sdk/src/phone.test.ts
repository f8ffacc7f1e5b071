import { readFileSync } from 'node:fs';
import metadata from 'libphonenumber-js/metadata.max.json';
import { callingCodeLength, NATIONAL_ZERO_CODES, withoutFormatCharacters, withoutTrunkZero } from './phone';

// The characters a regular expression of libphonenumber's metadata can begin a match with. Its
// patterns use literals, \d, classes with ranges, groups, alternatives and the quantifiers ?, *, +
// and {m,n}; anything else fails the test rather than being guessed at.
function firstCharacters(pattern: string): Set<string> {
  let at = 0;
  const digits = '0123456789';
  type Part = { first: Set<string>; empty: boolean };
  const alternatives = (): Part => {
    const parts = [sequence()];
    while (pattern[at] === '|') {
      at += 1;
      parts.push(sequence());
    }
    return { first: new Set(parts.flatMap((part) => [...part.first])), empty: parts.some((part) => part.empty) };
  };
  const sequence = (): Part => {
    const first = new Set<string>();
    let empty = true;
    while (at < pattern.length && pattern[at] !== '|' && pattern[at] !== ')') {
      const part = quantified(atom());
      if (empty) part.first.forEach((c) => first.add(c));
      empty = empty && part.empty;
    }
    return { first, empty };
  };
  const atom = (): Part => {
    const c = pattern[at++];
    if (c === '(') {
      if (pattern.startsWith('?:', at)) at += 2;
      const inner = alternatives();
      if (pattern[at++] !== ')') throw new Error(`unbalanced group in ${pattern}`);
      return inner;
    }
    if (c === '[') {
      const first = new Set<string>();
      if (pattern[at] === '^') throw new Error(`negated class in ${pattern}`);
      while (pattern[at] !== ']') {
        if (pattern.startsWith('\\d', at)) {
          [...digits].forEach((d) => first.add(d));
          at += 2;
        } else if (pattern[at + 1] === '-' && pattern[at + 2] !== ']') {
          for (let d = pattern.charCodeAt(at); d <= pattern.charCodeAt(at + 2); d += 1) first.add(String.fromCharCode(d));
          at += 3;
        } else first.add(pattern[at++] ?? '');
      }
      at += 1;
      return { first, empty: false };
    }
    if (c === '\\') {
      const escaped = pattern[at++];
      if (escaped !== 'd') throw new Error(`escape \\${escaped} in ${pattern}`);
      return { first: new Set(digits), empty: false };
    }
    if (c === undefined || !/[\d]/u.test(c)) throw new Error(`character ${c} in ${pattern}`);
    return { first: new Set([c]), empty: false };
  };
  const quantified = (part: Part): Part => {
    const c = pattern[at];
    let optional = false;
    if (c === '?' || c === '*') {
      optional = true;
      at += 1;
    } else if (c === '+') at += 1;
    else if (c === '{') {
      const end = pattern.indexOf('}', at);
      optional = pattern.slice(at + 1, end).split(',')[0] === '0';
      at = end + 1;
    }
    return { first: part.first, empty: part.empty || optional };
  };
  const whole = alternatives();
  if (at !== pattern.length) throw new Error(`unread rest of ${pattern}`);
  return whole.first;
}

// [calling code, international prefix, national number pattern, …] per region and non-geographic code.
const entries = [...Object.values(metadata.countries), ...Object.values(metadata.nonGeographic)] as unknown as [string, unknown, string][];

describe('country calling codes', () => {
  it('is a prefix-free code for every leading digit pair', () => {
    for (let pair = 10; pair <= 99; pair += 1) {
      const length = callingCodeLength(`${pair}0000000`);
      for (let third = 0; third <= 9; third += 1) expect(callingCodeLength(`${pair}${third}000000`)).toBe(length);
    }
  });

  it("gives every code of libphonenumber's metadata its length", () => {
    const codes = Object.keys(metadata.country_calling_codes);
    expect(codes.length).toBeGreaterThan(200);
    for (const code of codes) expect([code, callingCodeLength(`${code}1234567`)]).toEqual([code, code.length]);
  });

  it("names exactly the codes whose national numbers libphonenumber's metadata lets begin with 0", () => {
    const mayBeginWithZero = new Set(entries.filter(([, , pattern]) => firstCharacters(pattern).has('0')).map(([code]) => code));
    expect([...NATIONAL_ZERO_CODES].sort()).toEqual([...mayBeginWithZero].sort());
  });

  // The native phone rules' table: the same codes, by the same lengths.
  it('agrees with the native side', () => {
    const native = readFileSync('native/src/contacts/calling_codes.cpp', 'utf8');
    const named = (table: string) => [...(new RegExp(`${table}[^{]*\\{([^}]*)\\}`, 'u').exec(native)?.[1] ?? '').matchAll(/"(\d+)"/gu)].map((match) => match[1]);
    expect(named('kNationalZeroCodes').sort()).toEqual([...NATIONAL_ZERO_CODES].sort());
    const twoDigit = named('kTwoDigitCodes');
    expect(twoDigit.length).toBeGreaterThan(40);
    for (let pair = 10; pair <= 99; pair += 1) expect([pair, twoDigit.includes(String(pair))]).toEqual([pair, callingCodeLength(`${pair}12345`) === 2]);
  });
});

describe('withoutTrunkZero', () => {
  it.each([
    ['+490301234567', '+49301234567'],
    ['+4300664123456', '+430664123456'],
    ['+410441234567', '+41441234567'],
    ['+105550100', '+15550100'],
    ['+3580912345678', '+358912345678'],
    // Italy's national numbers keep their 0, and so do the other codes of the set.
    ['+390612345678', '+390612345678'],
    ['+2250712345678', '+2250712345678'],
    // Only the one 0 right after the code.
    ['+4900301234567', '+490301234567'],
    ['+49301234567', '+49301234567'],
    ['+4930012345', '+4930012345'],
    ['+49', '+49'],
    ['+4', '+4'],
    ['0301234567', '0301234567'],
  ])('%s gives %s', (number, expected) => {
    expect(withoutTrunkZero(number)).toBe(expected);
  });
});

describe('withoutFormatCharacters', () => {
  it('drops direction marks, zero-width spaces, a byte-order mark and bidirectional embeddings, nothing else', () => {
    expect(withoutFormatCharacters('\uFEFF\u200E+49\u200B30\u00A0123\u202A45\u202C67\u2060')).toBe('+4930\u00A01234567');
  });
});
