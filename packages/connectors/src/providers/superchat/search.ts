import { z } from 'zod/mini';
import { BusinessContactSearchInputSchema, type BusinessContactSearchProjection } from '@rir-cti/connector-sdk/contacts';
import { projectContactSearch, requireContactSearchResponse } from '@rir-cti/connector-sdk/contactSearch';
import type { OperationPlan, OperationResponse } from '@rir-cti/connector-sdk/plans';
import { eachOf, joinPresent } from '../../answers';
import { cursor, link, SuperchatContactSchema } from './contracts';

const SEARCH_CONTACTS = 'search-contacts';

// The merged pages of the contact book, with or without the last page's pagination.
export const SuperchatDirectoryResponseSchema = z.object({
  url: z.optional(z.string().check(z.maxLength(1_000))),
  results: eachOf(SuperchatContactSchema, 4_000),
  pagination: z.optional(z.object({ next_url: link, next_cursor: cursor })),
});

// The whole contact book is read and filtered on the device.
export function createSuperchatContactSearch(input: { readonly query: string }): OperationPlan {
  z.parse(BusinessContactSearchInputSchema, { query: input.query });
  return [{ operationId: SEARCH_CONTACTS, failureMode: 'required' }];
}

export function mapSuperchatContactSearch(input: { readonly query: string; readonly responses: readonly OperationResponse[] }): BusinessContactSearchProjection {
  const answer = z.parse(SuperchatDirectoryResponseSchema, requireContactSearchResponse(input.responses, SEARCH_CONTACTS));
  const more = (value: string | null | undefined) => value !== undefined && value !== null;
  return projectContactSearch({
    query: input.query,
    providerHasMore: more(answer.pagination?.next_url) || more(answer.pagination?.next_cursor),
    records: answer.results.map((contact) => {
      const displayName = joinPresent([contact.first_name, contact.last_name], ' ');
      return {
        recordReference: contact.id,
        ...(displayName === null ? {} : { displayName }),
        phoneNumbers: contact.handles.filter((handle) => handle.type === 'phone').map((handle) => handle.value),
      };
    }),
  });
}
