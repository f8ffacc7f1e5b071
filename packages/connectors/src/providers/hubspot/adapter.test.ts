import { z } from 'zod/mini';
import { REQUIRED_RESPONSE_MISSING } from '@rir-cti/connector-sdk/contactSearch';
import type { CallerLookupProjection } from '@rir-cti/connector-sdk/plans';
import { responses, sortedJson, widgetsById } from '../../testing/adapterHarness';
import { checkedRecordUrl, hubspotConnector } from './adapter';
import { hubspotRecommendedWidgets } from './widgets';

const CALLER = '+4930123456789';

// A contact search answer as HubSpot writes it.
const contact = (id: string, properties: Record<string, string | null>, url?: string) => ({
  id,
  properties: { createdate: '2025-01-17T19:55:04.281Z', hs_object_id: id, lastmodifieddate: '2025-09-11T13:27:39.356Z', ...properties },
  createdAt: '2025-01-17T19:55:04.281Z',
  updatedAt: '2025-09-11T13:27:39.356Z',
  archived: false,
  ...(url === undefined ? {} : { url }),
});
const searchAnswer = (results: unknown[], total = results.length) => ({ total, results });

const MARIA = contact('512', {
  firstname: 'Maria',
  lastname: 'Schäfer',
  company: 'Bäckerei Schäfer',
  email: 'maria@example.de',
  jobtitle: ' Inhaberin ',
  lifecyclestage: 'customer',
  phone: '+49 30 123456789',
  mobilephone: null,
});
const ACCOUNT = { portalId: 123, timeZone: 'Europe/Berlin', companyCurrency: 'EUR', utcOffset: '+01:00', uiDomain: 'app-eu1.hubspot.com', dataHostingLocation: 'eu1' };

const widgets = (...ids: string[]) => widgetsById(hubspotRecommendedWidgets, ids);
const lookUp = (answers: Record<string, unknown>, ids: string[] = ['contact.name'], phoneNumber = CALLER) =>
  hubspotConnector.mapCallerLookup({ phoneNumber, responses: responses(answers), widgets: widgets(...ids) });

describe('HubSpot caller lookup plan', () => {
  it.each([
    ['+4930123456789', '30123456789'],
    ['+12025550143', '2025550143'],
    ['+12345678', '2345678'],
    ['+35312345678', '12345678'],
    ['+43123456789', '123456789'],
  ])('searches %s by its national number %s', (phoneNumber, term) => {
    const [lookup] = hubspotConnector.createCallerLookup({ phoneNumber, widgets: [] });
    expect(lookup?.body).toMatchObject({ query: term });
  });

  it('asks for the names, both numbers and each contact widget property once, and the account details as optional', () => {
    const plan = hubspotConnector.createCallerLookup({
      phoneNumber: CALLER,
      widgets: widgets('contact.name', 'contact.email', 'contact.phone', 'company.name', 'contact.latest-note', 'contact.open-record', 'contact.jobtitle'),
    });
    expect(sortedJson(plan)).toBe(
      sortedJson([
        {
          operationId: 'lookup-contact',
          failureMode: 'required',
          body: { query: '30123456789', limit: 3, properties: ['firstname', 'lastname', 'phone', 'mobilephone', 'email', 'jobtitle'], sorts: [] },
        },
        { operationId: 'get-account-details', failureMode: 'optional' },
      ]),
    );
  });

  it('asks for at most 100 properties', () => {
    const many = Array.from({ length: 120 }, (_, index) => ({ ...widgets('contact.email')[0]!, id: `contact.property.p${index}`, value: { kind: 'property' as const, propertyName: `p${index}` } }));
    const [lookup] = hubspotConnector.createCallerLookup({ phoneNumber: CALLER, widgets: many });
    expect((lookup?.body as { properties: string[] }).properties).toHaveLength(100);
  });

  it.each(['+4930123', '+0301234567', '4930123456789', '+49 30 123456', '+4930123456789012', ''])('refuses the caller number %j', (phoneNumber) => {
    expect(() => hubspotConnector.createCallerLookup({ phoneNumber, widgets: [] })).toThrow('hubspot.caller_phone_invalid');
  });
});

