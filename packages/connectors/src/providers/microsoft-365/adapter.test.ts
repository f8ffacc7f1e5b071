import { z } from 'zod/mini';
import { REQUIRED_RESPONSE_MISSING } from '@rir-cti/connector-sdk/contactSearch';
import { responses, sortedJson, widgetsById } from '../../testing/adapterHarness';
import { microsoft365Connector, normalizeMicrosoft365PhoneNumber } from './adapter';
import { microsoft365RecommendedWidgets } from './widgets';

const CALLER = '+49301234567';
const ALL_WIDGETS = microsoft365RecommendedWidgets.map((widget) => widget.id);

// An Outlook contact as Microsoft Graph answers it with the lookup's $select.
const contact = (id: string, change: Record<string, unknown> = {}) => ({
  '@odata.etag': 'W/"EQAAABYAAAC4ofQHEIqCSbQPot83AFcbAAAnQTby"',
  id,
  displayName: '',
  givenName: null,
  surname: null,
  companyName: null,
  department: null,
  jobTitle: null,
  emailAddresses: [],
  businessPhones: [],
  homePhones: [],
  mobilePhone: null,
  businessAddress: {},
  personalNotes: '',
  categories: [],
  lastModifiedDateTime: '2026-12-14T12:00:00Z',
  ...change,
});
const page = (...value: unknown[]) => ({ '@odata.context': "https://graph.microsoft.com/v1.0/$metadata#users('me')/contacts", value });

const ANNA = contact('AAMkAGI2TGuLAAA=', {
  displayName: 'Anna Berger',
  givenName: 'Anna',
  surname: 'Berger',
  companyName: 'Berger & Partner',
  department: 'Einkauf',
  jobTitle: 'Leiterin Einkauf',
  emailAddresses: [{ name: 'Anna Berger', address: 'anna@berger.example' }, { name: 'privat', address: 'anna@privat.example' }],
  businessPhones: ['+49 30 9999999', '+49 (0)30 1234567'],
  mobilePhone: '030 1234567',
  businessAddress: { street: 'Hauptstr. 1', city: ' Berlin ', state: '', postalCode: '10115', countryOrRegion: 'Deutschland' },
  personalNotes: ' Ruft meist vormittags an. ',
  categories: ['Kunde', 'VIP'],
});

const lookUp = (payload: unknown, ids: string[] = ['contact.name'], phoneNumber = CALLER) =>
  microsoft365Connector.mapCallerLookup({ phoneNumber, responses: responses({ 'lookup-contacts': payload }), widgets: widgetsById(microsoft365RecommendedWidgets, ids) });

describe('normalizeMicrosoft365PhoneNumber', () => {
  it.each([
    ['+49 (0)30 1234567', '+49301234567'],
    ['+49(0)301234567', '+49301234567'],
    ['030 1234567', '+49301234567'],
    ['(030) 123 45 67', '+49301234567'],
    ['0049 30 1234567', '+49301234567'],
    ['tel:+49301234567', '+49301234567'],
    ['TEL: 0049 30 1234567', '+49301234567'],
    ['x-ms-tel:+49 30 1234567', '+49301234567'],
    ['+49 30 1234567 ext. 12', '+49301234567'],
    ['+49 30 1234567 EXT 12', '+49301234567'],
    ['+49 30 1234567 x12', '+49301234567'],
    ['+49 30 1234567 Durchwahl 12', '+49301234567'],
    ['+1 (202) 555-0143', '+12025550143'],
    ['+49 30 1234567-12', '+4930123456712'],
    ['+49 030 1234567', '+49301234567'],
    ['+49-030-1234567', '+49301234567'],
    ['0049 (0)30 1234567', '+49301234567'],
    ['+41 (0)44 123 45 67', '+41441234567'],
    ['+39 06 1234 5678', '+390612345678'],
    ['\u202a+49 30 1234567\u202c', '+49301234567'],
    ['+49 30 1234567 ext. 12\u200e', '+49301234567'],
    ['Büro: 0049 (0)30 1234567', '+49301234567'],
    ['+49 30 123', null],
    ['0301234', '+49301234'],
    ['030 12', null],
    ['+0 30 1234567', null],
    ['12345678', null],
    ['+49 30 1234567 ext.', '+49301234567'],
    ['', null],
  ])('%j gives %j', (text, number) => {
    expect(normalizeMicrosoft365PhoneNumber(text)).toBe(number);
  });
});

