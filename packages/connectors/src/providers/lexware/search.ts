import { z } from 'zod/mini';
import { BusinessContactSearchInputSchema, type BusinessContactSearchProjection } from '@rir-cti/connector-sdk/contacts';
import { projectContactSearch, requireContactSearchResponse } from '@rir-cti/connector-sdk/contactSearch';
import type { OperationPlan, OperationResponse } from '@rir-cti/connector-sdk/plans';
import { joinPresent, presentText } from '../../answers';
import { LexwareContactPageSchema, lexwarePhoneTexts, type LexwareContact, type LexwareContactPerson } from './contracts';

export const LOOKUP_CONTACTS = 'lookup-contacts';

export const personName = (person: { readonly firstName?: string; readonly lastName?: string } | undefined) =>
  joinPresent([person?.firstName, person?.lastName], ' ');

export function lexwareDisplayName(contact: LexwareContact): string | null {
  return contact.company === undefined ? personName(contact.person) : presentText(contact.company.name);
}

export const contactPersons = (contact: LexwareContact): readonly LexwareContactPerson[] => contact.company?.contactPersons ?? [];

// The whole contact list is read and filtered on the device.
export function createLexwareContactSearch(input: { readonly query: string }): OperationPlan {
  z.parse(BusinessContactSearchInputSchema, { query: input.query });
  return [{ operationId: LOOKUP_CONTACTS, failureMode: 'required' }];
}

export function mapLexwareContactSearch(input: { readonly query: string; readonly responses: readonly OperationResponse[] }): BusinessContactSearchProjection {
  const page = z.parse(LexwareContactPageSchema, requireContactSearchResponse(input.responses, LOOKUP_CONTACTS));
  return projectContactSearch({
    query: input.query,
    providerHasMore: page.last === false,
    records: page.content
      .filter((contact) => !contact.archived)
      .map((contact) => {
        const displayName = lexwareDisplayName(contact);
        return {
          recordReference: contact.id,
          ...(displayName === null ? {} : { displayName }),
          searchNames: contactPersons(contact).map((person) => personName(person) ?? ''),
          phoneNumbers: lexwarePhoneTexts(contact),
        };
      }),
  });
}
