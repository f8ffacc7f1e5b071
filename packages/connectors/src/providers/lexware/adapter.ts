import { z } from 'zod/mini';
import { defineBusinessConnector } from '@rir-cti/connector-sdk/adapter';
import type { BusinessContactCreateInput } from '@rir-cti/connector-sdk/contacts';
import { requireContactSearchResponse } from '@rir-cti/connector-sdk/contactSearch';
import { withoutFormatCharacters, withoutTrunkZero } from '@rir-cti/connector-sdk/phone';
import type { CallerLookupProjection, JsonValue, OperationPlan, OperationRequest, OperationResponse } from '@rir-cti/connector-sdk/plans';
import type { BusinessWidgetDefinition, BusinessWidgetProjection } from '@rir-cti/connector-sdk/widgets';
import { countingFilter, findResponse, memberOf, presentText } from '../../answers';
import { CALLER_NUMBER, isCallerNumber, mayContainCallerDigits } from '../../callerNumbers';
import { LexwareContactCreateResponseSchema, lexwareContactPageSchema, lexwarePhoneTexts, LexwareVoucherPageSchema, type LexwareContact, type LexwareVoucher } from './contracts';
import { LEXWARE_APP_ORIGIN, lexwareManifest } from './manifest';
import { contactPersons, createLexwareContactSearch, LOOKUP_CONTACTS, lexwareDisplayName, mapLexwareContactSearch, personName } from './search';
import { lexwareRecommendedWidgets } from './widgets';

// A number as Lexware stores it, in international form or null. Numbers are compared whole: an
// extension stays part of the number. Invisible format characters go first; "00" counts where the
// digits begin, after a label ("Tel. 0049 …") too; a trunk 0 after the country code of an
// international number goes, however it was written.
export function normalizeLexwarePhoneNumber(value: string): string | null {
  const compact = withoutFormatCharacters(value)
    .trim()
    .replace(/^tel:/iu, '')
    .replace(/[^+\d]/gu, '')
    .replace(/^00/u, '+');
  const number = compact.startsWith('0') ? `+49${compact.slice(1)}` : withoutTrunkZero(compact);
  return CALLER_NUMBER.test(number) ? number : null;
}

export class LexwareCallerLookupError extends Error {
  constructor(message = 'lexware.phone_number_invalid') {
    super(message);
    this.name = 'LexwareCallerLookupError';
  }
}

const PHONE_NUMBER_CONTEXT_MISSING = 'lexware.phone_number_context_missing';
const LOOKUP_VOUCHERS = 'lookup-vouchers';

function checkedCallerNumber(phoneNumber: unknown): string {
  if (phoneNumber === undefined || phoneNumber === null) throw new LexwareCallerLookupError(PHONE_NUMBER_CONTEXT_MISSING);
  if (!isCallerNumber(phoneNumber)) throw new LexwareCallerLookupError();
  return phoneNumber;
}

const carries = (texts: readonly string[], phoneNumber: string) => texts.some((text) => normalizeLexwarePhoneNumber(text) === phoneNumber);

// The person a company call is for: the one contact person with the caller's number, else the one
// marked primary, else the only one. Two with the caller's number give none rather than either.
function chosenContactPerson(contact: LexwareContact, phoneNumber: string): string | null {
  const persons = contactPersons(contact);
  const calling = persons.filter((person) => person.phoneNumber !== undefined && carries([person.phoneNumber], phoneNumber));
  if (calling.length > 1) return null;
  const primary = persons.filter((person) => person.primary === true);
  const chosen = calling[0] ?? (primary.length === 1 ? primary[0] : persons.length === 1 ? persons[0] : undefined);
  return chosen === undefined ? null : personName(chosen);
}

function firstEmail(contact: LexwareContact): string | null {
  const stored = Object.values(contact.emailAddresses)
    .flat()
    .find((address) => address.trim().length > 0);
  return stored ?? contactPersons(contact).find((person) => (person.emailAddress ?? '').trim().length > 0)?.emailAddress ?? null;
}

