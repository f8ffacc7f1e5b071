import { registeredAdapter, runtimeWith } from '../testing/runtimeHarness';

const superchatConnector = registeredAdapter('superchat');

const CALLER = '+49301234567';
const lena = {
  id: 'ct_lena',
  first_name: 'Lena',
  last_name: 'Vogel',
  gender: null,
  handles: [{ id: 'hd_1', type: 'phone', value: '0049 30 1234567' }],
  custom_attributes: [{ id: 'ca_Tier', name: 'Kundenstufe', type: 'single_select', url: 'https://api.superchat.com/v1.0/custom-attributes/ca_Tier', value: 'Gold' }],
  created_at: '2026-01-10T09:00:00Z',
  updated_at: '2026-02-01T10:30:00Z',
};
const noMore = { next_cursor: null, previous_cursor: null, next_url: null, previous_url: null };
const discovery = { operations: [{ operationId: 'discover-contact-attributes', payload: { results: [{ id: 'ca_Tier', name: 'Kundenstufe', type: 'single_select', resource: 'contact' }], pagination: noMore } }] };
// The widget id the adapter gives the discovered attribute "ca_Tier".
const tier = 'contact.attribute.gdgbfpfegjgfhc';

describe('Superchat through the business connector runtime', () => {
  it('resolves a caller with a discovered attribute, searches the book and creates a new contact', async () => {
    const { runtime, native } = runtimeWith(
      superchatConnector,
      {
        'lookup-contact': (call: { body: { query: { value: { value: string }[] } } }) =>
          call.body.query.value[0]?.value === CALLER ? { results: [lena], pagination: noMore } : { results: [], pagination: noMore },
        'search-contacts': { results: [lena] },
        'create-contact': (call: { body: Record<string, unknown> }) => ({ ...lena, id: 'ct_new', ...call.body, handles: [{ id: 'hd_9', type: 'phone', value: '+4940555123' }] }),
      },
      discovery,
    );
    await runtime.ensureReady();
    await expect(runtime.resolveCaller({ providerKey: 'superchat', phoneNumber: CALLER, widgetIds: ['contact.name', tier] })).resolves.toEqual({
      status: 'resolved',
      recordReference: 'ct_lena',
      widgets: [
        { widgetId: 'contact.name', value: 'Lena Vogel' },
        { widgetId: tier, value: 'Gold' },
      ],
    });
    await expect(runtime.searchContacts({ providerKey: 'superchat', query: '030 1234567' })).resolves.toEqual({
      results: [{ recordReference: 'ct_lena', displayName: 'Lena Vogel', phoneNumbers: [CALLER] }],
      truncated: false,
    });
    await expect(runtime.createContact({ providerKey: 'superchat', phoneNumber: '+4940555123', firstName: 'Ole' })).resolves.toEqual({ outcome: 'created', recordReference: 'ct_new' });
    expect(native.executed().at(-1)?.body).toEqual({ first_name: 'Ole', last_name: null, gender: null, handles: [{ type: 'phone', value: '+4940555123' }] });
  });

  it('fails a lookup whose answer contradicts the exact search, never answering not found', async () => {
    const stranger = { ...lena, handles: [{ id: 'hd_2', type: 'phone', value: '+49 40 999999' }] };
    const { runtime } = runtimeWith(superchatConnector, { 'lookup-contact': { results: [stranger], pagination: noMore } });
    await runtime.ensureReady();
    await expect(runtime.resolveCaller({ providerKey: 'superchat', phoneNumber: CALLER, widgetIds: [] })).rejects.toThrow('superchat.phone_lookup_unverified');
    await expect(runtime.createContact({ providerKey: 'superchat', phoneNumber: CALLER, firstName: 'Lena' })).rejects.toThrow('superchat.phone_lookup_unverified');
  });
});
