import { z } from 'zod/mini';
import { defineBusinessConnector } from '@rir-cti/connector-sdk/adapter';
import type { BusinessContactCreateInput } from '@rir-cti/connector-sdk/contacts';
import { requireContactSearchResponse } from '@rir-cti/connector-sdk/contactSearch';
import { withoutFormatCharacters, withoutTrunkZero } from '@rir-cti/connector-sdk/phone';
import type { CallerLookupProjection, OperationPlan, OperationRequest, OperationResponse } from '@rir-cti/connector-sdk/plans';
import type { BusinessWidgetDefinition, BusinessWidgetProjection } from '@rir-cti/connector-sdk/widgets';
import { joinPresent, presentText } from '../../answers';
import { CALLER_NUMBER, isCallerNumber } from '../../callerNumbers';
import { SuperchatContactSchema, SuperchatContactSearchResponseSchema, type SuperchatContact } from './contracts';
import { superchatManifest } from './manifest';
import { createSuperchatContactSearch, mapSuperchatContactSearch } from './search';
import { customAttributePropertyName, discoverSuperchatWidgets, superchatRecommendedWidgets } from './widgets';

export class SuperchatCallerLookupError extends Error {
  constructor(message = 'superchat.phone_number_invalid') {
    super(message);
    this.name = 'SuperchatCallerLookupError';
  }
}

export const SUPERCHAT_PHONE_LOOKUP_UNVERIFIED = 'superchat.phone_lookup_unverified';
const LOOKUP_CONTACT = 'lookup-contact';

// A phone handle in international form, or null; a handle in national form never matches. Invisible
// format characters go first, a trunk 0 after the country code last.
export function normalizeSuperchatHandle(value: string): string | null {
  const number = withoutTrunkZero(withoutFormatCharacters(value).trim().replace(/[\s().-]/gu, '').replace(/^00/u, '+'));
  return CALLER_NUMBER.test(number) ? number : null;
}

const carriesNumber = (contact: SuperchatContact, phoneNumber: string) =>
  contact.handles.some((handle) => handle.type === 'phone' && normalizeSuperchatHandle(handle.value) === phoneNumber);

const GENDERS: Record<string, string> = { male: 'Männlich', female: 'Weiblich', diverse: 'Divers', unknown: 'Unbekannt' };

function propertyValue(contact: SuperchatContact, propertyName: string): string | null {
  if (propertyName === 'first_name' || propertyName === 'last_name') return presentText(contact[propertyName]);
  if (propertyName === 'updated_at') return contact.updated_at;
  if (propertyName === 'gender') return contact.gender === null ? null : (GENDERS[contact.gender] ?? null);
  if (propertyName.startsWith('handle.')) {
    const type = propertyName.slice('handle.'.length);
    return contact.handles.find((handle) => handle.type === type)?.value ?? null;
  }
  const attribute = contact.custom_attributes.find((candidate) => customAttributePropertyName(candidate.id) === propertyName);
  if (attribute === undefined) return null;
  return Array.isArray(attribute.value) ? attribute.value.join(', ') : String(attribute.value);
}

function projectContact(contact: SuperchatContact, widgets: readonly BusinessWidgetDefinition[]): BusinessWidgetProjection[] {
  return widgets.flatMap((widget) => {
    const { value } = widget;
    let text: string | null = null;
    if (value.kind === 'combined-properties') text = joinPresent(value.propertyNames.map((name) => propertyValue(contact, name)), value.separator);
    else if (value.kind === 'property') text = propertyValue(contact, value.propertyName);
    return text === null || text.length === 0 ? [] : [{ widgetId: widget.id, value: text }];
  });
}

function createCallerLookup(input: { readonly phoneNumber: string }): OperationPlan {
  if (!isCallerNumber(input.phoneNumber)) throw new SuperchatCallerLookupError();
  return [
    {
      operationId: LOOKUP_CONTACT,
      failureMode: 'required',
      body: { query: { value: [{ field: 'phone', operator: '=', type: 'phone', value: input.phoneNumber }] } },
    },
  ];
}

function mapCallerLookup(input: {
  readonly phoneNumber: string;
  readonly responses: readonly OperationResponse[];
  readonly widgets: readonly BusinessWidgetDefinition[];
}): CallerLookupProjection {
  const answer = z.parse(SuperchatContactSearchResponseSchema, requireContactSearchResponse(input.responses, LOOKUP_CONTACT));
  const { read: contacts, answered } = answer.results;
  // An incomplete page is no proof of absence, so it may not lead to creating a second contact.
  const next = answer.pagination;
  if ((next?.next_cursor ?? null) !== null || (next?.next_url ?? null) !== null) return { status: 'ambiguous', widgets: [] };
  if (input.phoneNumber !== undefined && input.phoneNumber !== null) {
    if (!isCallerNumber(input.phoneNumber)) throw new SuperchatCallerLookupError();
    const { phoneNumber } = input;
    // A hit without the caller's number contradicts the exact search: unavailable, not a negative result.
    if (contacts.some((contact) => !carriesNumber(contact, phoneNumber))) throw new Error(SUPERCHAT_PHONE_LOOKUP_UNVERIFIED);
  }
  // A hit that cannot be read may be the caller: no proof either way.
  if (answered > contacts.length || new Set(contacts.map((contact) => contact.id)).size < contacts.length) return { status: 'ambiguous', widgets: [] };
  const [only] = contacts;
  if (only === undefined) return { status: 'not-found', widgets: [] };
  if (contacts.length === 2) {
    return { status: 'ambiguous', widgets: [], candidates: contacts.map((contact) => ({ recordReference: contact.id, widgets: projectContact(contact, input.widgets) })) };
  }
  if (contacts.length > 2) return { status: 'ambiguous', widgets: [] };
  return { status: 'resolved', recordReference: only.id, widgets: projectContact(only, input.widgets) };
}

// Superchat's contact schema requires these four keys; a company is not offered.
function createContact(input: BusinessContactCreateInput): OperationRequest {
  return {
    operationId: 'create-contact',
    failureMode: 'required',
    body: { first_name: input.firstName, last_name: input.lastName ?? null, gender: null, handles: [{ type: 'phone', value: input.phoneNumber }] },
  };
}

export const superchatConnector = defineBusinessConnector({
  manifest: superchatManifest,
  recommendedWidgets: superchatRecommendedWidgets,
  discoverWidgets: discoverSuperchatWidgets,
  createContactSearch: createSuperchatContactSearch,
  mapContactSearch: mapSuperchatContactSearch,
  createCallerLookup,
  mapCallerLookup,
  createContact,
  mapContactCreate: (payload) => ({ recordReference: z.parse(SuperchatContactSchema, payload).id }),
});
