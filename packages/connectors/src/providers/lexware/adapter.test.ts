import { z } from 'zod/mini';
import { REQUIRED_RESPONSE_MISSING } from '@rir-cti/connector-sdk/contactSearch';
import type { BusinessWidgetProjection } from '@rir-cti/connector-sdk/widgets';
import { responses, sortedJson, widgetsById } from '../../testing/adapterHarness';
import { LexwareCallerLookupError, lexwareConnector, normalizeLexwarePhoneNumber } from './adapter';
import { lexwareRecommendedWidgets } from './widgets';

const CALLER = '+49301234567';
const FIRM_ID = 'be9475f4-ef80-442b-8ab9-3ab8b1a2aeb9';
const PERSON_ID = '313ac9b8-4e2f-4f1c-9a5e-9b4f5a0f1c2d';
const OTHER_ID = '0c6a8e52-3f1d-4b7a-8c9e-1d2f3a4b5c6d';

const noPhones = { business: [], office: [], mobile: [], private: [], fax: [], other: [] };
// Contacts as Lexware's contacts endpoint answers them.
const contact = (id: string, change: Record<string, unknown> = {}) => ({
  id,
  organizationId: 'aa93e8a8-2aa3-470b-b914-caad8a255dd8',
  version: 1,
  roles: { customer: { number: 10307 } },
  addresses: {},
  emailAddresses: {},
  phoneNumbers: noPhones,
  archived: false,
  ...change,
});
const FIRM = contact(FIRM_ID, {
  roles: { customer: { number: 10307 }, vendor: { number: 'L-70001' } },
  company: {
    name: 'Testfirma GmbH',
    taxNumber: '12345/12345',
    allowTaxFreeInvoices: false,
    contactPersons: [
      { salutation: 'Herr', firstName: 'Max', lastName: 'Mustermann', primary: true, emailAddress: 'max@testfirma.de', phoneNumber: '030 7654321' },
      { salutation: 'Frau', firstName: 'Erika', lastName: 'Musterfrau', primary: false, emailAddress: ' ', phoneNumber: '+49 (0)30 1234567' },
    ],
  },
  addresses: {
    billing: [{ supplement: 'Gebäude 10', street: 'Musterstraße 42', zip: '10115', countryCode: 'DE' }],
    shipping: [{ street: 'Lagerweg 1', zip: '12345', city: 'Potsdam', countryCode: 'DE' }],
  },
  emailAddresses: { business: ['', 'info@testfirma.de'], office: ['office@testfirma.de'] },
  phoneNumbers: { ...noPhones, business: ['030/999999'] },
  note: '  Zahlt pünktlich.  ',
});
const PERSON = contact(PERSON_ID, {
  person: { salutation: 'Frau', firstName: 'Inge', lastName: 'Beispiel' },
  addresses: { billing: [{ street: 'Weg 3', zip: '10117', city: 'Berlin', countryCode: 'DE' }] },
  phoneNumbers: { ...noPhones, mobile: ['0049 30 1234567'] },
});
const page = (...content: unknown[]) => ({ content, first: true, last: true, totalPages: 1, totalElements: content.length, numberOfElements: content.length, size: 250, number: 0 });

const ids = lexwareRecommendedWidgets.map((widget) => widget.id);
const lookUp = (payload: unknown, widgetIds: string[] = ['contact.name'], phoneNumber = CALLER) =>
  lexwareConnector.mapCallerLookup({ phoneNumber, responses: responses({ 'lookup-contacts': payload }), widgets: widgetsById(lexwareRecommendedWidgets, widgetIds) });
const valueOf = (widgets: readonly BusinessWidgetProjection[], widgetId: string) => widgets.find((widget) => widget.widgetId === widgetId)?.value;

