import { z } from 'zod/mini';
import { cutToUtf16Units, maxUtf16Units } from '@rir-cti/connector-sdk/text';
import { POPUP_VALUE_LIMITS } from '@rir-cti/connector-sdk/widgets';
import type { StatusTone } from '@rir-cti/design-system/Status';

// What the pop-up shows for each field: one closed entry per widget id. Values hold the caller's
// data; this package never stores or sends them. Lengths are UTF-16 units.

export const PopupActivityKindSchema = z.enum(['call', 'email', 'meeting', 'note', 'other']);
export type PopupActivityKind = z.infer<typeof PopupActivityKindSchema>;

export const PopupActivitySchema = z.strictObject({
  kind: PopupActivityKindSchema,
  title: z.string().check(z.trim(), z.minLength(1), maxUtf16Units(POPUP_VALUE_LIMITS.activityTitle)),
  occurredAt: z.iso.datetime({ offset: true }),
});
export type PopupActivity = z.infer<typeof PopupActivitySchema>;

const ActionUrlSchema = z.url();

export const PopupWidgetValueSchema = z.strictObject({
  label: z.optional(z.string().check(maxUtf16Units(POPUP_VALUE_LIMITS.label))),
  value: z.string().check(maxUtf16Units(POPUP_VALUE_LIMITS.value)),
  actionUrl: z.optional(ActionUrlSchema),
  activities: z.optional(z.array(PopupActivitySchema).check(z.maxLength(POPUP_VALUE_LIMITS.activities))),
});
// The canvas calls one entry the widget's projection.
export type PopupWidgetProjection = z.infer<typeof PopupWidgetValueSchema>;

export const PopupWidgetValuesSchema = z.record(z.string(), PopupWidgetValueSchema);
export type PopupWidgetValues = z.infer<typeof PopupWidgetValuesSchema>;

export type PopupCallPresentation = {
  readonly eyebrow: string;
  readonly title: string;
  readonly statusLabel: string;
  readonly statusTone: StatusTone;
};

export const previewCallPresentation: PopupCallPresentation = {
  eyebrow: 'Eingehender Anruf',
  title: '+49 123456789',
  statusLabel: 'Klingelt',
  statusTone: 'success',
};

export type UnboundedActivity = { readonly kind: string; readonly title: string; readonly occurredAt: string };
export type UnboundedWidgetValue = {
  readonly label?: string;
  readonly value: string;
  readonly actionUrl?: string;
  readonly activities?: readonly UnboundedActivity[];
};

function fitActivity(activity: UnboundedActivity): PopupActivity | null {
  const title = cutToUtf16Units(activity.title.trim(), POPUP_VALUE_LIMITS.activityTitle);
  const parsed = PopupActivitySchema.safeParse({ kind: activity.kind, title, occurredAt: activity.occurredAt });
  return parsed.success ? parsed.data : null;
}

// A value as a connector gave it, cut to the pop-up's bounds so that a long text never keeps the
// pop-up from showing; what cannot be shown at all (a link that is no URL, an activity without a
// title or a readable time) is left out.
export function fitPopupWidgetValue(input: UnboundedWidgetValue): PopupWidgetProjection {
  const fitted: PopupWidgetProjection = { value: cutToUtf16Units(input.value, POPUP_VALUE_LIMITS.value) };
  if (input.label !== undefined) fitted.label = cutToUtf16Units(input.label, POPUP_VALUE_LIMITS.label);
  if (input.actionUrl !== undefined && ActionUrlSchema.safeParse(input.actionUrl).success) fitted.actionUrl = input.actionUrl;
  if (input.activities !== undefined) {
    const activities: PopupActivity[] = [];
    for (const activity of input.activities) {
      if (activities.length === POPUP_VALUE_LIMITS.activities) break;
      const fittedActivity = fitActivity(activity);
      if (fittedActivity) activities.push(fittedActivity);
    }
    fitted.activities = activities;
  }
  return fitted;
}
