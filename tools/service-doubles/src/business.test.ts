// @vitest-environment node
import { rmSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createBusinessCa, type BusinessCa } from './business-ca';
import type { BusinessApiDouble } from './business-server';
import { GraphDouble, GRAPH_DEFAULT_TOKEN } from './graph';
import { HubSpotDouble, HUBSPOT_DEFAULT_TOKEN } from './hubspot';
import { LexwareDouble, LEXWARE_DEFAULT_KEY } from './lexware';
import { businessAppEnvironment } from './main';
import type { StartedDouble } from './server';
import { SuperchatDouble, SUPERCHAT_DEFAULT_KEY } from './superchat';

interface Answer {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  text: string;
  json: Record<string, unknown>;
  chunks: number;
}

let ca: BusinessCa;
beforeAll(() => {
  ca = createBusinessCa();
});
afterAll(() => rmSync(ca.directory, { recursive: true, force: true }));

function call(
  started: StartedDouble,
  host: string,
  method: string,
  target: string,
  options: { headers?: Record<string, string>; body?: string } = {},
): Promise<Answer> {
  return new Promise((resolve, reject) => {
    const outgoing = httpsRequest(
      { host: '127.0.0.1', port: started.port, servername: host, ca: ca.caPem, method, path: target, headers: { host, ...options.headers } },
      (response) => {
        const parts: Buffer[] = [];
        response.on('data', (chunk: Buffer) => parts.push(chunk));
        response.on('end', () => {
          const text = Buffer.concat(parts).toString('utf8');
          let json: Record<string, unknown> = {};
          try {
            json = JSON.parse(text) as Record<string, unknown>;
          } catch {
            // not every answer is JSON
          }
          resolve({ status: response.statusCode ?? 0, headers: response.headers, text, json, chunks: parts.length });
        });
      },
    );
    outgoing.on('error', reject);
    if (options.body !== undefined) outgoing.write(options.body);
    outgoing.end();
  });
}

function harness<T extends BusinessApiDouble>(make: () => T) {
  const state: { double: T; started: StartedDouble } = {} as never;
  beforeAll(async () => {
    state.double = make();
    state.started = await state.double.start(ca, 0);
  });
  afterAll(() => state.started.close());
  beforeEach(() => state.double.reset());
  const api = (method: string, target: string, options: { headers?: Record<string, string>; body?: unknown } = {}) =>
    call(state.started, state.double.apiHost, method, target, {
      headers: { ...(options.body !== undefined ? { 'content-type': 'application/json' } : {}), ...options.headers },
      ...(options.body !== undefined ? { body: typeof options.body === 'string' ? options.body : JSON.stringify(options.body) } : {}),
    });
  const control = (method: string, action: string, body?: unknown) =>
    call(state.started, '127.0.0.1', method, `/__control/${state.double.name}/${action}`, {
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      ...(body === undefined ? {} : { body: JSON.stringify(body) }),
    });
  return { state, api, control };
}