describe('HubSpot caller lookup mapping', () => {
  it('resolves one hit that carries the caller number, with its values and the search result link', () => {
    const hit = { ...MARIA, url: 'https://app-eu1.hubspot.com/contacts/123/record/0-1/512' };
    const projection = lookUp({ 'lookup-contact': searchAnswer([hit]) }, ['contact.name', 'contact.company', 'contact.jobtitle', 'contact.mobilephone', 'contact.open-record', 'company.name', 'contact.latest-note']);
    expect(projection).toEqual({
      status: 'resolved',
      recordReference: '512',
      widgets: [
        { widgetId: 'contact.name', value: 'Maria Schäfer' },
        { widgetId: 'contact.company', value: 'Bäckerei Schäfer' },
        { widgetId: 'contact.jobtitle', value: 'Inhaberin' },
        { widgetId: 'contact.open-record', value: 'In HubSpot öffnen', actionUrl: 'https://app-eu1.hubspot.com/contacts/123/record/0-1/512' },
      ],
    });
  });

  it.each([
    ['the phone', { phone: '+49 (0)30 123456789', mobilephone: null }],
    ['the mobile phone in national form', { phone: '+1 202 555 0143', mobilephone: '030 123456789' }],
    ['the phone with "00" and an extension', { phone: '0049 30 123456789 ext. 7', mobilephone: null }],
    ['the phone with its trunk 0 after the country code', { phone: '+49 030 123456789', mobilephone: null }],
    ['the mobile phone copied with a direction mark', { phone: null, mobilephone: '\u200e+49 30 123456789 x7' }],
  ])('accepts a hit whose %s normalises to the caller number', (_, numbers) => {
    expect(lookUp({ 'lookup-contact': searchAnswer([contact('7', numbers)]) }).status).toBe('resolved');
  });

  type Case = [string, unknown, CallerLookupProjection['status']];
  it.each<Case>([
    ['no hit', searchAnswer([]), 'not-found'],
    ['one hit with another number only (dropped before counting)', searchAnswer([contact('7', { phone: '+43 30 123456789' })]), 'not-found'],
    ['one hit with no number', searchAnswer([contact('7', { firstname: 'Ohne' })]), 'not-found'],
    ['a number with a direct-dial suffix', searchAnswer([contact('7', { phone: '+49 30 123456789-12' })]), 'not-found'],
    ['two hits, one of them the caller', searchAnswer([MARIA, contact('8', { phone: '+1 301 234 5678 9' })]), 'resolved'],
    ['two hits, both the caller', searchAnswer([MARIA, contact('8', { mobilephone: '+4930123456789' })]), 'ambiguous'],
    ['three hits, all the caller', searchAnswer([MARIA, contact('8', { phone: CALLER }), contact('9', { phone: CALLER })]), 'ambiguous'],
    ['a total of 2 with only one result sent', searchAnswer([MARIA], 2), 'ambiguous'],
    ['a total of 7 with none of the three results the caller', searchAnswer([contact('1', {}), contact('2', {}), contact('3', {})], 7), 'ambiguous'],
    ['a hit that cannot be read beside the caller', searchAnswer([MARIA, { id: 'not-digits', properties: {} }]), 'ambiguous'],
  ])('%s gives %s', (_, answer, status) => {
    const projection = lookUp({ 'lookup-contact': answer });
    expect(projection.status).toBe(status);
    expect(projection.candidates).toBeUndefined();
    if (status !== 'resolved') expect(projection.widgets).toEqual([]);
  });

  it.each([
    ['a missing answer', {}, REQUIRED_RESPONSE_MISSING],
    ['an answer that is no search result', { 'lookup-contact': { status: 'error', message: 'Invalid input' } }, /total|results/u],
    ['more results than asked for', { 'lookup-contact': searchAnswer([MARIA, MARIA, MARIA, MARIA]) }, /results/u],
  ])('fails the mapping on %s, never answering not-found', (_, answers, error) => {
    expect(() => lookUp(answers)).toThrow(error);
  });

  it('fails the mapping without a well-formed caller number', () => {
    expect(() => lookUp({ 'lookup-contact': searchAnswer([MARIA]) }, ['contact.name'], '0301234')).toThrow('hubspot.caller_phone_invalid');
  });

  it.each([
    ['only a last name', { lastname: ' Schäfer ' }, 'Schäfer'],
    ['only a first name', { firstname: 'Maria' }, 'Maria'],
    ['neither name', { firstname: '  ', lastname: null }, undefined],
  ])('combines the name from %s', (_, names, value) => {
    const projection = lookUp({ 'lookup-contact': searchAnswer([contact('7', { phone: CALLER, ...names })]) });
    expect(projection.widgets.find((widget) => widget.widgetId === 'contact.name')?.value).toBe(value);
  });
});