describe('normalizeLexwarePhoneNumber', () => {
  it.each([
    ['+49 (0)30 1234567', '+49301234567'],
    ['0049 30 1234567', '+49301234567'],
    ['tel:+49 30 1234567', '+49301234567'],
    ['030/1234567', '+49301234567'],
    ['(030) 123 45-67', '+49301234567'],
    ['+49 30 1234567-12', '+4930123456712'],
    ['+49 30 1234567 ext. 12', '+4930123456712'],
    ['+49 030 1234567', '+49301234567'],
    ['+49 (030) 1234567', '+49301234567'],
    ['0049 (0)30 1234567', '+49301234567'],
    ['+43 (0)1 234 5678', '+4312345678'],
    ['+39 06 1234 5678', '+390612345678'],
    ['\u200etel:+49 30 1234567', '+49301234567'],
    ['Tel.: +49 211 1234567', '+492111234567'],
    ['Tel. 0049 30 1234567', '+49301234567'],
    ['123', null],
    ['+0 30 1234567', null],
    ['1234567890', null],
    ['', null],
  ])('%j gives %j', (text, number) => {
    expect(normalizeLexwarePhoneNumber(text)).toBe(number);
  });
});

describe('Lexware caller lookup', () => {
  it('reads the whole contact list with one required request', () => {
    expect(lexwareConnector.createCallerLookup({ phoneNumber: CALLER, widgets: [] })).toEqual([{ operationId: 'lookup-contacts', failureMode: 'required' }]);
  });

  it.each(['+4930123', '+0301234567', '49301234567', '+49 30 1234567'])('refuses the caller number %j', (phoneNumber) => {
    expect(() => lexwareConnector.createCallerLookup({ phoneNumber, widgets: [] })).toThrow(new LexwareCallerLookupError('lexware.phone_number_invalid'));
  });

  it('resolves a company by a contact person, with every contact value', () => {
    expect(lookUp(page(PERSON_WITHOUT_NUMBER, FIRM), ids)).toEqual({
      status: 'resolved',
      recordReference: FIRM_ID,
      widgets: [
        { widgetId: 'contact.name', value: 'Testfirma GmbH' },
        { widgetId: 'contact.company', value: 'Testfirma GmbH' },
        { widgetId: 'contact.contact-person', value: 'Erika Musterfrau' },
        { widgetId: 'contact.email', value: 'info@testfirma.de' },
        { widgetId: 'contact.customer-number', value: '10307' },
        { widgetId: 'contact.city', value: 'Potsdam' },
        { widgetId: 'contact.vendor-number', value: 'L-70001' },
        { widgetId: 'contact.roles', value: 'Kunde · Lieferant' },
        { widgetId: 'contact.note', value: 'Zahlt pünktlich.' },
        { widgetId: 'contact.open-record', value: 'Kontakt öffnen', actionUrl: `https://app.lexware.de/permalink/contacts/view/${FIRM_ID}` },
      ],
    });
  });

  it('resolves a person by a number of any phone group', () => {
    const projection = lookUp(page(PERSON), ['contact.name', 'contact.company', 'contact.contact-person', 'contact.city', 'contact.roles', 'contact.email']);
    expect(projection).toEqual({
      status: 'resolved',
      recordReference: PERSON_ID,
      widgets: [
        { widgetId: 'contact.name', value: 'Inge Beispiel' },
        { widgetId: 'contact.city', value: 'Berlin' },
        { widgetId: 'contact.roles', value: 'Kunde' },
      ],
    });
  });

  it.each([
    ['two non-archived contacts with the number', [PERSON, FIRM], 'ambiguous'],
    ['an archived duplicate beside the caller', [PERSON, { ...FIRM, archived: true }], 'resolved'],
    ['only an archived contact', [{ ...PERSON, archived: true }], 'not-found'],
    ['no contact with the number', [PERSON_WITHOUT_NUMBER], 'not-found'],
  ])('%s gives %s, without candidates', (_, contacts, status) => {
    const projection = lookUp(page(...contacts));
    expect(projection.status).toBe(status);
    expect(projection.candidates).toBeUndefined();
  });

  it.each([
    ['both persons carry the number', [{ firstName: 'A', phoneNumber: CALLER }, { firstName: 'B', phoneNumber: '030 1234567' }], undefined],
    ['no person carries it but one is primary', [{ firstName: 'A', primary: true }, { firstName: 'B' }], 'A'],
    ['no person carries it and two are primary', [{ firstName: 'A', primary: true }, { firstName: 'B', primary: true }], undefined],
    ['the only person', [{ firstName: 'Ida', lastName: ' Ohnenummer ' }], 'Ida Ohnenummer'],
    ['two persons, none primary', [{ firstName: 'A' }, { firstName: 'B' }], undefined],
  ])('chooses the contact person when %s', (_, contactPersons, person) => {
    const firm = contact(FIRM_ID, { company: { name: 'Firma', contactPersons }, phoneNumbers: { business: [CALLER] } });
    const projection = lookUp(page(firm), ['contact.contact-person']);
    expect(projection.status).toBe('resolved');
    expect(valueOf(projection.widgets, 'contact.contact-person')).toBe(person);
  });

  it('takes the first non-blank e-mail of the groups, else a contact person\'s', () => {
    const firm = (emailAddresses: unknown) =>
      contact(FIRM_ID, { emailAddresses, company: { name: 'F', contactPersons: [{ lastName: 'X', emailAddress: '' }, { lastName: 'Y', emailAddress: 'y@f.de' }] }, phoneNumbers: { business: [CALLER] } });
    expect(valueOf(lookUp(page(firm({ business: ['  '], other: [' a@f.de'] })), ['contact.email']).widgets, 'contact.email')).toBe(' a@f.de');
    expect(valueOf(lookUp(page(firm({})), ['contact.email']).widgets, 'contact.email')).toBe('y@f.de');
  });

  it('skips a contact outside the schema and still finds the others', () => {
    const broken = contact('not-a-uuid', { phoneNumbers: { business: ['040 5550000'] } });
    const blankFirm = contact(OTHER_ID, { company: { name: '  ' }, phoneNumbers: { business: ['040 5550000'] } });
    expect(lookUp(page(broken, blankFirm, PERSON)).recordReference).toBe(PERSON_ID);
  });

  // Lexware allows each of these; the reader does not take them. Such a contact with the caller's
  // number may be the caller, so the answer is never "not found".
  it.each([
    ['a company name of 300 characters', contact(OTHER_ID, { company: { name: 'F'.repeat(300) }, phoneNumbers: { business: ['030 1234567'] } })],
    ['21 billing addresses', contact(OTHER_ID, { person: { lastName: 'X' }, addresses: { billing: Array.from({ length: 21 }, () => ({ city: 'Berlin' })) }, phoneNumbers: { business: [CALLER] } })],
    ['no valid id', contact('not-a-uuid', { person: { lastName: 'X' }, phoneNumbers: { mobile: ['0049 30 1234567'] } })],
    ['the number only at a contact person of an unreadable firm', contact(OTHER_ID, { company: { name: '  ', contactPersons: [{ lastName: 'Y', phoneNumber: CALLER }] } })],
  ])('answers ambiguous for an unreadable contact with the caller\'s number: %s', (_, unreadable) => {
    expect(lookUp(page(unreadable))).toEqual({ status: 'ambiguous', widgets: [] });
    expect(lookUp(page(unreadable, PERSON))).toEqual({ status: 'ambiguous', widgets: [] });
    expect(lookUp(page(unreadable), ['contact.name'], '+49405550000')).toEqual({ status: 'not-found', widgets: [] });
  });

  it.each([
    ['a missing answer', {}, REQUIRED_RESPONSE_MISSING],
    ['an answer that is no contact page', { 'lookup-contacts': { status: 401, error: 'Unauthorized' } }, /content/u],
  ])('fails on %s', (_, answers, error) => {
    expect(() => lexwareConnector.mapCallerLookup({ phoneNumber: CALLER, responses: responses(answers), widgets: [] })).toThrow(error);
  });

  it('fails without a caller number or with a malformed one', () => {
    expect(() => lexwareConnector.mapCallerLookup({ phoneNumber: undefined as never, responses: responses({ 'lookup-contacts': page() }), widgets: [] })).toThrow(
      'lexware.phone_number_context_missing',
    );
    expect(() => lookUp(page(), [], '030 1234567')).toThrow('lexware.phone_number_invalid');
  });
});

