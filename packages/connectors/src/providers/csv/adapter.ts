import { z } from 'zod/mini';
import { defineBusinessConnector } from '@rir-cti/connector-sdk/adapter';
import { requireContactSearchResponse } from '@rir-cti/connector-sdk/contactSearch';
import type { CallerLookupProjection, OperationPlan, OperationResponse } from '@rir-cti/connector-sdk/plans';
import type { BusinessWidgetDefinition, BusinessWidgetProjection } from '@rir-cti/connector-sdk/widgets';
import { isCallerNumber } from '../../answers';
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

// Only property fields exist for a CSV row; a cell that is empty after trimming fills no field.
function mapCallerLookup(input: {
  readonly responses: readonly OperationResponse[];
  readonly widgets: readonly BusinessWidgetDefinition[];
}): CallerLookupProjection {
  const answer = z.parse(CsvLookupResponseSchema, requireContactSearchResponse(input.responses, LOOKUP_CONTACT));
  if (answer.status !== 'resolved') return { status: answer.status, widgets: [] };
  const widgets = input.widgets.flatMap((widget): BusinessWidgetProjection[] => {
    if (widget.value.kind !== 'property') return [];
    const { propertyName } = widget.value;
    const value = Object.hasOwn(answer.values, propertyName) ? (answer.values[propertyName] ?? '').trim() : '';
    return value.length > 0 ? [{ widgetId: widget.id, value }] : [];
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
