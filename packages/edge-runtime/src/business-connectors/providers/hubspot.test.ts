import { z } from 'zod/mini';
import { registeredAdapter, runtimeWith } from '../testing/runtimeHarness';

const hubspotConnector = registeredAdapter('hubspot');

const CALLER = '+4930123456789';
const maria = { id: '512', properties: { firstname: 'Maria', lastname: 'Schäfer', phone: '+49 30 123456789', email: 'maria@example.de' }, archived: false };
const discovery = {
  operations: [
    { operationId: 'discover-contact-properties', payload: { results: [{ name: 'kundennummer', label: 'Kundennummer', type: 'string', fieldType: 'text', hidden: false }] } },
    { operationId: 'discover-company-properties', payload: { results: [] } },
  ],
};

describe('HubSpot through the business connector runtime', () => {
  it('resolves a caller with a discovered field, the record link from the account details and the related values', async () => {
    const { runtime, native } = runtimeWith(
      hubspotConnector,
      {
        'lookup-contact': { total: 1, results: [{ ...maria, properties: { ...maria.properties, kundennummer: 'K-17' } }] },
        'get-account-details': { portalId: 123, uiDomain: 'app.hubspot.com' },
        'search-contact-notes': { total: 1, results: [{ id: '1', properties: { hs_note_body: '<p>Rückruf</p>', hs_timestamp: '1700000000000' } }] },
        'search-contact-calls': new Error('BUSINESS_CONNECTOR_PROVIDER_REJECTED'),
        'search-contact-emails': { total: 0, results: [] },
        'search-contact-meetings': { total: 0, results: [] },
      },
      discovery,
    );
    await runtime.ensureReady();
    const projection = await runtime.resolveCaller({
      providerKey: 'hubspot',
      phoneNumber: CALLER,
      widgetIds: ['contact.name', 'contact.property.kundennummer', 'contact.open-record', 'contact.latest-note', 'contact.recent-communications'],
    });
    expect(projection).toEqual({
      status: 'resolved',
      recordReference: '512',
      // The caller's own values in snapshot order, then the related ones.
      widgets: [
        { widgetId: 'contact.name', value: 'Maria Schäfer' },
        { widgetId: 'contact.open-record', value: 'In HubSpot öffnen', actionUrl: 'https://app.hubspot.com/contacts/123/record/0-1/512' },
        { widgetId: 'contact.property.kundennummer', value: 'K-17' },
        { widgetId: 'contact.latest-note', value: 'Rückruf' },
        {
          widgetId: 'contact.recent-communications',
          value: '1 Aktivität',
          actionUrl: 'https://app.hubspot.com/contacts/123/record/0-1/512',
          activities: [{ kind: 'note', title: 'Rückruf', occurredAt: '2023-11-14T22:13:20.000Z' }],
        },
      ],
    });
    const lookup = native.executed().find((call) => call.operationId === 'lookup-contact');
    expect(lookup?.body).toMatchObject({ query: '30123456789', properties: ['firstname', 'lastname', 'phone', 'mobilephone', 'kundennummer'] });
    expect(native.executed().map((call) => call.operationId)).toEqual([
      'lookup-contact',
      'get-account-details',
      'search-contact-notes',
      'search-contact-calls',
      'search-contact-emails',
      'search-contact-meetings',
    ]);
  });

  it('searches contacts and creates a contact after a look-up that found none', async () => {
    const { runtime, native } = runtimeWith(hubspotConnector, {
      'lookup-contact': (call: { body: { limit: number } }) =>
        call.body.limit === 100 ? { total: 1, results: [maria] } : { total: 1, results: [{ id: '7', properties: { phone: '+1 202 555 0143' } }] },
      'create-contact': { id: '9001', properties: { firstname: 'Jan' }, archived: false },
    });
    await runtime.ensureReady();
    await expect(runtime.searchContacts({ providerKey: 'hubspot', query: 'schafer' })).resolves.toEqual({
      results: [{ recordReference: '512', displayName: 'Maria Schäfer', phoneNumbers: ['+4930123456789'] }],
      truncated: false,
    });
    await expect(runtime.createContact({ providerKey: 'hubspot', phoneNumber: CALLER, firstName: 'Jan', companyName: 'Muster GmbH' })).resolves.toEqual({
      outcome: 'created',
      recordReference: '9001',
    });
    expect(native.executed().at(-1)?.body).toEqual({ properties: { firstname: 'Jan', company: 'Muster GmbH', phone: CALLER } });
  });

  it('reports a caller whose search answer cannot be read as a failure, never as not found', async () => {
    const { runtime } = runtimeWith(hubspotConnector, { 'lookup-contact': { status: 'error' }, 'get-account-details': new Error('BUSINESS_CONNECTOR_PROVIDER_REJECTED') });
    await runtime.ensureReady();
    await expect(runtime.resolveCaller({ providerKey: 'hubspot', phoneNumber: CALLER, widgetIds: [] })).rejects.toBeInstanceOf(z.core.$ZodError);
  });
});

