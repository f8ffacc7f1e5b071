import { z } from 'zod/mini';
import { defineBusinessConnector } from '@rir-cti/connector-sdk/adapter';
import { requireContactSearchResponse } from '@rir-cti/connector-sdk/contactSearch';
import type { CallerLookupProjection, OperationPlan, OperationResponse } from '@rir-cti/connector-sdk/plans';
import type { BusinessWidgetDefinition, BusinessWidgetProjection } from '@rir-cti/connector-sdk/widgets';
import { joinPresent, presentText } from '../../answers';
import { isCallerNumber } from '../../callerNumbers';
import { CsvLookupResponseSchema } from './contracts';
import { csvManifest } from './manifest';
import { createCsvContactSearch, mapCsvContactSearch } from './search';
import { csvRecommendedWidgets, discoverCsvWidgets } from './widgets';

export class CsvCallerLookupError extends Error {
  constructor(message = 'csv.phone_number_invalid') {
    super(message);
    this.name = 'CsvCallerLookupError';
  }
}

const LOOKUP_CONTACT = 'lookup-contact';

function createCallerLookup(input: { readonly phoneNumber: string }): OperationPlan {
  if (!isCallerNumber(input.phoneNumber)) throw new CsvCallerLookupError();
  return [{ operationId: LOOKUP_CONTACT, failureMode: 'required', body: { phoneNumber: input.phoneNumber } }];
}

// A CSV row fills its column fields and the name field that joins its person columns; a cell that
// is empty after trimming fills nothing.
function mapCallerLookup(input: {
  readonly responses: readonly OperationResponse[];
  readonly widgets: readonly BusinessWidgetDefinition[];
}): CallerLookupProjection {
  const answer = z.parse(CsvLookupResponseSchema, requireContactSearchResponse(input.responses, LOOKUP_CONTACT));
  if (answer.status !== 'resolved') return { status: answer.status, widgets: [] };
  const cell = (columnId: string) => (Object.hasOwn(answer.values, columnId) ? answer.values[columnId] : undefined);
  const widgets = input.widgets.flatMap((widget): BusinessWidgetProjection[] => {
    const { value: source } = widget;
    let value: string | null = null;
    if (source.kind === 'property') value = presentText(cell(source.propertyName));
    else if (source.kind === 'combined-properties') value = joinPresent(source.propertyNames.map(cell), source.separator);
    return value === null ? [] : [{ widgetId: widget.id, value }];
  });
  return { status: 'resolved', recordReference: answer.rowReference, widgets };
}

export const csvConnector = defineBusinessConnector({
  manifest: csvManifest,
  recommendedWidgets: csvRecommendedWidgets,
  discoverWidgets: discoverCsvWidgets,
  createContactSearch: createCsvContactSearch,
  mapContactSearch: mapCsvContactSearch,
  createCallerLookup,
  mapCallerLookup,
});
