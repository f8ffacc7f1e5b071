import { z } from 'zod/mini';
import { defineBusinessConnector } from '@rir-cti/connector-sdk/adapter';
import type { BusinessContactCreateInput } from '@rir-cti/connector-sdk/contacts';
import { requireContactSearchResponse } from '@rir-cti/connector-sdk/contactSearch';
import { withoutFormatCharacters, withoutTrunkZero } from '@rir-cti/connector-sdk/phone';
import type { CallerLookupProjection, OperationPlan, OperationRequest, OperationResponse } from '@rir-cti/connector-sdk/plans';
import type { BusinessWidgetDefinition, BusinessWidgetProjection } from '@rir-cti/connector-sdk/widgets';
import { countingFilter, presentText } from '../../answers';
import { CALLER_NUMBER, isCallerNumber, mayContainCallerDigits } from '../../callerNumbers';
import { microsoft365ContactPageSchema, Microsoft365ContactSchema, microsoft365PhoneTexts, type Microsoft365Contact } from './contracts';
import { microsoft365Manifest } from './manifest';
import { createMicrosoft365ContactSearch, LOOKUP_CONTACTS, mapMicrosoft365ContactSearch, microsoft365DisplayName } from './search';
import { microsoft365RecommendedWidgets } from './widgets';

export const MICROSOFT_365_PHONE_NUMBER_INVALID = 'microsoft_365.phone_number_invalid';
export const MICROSOFT_365_PHONE_NUMBER_CONTEXT_MISSING = 'microsoft_365.phone_number_context_missing';

// An Outlook phone text in international form, or null. Outlook keeps numbers as people type them:
// with "tel:", a trunk 0 after the country code ("(0)", "030"), "00" for "+", an extension, or
// nationally with a leading 0; copied ones carry invisible format characters, which go first. "00"
// counts where the digits begin, after a label ("Tel. 0049 …") too.
export function normalizeMicrosoft365PhoneNumber(value: string): string | null {
  const compact = withoutFormatCharacters(value)
    .trim()
    .replace(/^tel:/iu, '')
    .trim()
    .replace(/^x-ms-tel:/iu, '')
    .trim()
    .replace(/(?:ext\.?|x|durchwahl)\s*\d+$/iu, '')
    .replace(/[^+\d]/gu, '')
    .replace(/^00/u, '+');
  const number = compact.startsWith('0') ? `+49${compact.slice(1)}` : withoutTrunkZero(compact);
  return CALLER_NUMBER.test(number) ? number : null;
}

function matchedPhone(contact: Microsoft365Contact, phoneNumber: string): string | undefined {
  return microsoft365PhoneTexts(contact).find((text) => normalizeMicrosoft365PhoneNumber(text) === phoneNumber);
}

function widgetValue(widgetId: string, contact: Microsoft365Contact, phoneNumber: string): string | null {
  switch (widgetId) {
    case 'contact.name':
      return microsoft365DisplayName(contact);
    case 'contact.company':
      return presentText(contact.companyName);
    case 'contact.email':
      return presentText(contact.emailAddresses[0]?.address);
    case 'contact.jobtitle':
      return presentText(contact.jobTitle);
    case 'contact.department':
      return presentText(contact.department);
    case 'contact.phone':
      return presentText(matchedPhone(contact, phoneNumber));
    case 'contact.city':
      return presentText(contact.businessAddress?.city);
    case 'contact.categories':
      return contact.categories.length > 0 ? contact.categories.join(' · ') : null;
    case 'contact.note':
      return presentText(contact.personalNotes);
    case 'contact.last-modified':
      // In the time zone the user is in now, so the formatter is made for each value.
      return contact.lastModifiedDateTime ? new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium' }).format(new Date(contact.lastModifiedDateTime)) : null;
    default:
      return null;
  }
}

function projectContact(contact: Microsoft365Contact, widgets: readonly BusinessWidgetDefinition[], phoneNumber: string): BusinessWidgetProjection[] {
  return widgets.flatMap((widget) => {
    const value = widgetValue(widget.id, contact, phoneNumber);
    return value === null ? [] : [{ widgetId: widget.id, value }];
  });
}

function createCallerLookup(input: { readonly phoneNumber: string }): OperationPlan {
  if (!isCallerNumber(input.phoneNumber)) throw new Error(MICROSOFT_365_PHONE_NUMBER_INVALID);
  return [{ operationId: LOOKUP_CONTACTS, failureMode: 'required' }];
}

// Whole numbers only: a contact matches when one of its numbers is the caller's number.
function mapCallerLookup(input: {
  readonly phoneNumber: string;
  readonly responses: readonly OperationResponse[];
  readonly widgets: readonly BusinessWidgetDefinition[];
}): CallerLookupProjection {
  // Only contacts with a text that is the caller's number are read.
  const mayBe = mayContainCallerDigits(input.phoneNumber);
  const mayMatch = (candidate: unknown) =>
    microsoft365PhoneTexts(candidate).some((text) => mayBe(text) && normalizeMicrosoft365PhoneNumber(text) === input.phoneNumber);
  const candidates = countingFilter(mayMatch);
  const page = z.parse(microsoft365ContactPageSchema(candidates.wanted), requireContactSearchResponse(input.responses, LOOKUP_CONTACTS));
  if (input.phoneNumber === undefined || input.phoneNumber === null) throw new Error(MICROSOFT_365_PHONE_NUMBER_CONTEXT_MISSING);
  if (!isCallerNumber(input.phoneNumber)) throw new Error(MICROSOFT_365_PHONE_NUMBER_INVALID);
  const { phoneNumber, widgets } = input;
  const matches = page.value.filter((contact) => matchedPhone(contact, phoneNumber) !== undefined);
  // A contact with the caller's number that cannot be read may be the caller: never "not found", or
  // contact creation would make a second one; nor a choice that leaves it out.
  if (matches.length < candidates.kept()) return { status: 'ambiguous', widgets: [] };
  const [match] = matches;
  if (match === undefined) return { status: 'not-found', widgets: [] };
  if (matches.length === 1) return { status: 'resolved', recordReference: match.id, widgets: projectContact(match, widgets, phoneNumber) };
  if (matches.length === 2) {
    return {
      status: 'ambiguous',
      widgets: [],
      candidates: matches.map((contact) => ({ recordReference: contact.id, widgets: projectContact(contact, widgets, phoneNumber) })),
    };
  }
  return { status: 'ambiguous', widgets: [] };
}

function createContact(input: BusinessContactCreateInput): OperationRequest {
  return {
    operationId: 'create-contact',
    failureMode: 'required',
    body: {
      givenName: input.firstName,
      ...(input.lastName === undefined ? {} : { surname: input.lastName }),
      ...(input.companyName === undefined ? {} : { companyName: input.companyName }),
      businessPhones: [input.phoneNumber],
    },
  };
}

export const microsoft365Connector = defineBusinessConnector({
  manifest: microsoft365Manifest,
  recommendedWidgets: microsoft365RecommendedWidgets,
  // No field discovery: the fields are fixed whatever payload comes.
  discoverWidgets: () => microsoft365RecommendedWidgets,
  createContactSearch: createMicrosoft365ContactSearch,
  mapContactSearch: mapMicrosoft365ContactSearch,
  createCallerLookup,
  mapCallerLookup,
  createContact,
  mapContactCreate: (payload) => ({ recordReference: z.parse(Microsoft365ContactSchema, payload).id }),
});
