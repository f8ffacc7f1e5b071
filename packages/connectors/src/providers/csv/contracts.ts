import { z } from 'zod/mini';
import { integerBetween, trimmedText } from '@rir-cti/connector-sdk/names';
import { utf16UnitsBetween } from '@rir-cti/connector-sdk/text';
import { BusinessWidgetPresentationSchema } from '@rir-cti/connector-sdk/widgets';

// The native side's answers for the CSV provider as the web UI reads them. Unlike a business
// system's answers these are our own records, so every schema is strict. Lengths count UTF-16 units.

export const CsvColumnIdSchema = z.string().check(z.regex(/^column\.c\d+$/u), utf16UnitsBetween(0, 24));

export const CsvColumnMetadataSchema = z.strictObject({
  id: CsvColumnIdSchema,
  label: trimmedText(80),
  presentation: BusinessWidgetPresentationSchema,
});

// UTC only: "Z", any number of fractional digits, no offset.
const UtcDateTimeSchema = z.iso.datetime();

export const CsvDiscoveryPayloadSchema = z.strictObject({
  fileName: trimmedText(180),
  rowCount: integerBetween(0, 50_000),
  importedAt: UtcDateTimeSchema,
  columns: z.array(CsvColumnMetadataSchema).check(z.maxLength(99)),
});
export type CsvDiscoveryPayload = z.output<typeof CsvDiscoveryPayloadSchema>;

export const CsvLookupResponseSchema = z.discriminatedUnion('status', [
  z.strictObject({ status: z.literal('not-found') }),
  z.strictObject({ status: z.literal('ambiguous') }),
  z.strictObject({
    status: z.literal('resolved'),
    rowReference: z.string().check(z.regex(/^row-\d+$/u)),
    values: z.record(CsvColumnIdSchema, z.string().check(utf16UnitsBetween(0, 4_096))),
  }),
]);
export type CsvLookupResponse = z.output<typeof CsvLookupResponseSchema>;
