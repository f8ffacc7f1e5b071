import { z } from 'zod/mini';
import {
  normalizeContactSearchPhone,
  projectContactSearch,
  REQUIRED_RESPONSE_MISSING,
  requireContactSearchResponse,
  SEARCH_DUPLICATE_RECORD,
  type ContactSearchRecord,
} from './contactSearch';
import { BusinessContactCreateInputSchema, BusinessContactSearchInputSchema } from './contacts';

describe('normalizeContactSearchPhone', () => {
  it.each([
    ['+49 (0) 30 1234567', '+49301234567'],
    ['+49(0)30 1234567', '+49301234567'],
    ['030 1234567', '+49301234567'],
    ['030/123 45-67', '+49301234567'],
    ['0049 30 1234567', '+49301234567'],
    ['  (030) 123.45.67 ', '+49301234567'],
    ['+1 555 0100', '+15550100'],
    ['+43 1 234567890123', '+431234567890123'],
    // The trunk 0 after the country code, however it is written; Italy's 0 is part of the number.
    ['+49 030 1234567', '+49301234567'],
    ['+49-030-1234567', '+49301234567'],
    ['+49 (030) 1234567', '+49301234567'],
    ['0049 (0)30 1234567', '+49301234567'],
    ['+41 (0)44 123 45 67', '+41441234567'],
    ['+39 06 1234 5678', '+390612345678'],
    ['+39 (0)6 1234 5678', '+390612345678'],
    // Invisible format characters of a copied number.
    ['\u200e+49 30 1234567\u200f', '+49301234567'],
    ['\ufeff030\u200b1234567', '+49301234567'],
  ])('reads %j as %s', (input, expected) => {
    expect(normalizeContactSearchPhone(input)).toBe(expected);
  });

  it.each([
    ['a national number without its leading 0', '30 1234567'],
    ['an extension in letters', '030 1234567 ext 12'],
    ['a 0 right after the plus', '+049 30 1234567'],
    ['two digits', '12'],
    ['a plus and 16 digits', '+4930123456789012'],
    ['a plus inside the number', '030+1234567'],
    ['a service code', '*31#030 1234567'],
    ['text around the number', 'Tel. 030 1234567'],
    ['nothing but a plus', '+'],
  ])('refuses %s', (_case, input) => {
    expect(normalizeContactSearchPhone(input)).toBeNull();
  });
});

const record = (recordReference: string, displayName: string | undefined, phoneNumbers: string[], searchNames?: string[]): ContactSearchRecord => ({
  recordReference,
  ...(displayName === undefined ? {} : { displayName }),
  ...(searchNames === undefined ? {} : { searchNames }),
  phoneNumbers,
});

const references = (projection: { results: readonly { recordReference: string }[] }) => projection.results.map((result) => result.recordReference);

