import { z } from 'zod/mini';
import { BusinessContactSearchInputSchema, type BusinessContactSearchProjection } from '@rir-cti/connector-sdk/contacts';
import { projectContactSearch, requireContactSearchResponse } from '@rir-cti/connector-sdk/contactSearch';
import type { OperationPlan, OperationResponse } from '@rir-cti/connector-sdk/plans';
import { joinPresent, presentText } from '../../answers';
import { Microsoft365ContactPageSchema, microsoft365PhoneTexts, type Microsoft365Contact } from './contracts';

export const LOOKUP_CONTACTS = 'lookup-contacts';

export function microsoft365DisplayName(contact: Microsoft365Contact): string | null {
  return presentText(contact.displayName) ?? joinPresent([contact.givenName, contact.surname], ' ') ?? presentText(contact.companyName);
}

// The whole contact list is read and filtered here: the query never reaches Microsoft Graph.
export function createMicrosoft365ContactSearch(input: { readonly query: string }): OperationPlan {
  z.parse(BusinessContactSearchInputSchema, { query: input.query });
  return [{ operationId: LOOKUP_CONTACTS, failureMode: 'required' }];
}

export function mapMicrosoft365ContactSearch(input: { readonly query: string; readonly responses: readonly OperationResponse[] }): BusinessContactSearchProjection {
  const page = z.parse(Microsoft365ContactPageSchema, requireContactSearchResponse(input.responses, LOOKUP_CONTACTS));
  return projectContactSearch({
    query: input.query,
    providerHasMore: page['@odata.nextLink'] !== undefined,
    records: page.value.map((contact) => {
      const displayName = microsoft365DisplayName(contact);
      return {
        recordReference: contact.id,
        ...(displayName === null ? {} : { displayName }),
        searchNames: [contact.companyName ?? ''],
        phoneNumbers: microsoft365PhoneTexts(contact).filter((number) => number.trim().length > 0),
      };
    }),
  });
}
