import { z } from 'zod/mini';
import { hasDistinctValues, integerBetween, StableIdentifierSchema, trimmedText } from './names';

// A pop-up field that a provider can fill, and the value an adapter fills it with.

export const BusinessWidgetPresentationSchema = z.enum([
  'person',
  'phone',
  'company',
  'note',
  'email',
  'text',
  'status',
  'date',
  'link',
  'activity-list',
]);
export type BusinessWidgetPresentation = z.output<typeof BusinessWidgetPresentationSchema>;

// Property names and projection keys are the providers' own spellings, so only their length is bounded.
const providerName = z.string().check(z.minLength(1), z.maxLength(200));

export const BusinessWidgetValueSchema = z.discriminatedUnion('kind', [
  z.strictObject({ kind: z.literal('property'), propertyName: providerName, objectType: z.optional(StableIdentifierSchema) }),
  z.strictObject({
    kind: z.literal('combined-properties'),
    propertyNames: z.array(providerName).check(z.minLength(2), z.maxLength(8)),
    separator: z.string().check(z.maxLength(8)),
    objectType: z.optional(StableIdentifierSchema),
  }),
  z.strictObject({ kind: z.literal('record-link') }),
  z.strictObject({ kind: z.literal('computed'), projectionKey: providerName }),
]);

export const BusinessWidgetDefinitionSchema = z.strictObject({
  id: StableIdentifierSchema,
  label: trimmedText(80),
  description: trimmedText(160),
  presentation: BusinessWidgetPresentationSchema,
  popularity: integerBetween(0, 1_000),
  defaultEnabled: z.boolean(),
  catalogSection: z.optional(z.strictObject({ id: StableIdentifierSchema, label: trimmedText(80), order: integerBetween(0, 1_000) })),
  value: BusinessWidgetValueSchema,
});
export type BusinessWidgetDefinition = z.output<typeof BusinessWidgetDefinitionSchema>;

// One provider's fields: a widget id names one field of that provider.
export const BusinessWidgetDefinitionListSchema = z.array(BusinessWidgetDefinitionSchema).check(
  z.refine((widgets) => hasDistinctValues(widgets.map((widget) => widget.id)), { message: 'Widget ids must be unique' }),
);

export type BusinessActivityKind = 'call' | 'email' | 'meeting' | 'note' | 'other';

export type BusinessWidgetActivity = {
  readonly kind: BusinessActivityKind;
  readonly title: string;
  // ISO 8601 date and time.
  readonly occurredAt: string;
};

// A widget with no value is left out of a projection rather than given an empty value.
export type BusinessWidgetProjection = {
  readonly widgetId: string;
  readonly label?: string;
  readonly value: string;
  // https URL of the record page, for record links.
  readonly actionUrl?: string;
  // Newest first, at most three.
  readonly activities?: readonly BusinessWidgetActivity[];
};

// The bounds of a value the pop-up renders, in UTF-16 units (activities: how many). The runtime cuts
// what a business system gives to them; the pop-up refuses a value beyond them.
export const POPUP_VALUE_LIMITS = { value: 2_000, label: 80, activityTitle: 180, activities: 3 } as const;