describe('Microsoft 365 caller lookup', () => {
  it('reads the whole contact list with one required request and refuses a malformed caller number', () => {
    expect(microsoft365Connector.createCallerLookup({ phoneNumber: CALLER, widgets: [] })).toEqual([{ operationId: 'lookup-contacts', failureMode: 'required' }]);
    for (const phoneNumber of ['+4930123', '+0301234567', '49301234567', '+49 301234567']) {
      expect(() => microsoft365Connector.createCallerLookup({ phoneNumber, widgets: [] })).toThrow('microsoft_365.phone_number_invalid');
    }
  });

  it('resolves the one contact carrying the number, with every field it fills', () => {
    vi.stubEnv('TZ', 'UTC');
    expect(lookUp(page(contact('other', { businessPhones: ['+49 30 7654321'] }), ANNA), ALL_WIDGETS)).toEqual({
      status: 'resolved',
      recordReference: 'AAMkAGI2TGuLAAA=',
      widgets: [
        { widgetId: 'contact.name', value: 'Anna Berger' },
        { widgetId: 'contact.company', value: 'Berger & Partner' },
        { widgetId: 'contact.email', value: 'anna@berger.example' },
        { widgetId: 'contact.jobtitle', value: 'Leiterin Einkauf' },
        { widgetId: 'contact.department', value: 'Einkauf' },
        { widgetId: 'contact.phone', value: '+49 (0)30 1234567' },
        { widgetId: 'contact.city', value: 'Berlin' },
        { widgetId: 'contact.categories', value: 'Kunde · VIP' },
        { widgetId: 'contact.note', value: 'Ruft meist vormittags an.' },
        { widgetId: 'contact.last-modified', value: '14.12.2026' },
      ],
    });
    vi.unstubAllEnvs();
  });

  it.each([
    ['tel:+49301234567', 'homePhones'],
    ['0049 30 1234567', 'businessPhones'],
    ['+49 30 1234567 ext. 12', 'mobilePhone'],
  ])('matches the stored %j', (stored, member) => {
    const value = member === 'mobilePhone' ? stored : [stored];
    expect(lookUp(page(contact('one', { [member]: value }))).status).toBe('resolved');
  });

  it.each([
    ['another direct dial', { businessPhones: ['+49 30 1234567-12'] }],
    ['a number with fewer than 8 digits', { businessPhones: ['+49 30 123'] }],
    ['the number as a suffix of a longer one', { businessPhones: ['+49 30 91234567'] }],
    ['no number at all', {}],
  ])('finds no one for %s', (_, change) => {
    expect(lookUp(page(contact('one', change)))).toEqual({ status: 'not-found', widgets: [] });
  });

  it('counts a contact listing the number twice as one match and shows the business entry as stored', () => {
    const twice = contact('one', { businessPhones: ['030 1234567'], mobilePhone: '+49301234567' });
    expect(lookUp(page(twice), ['contact.phone'])).toEqual({ status: 'resolved', recordReference: 'one', widgets: [{ widgetId: 'contact.phone', value: '030 1234567' }] });
  });

  it('offers two matching contacts as candidates, each with its own values, and three without', () => {
    const bernd = contact('two', { givenName: 'Bernd', homePhones: ['+49 30 1234567'] });
    expect(lookUp(page(ANNA, bernd), ['contact.name', 'contact.company'])).toEqual({
      status: 'ambiguous',
      widgets: [],
      candidates: [
        { recordReference: 'AAMkAGI2TGuLAAA=', widgets: [{ widgetId: 'contact.name', value: 'Anna Berger' }, { widgetId: 'contact.company', value: 'Berger & Partner' }] },
        { recordReference: 'two', widgets: [{ widgetId: 'contact.name', value: 'Bernd' }] },
      ],
    });
    expect(lookUp(page(ANNA, bernd, contact('three', { mobilePhone: CALLER })))).toEqual({ status: 'ambiguous', widgets: [] });
  });

  it.each([
    ['a display name', { displayName: ' Dr. Anna Berger ', givenName: 'Anna' }, 'Dr. Anna Berger'],
    ['a given name only', { displayName: '', givenName: 'Anna', surname: null }, 'Anna'],
    ['names from both parts', { displayName: null, givenName: 'Anna', surname: 'Berger' }, 'Anna Berger'],
    ['no names but a company', { displayName: ' ', companyName: 'Berger & Partner' }, 'Berger & Partner'],
    ['nothing', {}, undefined],
  ])('names a contact with %s', (_, change, name) => {
    const projection = lookUp(page(contact('one', { businessPhones: [CALLER], ...change })));
    expect(projection.widgets[0]?.value).toBe(name);
  });

  it('writes the last change as a German date in the local time zone', () => {
    vi.stubEnv('TZ', 'Europe/Berlin');
    const late = contact('one', { businessPhones: [CALLER], lastModifiedDateTime: '2026-12-13T23:30:00Z' });
    expect(lookUp(page(late), ['contact.last-modified']).widgets).toEqual([{ widgetId: 'contact.last-modified', value: '14.12.2026' }]);
    vi.stubEnv('TZ', 'America/New_York');
    expect(lookUp(page(late), ['contact.last-modified']).widgets).toEqual([{ widgetId: 'contact.last-modified', value: '13.12.2026' }]);
    vi.unstubAllEnvs();
  });

  it('matches a contact with more than 20 numbers on all of them, and skips only a contact outside the schema', () => {
    const many = contact('many', { businessPhones: Array.from({ length: 24 }, (_, index) => `+49 30 55500${String(index).padStart(2, '0')}`).concat('+49 30 1234567') });
    const broken = contact('broken', { businessPhones: ['+49 40 5550000'], lastModifiedDateTime: 'gestern' });
    const noId = contact('', { businessPhones: ['+49 40 5550000'] });
    expect(lookUp(page(broken, noId, many))).toEqual({ status: 'resolved', recordReference: 'many', widgets: [] });
  });

  // Outlook allows each of these; the reader does not take them. Such a contact with the caller's
  // number may be the caller, so the answer is never "not found", nor a choice without it.
  it.each([
    ['a displayName of 400 characters', contact('long-name', { displayName: 'D'.repeat(400), businessPhones: [CALLER] })],
    ['personalNotes of 20,000 characters', contact('long-notes', { personalNotes: 'n'.repeat(20_000), mobilePhone: '030 1234567' })],
    ['an unreadable change time', contact('broken', { homePhones: ['+49 (0)30 1234567'], lastModifiedDateTime: 'gestern' })],
  ])('answers ambiguous for an unreadable contact with the caller\'s number: %s', (_, unreadable) => {
    expect(lookUp(page(unreadable))).toEqual({ status: 'ambiguous', widgets: [] });
    expect(lookUp(page(unreadable, ANNA))).toEqual({ status: 'ambiguous', widgets: [] });
    expect(lookUp(page(unreadable), ['contact.name'], '+49405550000')).toEqual({ status: 'not-found', widgets: [] });
  });

  it('keeps a contact whose odd e-mail address or category is left out', () => {
    const odd = contact('one', { businessPhones: [CALLER], emailAddresses: [{ address: '' }, { address: 'zweite@example.de' }], categories: ['', 'Kunde'] });
    expect(lookUp(page(odd), ['contact.email', 'contact.categories']).widgets).toEqual([
      { widgetId: 'contact.email', value: 'zweite@example.de' },
      { widgetId: 'contact.categories', value: 'Kunde' },
    ]);
  });

  it.each([
    ['the answer is missing', {}, REQUIRED_RESPONSE_MISSING],
    ['the answer is no contact page', { 'lookup-contacts': { error: { code: 'ErrorAccessDenied', message: 'Access is denied.' } } }, /value/u],
  ])('fails when %s', (_, answers, error) => {
    expect(() => microsoft365Connector.mapCallerLookup({ phoneNumber: CALLER, responses: responses(answers), widgets: [] })).toThrow(error);
  });

  it('fails without a caller number, or with a malformed one', () => {
    expect(() => microsoft365Connector.mapCallerLookup({ phoneNumber: undefined as never, responses: responses({ 'lookup-contacts': page() }), widgets: [] })).toThrow(
      'microsoft_365.phone_number_context_missing',
    );
    expect(() => lookUp(page(), [], '0301234567')).toThrow('microsoft_365.phone_number_invalid');
  });

  it('offers the ten fixed fields whatever discovery payload comes', () => {
    expect(microsoft365Connector.discoverWidgets({ operations: [] })).toBe(microsoft365RecommendedWidgets);
    expect(microsoft365RecommendedWidgets.map((widget) => widget.id)).toEqual([
      'contact.name',
      'contact.company',
      'contact.email',
      'contact.jobtitle',
      'contact.department',
      'contact.phone',
      'contact.city',
      'contact.categories',
      'contact.note',
      'contact.last-modified',
    ]);
    expect(new Set(microsoft365RecommendedWidgets.map((widget) => widget.catalogSection?.label))).toEqual(new Set(['Outlook-Kontaktfelder']));
  });
});

