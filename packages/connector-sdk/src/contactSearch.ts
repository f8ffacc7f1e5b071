import { z } from 'zod/mini';
import {
  BusinessContactSearchInputSchema,
  BusinessContactSearchProjectionSchema,
  MAXIMUM_SEARCH_RESULT_NUMBERS,
  MAXIMUM_SEARCH_RESULTS,
  type BusinessContactSearchProjection,
} from './contacts';
import { withoutFormatCharacters, withoutTrunkZero } from './phone';
import type { OperationResponse } from './plans';
import { cutToUtf16Units } from './text';

// The contact search that every remote adapter shares: the provider answers records, this turns
// them into the provider-neutral projection.

export const SEARCH_DUPLICATE_RECORD = 'business_connector.search_duplicate_record';
export const REQUIRED_RESPONSE_MISSING = 'business_connector.required_response_missing';

const UNNAMED = 'Ohne Namen';
const MAXIMUM_DISPLAY_NAME = 320;

const PHONE_TEXT = /^(?:\+|00)?[\d\s()./-]+$/u;
const PHONE_SEPARATORS = /[\s()./-]/gu;
const INTERNATIONAL = /^\+[1-9]\d{7,14}$/u;

// A phone number as people write it, in international form ("+" and 8 to 15 digits), or null.
// Extensions, letters, service codes and embedded text are refused, not guessed; a national number
// counts as German only when it begins with its trunk "0". Invisible format characters go first; a
// trunk 0 after the country code goes, however it is written ("+49 (0)30", "+49 030", "0049 (0)30").
export function normalizeContactSearchPhone(value: string): string | null {
  const text = withoutFormatCharacters(value).trim();
  if (!PHONE_TEXT.test(text)) return null;
  const compact = text.replace(PHONE_SEPARATORS, '');
  let international = withoutTrunkZero(compact);
  if (compact.startsWith('00')) international = withoutTrunkZero(`+${compact.slice(2)}`);
  else if (compact.startsWith('0')) international = `+49${compact.slice(1)}`;
  return INTERNATIONAL.test(international) ? international : null;
}

export type ContactSearchRecord = {
  readonly recordReference: string;
  readonly displayName?: string;
  // Further names the record can be found by, such as the contact persons of a company.
  readonly searchNames?: readonly string[];
  // As the provider stores them.
  readonly phoneNumbers: readonly string[];
};

const PHONE_QUERY = /^[+\d\s()./-]+$/u;

// Compatibility decomposition without combining marks, lower case by German rules: "Müller" and
// "MULLER" fold alike, "Mueller" does not.
function fold(text: string): string {
  return text.normalize('NFKD').replace(/\p{M}/gu, '').toLocaleLowerCase('de-DE');
}

type Matcher = (record: ContactSearchRecord, numbers: readonly string[]) => boolean;

// The digits of an international query without the trunk 0 after its country code ("+49 030 12"
// finds +49 30 12…).
const internationalDigits = (digits: string) => withoutTrunkZero(`+${digits}`).slice(1);

function phoneMatcher(query: string): Matcher {
  const allDigits = query.replace(/\D/gu, '');
  const digits = query.startsWith('+') ? internationalDigits(allDigits) : allDigits;
  if (digits.length < 2) return () => false;
  const normalizedQuery = normalizeContactSearchPhone(query);
  const afterInternationalPrefix = digits.startsWith('00') ? internationalDigits(digits.slice(2)) : null;
  const matches = (number: string) =>
    number.includes(digits) ||
    (number.startsWith('+49') && `0${number.slice(3)}`.includes(digits)) ||
    number === normalizedQuery ||
    (afterInternationalPrefix !== null && number.slice(1).includes(afterInternationalPrefix));
  return (_record, numbers) => numbers.some(matches);
}

function nameMatcher(query: string): Matcher {
  const parts = fold(query)
    .split(/\s+/u)
    .filter((part) => part.length > 0);
  return (record) => {
    const text = [record.displayName ?? '', ...(record.searchNames ?? [])].map(fold).join(' ');
    return parts.every((part) => text.includes(part));
  };
}

function distinctNormalizedNumbers(numbers: readonly string[]): string[] {
  const seen = new Set<string>();
  for (const number of numbers) {
    const normalized = normalizeContactSearchPhone(number);
    if (normalized !== null) seen.add(normalized);
  }
  return [...seen];
}

export function projectContactSearch(input: {
  readonly query: string;
  readonly providerHasMore: boolean;
  readonly records: readonly ContactSearchRecord[];
}): BusinessContactSearchProjection {
  const { query } = z.parse(BusinessContactSearchInputSchema, { query: input.query });
  const references = new Set<string>();
  for (const record of input.records) {
    if (references.has(record.recordReference)) throw new Error(SEARCH_DUPLICATE_RECORD);
    references.add(record.recordReference);
  }

  const matches = PHONE_QUERY.test(query) ? phoneMatcher(query) : nameMatcher(query);
  let truncated = input.providerHasMore;
  const results = [];
  for (const record of input.records) {
    const numbers = distinctNormalizedNumbers(record.phoneNumbers);
    if (numbers.length === 0 || !matches(record, numbers)) continue;
    if (numbers.length > MAXIMUM_SEARCH_RESULT_NUMBERS) truncated = true;
    const displayName = cutToUtf16Units((record.displayName ?? '').trim(), MAXIMUM_DISPLAY_NAME).trim();
    results.push({
      recordReference: record.recordReference,
      displayName: displayName.length > 0 ? displayName : UNNAMED,
      phoneNumbers: numbers.slice(0, MAXIMUM_SEARCH_RESULT_NUMBERS),
    });
  }
  if (results.length > MAXIMUM_SEARCH_RESULTS) truncated = true;
  return z.parse(BusinessContactSearchProjectionSchema, { results: results.slice(0, MAXIMUM_SEARCH_RESULTS), truncated });
}

export function requireContactSearchResponse(responses: readonly OperationResponse[], operationId: string): unknown {
  const response = responses.find((candidate) => candidate.operationId === operationId);
  if (response === undefined) throw new Error(REQUIRED_RESPONSE_MISSING);
  return response.payload;
}
