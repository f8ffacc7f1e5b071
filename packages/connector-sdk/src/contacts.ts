import { z } from 'zod/mini';
import { E164PhoneNumberSchema } from '@rir-cti/contracts/relay';
import { hasDistinctValues, trimmedText } from './names';
import { utf16UnitsBetween } from './text';

export const BusinessContactCreateOptionalFieldSchema = z.enum(['last-name', 'company-name']);
export type BusinessContactCreateOptionalField = z.output<typeof BusinessContactCreateOptionalFieldSchema>;

export const BusinessContactCreateInputSchema = z.strictObject({
  phoneNumber: E164PhoneNumberSchema,
  firstName: trimmedText(160),
  lastName: z.optional(trimmedText(160)),
  companyName: z.optional(trimmedText(160)),
});
export type BusinessContactCreateInput = z.output<typeof BusinessContactCreateInputSchema>;

export const BusinessContactCreateProjectionSchema = z.strictObject({ recordReference: trimmedText(160) });
export type BusinessContactCreateProjection = z.output<typeof BusinessContactCreateProjectionSchema>;

// Control and format characters are refused anywhere, before the query is trimmed.
const CONTROL_OR_FORMAT = /[\p{Cc}\p{Cf}]/u;

export const BusinessContactSearchInputSchema = z.strictObject({
  query: z
    .string()
    .check(
      z.refine((query) => !CONTROL_OR_FORMAT.test(query), { message: 'The query must not contain control or format characters' }),
      z.trim(),
      utf16UnitsBetween(2, 120),
    ),
});
export type BusinessContactSearchInput = z.output<typeof BusinessContactSearchInputSchema>;

export const MAXIMUM_SEARCH_RESULTS = 20;
export const MAXIMUM_SEARCH_RESULT_NUMBERS = 100;

export const BusinessContactSearchResultSchema = z.strictObject({
  recordReference: trimmedText(512),
  displayName: trimmedText(320),
  phoneNumbers: z
    .array(E164PhoneNumberSchema)
    .check(z.minLength(1), z.maxLength(MAXIMUM_SEARCH_RESULT_NUMBERS), z.refine(hasDistinctValues, { message: 'Phone numbers must be unique' })),
});
export type BusinessContactSearchResult = z.output<typeof BusinessContactSearchResultSchema>;

export const BusinessContactSearchProjectionSchema = z.strictObject({
  results: z
    .array(BusinessContactSearchResultSchema)
    .check(
      z.maxLength(MAXIMUM_SEARCH_RESULTS),
      z.refine((results) => hasDistinctValues(results.map((result) => result.recordReference)), {
        message: 'Record references must be unique',
      }),
    ),
  truncated: z.boolean(),
});
export type BusinessContactSearchProjection = z.output<typeof BusinessContactSearchProjectionSchema>;
