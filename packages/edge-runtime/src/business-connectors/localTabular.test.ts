import { z } from 'zod/mini';
import { LocalTabularImportInputSchema, LocalTabularImportResultSchema, LocalTabularInspectionSchema } from './localTabular';

const astral = (units: number) => '😀'.repeat(units / 2);
const columns = (count: number) => Array.from({ length: count }, (_, index) => ({ index, label: `Spalte ${index + 1}` }));
const inspection = (change: Record<string, unknown> = {}) => ({
  specVersion: '1.0',
  fileName: 'Kontakte.CSV',
  detectedDelimiter: 'Semikolon',
  rowCount: 2,
  columns: columns(2),
  previewRows: [['Jürgen Größe', '+49 (0)30 1234567']],
  ...change,
});
const input = (change: Record<string, unknown> = {}) => ({
  providerKey: 'csv',
  fileName: 'kontakte.csv',
  contents: 'Name;Telefon\nAnna;030 1234567',
  phoneColumnIndexes: [1],
  defaultCountryCode: '+49',
  ...change,
});
const summary = (change: Record<string, unknown> = {}) => ({
  fileName: 'kontakte.csv',
  sourceRowCount: 3,
  importedRowCount: 2,
  invalidPhoneRows: 1,
  duplicatePhoneNumbers: 0,
  importedAt: '2026-03-29T10:00:00.000Z',
  ...change,
});
const withoutCountryCode = () => {
  const value: Record<string, unknown> = input();
  delete value.defaultCountryCode;
  return value;
};
const result = (change: Record<string, unknown> = {}) => ({ providerKey: 'csv', connected: true, discoveryPayload: { columns: [] }, summary: summary(), ...change });

describe('local tabular inspection schema', () => {
  it.each([
    ['the reply as written', inspection(), true],
    ['250 columns', inspection({ columns: columns(250) }), true],
    ['251 columns', inspection({ columns: columns(251) }), false],
    ['one column', inspection({ columns: columns(1) }), false],
    ['a preview cell of 120 UTF-16 units', inspection({ previewRows: [[astral(120), 'x']] }), true],
    ['a preview cell of 122 UTF-16 units but 61 code points', inspection({ previewRows: [[astral(122), 'x']] }), false],
    ['a label of 82 UTF-16 units but 41 code points', inspection({ columns: [{ index: 0, label: astral(82) }, { index: 1, label: 'b' }] }), false],
    ['six preview rows', inspection({ previewRows: Array.from({ length: 6 }, () => ['a', 'b']) }), false],
    ['no data rows', inspection({ rowCount: 0 }), false],
    ['an unknown delimiter', inspection({ detectedDelimiter: 'Pipe' }), false],
    ['an unknown key', inspection({ encoding: 'utf-8' }), false],
  ])('%s passes: %s', (_case, value, passes) => {
    expect(z.safeParse(LocalTabularInspectionSchema, value).success).toBe(passes);
  });
});

describe('local tabular import input schema', () => {
  it('passes trimmed values on', () => {
    expect(z.parse(LocalTabularImportInputSchema, input({ fileName: ' kontakte.csv ', defaultCountryCode: ' +49 ' }))).toEqual(input());
  });

  it.each([
    ['+1', true],
    ['+4930', true],
    [null, true],
    ['+49301', false],
    ['+049', false],
    ['49', false],
    ['', false],
  ])('takes the country code %j: %s', (defaultCountryCode, passes) => {
    expect(z.safeParse(LocalTabularImportInputSchema, input({ defaultCountryCode })).success).toBe(passes);
  });

  it('refuses a bad country code with the code the import command uses for it', () => {
    const read = z.safeParse(LocalTabularImportInputSchema, input({ defaultCountryCode: '49' }));
    expect(read.error?.issues.map((issue) => issue.message)).toEqual(['LOCAL_TABULAR_COUNTRY_CODE_INVALID']);
  });

  it.each([
    ['a missing country code key', withoutCountryCode(), undefined],
    ['a phone column twice', input({ phoneColumnIndexes: [1, 1] }), 'Phone column indexes must be unique.'],
    ['no phone column', input({ phoneColumnIndexes: [] }), undefined],
    ['column 250', input({ phoneColumnIndexes: [250] }), undefined],
    ['empty contents', input({ contents: '' }), undefined],
    ['an unknown key', input({ delimiter: ';' }), undefined],
  ])('refuses %s', (_case, value, message) => {
    const read = z.safeParse(LocalTabularImportInputSchema, value);
    expect(read.success).toBe(false);
    if (message !== undefined) expect(read.error?.issues.map((issue) => issue.message)).toContain(message);
  });
});

describe('local tabular import result schema', () => {
  it.each([
    ['the reply as written', result(), true],
    ['100,000 rows', result({ summary: summary({ sourceRowCount: 100_000, importedRowCount: 100_000 }) }), true],
    ['100,001 source rows', result({ summary: summary({ sourceRowCount: 100_001 }) }), false],
    ['no imported row', result({ summary: summary({ importedRowCount: 0 }) }), false],
    ['connected false', result({ connected: false }), false],
    ['an import time with an offset', result({ summary: summary({ importedAt: '2026-03-29T12:00:00.000+02:00' }) }), false],
    ['any discovery payload', result({ discoveryPayload: 'unreadable' }), true],
    ['an unknown summary key', result({ summary: { ...summary(), skipped: 1 } }), false],
  ])('%s passes: %s', (_case, value, passes) => {
    expect(z.safeParse(LocalTabularImportResultSchema, value).success).toBe(passes);
  });
});
