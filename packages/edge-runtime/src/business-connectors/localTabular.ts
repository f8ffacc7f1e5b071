import { z } from 'zod/mini';
import { hasDistinctValues, integerBetween, trimmedText } from '@rir-cti/connector-sdk/names';
import { utf16UnitsBetween } from '@rir-cti/connector-sdk/text';

// What goes to and comes back from the local tabular file commands. Lengths count UTF-16 code
// units; trimmed values are passed on trimmed.

export const LOCAL_TABULAR_COUNTRY_CODE_INVALID = 'LOCAL_TABULAR_COUNTRY_CODE_INVALID';

const FileNameSchema = trimmedText(180);
const ImportedAtSchema = z.iso.datetime();

export const LocalTabularInspectionSchema = z.strictObject({
  specVersion: z.literal('1.0'),
  fileName: FileNameSchema,
  detectedDelimiter: z.enum(['Komma', 'Semikolon', 'Tabulator']),
  rowCount: integerBetween(1, 100_000),
  columns: z
    .array(z.strictObject({ index: integerBetween(0, 249), label: trimmedText(80) }))
    .check(z.minLength(2), z.maxLength(250)),
  previewRows: z.array(z.array(z.string().check(utf16UnitsBetween(0, 120))).check(z.maxLength(250))).check(z.maxLength(5)),
});
export type LocalTabularInspection = z.output<typeof LocalTabularInspectionSchema>;

export const LocalTabularImportInputSchema = z.strictObject({
  providerKey: z.string().check(z.minLength(1), z.maxLength(80)),
  fileName: FileNameSchema,
  contents: z.string().check(z.minLength(1)),
  phoneColumnIndexes: z
    .array(integerBetween(0, 249))
    .check(z.minLength(1), z.maxLength(250), z.refine(hasDistinctValues, { message: 'Phone column indexes must be unique.' })),
  // The key must be present; null means no default country code. The refusal carries the native
  // side's code, so the dialog shows the same text whichever side refuses it.
  defaultCountryCode: z.nullable(z.string().check(z.trim(), z.regex(/^\+[1-9]\d{0,3}$/u, { message: LOCAL_TABULAR_COUNTRY_CODE_INVALID }))),
});
export type LocalTabularImportInput = z.input<typeof LocalTabularImportInputSchema>;

export const LocalTabularImportResultSchema = z.strictObject({
  providerKey: z.string().check(z.minLength(1), z.maxLength(80)),
  connected: z.literal(true),
  // Read by the adapter's widget discovery.
  discoveryPayload: z.json(),
  summary: z.strictObject({
    fileName: FileNameSchema,
    sourceRowCount: integerBetween(1, 100_000),
    importedRowCount: integerBetween(1, 100_000),
    invalidPhoneRows: integerBetween(0, 100_000),
    duplicatePhoneNumbers: integerBetween(0, 100_000),
    importedAt: ImportedAtSchema,
  }),
});
export type LocalTabularImportResult = z.output<typeof LocalTabularImportResultSchema>;