const roleNumber = (role: { readonly number?: string | number } | undefined) => (role?.number === undefined ? null : presentText(String(role.number)));

function contactValue(widgetId: string, contact: LexwareContact, phoneNumber: string): Omit<BusinessWidgetProjection, 'widgetId'> | null {
  const text = (value: string | null | undefined) => {
    const present = presentText(value);
    return present === null ? null : { value: present };
  };
  switch (widgetId) {
    case 'contact.open-record':
      return { value: 'Kontakt öffnen', actionUrl: `${LEXWARE_APP_ORIGIN}/permalink/contacts/view/${contact.id}` };
    case 'contact.name':
      return text(lexwareDisplayName(contact));
    case 'contact.company':
      return text(contact.company?.name);
    case 'contact.contact-person':
      return text(chosenContactPerson(contact, phoneNumber));
    case 'contact.email': {
      const email = firstEmail(contact);
      return email === null ? null : { value: email };
    }
    case 'contact.customer-number':
      return text(roleNumber(contact.roles.customer));
    case 'contact.vendor-number':
      return text(roleNumber(contact.roles.vendor));
    case 'contact.city': {
      const billing = presentText(contact.addresses.billing?.[0]?.city);
      return text(billing ?? contact.addresses.shipping?.[0]?.city);
    }
    case 'contact.roles': {
      const roles = [contact.roles.customer === undefined ? null : 'Kunde', contact.roles.vendor === undefined ? null : 'Lieferant'].filter((role) => role !== null);
      return roles.length > 0 ? { value: roles.join(' · ') } : null;
    }
    case 'contact.note':
      return text(contact.note);
    default:
      return null;
  }
}

function projectContact(contact: LexwareContact, widgets: readonly BusinessWidgetDefinition[], phoneNumber: string): BusinessWidgetProjection[] {
  return widgets.flatMap((widget) => {
    const value = contactValue(widget.id, contact, phoneNumber);
    return value === null ? [] : [{ widgetId: widget.id, ...value }];
  });
}

function createCallerLookup(input: { readonly phoneNumber: string }): OperationPlan {
  if (!isCallerNumber(input.phoneNumber)) throw new LexwareCallerLookupError();
  return [{ operationId: LOOKUP_CONTACTS, failureMode: 'required' }];
}

function mapCallerLookup(input: {
  readonly phoneNumber: string;
  readonly responses: readonly OperationResponse[];
  readonly widgets: readonly BusinessWidgetDefinition[];
}): CallerLookupProjection {
  // Only contacts that are not archived and hold a text that is the caller's number are read.
  const mayBe = mayContainCallerDigits(input.phoneNumber);
  const mayMatch = (candidate: unknown) =>
    memberOf(candidate, 'archived') !== true &&
    lexwarePhoneTexts(candidate).some((text) => mayBe(text) && normalizeLexwarePhoneNumber(text) === input.phoneNumber);
  const candidates = countingFilter(mayMatch);
  const page = z.parse(lexwareContactPageSchema(candidates.wanted), requireContactSearchResponse(input.responses, LOOKUP_CONTACTS));
  const phoneNumber = checkedCallerNumber(input.phoneNumber);
  const matches = page.content.filter((contact) => !contact.archived && carries(lexwarePhoneTexts(contact), phoneNumber));
  // A contact with the caller's number that cannot be read may be the caller: never "not found", or
  // contact creation would make a second one.
  if (matches.length < candidates.kept()) return { status: 'ambiguous', widgets: [] };
  const [match] = matches;
  if (match === undefined) return { status: 'not-found', widgets: [] };
  if (matches.length > 1) return { status: 'ambiguous', widgets: [] };
  return { status: 'resolved', recordReference: match.id, widgets: projectContact(match, input.widgets, phoneNumber) };
}

function createRelatedLookup(input: { readonly recordReference: string; readonly widgets: readonly BusinessWidgetDefinition[] }): OperationPlan {
  if (!input.widgets.some((widget) => widget.id.startsWith('accounting.'))) return [];
  return [{ operationId: LOOKUP_VOUCHERS, failureMode: 'optional', query: { contactId: input.recordReference } }];
}