describe('HubSpot record links', () => {
  const link = (answers: Record<string, unknown>) =>
    lookUp(answers, ['contact.open-record']).widgets.find((widget) => widget.widgetId === 'contact.open-record')?.actionUrl;

  it('builds the link from the account details when the result has none', () => {
    expect(link({ 'lookup-contact': searchAnswer([MARIA]), 'get-account-details': ACCOUNT })).toBe('https://app-eu1.hubspot.com/contacts/123/record/0-1/512');
    expect(link({ 'lookup-contact': searchAnswer([MARIA]), 'get-account-details': { ...ACCOUNT, uiDomain: 'app.hubspot.com' } })).toBe(
      'https://app.hubspot.com/contacts/123/record/0-1/512',
    );
  });

  it.each([
    ['no url and failed account details', {}],
    ['account details on a host that is no record origin', { 'get-account-details': { ...ACCOUNT, uiDomain: 'app.hubspot.evil.example' } }],
    ['account details without a portal', { 'get-account-details': { uiDomain: 'app.hubspot.com' } }],
  ])('gives no link for %s', (_, answers) => {
    expect(link({ 'lookup-contact': searchAnswer([MARIA]), ...answers })).toBeUndefined();
  });

  it('takes the result url over the account details, and gives no link for one of another host', () => {
    const foreign = { ...MARIA, url: 'https://hubspot.example.com/contacts/123/record/0-1/512' };
    expect(link({ 'lookup-contact': searchAnswer([foreign]), 'get-account-details': ACCOUNT })).toBeUndefined();
  });

  it.each([
    ['https://app.hubspot.com/contacts/123/record/0-1/512', 'https://app.hubspot.com/contacts/123/record/0-1/512'],
    ['https://APP.hubspot.com/contacts/123/record/0-1/512?tab=notes', 'https://app.hubspot.com/contacts/123/record/0-1/512?tab=notes'],
    ['https://app-eu1.hubspot.com:443/contacts/1/record/0-1/2', 'https://app-eu1.hubspot.com/contacts/1/record/0-1/2'],
    ['http://app.hubspot.com/contacts/123/record/0-1/512', null],
    ['https://app.hubspot.com.evil.example/contacts/1', null],
    ['https://user:secret@app.hubspot.com/contacts/1', null],
    ['https://user@app.hubspot.com/contacts/1', null],
    ['https://app.hubspot.com/contacts/1#section', null],
    ['https://app.hubspot.com/contacts/1#', null],
    ['https://app.hubspot.com:8443/contacts/1', null],
    ['https://app.hubspot.com/reports/1', null],
    ['https://app-na2.hubspot.com/contacts/1', null],
    ['javascript:alert(1)//app.hubspot.com/contacts/', null],
    ['not a url', null],
  ])('checks %s', (url, expected) => {
    expect(checkedRecordUrl(url)).toBe(expected);
  });
});

const activityAnswer = (results: unknown[]) => ({ total: results.length, results });
const engagement = (id: string, properties: Record<string, string | null>, createdAt?: string) => ({
  id,
  properties: { hs_object_id: id, ...properties },
  ...(createdAt === undefined ? {} : { createdAt }),
  updatedAt: '2025-01-01T00:00:00Z',
  archived: false,
});

