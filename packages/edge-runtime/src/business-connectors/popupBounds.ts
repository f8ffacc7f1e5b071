import type { CallerLookupProjection } from '@rir-cti/connector-sdk/plans';
import { cutToUtf16Units } from '@rir-cti/connector-sdk/text';
import { POPUP_VALUE_LIMITS, type BusinessWidgetActivity, type BusinessWidgetProjection } from '@rir-cti/connector-sdk/widgets';

// The pop-up refuses to render a value beyond its bounds, and business systems hold notes of any
// length; so every value is cut to the pop-up's bounds before it leaves the runtime.

function boundedActivity(activity: BusinessWidgetActivity): BusinessWidgetActivity {
  return { ...activity, title: cutToUtf16Units(activity.title.trim(), POPUP_VALUE_LIMITS.activityTitle).trim() };
}

export function boundedWidgetProjection(widget: BusinessWidgetProjection): BusinessWidgetProjection {
  return {
    ...widget,
    value: cutToUtf16Units(widget.value, POPUP_VALUE_LIMITS.value),
    ...(widget.label === undefined ? {} : { label: cutToUtf16Units(widget.label, POPUP_VALUE_LIMITS.label) }),
    ...(widget.activities === undefined
      ? {}
      : { activities: widget.activities.slice(0, POPUP_VALUE_LIMITS.activities).map(boundedActivity) }),
  };
}

export function boundedCallerLookupProjection(projection: CallerLookupProjection): CallerLookupProjection {
  return {
    ...projection,
    widgets: projection.widgets.map(boundedWidgetProjection),
    ...(projection.candidates === undefined
      ? {}
      : {
          candidates: projection.candidates.map((candidate) => ({
            ...candidate,
            widgets: candidate.widgets.map(boundedWidgetProjection),
          })),
        }),
  };
}