const VOUCHER_STATUS_LABELS: Record<string, string> = {
  open: 'Offen',
  overdue: 'Überfällig',
  paid: 'Bezahlt',
  paidoff: 'Ausgeglichen',
  voided: 'Storniert',
  accepted: 'Angenommen',
  rejected: 'Abgelehnt',
  draft: 'Entwurf',
};

const euro = new Intl.NumberFormat('de-DE', { style: 'currency', currency: 'EUR' });

// Summed in whole cents, so that many amounts add up exactly.
function openAmountText(vouchers: readonly LexwareVoucher[]): string {
  const cents = vouchers.reduce((sum, voucher) => sum + (typeof voucher.openAmount === 'number' ? Math.round(voucher.openAmount * 100) : 0), 0);
  return euro.format(cents / 100);
}

function voucherValues(voucherPage: unknown, recordReference: string, widgets: readonly BusinessWidgetDefinition[]): BusinessWidgetProjection[] {
  const { content } = z.parse(LexwareVoucherPageSchema, voucherPage);
  const vouchers = content
    .filter((voucher) => !voucher.archived && voucher.contactId === recordReference)
    .sort((left, right) => Date.parse(right.voucherDate) - Date.parse(left.voucherDate));
  return widgets.flatMap((widget): BusinessWidgetProjection[] => {
    if (widget.id === 'accounting.open-amount') return [{ widgetId: widget.id, value: openAmountText(vouchers) }];
    if (widget.id !== 'accounting.recent-vouchers' || vouchers.length === 0) return [];
    const activities = vouchers.slice(0, 3).map((voucher) => ({
      kind: 'other' as const,
      title: `${voucher.voucherNumber} · ${VOUCHER_STATUS_LABELS[voucher.voucherStatus] ?? voucher.voucherStatus}`,
      occurredAt: voucher.voucherDate,
    }));
    return [{ widgetId: widget.id, value: `${activities.length} ${activities.length === 1 ? 'Beleg' : 'Belege'}`, activities }];
  });
}

// The voucher lookup is optional: when it fails, or its answer cannot be read, only the accounting
// values are missing and the caller stays found.
function mapRelatedLookup(input: {
  readonly recordReference: string;
  readonly responses: readonly OperationResponse[];
  readonly widgets: readonly BusinessWidgetDefinition[];
}): BusinessWidgetProjection[] {
  const response = findResponse(input.responses, LOOKUP_VOUCHERS);
  if (response === undefined) return [];
  try {
    return voucherValues(response.payload, input.recordReference, input.widgets);
  } catch {
    return [];
  }
}

function createContact(input: BusinessContactCreateInput): OperationRequest {
  // Lexware needs a last name: a single name is sent as one.
  const person: Record<string, JsonValue> = input.lastName === undefined ? { lastName: input.firstName } : { firstName: input.firstName, lastName: input.lastName };
  return {
    operationId: 'create-contact',
    failureMode: 'required',
    body: {
      version: 0,
      roles: { customer: {} },
      ...(input.companyName === undefined
        ? { person }
        : { company: { name: input.companyName, contactPersons: [{ ...person, primary: true, phoneNumber: input.phoneNumber }] } }),
      phoneNumbers: { business: [input.phoneNumber] },
    },
  };
}

export const lexwareConnector = defineBusinessConnector({
  manifest: lexwareManifest,
  recommendedWidgets: lexwareRecommendedWidgets,
  discoverWidgets: () => lexwareRecommendedWidgets,
  createContactSearch: createLexwareContactSearch,
  mapContactSearch: mapLexwareContactSearch,
  createCallerLookup,
  mapCallerLookup,
  createContact,
  mapContactCreate: (payload) => ({ recordReference: z.parse(LexwareContactCreateResponseSchema, payload).id }),
  createRelatedLookup,
  mapRelatedLookup,
});