describe('HubSpot related lookup plan', () => {
  const plan = (ids: string[]) => hubspotConnector.createRelatedLookup?.({ recordReference: '512', widgets: widgets(...ids), currentProjection: { status: 'resolved', widgets: [] } });

  it('is empty without a company or computed widget', () => {
    expect(plan(['contact.name', 'contact.open-record'])).toEqual([]);
  });

  it('asks for the associated company and the four engagement kinds, each optional', () => {
    expect(sortedJson(plan(['company.name', 'company.city', 'contact.recent-communications', 'contact.latest-note']))).toBe(
      sortedJson([
        {
          operationId: 'lookup-associated-company',
          failureMode: 'optional',
          body: {
            filterGroups: [{ filters: [{ propertyName: 'associations.contact', operator: 'EQ', value: '512' }] }],
            properties: ['name', 'city'],
            sorts: [],
            limit: 2,
          },
        },
        ...[
          ['search-contact-notes', ['hs_note_body', 'hs_timestamp']],
          ['search-contact-calls', ['hs_call_title', 'hs_call_body', 'hs_timestamp']],
          ['search-contact-emails', ['hs_email_subject', 'hs_email_text', 'hs_timestamp']],
          ['search-contact-meetings', ['hs_meeting_title', 'hs_meeting_body', 'hs_timestamp']],
        ].map(([operationId, properties]) => ({
          operationId,
          failureMode: 'optional',
          body: {
            filterGroups: [{ filters: [{ propertyName: 'associations.contact', operator: 'EQ', value: '512' }] }],
            properties,
            sorts: [{ propertyName: 'hs_timestamp', direction: 'DESCENDING' }],
            limit: 3,
          },
        })),
      ]),
    );
  });

  it('asks only for notes when only the latest note is wanted', () => {
    expect(plan(['contact.latest-note'])?.map((request) => request.operationId)).toEqual(['search-contact-notes']);
  });

  it('refuses a record reference that is not all digits', () => {
    expect(() => hubspotConnector.createRelatedLookup?.({ recordReference: '12a', widgets: [], currentProjection: { status: 'resolved', widgets: [] } })).toThrow(
      'hubspot.record_reference_invalid',
    );
  });
});