describe('Lexware double', () => {
  const { api, control } = harness(() => new LexwareDouble());
  const auth = { authorization: `Bearer ${LEXWARE_DEFAULT_KEY}` };

  it('refuses a missing or wrong key with its 401 and records every API request raw', async () => {
    const missing = await api('GET', '/v1/profile');
    expect(missing.status).toBe(401);
    expect(missing.json).toEqual({ message: 'Unauthorized' });
    expect((await api('GET', '/v1/profile', { headers: { authorization: 'Bearer other' } })).status).toBe(401);
    const profile = await api('GET', '/v1/profile', { headers: auth });
    expect(profile.status).toBe(200);
    expect(profile.json).toMatchObject({ organizationId: 'org-double', companyName: 'Muster GmbH' });

    const recorded = (await control('GET', 'requests')).json.requests as Array<{ method: string; target: string; headers: string[][] }>;
    expect(recorded).toHaveLength(3);
    expect(recorded[2]).toMatchObject({ method: 'GET', target: '/v1/profile', body: '' });
    expect(recorded[2]?.headers).toContainEqual(['authorization', `Bearer ${LEXWARE_DEFAULT_KEY}`]);
  });

  it('pages contacts from page 0 in the Spring page form and filters vouchers', async () => {
    await control('POST', 'contacts', { count: 600 });
    const first = await api('GET', '/v1/contacts?page=0&size=250', { headers: auth });
    expect(first.json).toMatchObject({ first: true, last: false, number: 0, numberOfElements: 250, totalElements: 600, totalPages: 3 });
    const third = await api('GET', '/v1/contacts?page=2&size=250', { headers: auth });
    expect(third.json).toMatchObject({ first: false, last: true, number: 2, numberOfElements: 100 });
    expect((await api('GET', '/v1/contacts?page=0&size=251', { headers: auth })).status).toBe(400);

    await control('POST', 'vouchers', {
      vouchers: [
        { voucherType: 'invoice', voucherStatus: 'open', voucherDate: '2024-02-01T00:00:00.000+01:00', contactId: 'c1', openAmount: 10, archived: false },
        { voucherType: 'invoice', voucherStatus: 'draft', voucherDate: '2024-03-01T00:00:00.000+01:00', contactId: 'c1', openAmount: null, archived: false },
        { voucherType: 'quotation', voucherStatus: 'open', voucherDate: '2024-04-01T00:00:00.000+01:00', contactId: 'c1', archived: false },
        { voucherType: 'invoice', voucherStatus: 'open', voucherDate: '2024-05-01T00:00:00.000+01:00', contactId: 'c2', archived: false },
      ],
    });
    const target =
      '/v1/voucherlist?voucherType=invoice,downpaymentinvoice&voucherStatus=any&archived=false&sort=voucherDate,DESC&contactId=c1&page=0&size=250';
    const vouchers = await api('GET', target, { headers: auth });
    expect((vouchers.json.content as Array<{ voucherDate: string }>).map((voucher) => voucher.voucherDate)).toEqual([
      '2024-03-01T00:00:00.000+01:00',
      '2024-02-01T00:00:00.000+01:00',
    ]);
    expect((await api('GET', '/v1/voucherlist?voucherStatus=any', { headers: auth })).status).toBe(400);
    const recorded = (await control('GET', 'requests')).json.requests as Array<{ target: string }>;
    expect(recorded.at(-2)?.target).toBe(target);
  });

  it('refuses a revoked key with its 401 until it is accepted again, and a new key meanwhile', async () => {
    await control('POST', 'revoke', {});
    expect((await api('GET', '/v1/profile', { headers: auth })).status).toBe(401);
    await control('POST', 'credentials', { token: 'lexware-double-api-key-0000000002' });
    expect((await api('GET', '/v1/profile', { headers: { authorization: 'Bearer lexware-double-api-key-0000000002' } })).status).toBe(200);
    expect((await api('GET', '/v1/profile', { headers: auth })).status).toBe(401);
    await control('POST', 'credentials', { token: LEXWARE_DEFAULT_KEY });
    expect((await api('GET', '/v1/profile', { headers: auth })).status).toBe(200);
    expect((await control('POST', 'revoke', { token: 7 })).status).toBe(400);
  });

  it('seeds a contact as a person or a company, never both, as Lexware keeps it', async () => {
    const person = { firstName: 'Jürgen', lastName: 'Größe' };
    expect((await control('POST', 'contacts', { contacts: [{ person, company: { name: 'Bäckerei Müller' } }] })).status).toBe(400);
    expect((await control('POST', 'contacts', { contacts: [{ phoneNumbers: { business: ['+49301234567'] } }] })).status).toBe(400);
    const company = { name: 'Bäckerei Müller', contactPersons: [{ ...person, primary: true, phoneNumber: '+49 30 1234567' }] };
    expect((await control('POST', 'contacts', { contacts: [{ company }, { person }] })).status).toBe(201);
    const listed = await api('GET', '/v1/contacts?page=0&size=25', { headers: auth });
    expect(listed.json.content).toEqual([expect.objectContaining({ company }), expect.objectContaining({ person })]);
  });

  it('creates a contact only with its roles and a person or a company', async () => {
    const refused = await api('POST', '/v1/contacts', { headers: auth, body: { version: 0, person: { lastName: 'Muster' } } });
    expect(refused.status).toBe(400);
    expect(refused.json.details).toContainEqual(expect.objectContaining({ field: 'roles' }));
    const created = await api('POST', '/v1/contacts', {
      headers: auth,
      body: { version: 0, roles: { customer: {} }, person: { firstName: 'Erika', lastName: 'Muster' }, phoneNumbers: { business: ['+49301234567'] } },
    });
    expect(created.status).toBe(200);
    expect(created.json).toMatchObject({ id: expect.any(String), version: 1 });
    expect(((await control('GET', 'contacts')).json.contacts as unknown[]).length).toBe(1);
  });
});

