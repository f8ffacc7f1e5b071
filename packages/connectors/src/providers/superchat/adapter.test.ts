import { z } from 'zod/mini';
import { REQUIRED_RESPONSE_MISSING } from '@rir-cti/connector-sdk/contactSearch';
import { responses, sortedJson, widgetsById } from '../../testing/adapterHarness';
import { normalizeSuperchatHandle, SuperchatCallerLookupError, superchatConnector } from './adapter';
import { customAttributePropertyName, superchatRecommendedWidgets } from './widgets';

const CALLER = '+49301234567';

// Contacts as Superchat's contact endpoints answer them.
const contact = (id: string, change: Record<string, unknown> = {}) => ({
  id,
  url: `https://api.superchat.com/v1.0/contacts/${id}`,
  first_name: null,
  last_name: null,
  gender: null,
  handles: [{ id: `hd_${id}`, type: 'phone', value: CALLER }],
  custom_attributes: [],
  created_at: '2026-01-10T09:00:00Z',
  updated_at: '2026-02-01T10:30:00+01:00',
  ...change,
});
const noMore = { next_cursor: null, previous_cursor: null, next_url: null, previous_url: null };
const found = (results: unknown[], pagination: unknown = noMore) => ({ url: 'https://api.superchat.com/v1.0/contacts/search', results, pagination });

const LENA = contact('ct_lena', {
  first_name: ' Lena ',
  last_name: 'Vogel',
  gender: 'female',
  handles: [
    { id: 'hd_1', type: 'mail', value: 'lena@vogel.example' },
    { id: 'hd_2', type: 'phone', value: '0049 (30) 123-45.67' },
    { id: 'hd_3', type: 'instagram', value: '@lena.vogel' },
    { id: 'hd_4', type: 'mail', value: 'zweite@vogel.example' },
  ],
  custom_attributes: [
    { id: 'ca_Tier', name: 'Kundenstufe', type: 'single_select', url: 'https://api.superchat.com/v1.0/custom-attributes/ca_Tier', value: 'Gold' },
    { id: 'ca_Tags', name: 'Interessen', type: 'multi_select', url: 'https://api.superchat.com/v1.0/custom-attributes/ca_Tags', value: ['Brot', 'Kuchen'] },
    { id: 'ca_Score', name: 'Punkte', type: 'number', url: 'https://api.superchat.com/v1.0/custom-attributes/ca_Score', value: 42.5 },
  ],
});

const attributeWidget = (attributeId: string, label: string) => ({
  id: `contact.${customAttributePropertyName(attributeId)}`,
  label,
  description: `Superchat-Kontaktfeld: ${label}`,
  presentation: 'text' as const,
  popularity: 0,
  defaultEnabled: false,
  catalogSection: { id: 'custom-attributes', label: 'Eigene Kontaktfelder', order: 20 },
  value: { kind: 'property' as const, propertyName: customAttributePropertyName(attributeId) ?? '', objectType: 'contact' },
});
const WIDGETS = [
  ...superchatRecommendedWidgets,
  attributeWidget('ca_Tier', 'Kundenstufe'),
  attributeWidget('ca_Tags', 'Interessen'),
  attributeWidget('ca_Score', 'Punkte'),
  attributeWidget('ca_Missing', 'Fehlt'),
];
const lookUp = (answer: unknown, ids: string[] = ['contact.name'], phoneNumber: string = CALLER) =>
  superchatConnector.mapCallerLookup({ phoneNumber, responses: responses({ 'lookup-contact': answer }), widgets: widgetsById(WIDGETS, ids) });

