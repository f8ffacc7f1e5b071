import { z } from 'zod/mini';
import { eachOf, eachOfCounted, IsoDateTimeSchema, trimmedText } from '../../answers';

// Superchat's answers as the adapter reads them: members not listed are ignored and lists are read
// entry by entry. Only the discovery envelope, which this program builds itself, is strict.

export const SuperchatHandleTypeSchema = z.enum([
  'phone',
  'mail',
  'facebook_messenger',
  'instagram',
  'telegram',
  'live_chat',
  'google_business_messaging',
  'whats_app_username',
  'whats_app_bsuid',
]);

export const SuperchatContactHandleSchema = z.object({ id: trimmedText(1, 120), type: SuperchatHandleTypeSchema, value: trimmedText(1, 500) });

export const SuperchatContactAttributeTypeSchema = z.enum(['number', 'text', 'datetime', 'dateonly', 'single_select', 'multi_select']);

export const SuperchatContactAttributeValueSchema = z.object({
  id: trimmedText(1, 120),
  name: trimmedText(1, 240),
  type: z.optional(SuperchatContactAttributeTypeSchema),
  url: trimmedText(1, 500),
  value: z.union([z.string().check(z.maxLength(2_000)), z.number(), z.array(z.string().check(z.maxLength(240))).check(z.maxLength(100))]),
});

const nullableText = (maximum: number) => z.nullable(z.string().check(z.maxLength(maximum)));

export const SuperchatContactSchema = z.object({
  id: trimmedText(1, 120),
  first_name: nullableText(240),
  last_name: nullableText(240),
  gender: z.nullable(z.enum(['male', 'female', 'diverse', 'unknown'])),
  handles: eachOf(SuperchatContactHandleSchema, 100),
  custom_attributes: z._default(eachOf(SuperchatContactAttributeValueSchema, 500), []),
  url: z.optional(trimmedText(1, 500)),
  created_at: IsoDateTimeSchema,
  updated_at: IsoDateTimeSchema,
});
export type SuperchatContact = z.output<typeof SuperchatContactSchema>;

export const cursor = z.optional(nullableText(240));
export const link = z.optional(nullableText(1_000));

export const SuperchatPaginationSchema = z.object({ next_cursor: cursor, previous_cursor: cursor, next_url: link, previous_url: link });

export const SuperchatContactSearchResponseSchema = z.object({
  url: z.optional(z.string().check(z.maxLength(1_000))),
  results: eachOfCounted(SuperchatContactSchema, 3),
  pagination: z.optional(SuperchatPaginationSchema),
});

export const SuperchatContactAttributeDefinitionSchema = z.object({
  id: trimmedText(1, 120),
  name: trimmedText(1, 240),
  resource: z.optional(z.literal('contact')),
  type: SuperchatContactAttributeTypeSchema,
});

export const SuperchatContactAttributeDiscoveryResponseSchema = z.object({
  url: z.optional(z.string().check(z.maxLength(1_000))),
  results: eachOf(SuperchatContactAttributeDefinitionSchema, 100),
  pagination: z.optional(SuperchatPaginationSchema),
});

export const SuperchatWidgetDiscoveryPayloadSchema = z.strictObject({
  operations: z.array(z.strictObject({ operationId: z.literal('discover-contact-attributes'), payload: z.unknown() })).check(z.maxLength(1)),
});
