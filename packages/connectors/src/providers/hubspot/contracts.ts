import { z } from 'zod/mini';
import { eachOf, eachOfCounted, IsoDateTimeSchema, optionalText, trimmedText } from '../../answers';

// HubSpot's answers as the adapter reads them: members not listed are ignored, and every list is
// read record by record. Only the discovery envelope, which this program builds itself, is strict.

export const HubSpotIdSchema = z.string().check(z.regex(/^\d{1,32}$/u));

// Property values are texts or null; HubSpot writes every value as text, so anything else reads as null.
export const HubSpotPropertiesSchema = z.pipe(
  z.record(z.string(), z.unknown()),
  z.transform((properties): Record<string, string | null> =>
    Object.fromEntries(Object.entries(properties).map(([name, value]) => [name, typeof value === 'string' ? value : null])),
  ),
);
export type HubSpotProperties = z.output<typeof HubSpotPropertiesSchema>;

const total = z.int().check(z.minimum(0));

export const HubSpotContactSearchResultSchema = z.object({
  id: HubSpotIdSchema,
  properties: HubSpotPropertiesSchema,
  // Checked where it is used: a result with an odd URL is still the caller.
  url: z.optional(z.unknown()),
});
export type HubSpotContactSearchResult = z.output<typeof HubSpotContactSearchResultSchema>;

export const HubSpotContactSearchSchema = z.object({ total, results: eachOfCounted(HubSpotContactSearchResultSchema, 3) });

const directoryProperties = z.object({
  firstname: optionalText(320),
  lastname: optionalText(320),
  company: optionalText(320),
  phone: optionalText(120),
  mobilephone: optionalText(120),
});

export const HubSpotDirectorySearchSchema = z.object({
  total,
  results: eachOf(z.object({ id: HubSpotIdSchema, properties: directoryProperties }), 100),
  paging: z.optional(
    z.object({ next: z.optional(z.object({ after: z.union([z.string().check(z.maxLength(120)), z.int().check(z.minimum(0))]) })) }),
  ),
});

export const HubSpotCompanySearchSchema = z.object({
  total,
  results: eachOfCounted(z.object({ id: HubSpotIdSchema, properties: HubSpotPropertiesSchema }), 2),
});

export const HubSpotActivitySearchSchema = z.object({
  total,
  results: eachOf(z.object({ id: HubSpotIdSchema, properties: HubSpotPropertiesSchema, createdAt: z.optional(IsoDateTimeSchema) }), 3),
});
export type HubSpotActivityRecord = z.output<typeof HubSpotActivitySearchSchema>['results'][number];

export const HubSpotAccountDetailsSchema = z.object({
  portalId: z.int().check(z.positive()),
  uiDomain: z.string().check(z.maxLength(120)),
});

export const HubSpotCreatedContactSchema = z.object({ id: HubSpotIdSchema });

export const HubSpotPropertySchema = z.object({
  name: z.string().check(z.maxLength(120), z.regex(/^[a-z0-9]+(?:[._-][a-z0-9]+)*$/u)),
  label: trimmedText(1, 120),
  description: z.optional(z.string().check(z.maxLength(500))),
  type: trimmedText(1, 80),
  fieldType: trimmedText(1, 80),
  hidden: z.optional(z.boolean()),
  calculated: z.optional(z.boolean()),
});
export type HubSpotProperty = z.output<typeof HubSpotPropertySchema>;

export const HubSpotPropertyListSchema = z.object({ results: eachOf(HubSpotPropertySchema, 5_000) });

export const HUBSPOT_DISCOVERY_OPERATIONS = {
  contact: 'discover-contact-properties',
  company: 'discover-company-properties',
} as const;

export const HubSpotDiscoveryEnvelopeSchema = z.strictObject({
  operations: z
    .array(
      z.strictObject({
        operationId: z.enum([HUBSPOT_DISCOVERY_OPERATIONS.contact, HUBSPOT_DISCOVERY_OPERATIONS.company]),
        payload: z.unknown(),
      }),
    )
    .check(z.maxLength(2)),
});