describe('projectContactSearch', () => {
  const directory = [
    record('berlin', 'Hans Müller', ['+49 30 123456']),
    record('munich', 'Bäckerei Groß', ['089 555 0101'], ['Erika Mustermann']),
    record('vienna', 'Anna Wien', ['0043 1 234567']),
    record('spelled', 'Hans Mueller', ['+49 40 987654']),
    record('hyphen', 'Hans-Peter Kurz', ['+49 40 111222']),
  ];

  it.each([
    ['a national phone query by the 0 of the German number', '030 12', ['berlin']],
    ['the digits of the international form', '4930123', ['berlin']],
    ['the normalised query', '+49 (0) 30 123456', ['berlin']],
    ['part of an international query with the trunk 0', '+49 030 12', ['berlin']],
    ['part of a query with 00 and the trunk 0', '0049 (0)30 12', ['berlin']],
    ['a query with the international prefix 00', '00431234', ['vienna']],
    ['a single digit', '+3', []],
    ['two words in the other order and case', 'müller HANS', ['berlin']],
    ['a name without its umlaut', 'Muller', ['berlin']],
    ['one of the further names', 'mustermann', ['munich']],
    ['an umlaut name, not its spelling with e', 'Müller', ['berlin']],
    ['a hyphen where the name has a blank', 'Hans-Müller', []],
    ['a hyphenated name', 'hans-peter', ['hyphen']],
  ])('matches %s', (_case, query, expected) => {
    expect(references(projectContactSearch({ query, providerHasMore: false, records: directory }))).toEqual(expected);
  });

  it('trims the query, keeps record order, drops invalid and repeated numbers and names the unnamed', () => {
    const projection = projectContactSearch({
      query: '  030  ',
      providerHasMore: false,
      records: [
        record('second', '  Zweite  ', ['intern 12', '+49 30 1', '030 222 333', '+4930222333']),
        record('none', 'Ohne gültige Nummer', ['0301', 'abc']),
        record('first', '   ', ['030 111 222']),
      ],
    });
    expect(projection).toEqual({
      results: [
        { recordReference: 'second', displayName: 'Zweite', phoneNumbers: ['+4930222333'] },
        { recordReference: 'first', displayName: 'Ohne Namen', phoneNumbers: ['+4930111222'] },
      ],
      truncated: false,
    });
  });

  it('cuts a long display name to 320 units without splitting a character', () => {
    const name = `${'a'.repeat(319)}😀tail`;
    const [result] = projectContactSearch({ query: 'aaa', providerHasMore: false, records: [record('r', name, ['030 111 222'])] }).results;
    expect(result?.displayName).toBe('a'.repeat(319));
  });

  it.each([
    ['101 valid numbers', [record('many', 'Viele', Array.from({ length: 101 }, (_, index) => `+4930${1_000_000 + index}`))], false, 1, true],
    ['21 matching records', Array.from({ length: 21 }, (_, index) => record(`r${index}`, `Kunde ${index}`, ['030 111 222'])), false, 20, true],
    ['20 matching records', Array.from({ length: 20 }, (_, index) => record(`r${index}`, `Kunde ${index}`, ['030 111 222'])), false, 20, false],
    ['no match while the provider has more', [], true, 0, true],
  ] as const)('caps %s', (_case, records, providerHasMore, count, truncated) => {
    const projection = projectContactSearch({ query: '030', providerHasMore, records });
    expect(projection.results).toHaveLength(count);
    expect(projection.truncated).toBe(truncated);
    for (const result of projection.results) expect(result.phoneNumbers.length).toBeLessThanOrEqual(100);
  });

  it('refuses two records with one reference, and a query outside the search input', () => {
    expect(() =>
      projectContactSearch({ query: 'Hans', providerHasMore: false, records: [record('same', 'A', ['030 1111']), record('same', 'B', [])] }),
    ).toThrow(SEARCH_DUPLICATE_RECORD);
    for (const query of ['a', ' a ', 'Ha\u200bns', 'x'.repeat(121)]) {
      expect(() => projectContactSearch({ query, providerHasMore: false, records: [] })).toThrow(z.core.$ZodError);
    }
  });
});

describe('requireContactSearchResponse', () => {
  it('answers the first payload of the operation, or throws when it is missing', () => {
    const responses = [
      { operationId: 'search-contacts', payload: { page: 1 } },
      { operationId: 'search-contacts', payload: { page: 2 } },
    ];
    expect(requireContactSearchResponse(responses, 'search-contacts')).toEqual({ page: 1 });
    expect(() => requireContactSearchResponse(responses, 'lookup-contact')).toThrow(REQUIRED_RESPONSE_MISSING);
  });
});

describe('lengths in UTF-16 units, as the native side counts them', () => {
  const letter = '\u{1d400}'; // a supplementary letter: one character, two units
  it.each([
    { query: letter, accepted: true },
    { query: letter.repeat(60), accepted: true },
    { query: letter.repeat(61), accepted: false },
    { query: 'a'.repeat(120), accepted: true },
    { query: 'a', accepted: false },
  ])('a query of $query.length units is accepted: $accepted', ({ query, accepted }) => {
    expect(BusinessContactSearchInputSchema.safeParse({ query }).success).toBe(accepted);
  });

  it('bounds a contact name by its units', () => {
    const name = (units: number) => ({ phoneNumber: '+49301234567', firstName: letter.repeat(units / 2) });
    expect(BusinessContactCreateInputSchema.safeParse(name(160)).success).toBe(true);
    expect(BusinessContactCreateInputSchema.safeParse(name(162)).success).toBe(false);
  });
});
