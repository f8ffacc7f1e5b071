import { registeredAdapter, runtimeWith } from '../testing/runtimeHarness';

const lexwareConnector = registeredAdapter('lexware');

const CALLER = '+49301234567';
const ID = 'be9475f4-ef80-442b-8ab9-3ab8b1a2aeb9';
const inge = { id: ID, version: 2, roles: { customer: { number: 10001 } }, person: { firstName: 'Inge', lastName: 'Beispiel' }, phoneNumbers: { mobile: ['030 1234567'] }, archived: false };
const contacts = { content: [inge], first: true, last: true, totalPages: 1, totalElements: 1, numberOfElements: 1, size: 250, number: 0 };
const invoice = { id: '4b0f2a3c-1d2e-4f50-8a6b-7c8d9e0f1a2b', voucherType: 'invoice', voucherStatus: 'open', voucherNumber: 'RE1019', voucherDate: '2026-02-22T00:00:00.000+01:00', contactId: ID, totalAmount: 119, openAmount: 119, currency: 'EUR', archived: false };
const widgetIds = ['contact.name', 'contact.customer-number', 'accounting.open-amount', 'accounting.recent-vouchers', 'contact.open-record'];

describe('Lexware through the business connector runtime', () => {
  it('resolves a caller with its invoices, asking for the contact\'s vouchers only', async () => {
    const { runtime, native } = runtimeWith(lexwareConnector, { 'lookup-contacts': contacts, 'lookup-vouchers': { content: [invoice] } });
    await runtime.ensureReady();
    await expect(runtime.resolveCaller({ providerKey: 'lexware', phoneNumber: CALLER, widgetIds })).resolves.toEqual({
      status: 'resolved',
      recordReference: ID,
      widgets: [
        { widgetId: 'contact.name', value: 'Inge Beispiel' },
        { widgetId: 'contact.customer-number', value: '10001' },
        { widgetId: 'contact.open-record', value: 'Kontakt öffnen', actionUrl: `https://app.lexware.de/permalink/contacts/view/${ID}` },
        { widgetId: 'accounting.open-amount', value: '119,00\u00a0€' },
        { widgetId: 'accounting.recent-vouchers', value: '1 Beleg', activities: [{ kind: 'other', title: 'RE1019 · Offen', occurredAt: '2026-02-22T00:00:00.000+01:00' }] },
      ],
    });
    expect(native.executed().map((call) => [call.operationId, call.query])).toEqual([
      ['lookup-contacts', undefined],
      ['lookup-vouchers', { contactId: ID }],
    ]);
  });

  it.each([
    ['fails', new Error('BUSINESS_CONNECTOR_PAGINATION_LIMIT_EXCEEDED')],
    ['answers something unreadable', { content: 'none' }],
  ])('keeps the found caller when the voucher lookup %s', async (_, answer) => {
    const { runtime } = runtimeWith(lexwareConnector, { 'lookup-contacts': contacts, 'lookup-vouchers': answer });
    await runtime.ensureReady();
    const projection = await runtime.resolveCaller({ providerKey: 'lexware', phoneNumber: CALLER, widgetIds });
    expect(projection.status).toBe('resolved');
    expect(projection.widgets.map((widget) => widget.widgetId)).toEqual(['contact.name', 'contact.customer-number', 'contact.open-record']);
  });

  it('searches contacts and returns the existing contact instead of creating it again', async () => {
    const { runtime, native } = runtimeWith(lexwareConnector, { 'lookup-contacts': contacts });
    await runtime.ensureReady();
    await expect(runtime.searchContacts({ providerKey: 'lexware', query: 'Beispiel' })).resolves.toEqual({
      results: [{ recordReference: ID, displayName: 'Inge Beispiel', phoneNumbers: [CALLER] }],
      truncated: false,
    });
    await expect(runtime.createContact({ providerKey: 'lexware', phoneNumber: CALLER, firstName: 'Inge' })).resolves.toEqual({ outcome: 'existing', recordReference: ID });
    expect(native.executed().some((call) => call.operationId === 'create-contact')).toBe(false);
  });

  it('creates nothing while an unreadable contact carries the number', async () => {
    const unreadable = { ...inge, company: { name: 'F'.repeat(300) }, person: undefined };
    const { runtime, native } = runtimeWith(lexwareConnector, { 'lookup-contacts': { ...contacts, content: [unreadable] }, 'create-contact': { id: ID, version: 0 } });
    await runtime.ensureReady();
    await expect(runtime.createContact({ providerKey: 'lexware', phoneNumber: CALLER, firstName: 'Inge' })).rejects.toThrow('BUSINESS_CONTACT_CREATE_AMBIGUOUS');
    expect(native.executed().some((call) => call.operationId === 'create-contact')).toBe(false);
  });

  it('creates a contact the look-up did not find', async () => {
    const { runtime, native } = runtimeWith(lexwareConnector, { 'lookup-contacts': contacts, 'create-contact': { id: '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d', version: 0 } });
    await runtime.ensureReady();
    await expect(runtime.createContact({ providerKey: 'lexware', phoneNumber: '+4940555123', firstName: 'Ole', companyName: 'Hafen KG' })).resolves.toEqual({
      outcome: 'created',
      recordReference: '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d',
    });
    expect(native.executed().at(-1)?.body).toEqual({
      version: 0,
      roles: { customer: {} },
      company: { name: 'Hafen KG', contactPersons: [{ lastName: 'Ole', primary: true, phoneNumber: '+4940555123' }] },
      phoneNumbers: { business: ['+4940555123'] },
    });
  });
});
