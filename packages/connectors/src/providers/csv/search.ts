import { z } from 'zod/mini';
import {
  BusinessContactSearchInputSchema,
  BusinessContactSearchProjectionSchema,
  type BusinessContactSearchProjection,
} from '@rir-cti/connector-sdk/contacts';
import { requireContactSearchResponse } from '@rir-cti/connector-sdk/contactSearch';
import type { OperationPlan, OperationResponse } from '@rir-cti/connector-sdk/plans';

const SEARCH_CONTACTS = 'search-contacts';

// The native side searches the dataset and answers the finished projection.
export function createCsvContactSearch(input: { readonly query: string }): OperationPlan {
  return [{ operationId: SEARCH_CONTACTS, failureMode: 'required', body: z.parse(BusinessContactSearchInputSchema, { query: input.query }) }];
}

export function mapCsvContactSearch(input: { readonly query: string; readonly responses: readonly OperationResponse[] }): BusinessContactSearchProjection {
  z.parse(BusinessContactSearchInputSchema, { query: input.query });
  return z.parse(BusinessContactSearchProjectionSchema, requireContactSearchResponse(input.responses, SEARCH_CONTACTS));
}
