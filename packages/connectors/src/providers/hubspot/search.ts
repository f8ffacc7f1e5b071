import { z } from 'zod/mini';
import { BusinessContactSearchInputSchema, type BusinessContactSearchProjection } from '@rir-cti/connector-sdk/contacts';
import { normalizeContactSearchPhone, projectContactSearch, requireContactSearchResponse } from '@rir-cti/connector-sdk/contactSearch';
import type { OperationPlan, OperationResponse } from '@rir-cti/connector-sdk/plans';
import { joinPresent } from '../../answers';
import { nationalNumber } from './callingCodes';
import { HubSpotDirectorySearchSchema } from './contracts';

const LOOKUP_CONTACT = 'lookup-contact';
const DIRECTORY_PROPERTIES = ['firstname', 'lastname', 'company', 'phone', 'mobilephone'];

// HubSpot's search finds phone numbers by their national number, so a phone query is sent in that
// form; a name is sent as typed.
export function hubspotSearchTerm(query: string): string {
  const number = normalizeContactSearchPhone(query);
  return number === null ? query : nationalNumber(number);
}

export function createHubSpotContactSearch(input: { readonly query: string }): OperationPlan {
  const { query } = z.parse(BusinessContactSearchInputSchema, { query: input.query });
  return [
    {
      operationId: LOOKUP_CONTACT,
      failureMode: 'required',
      body: { query: hubspotSearchTerm(query), limit: 100, properties: DIRECTORY_PROPERTIES, sorts: [] },
    },
  ];
}

export function mapHubSpotContactSearch(input: { readonly query: string; readonly responses: readonly OperationResponse[] }): BusinessContactSearchProjection {
  const answer = z.parse(HubSpotDirectorySearchSchema, requireContactSearchResponse(input.responses, LOOKUP_CONTACT));
  return projectContactSearch({
    query: input.query,
    providerHasMore: answer.total > answer.results.length || answer.paging?.next !== undefined,
    records: answer.results.map(({ id, properties }) => {
      const displayName = joinPresent([properties.firstname, properties.lastname], ' ') ?? joinPresent([properties.company], ' ');
      return {
        recordReference: id,
        ...(displayName === null ? {} : { displayName }),
        searchNames: [properties.company ?? ''],
        phoneNumbers: [properties.phone, properties.mobilephone].filter((number): number is string => typeof number === 'string'),
      };
    }),
  });
}