describe('HubSpot related lookup mapping', () => {
  const current: CallerLookupProjection = {
    status: 'resolved',
    recordReference: '512',
    widgets: [{ widgetId: 'contact.open-record', value: 'In HubSpot öffnen', actionUrl: 'https://app.hubspot.com/contacts/123/record/0-1/512' }],
  };
  const related = (answers: Record<string, unknown>, ids: string[]) =>
    hubspotConnector.mapRelatedLookup?.({ recordReference: '512', responses: responses(answers), widgets: widgets(...ids), currentProjection: current }) ?? [];

  const FIVE_ACTIVITIES = {
    'search-contact-notes': activityAnswer([
      engagement('1', { hs_note_body: '<p>R&uuml;ckruf&nbsp;vereinbart<br/>Termin &amp; Angebot</p>', hs_timestamp: '1700000000000' }),
      engagement('2', { hs_note_body: '<div><br></div>', hs_timestamp: '2023-11-10T09:00:00Z' }),
    ]),
    'search-contact-calls': activityAnswer([engagement('3', { hs_call_title: null, hs_call_body: 'Rückfrage zur Rechnung', hs_timestamp: '2023-11-15T08:00:00.000Z' })]),
    'search-contact-emails': activityAnswer([engagement('4', { hs_email_subject: 'Angebot', hs_timestamp: ' ' }, '2023-11-14T22:13:20.000Z')]),
    'search-contact-meetings': activityAnswer([engagement('5', { hs_meeting_title: 'Jahresgespräch', hs_timestamp: '1699000000000' })]),
  };

  it('lists the three newest of five activities, equal times in source order', () => {
    const [recent] = related(FIVE_ACTIVITIES, ['contact.recent-communications']);
    expect(recent).toEqual({
      widgetId: 'contact.recent-communications',
      value: '3 Aktivitäten',
      actionUrl: 'https://app.hubspot.com/contacts/123/record/0-1/512',
      activities: [
        { kind: 'call', title: 'Rückfrage zur Rechnung', occurredAt: '2023-11-15T08:00:00.000Z' },
        { kind: 'note', title: 'R&uuml;ckruf vereinbart\nTermin & Angebot', occurredAt: '2023-11-14T22:13:20.000Z' },
        { kind: 'email', title: 'Angebot', occurredAt: '2023-11-14T22:13:20.000Z' },
      ],
    });
  });

  it('shows the newest note, or "Keine Notiz" when the notes search failed', () => {
    expect(related(FIVE_ACTIVITIES, ['contact.latest-note'])).toEqual([{ widgetId: 'contact.latest-note', value: 'R&uuml;ckruf vereinbart\nTermin & Angebot' }]);
    const withoutNotes = Object.fromEntries(Object.entries(FIVE_ACTIVITIES).filter(([operationId]) => operationId !== 'search-contact-notes'));
    expect(related(withoutNotes, ['contact.latest-note'])).toEqual([{ widgetId: 'contact.latest-note', value: 'Keine Notiz' }]);
  });

  it.each([
    [{}, 'Keine Kommunikation', 0],
    [{ 'search-contact-meetings': activityAnswer([engagement('5', { hs_meeting_body: 'Planung', hs_timestamp: '1699000000000' })]) }, '1 Aktivität', 1],
    [{ 'search-contact-calls': { message: 'rate limited' }, 'search-contact-meetings': activityAnswer([engagement('5', { hs_timestamp: '1699000000000' })]) }, '1 Aktivität', 1],
  ])('counts the activities in words (%#)', (answers, value, count) => {
    const [recent] = related(answers, ['contact.recent-communications']);
    expect(recent?.value).toBe(value);
    expect(recent?.activities).toHaveLength(count);
  });

  it('drops an activity without a readable time and keeps the others of its answer', () => {
    const blank = { 'search-contact-notes': activityAnswer([engagement('1', { hs_note_body: 'ohne Zeit', hs_timestamp: '' })]) };
    expect(related(blank, ['contact.recent-communications'])[0]?.activities).toEqual([]);
    const answers = {
      'search-contact-notes': activityAnswer([
        engagement('2', { hs_note_body: 'unlesbar', hs_timestamp: 'gestern' }),
        engagement('3', { hs_note_body: 'schlechtes Datum' }, 'yesterday'),
        engagement('4', { hs_note_body: 'gültig', hs_timestamp: '1700000000000' }),
      ]),
    };
    expect(related(answers, ['contact.recent-communications'])[0]?.activities).toEqual([{ kind: 'note', title: 'gültig', occurredAt: '2023-11-14T22:13:20.000Z' }]);
  });

  it('names an activity whose text is only markup by its kind, and cuts a long one to 177 characters and "…"', () => {
    const long = 'a'.repeat(181);
    const answers = {
      'search-contact-notes': activityAnswer([engagement('1', { hs_note_body: '<p><br /></p>', hs_timestamp: '1700000000002' })]),
      'search-contact-calls': activityAnswer([engagement('2', { hs_call_title: '', hs_call_body: '<b></b>', hs_timestamp: '1700000000001' })]),
      'search-contact-emails': activityAnswer([engagement('3', { hs_email_subject: long, hs_timestamp: '1700000000000' })]),
    };
    const titles = related(answers, ['contact.recent-communications'])[0]?.activities?.map((activity) => activity.title);
    expect(titles).toEqual(['Notiz', 'Telefonat', `${'a'.repeat(177)}…`]);
  });

  it('shows company values only for exactly one associated company, after which the computed values follow', () => {
    const company = (id: string) => ({ id, properties: { name: 'Bäckerei Schäfer GmbH', city: 'Berlin', domain: null, hs_object_id: id } });
    const one = related({ 'lookup-associated-company': { total: 1, results: [company('9')] }, ...FIVE_ACTIVITIES }, ['contact.latest-note', 'company.name', 'company.domain', 'company.city']);
    expect(one.map((widget) => [widget.widgetId, widget.value])).toEqual([
      ['company.name', 'Bäckerei Schäfer GmbH'],
      ['company.city', 'Berlin'],
      ['contact.latest-note', 'R&uuml;ckruf vereinbart\nTermin & Angebot'],
    ]);
    for (const answer of [{ total: 2, results: [company('9'), company('10')] }, { total: 2, results: [company('9')] }, { total: 1, results: [{ id: 'x', properties: {} }] }, 'kaputt']) {
      expect(related({ 'lookup-associated-company': answer }, ['company.name'])).toEqual([]);
    }
  });
});

describe('HubSpot contact creation', () => {
  it.each([
    [{ firstName: 'Maria' }, { properties: { firstname: 'Maria', phone: CALLER } }],
    [{ firstName: 'Maria', lastName: 'Schäfer', companyName: 'Bäckerei' }, { properties: { company: 'Bäckerei', firstname: 'Maria', lastname: 'Schäfer', phone: CALLER } }],
  ])('sends the given fields and the number (%#)', (names, body) => {
    const request = hubspotConnector.createContact?.({ phoneNumber: CALLER, ...names });
    expect(request?.operationId).toBe('create-contact');
    expect(request?.failureMode).toBe('required');
    expect(sortedJson(request?.body)).toBe(sortedJson(body));
  });

  it('answers the id of the created contact, and fails on an answer without one', () => {
    expect(hubspotConnector.mapContactCreate?.({ id: '9001', properties: { firstname: 'Maria' }, createdAt: '2025-01-01T00:00:00Z', archived: false })).toEqual({ recordReference: '9001' });
    expect(() => hubspotConnector.mapContactCreate?.({ status: 'error', category: 'VALIDATION_ERROR' })).toThrow(z.core.$ZodError);
  });
});