describe('Microsoft Graph double', () => {
  const { api, control } = harness(() => new GraphDouble());
  const auth = { authorization: `Bearer ${GRAPH_DEFAULT_TOKEN}` };

  it('pages contacts by next links that repeat the query with the next $skip', async () => {
    await control('POST', 'contacts', { count: 25 });
    let target: string | undefined = '/v1.0/me/contacts?$select=id,displayName,businessPhones&$top=10';
    const names: string[] = [];
    const links: string[] = [];
    while (target) {
      const page = await api('GET', target, { headers: auth });
      expect(page.status).toBe(200);
      for (const contact of page.json.value as Array<{ displayName: string; givenName?: unknown }>) {
        names.push(contact.displayName);
        expect(contact.givenName).toBeUndefined();
      }
      const next = page.json['@odata.nextLink'] as string | undefined;
      if (next) links.push(next);
      target = next?.replace('https://graph.microsoft.com', '');
    }
    expect(names).toHaveLength(25);
    expect(links).toEqual([
      'https://graph.microsoft.com/v1.0/me/contacts?$select=id,displayName,businessPhones&$top=10&$skip=10',
      'https://graph.microsoft.com/v1.0/me/contacts?$select=id,displayName,businessPhones&$top=10&$skip=20',
    ]);
    const refused = await api('GET', '/v1.0/me/contacts?$select=nope', { headers: auth });
    expect(refused.status).toBe(400);
    expect(refused.json.error).toMatchObject({ code: 'RequestBroker--ParseUri' });
    expect((await api('GET', '/v1.0/me/contacts?$top=1001', { headers: auth })).status).toBe(400);
    const unauthorized = await api('GET', '/v1.0/me/contacts');
    expect(unauthorized.status).toBe(401);
    expect(unauthorized.json.error).toMatchObject({ code: 'InvalidAuthenticationToken' });
  });

  it('creates a contact from known fields only', async () => {
    const created = await api('POST', '/v1.0/me/contacts', { headers: auth, body: { givenName: 'Erika', surname: 'Muster', businessPhones: ['+49 30 1234567'] } });
    expect(created.status).toBe(201);
    expect(created.json).toMatchObject({ displayName: 'Erika Muster', id: expect.any(String) });
    expect((await api('POST', '/v1.0/me/contacts', { headers: auth, body: { shoeSize: 44 } })).status).toBe(400);
  });
});

