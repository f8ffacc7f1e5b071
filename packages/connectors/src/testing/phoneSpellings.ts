import { readFileSync } from 'node:fs';
import { parsePhoneNumberFromString } from 'libphonenumber-js/max';
import { normalizeContactSearchPhone } from '@rir-cti/connector-sdk/contactSearch';
import { normalizeHubSpotPhoneNumber } from '../providers/hubspot/phone';
import { normalizeLexwarePhoneNumber } from '../providers/lexware/adapter';
import { normalizeMicrosoft365PhoneNumber } from '../providers/microsoft-365/adapter';
import { normalizeSuperchatHandle } from '../providers/superchat/adapter';

// The phone corpus the native tests read too: German, Austrian and Swiss numbers in the spellings
// offices use, each of which libphonenumber reads as its number (generated once, see the generator
// beside the file). The path is the repository's, where the tests run.
export type PhoneCorpus = {
  readonly styles: readonly { readonly id: string; readonly kind: 'national' | 'international' }[];
  readonly numbers: readonly { readonly number: string; readonly region: 'DE' | 'AT' | 'CH'; readonly spellings: readonly string[] }[];
};
export const phoneCorpus = JSON.parse(readFileSync('native/tests/tabular/fixtures/phone_spellings.json', 'utf8')) as PhoneCorpus;

export type Spelling = { readonly number: string; readonly region: string; readonly style: string; readonly international: boolean; readonly text: string };
export const spellings: readonly Spelling[] = phoneCorpus.numbers.flatMap(({ number, region, spellings: texts }) =>
  texts.map((text, index) => {
    const style = phoneCorpus.styles[index];
    if (style === undefined) throw new Error(`no style for spelling ${index}`);
    return { number, region, style: style.id, international: style.kind === 'international', text };
  }),
);

export const WEB_PHONE_RULES = [
  ['contact search', normalizeContactSearchPhone],
  ['HubSpot', normalizeHubSpotPhoneNumber],
  ['Lexware', normalizeLexwarePhoneNumber],
  ['Microsoft 365', normalizeMicrosoft365PhoneNumber],
  ['Superchat handle', normalizeSuperchatHandle],
] as const;

const validity = new Map<string, boolean>();

// libphonenumber holds the number valid, written exactly so ("+490301234567" is not: its reading
// drops the trunk 0, and no call carries the number with it).
export function isValidNumber(number: string): boolean {
  let valid = validity.get(number);
  if (valid === undefined) {
    const parsed = parsePhoneNumberFromString(number);
    valid = parsed !== undefined && parsed.isValid() && parsed.number === number;
    validity.set(number, valid);
  }
  return valid;
}

// libphonenumber's reading of a spelling with German as the country of national numbers.
export function germanReading(text: string): string | null {
  return parsePhoneNumberFromString(text, 'DE')?.number ?? null;
}

export type Tally = { spellings: number; intended: number; otherValid: number; none: number };

// How a rule's readings of the spellings (null: no number) compare with the numbers meant.
export function tally(readings: readonly (string | null)[], which: (spelling: Spelling) => boolean): Tally {
  const counts = { spellings: 0, intended: 0, otherValid: 0, none: 0 };
  spellings.forEach((spelling, index) => {
    if (!which(spelling)) return;
    const reading = readings[index] ?? null;
    counts.spellings += 1;
    if (reading === spelling.number) counts.intended += 1;
    else if (reading === null) counts.none += 1;
    else if (isValidNumber(reading)) counts.otherValid += 1;
  });
  return counts;
}

const share = (part: number, whole: number) => `${((100 * part) / whole).toFixed(1)} %`;

// One table row per rule and group of numbers: spellings, share read as the number meant, answers
// that name another valid number, answers without a number.
export function figuresTable(rows: readonly (readonly [string, string, Tally])[]): string {
  const lines = ['| rule | numbers | spellings | read as the number meant | another valid number | no number |', '|---|---|---|---|---|---|'];
  for (const [rule, group, { spellings: all, intended, otherValid, none }] of rows)
    lines.push(`| ${rule} | ${group} | ${all} | ${intended} (${share(intended, all)}) | ${otherValid} | ${none} |`);
  return lines.join('\n');
}