describe('Microsoft 365 contact search', () => {
  const search = (query: string, payload: unknown) => microsoft365Connector.mapContactSearch?.({ query, responses: responses({ 'lookup-contacts': payload }) });

  it('never sends the query, and filters the fetched list by name or number', () => {
    expect(microsoft365Connector.createContactSearch?.({ query: 'Anna Berger' })).toEqual([{ operationId: 'lookup-contacts', failureMode: 'required' }]);
    const list = page(ANNA, contact('firm', { companyName: 'Berger & Partner', businessPhones: ['+49 40 1234567'] }), contact('none', { givenName: 'Berger', businessPhones: [] }));
    expect(search('berger', list)).toEqual({
      results: [
        { recordReference: 'AAMkAGI2TGuLAAA=', displayName: 'Anna Berger', phoneNumbers: ['+49309999999', '+49301234567'] },
        { recordReference: 'firm', displayName: 'Berger & Partner', phoneNumbers: ['+49401234567'] },
      ],
      truncated: false,
    });
    expect(search('040 123', list)?.results.map((result) => result.recordReference)).toEqual(['firm']);
  });

  it('marks a page with a next link as truncated', () => {
    expect(search('anna', { ...page(ANNA), '@odata.nextLink': 'https://graph.microsoft.com/v1.0/me/contacts?$top=250&$skip=250' })?.truncated).toBe(true);
  });
});

describe('Microsoft 365 contact creation', () => {
  it.each([
    [{ firstName: 'Anna' }, { businessPhones: [CALLER], givenName: 'Anna' }],
    [{ firstName: 'Anna', lastName: 'Berger', companyName: 'Berger & Partner' }, { businessPhones: [CALLER], companyName: 'Berger & Partner', givenName: 'Anna', surname: 'Berger' }],
  ])('sends the given names and the number (%#)', (names, body) => {
    const request = microsoft365Connector.createContact?.({ phoneNumber: CALLER, ...names });
    expect(request).toMatchObject({ operationId: 'create-contact', failureMode: 'required' });
    expect(sortedJson(request?.body)).toBe(sortedJson(body));
  });

  it('answers the id of the created contact', () => {
    expect(microsoft365Connector.mapContactCreate?.(contact('AAMkNEW=', { givenName: 'Anna' }))).toEqual({ recordReference: 'AAMkNEW=' });
    expect(() => microsoft365Connector.mapContactCreate?.({ error: { code: 'ErrorInvalidRequest' } })).toThrow(z.core.$ZodError);
  });
});