const PERSON_WITHOUT_NUMBER = contact(OTHER_ID, { person: { lastName: 'Ohne' } });

const voucher = (voucherNumber: string, change: Record<string, unknown> = {}) => ({
  id: crypto.randomUUID(),
  voucherType: 'invoice',
  voucherStatus: 'open',
  voucherNumber,
  voucherDate: '2026-02-22T00:00:00.000+01:00',
  createdDate: '2026-02-22T10:00:00.000+01:00',
  updatedDate: '2026-02-22T10:00:00.000+01:00',
  dueDate: '2026-03-08T00:00:00.000+01:00',
  contactId: FIRM_ID,
  contactName: 'Testfirma GmbH',
  totalAmount: 100,
  openAmount: 100,
  currency: 'EUR',
  archived: false,
  ...change,
});

describe('Lexware voucher lookup', () => {
  const accounting = ['accounting.open-amount', 'accounting.recent-vouchers'];
  const related = (payload: unknown, widgetIds = accounting) =>
    lexwareConnector.mapRelatedLookup?.({
      recordReference: FIRM_ID,
      responses: payload === undefined ? [] : responses({ 'lookup-vouchers': payload }),
      widgets: widgetsById(lexwareRecommendedWidgets, widgetIds),
      currentProjection: { status: 'resolved', recordReference: FIRM_ID, widgets: [] },
    });

  it('asks for the contact\'s vouchers, optionally, only when an accounting field is wanted', () => {
    const plan = (widgetIds: string[]) =>
      lexwareConnector.createRelatedLookup?.({ recordReference: FIRM_ID, widgets: widgetsById(lexwareRecommendedWidgets, widgetIds), currentProjection: { status: 'resolved', widgets: [] } });
    expect(plan(['contact.name', 'accounting.recent-vouchers'])).toEqual([{ operationId: 'lookup-vouchers', failureMode: 'optional', query: { contactId: FIRM_ID } }]);
    expect(plan(['contact.name', 'contact.open-record'])).toEqual([]);
  });

  it('sums the open amounts in whole cents and lists the three newest by date', () => {
    const vouchers = {
      content: [
        voucher('RE1001', { openAmount: 0.1, voucherDate: '2026-01-05T00:00:00.000+01:00' }),
        voucher('RE1002', { openAmount: 0.2, voucherStatus: 'overdue', voucherDate: '2026-02-01T23:30:00.000-02:00' }),
        voucher('RE1003', { openAmount: 1000, voucherStatus: 'paid', voucherDate: '2026-02-02T00:30:00.000+01:00' }),
        voucher('RE1004', { openAmount: 234.26, voucherStatus: 'transferred', voucherDate: '2026-01-20T00:00:00.000+01:00' }),
        voucher('RE1005', { openAmount: 0, voucherStatus: 'voided', voucherDate: '2025-12-01T00:00:00.000+01:00' }),
        voucher('RE0999', { openAmount: 500, archived: true, voucherDate: '2026-03-01T00:00:00.000+01:00' }),
        voucher('RE0998', { openAmount: 500, contactId: OTHER_ID, voucherDate: '2026-03-01T00:00:00.000+01:00' }),
        voucher('', { openAmount: 500 }),
        voucher('RE0997', { openAmount: 500, currency: 'USD' }),
        voucher('ENTWURF', { openAmount: null, voucherStatus: 'draft', voucherDate: '2025-01-01T00:00:00.000+01:00' }),
      ],
    };
    expect(related(vouchers)).toEqual([
      { widgetId: 'accounting.open-amount', value: '1.234,56\u00a0€' },
      {
        widgetId: 'accounting.recent-vouchers',
        value: '3 Belege',
        activities: [
          { kind: 'other', title: 'RE1002 · Überfällig', occurredAt: '2026-02-01T23:30:00.000-02:00' },
          { kind: 'other', title: 'RE1003 · Bezahlt', occurredAt: '2026-02-02T00:30:00.000+01:00' },
          { kind: 'other', title: 'RE1004 · transferred', occurredAt: '2026-01-20T00:00:00.000+01:00' },
        ],
      },
    ]);
  });

  it('writes a zero amount and no voucher list for a contact without invoices; one invoice is "1 Beleg"', () => {
    expect(related({ content: [] })).toEqual([{ widgetId: 'accounting.open-amount', value: '0,00\u00a0€' }]);
    expect(related({ content: [voucher('RE1', { voucherStatus: 'draft', openAmount: null })] })).toEqual([
      { widgetId: 'accounting.open-amount', value: '0,00\u00a0€' },
      { widgetId: 'accounting.recent-vouchers', value: '1 Beleg', activities: [{ kind: 'other', title: 'RE1 · Entwurf', occurredAt: '2026-02-22T00:00:00.000+01:00' }] },
    ]);
  });

  it('gives only the requested accounting values', () => {
    expect(related({ content: [voucher('RE1')] }, ['accounting.open-amount'])).toEqual([{ widgetId: 'accounting.open-amount', value: '100,00\u00a0€' }]);
  });

  it.each([
    ['the voucher lookup failed', undefined],
    ['its answer is no voucher page', { message: 'Too Many Requests' }],
    ['its list is longer than any page', { content: Array.from({ length: 10_001 }, () => ({})) }],
  ])('gives no accounting value when %s', (_, payload) => {
    expect(related(payload)).toEqual([]);
  });
});

