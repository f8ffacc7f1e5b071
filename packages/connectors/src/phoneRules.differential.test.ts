import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { figuresTable, germanReading, spellings, tally, WEB_PHONE_RULES, type Spelling, type Tally } from './testing/phoneSpellings';

// Each web phone rule against libphonenumber, on German, Austrian and Swiss numbers in the spellings
// offices use. The web rules read a national number as German (there is no country setting), so an
// Austrian or Swiss number written nationally is meant to come out as libphonenumber's German
// reading of it.
const expected = (spelling: Spelling) => (spelling.international || spelling.region === 'DE' ? spelling.number : germanReading(spelling.text));

// The spellings a rule refuses by its own terms, never guessing a number from them.
const LETTERS_AND_EMBEDDED_TEXT = ['national-label', 'national-label-slash', 'bracketed-code', 'bracketed-code-trunk', 'tel-uri', 'tel-uri-dashes', 'label', 'label-idd'];
const FULL_WIDTH = ['full-width-plus', 'full-width'];
const NATIONAL = ['national', 'national-compact', 'national-slash', 'national-dash', 'national-dots', 'national-brackets', 'national-nbsp', 'national-label', 'national-label-slash', 'national-direction-mark'];
const REFUSED: Record<(typeof WEB_PHONE_RULES)[number][0], readonly string[]> = {
  // Extensions, letters, service codes and embedded text are refused, not guessed.
  'contact search': [...LETTERS_AND_EMBEDDED_TEXT, ...FULL_WIDTH],
  HubSpot: [...LETTERS_AND_EMBEDDED_TEXT, ...FULL_WIDTH],
  Lexware: FULL_WIDTH,
  'Microsoft 365': FULL_WIDTH,
  // A handle in national form never matches; a slash, a scheme or a label is no handle.
  'Superchat handle': [...NATIONAL, 'international-slash', 'tel-uri', 'tel-uri-dashes', 'label', 'label-idd', ...FULL_WIDTH],
};

describe.each(WEB_PHONE_RULES)('the %s rule against libphonenumber', (rule, normalise) => {
  const readings = spellings.map((spelling) => normalise(spelling.text));

  it('reads every spelling it accepts as the number meant, and refuses only what its rule refuses', () => {
    const misread = spellings
      .map((spelling, index) => ({ spelling, reading: readings[index] ?? null }))
      .filter(({ spelling, reading }) => reading !== (REFUSED[rule].includes(spelling.style) ? null : expected(spelling)))
      .map(({ spelling, reading }) => `${spelling.style} ${JSON.stringify(spelling.text)} gives ${reading}`);
    expect(misread.slice(0, 5)).toEqual([]);
    expect(spellings.length).toBeGreaterThan(10_000);
  });

  it('gives no German number another valid number, and every spelling with "+" or "00" its own number', () => {
    const german = tally(readings, (spelling) => spelling.region === 'DE');
    expect(german.otherValid).toBe(0);
    const international = tally(readings, (spelling) => spelling.international && !REFUSED[rule].includes(spelling.style));
    expect(international.intended).toBe(international.spellings);
  });
});

// The closing figures of the phone rules on this corpus: `scripts/phone-figures` runs this with the
// native rule's answers and writes the table (not part of the test run).
describe.runIf(process.env.VIR_PHONE_FIGURES)('phone rule figures', () => {
  it('writes the table', () => {
    const output = process.env.VIR_PHONE_FIGURES ?? '';
    const groups: [string, (spelling: Spelling) => boolean][] = [
      ['German', (spelling) => spelling.region === 'DE'],
      ['Austrian and Swiss, international spellings', (spelling) => spelling.region !== 'DE' && spelling.international],
      // Read as German by the web rules and by a list whose code is +49, as they are meant to.
      ['Austrian and Swiss, national spellings', (spelling) => spelling.region !== 'DE' && !spelling.international],
    ];
    const rows: [string, string, Tally][] = [];
    const native = JSON.parse(readFileSync(process.env.VIR_PHONE_NATIVE_ANSWERS ?? '', 'utf8')) as Record<'ownCode' | 'germanCode', (string | null)[][]>;
    for (const [label, key] of [['CSV, the list\'s own code', 'ownCode'], ['CSV, default +49', 'germanCode']] as const) {
      const readings = native[key].flat();
      for (const [group, which] of groups) rows.push([label, group, tally(readings, which)]);
    }
    for (const [rule, normalise] of WEB_PHONE_RULES) {
      const readings = spellings.map((spelling) => normalise(spelling.text));
      for (const [group, which] of groups) rows.push([rule, group, tally(readings, which)]);
    }
    mkdirSync(output, { recursive: true });
    writeFileSync(`${output}/figures.md`, `${figuresTable(rows)}\n`);
  });
});