describe('Superchat double', () => {
  const { api, control } = harness(() => new SuperchatDouble());
  const auth = { 'x-api-key': SUPERCHAT_DEFAULT_KEY };

  it('pages contacts by cursor and finds a contact by its phone handle', async () => {
    await control('POST', 'contacts', { count: 5 });
    const first = await api('GET', '/v1.0/contacts?limit=2', { headers: auth });
    const pagination = first.json.pagination as { next_url: string; next_cursor: string };
    expect(pagination.next_url).toBe(`https://api.superchat.com/v1.0/contacts?limit=2&after=${pagination.next_cursor}`);
    const last = await api('GET', '/v1.0/contacts?limit=2&after=ct_00000004', { headers: auth });
    expect((last.json.results as unknown[]).length).toBe(1);
    expect((last.json.pagination as { next_url: unknown }).next_url).toBeNull();

    const hit = await api('POST', '/v1.0/contacts/search?limit=3', {
      headers: auth,
      body: { query: { value: [{ field: 'phone', operator: '=', value: '+49 301 000003' }] } },
    });
    expect((hit.json.results as Array<{ id: string }>).map((contact) => contact.id)).toEqual(['ct_00000003']);
    expect((await api('POST', '/v1.0/contacts/search', { headers: auth, body: { query: {} } })).status).toBe(400);
    expect((await api('GET', '/v1.0/custom-attributes?limit=100', { headers: auth })).json.results).toHaveLength(1);
    expect((await api('GET', '/v1.0/contacts', { headers: { 'x-api-key': 'wrong' } })).status).toBe(401);
  });

  it('creates a contact only with the keys its schema requires', async () => {
    const missing = await api('POST', '/v1.0/contacts', { headers: auth, body: { first_name: 'Erika', handles: [] } });
    expect(missing.status).toBe(422);
    const created = await api('POST', '/v1.0/contacts', {
      headers: auth,
      body: { first_name: 'Erika', last_name: 'Muster', gender: null, handles: [{ type: 'phone', value: '+49301234567' }] },
    });
    expect(created.status).toBe(201);
    expect(created.json).toMatchObject({ first_name: 'Erika', handles: [{ type: 'phone', value: '+49301234567', id: expect.any(String) }] });
  });

  it("keeps a seeded contact's company in a custom attribute, which the workspace then defines", async () => {
    const firma = { id: 'ca_company', name: 'Firma', value: 'Bäckerei Müller' };
    await control('POST', 'contacts', { contacts: [{ first_name: 'Jürgen', last_name: 'Größe', handles: [{ type: 'phone', value: '+49307654321' }], custom_attributes: [firma] }] });
    await control('POST', 'contacts', { contacts: [{ first_name: 'Zweite', handles: [], custom_attributes: [{ ...firma, value: 'Andere GmbH' }] }] });
    const attributes = (await api('GET', '/v1.0/custom-attributes?limit=100', { headers: auth })).json.results as Array<{ id: string; name: string; type: string }>;
    expect(attributes.map((attribute) => [attribute.id, attribute.name, attribute.type])).toEqual([
      ['ca_customer_number', 'Kundennummer', 'text'],
      ['ca_company', 'Firma', 'text'],
    ]);
    const hit = await api('POST', '/v1.0/contacts/search', { headers: auth, body: { query: { value: [{ field: 'phone', operator: '=', value: '+49307654321' }] } } });
    expect(hit.json.results).toEqual([
      expect.objectContaining({ custom_attributes: [{ ...firma, type: 'text', url: 'https://api.superchat.com/v1.0/custom-attributes/ca_company' }] }),
    ]);
    expect((await control('POST', 'contacts', { contacts: [{ first_name: 'X', handles: [], custom_attributes: [{ value: 'ohne id' }] }] })).status).toBe(400);
  });
});

