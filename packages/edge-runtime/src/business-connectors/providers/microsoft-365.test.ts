import { registeredAdapter, runtimeWith } from '../testing/runtimeHarness';

const microsoft365Connector = registeredAdapter('microsoft-365');

const CALLER = '+49301234567';
const contact = (id: string, change: Record<string, unknown>) => ({ id, displayName: null, businessPhones: [], homePhones: [], emailAddresses: [], categories: [], ...change });

describe('Microsoft 365 through the business connector runtime', () => {
  it('creates nothing while an unreadable contact carries the number', async () => {
    const { runtime, native } = runtimeWith(microsoft365Connector, {
      'lookup-contacts': { value: [contact('long', { displayName: 'D'.repeat(400), businessPhones: ['030 1234567'] })] },
      'create-contact': (call: { body: Record<string, unknown> }) => contact('new', call.body),
    });
    await runtime.ensureReady();
    await expect(runtime.createContact({ providerKey: 'microsoft-365', phoneNumber: CALLER, firstName: 'Dora' })).rejects.toThrow('BUSINESS_CONTACT_CREATE_AMBIGUOUS');
    expect(native.executed().some((call) => call.operationId === 'create-contact')).toBe(false);
  });

  it('resolves, offers a choice of two, searches and creates', async () => {
    let contacts = [contact('a', { displayName: 'Anna Berger', businessPhones: ['030 1234567'] }), contact('b', { givenName: 'Bernd', mobilePhone: '+49 171 7654321' })];
    const { runtime, native } = runtimeWith(microsoft365Connector, {
      'lookup-contacts': () => ({ value: contacts }),
      'create-contact': (call: { body: Record<string, unknown> }) => contact('new', call.body),
    });
    await runtime.ensureReady();
    await expect(runtime.resolveCaller({ providerKey: 'microsoft-365', phoneNumber: CALLER, widgetIds: ['contact.name', 'contact.phone'] })).resolves.toEqual({
      status: 'resolved',
      recordReference: 'a',
      widgets: [
        { widgetId: 'contact.name', value: 'Anna Berger' },
        { widgetId: 'contact.phone', value: '030 1234567' },
      ],
    });

    // A caller the book holds is answered from the book as read; the check before a creation reads
    // it again, and that read is the book from then on.
    contacts = [...contacts, contact('c', { displayName: 'Carla', homePhones: ['+49 (0)30 1234567'] })];
    await expect(runtime.resolveCaller({ providerKey: 'microsoft-365', phoneNumber: CALLER, widgetIds: [] })).resolves.toMatchObject({ status: 'resolved', recordReference: 'a' });
    await expect(runtime.createContact({ providerKey: 'microsoft-365', phoneNumber: CALLER, firstName: 'Dora' })).rejects.toThrow('BUSINESS_CONTACT_CREATE_AMBIGUOUS');
    const choice = await runtime.resolveCaller({ providerKey: 'microsoft-365', phoneNumber: CALLER, widgetIds: ['contact.name'] });
    expect(choice.candidates?.map((candidate) => [candidate.recordReference, candidate.widgets])).toEqual([
      ['a', [{ widgetId: 'contact.name', value: 'Anna Berger' }]],
      ['c', [{ widgetId: 'contact.name', value: 'Carla' }]],
    ]);
    expect(native.executed().filter((call) => call.operationId === 'lookup-contacts')).toHaveLength(2);

    await expect(runtime.searchContacts({ providerKey: 'microsoft-365', query: 'bernd' })).resolves.toEqual({
      results: [{ recordReference: 'b', displayName: 'Bernd', phoneNumbers: ['+491717654321'] }],
      truncated: false,
    });
    await expect(runtime.createContact({ providerKey: 'microsoft-365', phoneNumber: '+4940555123', firstName: 'Dora', lastName: 'Dorn' })).resolves.toEqual({
      outcome: 'created',
      recordReference: 'new',
    });
    expect(native.executed().at(-1)).toMatchObject({ operationId: 'create-contact', body: { givenName: 'Dora', surname: 'Dorn', businessPhones: ['+4940555123'] } });
    // The search never carried the query to Microsoft Graph.
    expect(native.executed().every((call) => call.query === undefined && (call.operationId === 'create-contact' || call.body === undefined))).toBe(true);
  });
});