describe('Superchat caller lookup', () => {
  it('asks for an exact phone search and refuses a malformed number', () => {
    expect(sortedJson(superchatConnector.createCallerLookup({ phoneNumber: CALLER, widgets: [] }))).toBe(
      sortedJson([{ operationId: 'lookup-contact', failureMode: 'required', body: { query: { value: [{ field: 'phone', operator: '=', type: 'phone', value: CALLER }] } } }]),
    );
    for (const phoneNumber of ['+4930123', '+0301234567', '030 1234567']) {
      expect(() => superchatConnector.createCallerLookup({ phoneNumber, widgets: [] })).toThrow(new SuperchatCallerLookupError());
    }
  });

  it.each([
    ['0049 30 1234567', '+49301234567'],
    ['+49 (30) 123-45.67', '+49301234567'],
    ['+49 (0)30 1234567', '+49301234567'],
    ['0049 030 1234567', '+49301234567'],
    ['+39 06 1234 5678', '+390612345678'],
    ['\u200e+49 30 1234567', '+49301234567'],
    ['030 1234567', null],
    ['+49 30 1234567 ext 1', null],
    ['49301234567', null],
  ])('normalises the handle %j to %j', (handle, number) => {
    expect(normalizeSuperchatHandle(handle)).toBe(number);
  });

  it('resolves one contact with its fields, handles and custom attributes', () => {
    const ids = ['contact.name', 'contact.email', 'contact.instagram', 'contact.gender', 'contact.updated-at', 'contact.phone', ...WIDGETS.slice(6).map((widget) => widget.id)];
    expect(lookUp(found([LENA]), ids)).toEqual({
      status: 'resolved',
      recordReference: 'ct_lena',
      widgets: [
        { widgetId: 'contact.name', value: 'Lena Vogel' },
        { widgetId: 'contact.email', value: 'lena@vogel.example' },
        { widgetId: 'contact.instagram', value: '@lena.vogel' },
        { widgetId: 'contact.gender', value: 'Weiblich' },
        { widgetId: 'contact.updated-at', value: '2026-02-01T10:30:00+01:00' },
        { widgetId: 'contact.phone', value: '0049 (30) 123-45.67' },
        { widgetId: WIDGETS[6]?.id, value: 'Gold' },
        { widgetId: WIDGETS[7]?.id, value: 'Brot, Kuchen' },
        { widgetId: WIDGETS[8]?.id, value: '42.5' },
      ],
    });
  });

  it.each([
    [null, undefined],
    ['unknown', 'Unbekannt'],
    ['diverse', 'Divers'],
    ['male', 'Männlich'],
  ])('shows the gender %j as %j', (gender, value) => {
    expect(lookUp(found([contact('a', { gender })]), ['contact.gender']).widgets[0]?.value).toBe(value);
  });

  it.each([
    ['a next cursor, even without results', found([], { ...noMore, next_cursor: 'cur_2' }), { status: 'ambiguous', widgets: [] }],
    ['a next link', found([LENA], { ...noMore, next_url: 'https://api.superchat.com/v1.0/contacts/search?after=cur_2' }), { status: 'ambiguous', widgets: [] }],
    ['no result', found([]), { status: 'not-found', widgets: [] }],
    ['the same contact twice', found([LENA, LENA]), { status: 'ambiguous', widgets: [] }],
    ['three contacts', found([contact('a'), contact('b'), contact('c')]), { status: 'ambiguous', widgets: [] }],
    ['a hit that cannot be read', found([LENA, { id: 'ct_x', handles: 'none' }]), { status: 'ambiguous', widgets: [] }],
    ['no pagination at all', { results: [LENA] }, { status: 'resolved', recordReference: 'ct_lena', widgets: [{ widgetId: 'contact.name', value: 'Lena Vogel' }] }],
  ])('answers %s', (_, answer, projection) => {
    expect(lookUp(answer)).toEqual(projection);
  });

  it('offers exactly two contacts as candidates, each with its own values', () => {
    expect(lookUp(found([LENA, contact('ct_max', { first_name: 'Max' })]))).toEqual({
      status: 'ambiguous',
      widgets: [],
      candidates: [
        { recordReference: 'ct_lena', widgets: [{ widgetId: 'contact.name', value: 'Lena Vogel' }] },
        { recordReference: 'ct_max', widgets: [{ widgetId: 'contact.name', value: 'Max' }] },
      ],
    });
  });

  it.each([
    ['another number', contact('a', { handles: [{ id: 'h', type: 'phone', value: '+49 30 7654321' }] })],
    ['the number in national form', contact('a', { handles: [{ id: 'h', type: 'phone', value: '030 1234567' }] })],
    ['no phone handle', contact('a', { handles: [{ id: 'h', type: 'mail', value: 'a@b.example' }] })],
  ])('refuses an answer whose hit carries %s', (_, hit) => {
    expect(() => lookUp(found([LENA, hit]))).toThrow('superchat.phone_lookup_unverified');
  });

  it('fails on a missing or unreadable answer and on a malformed caller number', () => {
    expect(() => superchatConnector.mapCallerLookup({ phoneNumber: CALLER, responses: [], widgets: [] })).toThrow(REQUIRED_RESPONSE_MISSING);
    expect(() => lookUp({ message: 'Unauthorized' })).toThrow(z.core.$ZodError);
    expect(() => lookUp(found([LENA]), [], '030 1234567')).toThrow('superchat.phone_number_invalid');
  });
});

describe('customAttributePropertyName', () => {
  it.each([
    ['A1', 'attribute.ebdb'],
    ['ca_Tier', 'attribute.gdgbfpfegjgfhc'],
    ['ä', 'attribute.mdke'],
    ['', null],
    ['x'.repeat(50), `attribute.${'hi'.repeat(50)}`],
    ['x'.repeat(51), null],
    ['ä'.repeat(26), null],
  ])('encodes %j as %j', (id, name) => {
    expect(customAttributePropertyName(id)).toBe(name);
  });
});