describe('HubSpot double', () => {
  const { api, control } = harness(() => new HubSpotDouble());
  const auth = { authorization: `Bearer ${HUBSPOT_DEFAULT_TOKEN}` };

  it('searches contacts, their company and their engagements as the search API documents', async () => {
    const companies = await control('POST', 'companies', { companies: [{ id: '9001', properties: { name: 'Muster GmbH' } }] });
    expect(companies.status).toBe(201);
    await control('POST', 'contacts', {
      contacts: [
        { id: '501', properties: { firstname: 'Erika', lastname: 'Muster', phone: '+49 30 1234567', email: 'erika@muster.example' }, companyId: '9001' },
        { id: '502', properties: { firstname: 'Max', lastname: 'Beispiel', mobilephone: '0171 7654321' } },
      ],
    });
    await control('POST', 'activities', { activities: [{ kind: 'notes', contactId: '501', properties: { hs_note_body: 'Rückruf', hs_timestamp: '2024-05-01T10:00:00Z' } }] });

    const byPhone = await api('POST', '/crm/objects/2026-03/contacts/search', {
      headers: auth,
      body: {
        filterGroups: [{ filters: [{ propertyName: 'phone', operator: 'CONTAINS_TOKEN', value: '*301234567' }] },
          { filters: [{ propertyName: 'mobilephone', operator: 'CONTAINS_TOKEN', value: '*301234567' }] }],
        properties: ['firstname', 'phone'],
        limit: 5,
      },
    });
    expect(byPhone.json).toMatchObject({ total: 1, results: [{ id: '501', properties: { firstname: 'Erika', phone: '+49 30 1234567', hs_object_id: '501' } }] });
    // The free-text query finds a phone number by its digits, however it was written.
    for (const [query, ids] of [['301234567', ['501']], ['1717654321', ['502']], ['301234568', []], ['erika', ['501']]] as const) {
      const found = await api('POST', '/crm/objects/2026-03/contacts/search', { headers: auth, body: { query, properties: ['phone'], limit: 5 } });
      expect((found.json.results as Array<{ id: string }>).map((result) => result.id)).toEqual(ids);
    }

    const company = await api('POST', '/crm/objects/2026-03/companies/search', {
      headers: auth,
      body: { filterGroups: [{ filters: [{ propertyName: 'associations.contact', operator: 'EQ', value: '501' }] }], properties: ['name'] },
    });
    expect(company.json).toMatchObject({ total: 1, results: [{ id: '9001', properties: { name: 'Muster GmbH' } }] });
    const notes = await api('POST', '/crm/objects/2026-03/notes/search', {
      headers: auth,
      body: { filterGroups: [{ filters: [{ propertyName: 'associations.contact', operator: 'EQ', value: '501' }] }], properties: ['hs_note_body'] },
    });
    expect((notes.json.results as Array<{ properties: { hs_note_body: string } }>)[0]?.properties.hs_note_body).toBe('Rückruf');

    const tooMany = await api('POST', '/crm/objects/2026-03/contacts/search', { headers: auth, body: { limit: 201 } });
    expect(tooMany.status).toBe(400);
    expect(tooMany.json).toMatchObject({ status: 'error', category: 'VALIDATION_ERROR' });
    expect((await api('GET', '/crm/properties/2026-03/0-1', { headers: auth })).json.results).toContainEqual(expect.objectContaining({ name: 'phone' }));
    expect((await api('GET', '/account-info/2026-03/details', { headers: auth })).json).toMatchObject({ portalId: 4711 });
  });

  it('holds the account to five searches per rolling second once asked to, refusing more without Retry-After', async () => {
    expect((await control('POST', 'search-window', { perSecond: 5 })).status).toBe(204);
    const search = () => api('POST', '/crm/objects/2026-03/notes/search', { headers: auth, body: { limit: 1 } });
    const answers: Answer[] = [];
    for (let i = 0; i < 6; i += 1) answers.push(await search());
    expect(answers.map((answer) => answer.status)).toEqual([200, 200, 200, 200, 200, 429]);
    expect(answers[5]?.headers['retry-after']).toBeUndefined();
    expect(answers[5]?.json).toMatchObject({ errorType: 'RATE_LIMIT', policyName: 'SECONDLY' });
    // Other requests are not searches.
    expect((await api('GET', '/account-info/2026-03/details', { headers: auth })).status).toBe(200);
    const requests = (await control('GET', 'requests')).json.requests as Array<{ status?: number }>;
    expect(requests.map((request) => request.status)).toEqual([200, 200, 200, 200, 200, 429, 200]);
    expect((await control('POST', 'search-window', { perSecond: 0 })).status).toBe(400);
  });

  it('creates a contact once per e-mail address', async () => {
    const body = { properties: { firstname: 'Erika', lastname: 'Muster', email: 'erika@muster.example' } };
    const created = await api('POST', '/crm/objects/2026-03/contacts', { headers: auth, body });
    expect(created.status).toBe(201);
    const again = await api('POST', '/crm/objects/2026-03/contacts', { headers: auth, body });
    expect(again.status).toBe(409);
    expect(again.json).toMatchObject({ category: 'CONFLICT' });
    const refused = await api('POST', '/crm/objects/2026-03/contacts', { body });
    expect(refused.status).toBe(401);
    expect(refused.json).toMatchObject({ category: 'INVALID_AUTHENTICATION' });
  });

  it('injects rate limits, server errors, slow heads, trickling and oversized bodies for the next requests', async () => {
    await control('POST', 'faults', { fault: 'rate-limit', retryAfter: '2.128' });
    await control('POST', 'faults', { fault: 'rate-limit', retryAfter: null });
    await control('POST', 'faults', { fault: 'server-error', status: 502, count: 2 });
    const limited = await api('GET', '/account-info/2026-03/details', { headers: auth });
    expect(limited.status).toBe(429);
    expect(limited.headers['retry-after']).toBe('2.128');
    expect(limited.json).toMatchObject({ errorType: 'RATE_LIMIT' });
    const unnamed = await api('GET', '/account-info/2026-03/details', { headers: auth });
    expect(unnamed.status).toBe(429);
    expect(unnamed.headers['retry-after']).toBeUndefined();
    expect((await api('GET', '/account-info/2026-03/details', { headers: auth })).status).toBe(502);
    expect((await api('GET', '/account-info/2026-03/details', { headers: auth })).status).toBe(502);
    expect((await api('GET', '/account-info/2026-03/details', { headers: auth })).status).toBe(200);

    await control('POST', 'faults', { fault: 'trickle', chunkBytes: 20, intervalMs: 1 });
    const trickled = await api('GET', '/account-info/2026-03/details', { headers: auth });
    expect(trickled.json).toMatchObject({ portalId: 4711 });
    expect(trickled.chunks).toBeGreaterThan(3);

    await control('POST', 'faults', { fault: 'slow-head', delayMs: 5 });
    expect((await api('GET', '/account-info/2026-03/details', { headers: auth })).status).toBe(200);

    await control('POST', 'faults', { fault: 'oversized', bytes: 70_000, declared: true });
    await control('POST', 'faults', { fault: 'oversized', bytes: 70_000, declared: false });
    const declared = await api('GET', '/account-info/2026-03/details', { headers: auth });
    expect(declared.headers['content-length']).toBe('70000');
    expect(declared.text).toHaveLength(70_000);
    const streamed = await api('GET', '/account-info/2026-03/details', { headers: auth });
    expect(streamed.headers['content-length']).toBeUndefined();
    expect(streamed.text).toHaveLength(70_000);

    await control('POST', 'faults', { fault: 'unauthorized' });
    expect((await api('GET', '/account-info/2026-03/details', { headers: auth })).status).toBe(401);
    expect((await control('POST', 'faults', { fault: 'nonsense' })).status).toBe(400);
  });
});

describe('business doubles in the run command', () => {
  it('name the connect-to entries of the four hosts for the app', () => {
    expect(businessAppEnvironment('/tmp/ca.pem')).toEqual({
      VIR_TEST_HTTP_CONNECT_TO:
        'api.hubapi.com:443:127.0.0.1:3111,graph.microsoft.com:443:127.0.0.1:3112,api.lexware.io:443:127.0.0.1:3113,api.superchat.com:443:127.0.0.1:3114',
      VIR_TEST_HTTP_EXTRA_CA: '/tmp/ca.pem',
    });
  });
});