describe('Lexware contact creation', () => {
  it.each([
    [{ firstName: 'Inge' }, { person: { lastName: 'Inge' }, phoneNumbers: { business: [CALLER] }, roles: { customer: {} }, version: 0 }],
    [{ firstName: 'Inge', lastName: 'Beispiel' }, { person: { firstName: 'Inge', lastName: 'Beispiel' }, phoneNumbers: { business: [CALLER] }, roles: { customer: {} }, version: 0 }],
    [
      { firstName: 'Inge', lastName: 'Beispiel', companyName: 'Testfirma GmbH' },
      {
        company: { contactPersons: [{ firstName: 'Inge', lastName: 'Beispiel', phoneNumber: CALLER, primary: true }], name: 'Testfirma GmbH' },
        phoneNumbers: { business: [CALLER] },
        roles: { customer: {} },
        version: 0,
      },
    ],
    [
      { firstName: 'Inge', companyName: 'Testfirma GmbH' },
      { company: { contactPersons: [{ lastName: 'Inge', phoneNumber: CALLER, primary: true }], name: 'Testfirma GmbH' }, phoneNumbers: { business: [CALLER] }, roles: { customer: {} }, version: 0 },
    ],
  ])('sends the body for %j', (names, body) => {
    const request = lexwareConnector.createContact?.({ phoneNumber: CALLER, ...names });
    expect(request).toMatchObject({ operationId: 'create-contact', failureMode: 'required' });
    expect(sortedJson(request?.body)).toBe(sortedJson(body));
  });

  it('answers the id of the created contact', () => {
    expect(lexwareConnector.mapContactCreate?.({ id: FIRM_ID, resourceUri: `https://api.lexware.io/v1/contacts/${FIRM_ID}`, createdDate: '2026-01-01T00:00:00.000+01:00', updatedDate: '2026-01-01T00:00:00.000+01:00', version: 0 })).toEqual({
      recordReference: FIRM_ID,
    });
    expect(() => lexwareConnector.mapContactCreate?.({ IssueList: [{ i18nKey: 'missing_entity', source: 'company.name', type: 'validation_failure' }] })).toThrow(z.core.$ZodError);
  });
});

describe('Lexware contact search', () => {
  const search = (query: string, payload: unknown) => lexwareConnector.mapContactSearch?.({ query, responses: responses({ 'lookup-contacts': payload }) });

  it('finds companies by their contact persons and leaves archived contacts out', () => {
    expect(lexwareConnector.createContactSearch?.({ query: 'Muster' })).toEqual([{ operationId: 'lookup-contacts', failureMode: 'required' }]);
    expect(search('erika musterfrau', page(FIRM, PERSON, { ...PERSON, id: OTHER_ID, archived: true }))).toEqual({
      results: [{ recordReference: FIRM_ID, displayName: 'Testfirma GmbH', phoneNumbers: ['+4930999999', '+49307654321', '+49301234567'] }],
      truncated: false,
    });
    expect(search('030 1234567', page(FIRM, PERSON))?.results.map((result) => result.recordReference)).toEqual([FIRM_ID, PERSON_ID]);
  });

  it('marks an answer that is not the last page as truncated', () => {
    expect(search('inge', { ...page(PERSON), last: false })?.truncated).toBe(true);
    expect(search('inge', page(PERSON))?.truncated).toBe(false);
  });
});