describe('Superchat attribute discovery', () => {
  const attribute = (id: string, name: string, type = 'text', resource: string | undefined = 'contact') => ({ id, name, type, ...(resource === undefined ? {} : { resource }), url: `https://api.superchat.com/v1.0/custom-attributes/${id}` });
  const answer = (...results: unknown[]) => ({ url: 'https://api.superchat.com/v1.0/custom-attributes', results, pagination: noMore });
  const discovered = (payload: unknown) => superchatConnector.discoverWidgets(payload).slice(superchatRecommendedWidgets.length);

  it('adds one field per attribute in German order of labels, from the envelope or the bare answer', () => {
    const attributes = answer(
      attribute('ca_3', 'Zahlungsziel', 'number'),
      attribute('ca_1', 'Ärztin', 'single_select'),
      attribute('ca_2', 'Geburtstag', 'dateonly'),
      attribute('ca_4', 'Termin', 'datetime', undefined),
      attribute('ca_5', 'Themen', 'multi_select'),
      attribute('ca_6', 'Gespräch', 'text', 'conversation'),
      attribute('ca_7', 'Unbekannt', 'color'),
      attribute('x'.repeat(51), 'Zu lange Kennung'),
      attribute('ca_3', 'Doppelt'),
    );
    const expected = [
      ['Ärztin', 'status'],
      ['Geburtstag', 'date'],
      ['Termin', 'date'],
      ['Themen', 'status'],
      ['Zahlungsziel', 'text'],
    ];
    expect(discovered({ operations: [{ operationId: 'discover-contact-attributes', payload: attributes }] }).map((widget) => [widget.label, widget.presentation])).toEqual(expected);
    expect(discovered(attributes).map((widget) => [widget.label, widget.presentation])).toEqual(expected);
    expect(discovered(attributes)[0]).toEqual({ ...attributeWidget('ca_1', 'Ärztin'), presentation: 'status' });
  });

  it('cuts a label over 80 characters to 77 and "…", and offers an id of 50 bytes', () => {
    const [widget] = discovered(answer(attribute('y'.repeat(50), 'L'.repeat(90))));
    expect(widget?.label).toBe(`${'L'.repeat(77)}…`);
    expect(widget?.description).toBe(`Superchat-Kontaktfeld: ${'L'.repeat(77)}…`);
  });

  it.each([null, 'kaputt', { results: 'none' }, { operations: [] }, { operations: [{ operationId: 'discover-contact-properties', payload: answer(attribute('a', 'A')) }] }])(
    'answers the curated fields only for %j',
    (payload) => {
      expect(superchatConnector.discoverWidgets(payload)).toEqual(superchatRecommendedWidgets);
    },
  );
});

describe('Superchat contact creation and search', () => {
  it.each([
    [{ firstName: 'Lena' }, { first_name: 'Lena', gender: null, handles: [{ type: 'phone', value: CALLER }], last_name: null }],
    [{ firstName: 'Lena', lastName: 'Vogel' }, { first_name: 'Lena', gender: null, handles: [{ type: 'phone', value: CALLER }], last_name: 'Vogel' }],
  ])('sends the keys the contact schema requires (%#)', (names, body) => {
    const request = superchatConnector.createContact?.({ phoneNumber: CALLER, ...names });
    expect(request).toMatchObject({ operationId: 'create-contact', failureMode: 'required' });
    expect(sortedJson(request?.body)).toBe(sortedJson(body));
  });

  it('answers the id of the created contact', () => {
    expect(superchatConnector.mapContactCreate?.(contact('ct_new', { first_name: 'Lena' }))).toEqual({ recordReference: 'ct_new' });
    expect(() => superchatConnector.mapContactCreate?.({ errors: [{ message: 'handle exists' }] })).toThrow(z.core.$ZodError);
  });

  it('filters the whole contact book on the device and marks an unfinished book as truncated', () => {
    expect(superchatConnector.createContactSearch?.({ query: 'Lena' })).toEqual([{ operationId: 'search-contacts', failureMode: 'required' }]);
    const book = { url: 'https://api.superchat.com/v1.0/contacts', results: [LENA, contact('ct_max', { first_name: 'Max', handles: [{ id: 'h', type: 'phone', value: '+49 40 555123' }] }), { id: 'broken' }] };
    const search = (query: string, answer: unknown) => superchatConnector.mapContactSearch?.({ query, responses: responses({ 'search-contacts': answer }) });
    expect(search('vogel', book)).toEqual({ results: [{ recordReference: 'ct_lena', displayName: 'Lena Vogel', phoneNumbers: [CALLER] }], truncated: false });
    expect(search('040 555', { ...book, pagination: { next_url: null, next_cursor: null } })?.results.map((result) => result.recordReference)).toEqual(['ct_max']);
    expect(search('max', { ...book, pagination: { next_url: 'https://api.superchat.com/v1.0/contacts?limit=100&after=c', next_cursor: 'c' } })?.truncated).toBe(true);
  });
});
