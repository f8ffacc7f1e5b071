// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { CLIENT_ANSWER_LIMIT_BYTES, ConfigurationDouble } from './configuration';
import type { Caller } from './configuration-support';
import { IdentityDouble } from './identity';
import { PopupConfigurationsSection, PRODUCT_DEFAULT_DEFINITION } from './popup-configurations';
import { startDouble, type StartedDouble } from './server';

const ANNA: Caller = { userId: '0b9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e', tenantId: '1c9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e' };
const BEN: Caller = { userId: '2b9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e', tenantId: ANNA.tenantId };
const TOKENS: Record<string, Caller> = { ['a'.repeat(43)]: ANNA, ['b'.repeat(43)]: BEN };
const ANNA_TOKEN = 'a'.repeat(43);
const BEN_TOKEN = 'b'.repeat(43);

const definition = (logicalSize: 'small' | 'standard' | 'large' = 'standard') => ({ ...PRODUCT_DEFAULT_DEFINITION, logicalSize });

type Answer = { status: number; body: Record<string, unknown> | undefined; text: string; headers: Headers };

describe('configuration service double', () => {
  let double: ConfigurationDouble;
  let started: StartedDouble;

  beforeEach(async () => {
    double = new ConfigurationDouble((token) => TOKENS[token] ?? null);
    started = await startDouble(0, double.routes());
  });
  afterEach(() => started.close());

  async function call(method: string, path: string, options: { token?: string | null; body?: unknown; raw?: string; headers?: Record<string, string> } = {}): Promise<Answer> {
    const headers: Record<string, string> = { ...options.headers };
    const token = options.token === undefined ? ANNA_TOKEN : options.token;
    if (token !== null) headers.authorization = `Bearer ${token}`;
    const body = options.raw ?? (options.body === undefined ? undefined : JSON.stringify(options.body));
    if (body !== undefined) headers['content-type'] ??= 'application/json';
    const response = await fetch(`${started.url}${path}`, { method, headers, body });
    const text = await response.text();
    let parsed: Record<string, unknown> | undefined;
    try {
      parsed = text === '' ? undefined : (JSON.parse(text) as Record<string, unknown>);
    } catch {
      parsed = undefined;
    }
    return { status: response.status, body: parsed, text, headers: response.headers };
  }

  const codeOf = (answer: Answer) => (answer.body?.error as { code?: string } | undefined)?.code;
  const control = (path: string, body?: unknown) => call(body === undefined ? 'GET' : 'POST', `/control${path}`, { token: null, body });
  const effective = (token = ANNA_TOKEN) => call('GET', '/v1/popup-configurations/effective', { token });
  const createAndSelect = (expectedPreferenceRevision: number, name = 'Meine Popup-Konfiguration', token = ANNA_TOKEN) =>
    call('POST', '/v1/popup-configurations/personal/selection', { token, body: { name, definition: definition(), expectedPreferenceRevision } });

  it('answers the product default, then the first personal configuration, refusing a stale preference revision', async () => {
    expect((await effective()).body).toEqual({ specVersion: '1.0', source: 'product_default', preferenceRevision: 0, configuration: null, definition: PRODUCT_DEFAULT_DEFINITION });
    const created = await createAndSelect(0);
    expect(created.status).toBe(201);
    expect(created.body).toMatchObject({ specVersion: '1.0', preferenceRevision: 1, configuration: { scope: 'personal', name: 'Meine Popup-Konfiguration', revision: 1, archivedAt: null } });
    expect((await effective()).body).toMatchObject({ source: 'personal', preferenceRevision: 1, configuration: { id: (created.body?.configuration as { id: string }).id } });
    const stale = await createAndSelect(0, 'Zweite');
    expect([stale.status, codeOf(stale)]).toEqual([409, 'CONFLICT']);
    // Another user of the same tenant keeps the product default.
    expect((await effective(BEN_TOKEN)).body).toMatchObject({ source: 'product_default', preferenceRevision: 0 });
  });

  it('revises with the expected revision; a change from another device makes the next revision a conflict', async () => {
    const id = ((await createAndSelect(0)).body?.configuration as { id: string }).id;
    const revise = (expectedRevision: number) =>
      call('PUT', `/v1/popup-configurations/personal/${id}`, { body: { expectedRevision, name: 'Vertrieb', definition: definition('large') } });
    expect((await revise(1)).body).toMatchObject({ configuration: { revision: 2, name: 'Vertrieb', definition: { logicalSize: 'large' } } });
    expect((await control('/popup-configurations/personal/revise', { userId: ANNA.userId, configurationId: id, definition: definition('small') })).body).toMatchObject({ revision: 3 });
    expect(codeOf(await revise(2))).toBe('CONFLICT');
    expect((await revise(3)).status).toBe(200);
    expect(codeOf(await call('PUT', `/v1/popup-configurations/personal/${id}`, { token: BEN_TOKEN, body: { expectedRevision: 4, name: 'X', definition: definition() } }))).toBe('NOT_FOUND');
  });

  it('selects and deletes personal configurations by their revisions, falling back to the organisation default', async () => {
    const organization = await control('/popup-configurations/organization', { tenantId: ANNA.tenantId, name: 'Firmenstandard', definition: definition('large'), makeDefault: true });
    expect(organization.status).toBe(201);
    expect((await effective()).body).toMatchObject({ source: 'organization', preferenceRevision: 0, configuration: { scope: 'organization', name: 'Firmenstandard' } });

    const first = ((await createAndSelect(0, 'Eins')).body?.configuration as { id: string }).id;
    const second = ((await createAndSelect(1, 'Zwei')).body?.configuration as { id: string }).id;
    expect((await call('POST', `/v1/popup-configurations/personal/${first}/select`, { body: { expectedPreferenceRevision: 2 } })).body).toEqual({
      specVersion: '1.0',
      preferenceRevision: 3,
      configurationId: first,
    });
    expect(codeOf(await call('POST', `/v1/popup-configurations/personal/${second}/select`, { body: { expectedPreferenceRevision: 2 } }))).toBe('CONFLICT');

    const list = await call('GET', '/v1/popup-configurations');
    expect(list.body).toMatchObject({ permissions: [], preferenceRevision: 3, organizationPreferenceRevision: 1, selectedPersonalConfigurationId: first });
    expect((list.body?.configurations as Array<{ name: string }>).map((entry) => entry.name)).toEqual(['Firmenstandard', 'Eins', 'Zwei']);
    expect(list.body?.configurations).toEqual(expect.arrayContaining([expect.not.objectContaining({ definition: expect.anything() })]));
    expect(((await call('GET', '/v1/popup-configurations', { token: BEN_TOKEN })).body?.configurations as unknown[]).length).toBe(1);
    expect(codeOf(await call('GET', `/v1/popup-configurations/${first}`, { token: BEN_TOKEN }))).toBe('NOT_FOUND');
    expect((await call('GET', `/v1/popup-configurations/${first}`)).body).toMatchObject({ configuration: { id: first, definition: definition() } });

    expect(codeOf(await call('DELETE', `/v1/popup-configurations/personal/${first}?expectedRevision=2`))).toBe('CONFLICT');
    for (const query of ['', '?expectedRevision=0', '?expectedRevision=1&x=1', '?expectedRevision=1.0']) {
      expect(codeOf(await call('DELETE', `/v1/popup-configurations/personal/${first}${query}`)), query).toBe('VALIDATION_FAILED');
    }
    const removed = await call('DELETE', `/v1/popup-configurations/personal/${first}?expectedRevision=1`);
    expect([removed.status, removed.text]).toEqual([204, '']);
    expect((await effective()).body).toMatchObject({ source: 'organization', preferenceRevision: 4 });
  });

  it('keeps the activated connectors per organisation with a revision, refusing a stale one and callers who may not manage', async () => {
    const path = '/v1/connector-desired-state';
    expect((await call('GET', path)).body).toEqual({
      specVersion: '1.0',
      permissions: ['connectors_manage'],
      state: { revision: 0, telephonyConnectorKey: null, businessConnectorKeys: [], updatedAt: null },
    });
    expect((await control('/connector-desired-state', { businessConnectorKeys: ['hubspot', 'csv'] })).status).toBe(200);
    const started = await call('GET', path);
    expect(started.body?.state).toMatchObject({ revision: 0, businessConnectorKeys: ['csv', 'hubspot'] });

    const update = { expectedRevision: 0, telephonyConnectorKey: 'webex-calling', businessConnectorKeys: ['csv'] };
    const updated = await call('PUT', path, { body: update });
    expect(updated.body?.state).toMatchObject({ revision: 1, telephonyConnectorKey: 'webex-calling', businessConnectorKeys: ['csv'] });
    expect((await call('GET', path, { token: BEN_TOKEN })).body?.state).toMatchObject({ revision: 1 });
    expect(codeOf(await call('PUT', path, { body: update }))).toBe('CONFLICT');
    expect(codeOf(await call('PUT', path, { body: { ...update, expectedRevision: 1, extra: true } }))).toBe('VALIDATION_FAILED');

    await control('/connector-desired-state', { permission: false });
    expect((await call('GET', path)).body?.permissions).toEqual([]);
    expect(codeOf(await call('PUT', path, { body: { ...update, expectedRevision: 0 } }))).toBe('FORBIDDEN');
  });

  it('is strict about tokens, bodies and ids', async () => {
    for (const token of [null, 'u'.repeat(43)]) {
      const refused = await call('GET', '/v1/popup-configurations/effective', { token });
      expect(refused.status).toBe(401);
      expect(refused.body).toEqual({ specVersion: '1.0', error: { code: 'AUTH_INVALID', requestId: expect.any(String) } });
    }
    const body = { name: 'A', definition: definition(), expectedPreferenceRevision: 0 };
    const refusals = [
      await call('POST', '/v1/popup-configurations/personal/selection', { body: { ...body, colour: 'blau' } }),
      await call('POST', '/v1/popup-configurations/personal/selection', { body: { ...body, definition: { ...definition(), widgets: [{ ...definition().widgets[0], label: 'Nummer' }] } } }),
      await call('POST', '/v1/popup-configurations/personal/selection', { raw: '{"name":"A","name":"B"}' }),
      await call('POST', '/v1/popup-configurations/personal/selection', { raw: 'name=A', headers: { 'content-type': 'application/x-www-form-urlencoded' } }),
      await call('GET', '/v1/popup-configurations/not-a-uuid'),
      await call('DELETE', `/v1/popup-configurations/personal/${ANNA.userId}?expectedRevision=1`, { raw: '{}' }),
    ];
    expect(refusals.map(codeOf)).toEqual(Array(refusals.length).fill('VALIDATION_FAILED'));
    expect(codeOf(await call('PATCH', '/v1/popup-configurations/effective'))).toBe('NOT_FOUND');
  });

  it('knows the tokens of the identity double: unknown or expired ones are refused', async () => {
    const identity = new IdentityDouble();
    const identityServer = await startDouble(0, identity.routes());
    const linked = new ConfigurationDouble((token) => identity.resolveAccessToken(token));
    const linkedServer = await startDouble(0, linked.routes());
    try {
      identity.addUser('anna@example.com');
      const signIn = async () => {
        await fetch(`${identityServer.url}/v1/auth/otp/send`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ email: 'anna@example.com' }) });
        const otp = identity.lastCode('anna@example.com');
        const answer = await fetch(`${identityServer.url}/v1/auth/otp/verify`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ email: 'anna@example.com', otp, device: { installationId: 'anna-installation-01', platform: 'macos' } }),
        });
        return ((await answer.json()) as { accessToken: string }).accessToken;
      };
      const status = async (token: string) => (await fetch(`${linkedServer.url}/v1/popup-configurations/effective`, { headers: { authorization: `Bearer ${token}` } })).status;
      expect(await status(await signIn())).toBe(200);
      identity.accessExpiresInSeconds = 0;
      expect(await status(await signIn())).toBe(401);
    } finally {
      await linkedServer.close();
      await identityServer.close();
    }
  });

  it('answers the next requests with the faults it was given, then normally again', async () => {
    const fault = (body: Record<string, unknown>) => control('/faults', body);
    await fault({ path: '/v1/popup-configurations/effective', kind: 'status', status: 409, code: 'CONFLICT' });
    const refused = await effective();
    expect([refused.status, codeOf(refused)]).toEqual([409, 'CONFLICT']);
    expect((await effective()).status).toBe(200);

    await fault({ kind: 'html_500' });
    const html = await effective();
    expect([html.status, html.headers.get('content-type'), html.text.startsWith('<html>')]).toEqual([500, 'text/html', true]);

    await fault({ kind: 'oversized', times: 2 });
    for (const path of ['/v1/popup-configurations/effective', '/v1/popup-configurations']) {
      const oversized = await call('GET', path);
      expect(Buffer.byteLength(oversized.text)).toBe(CLIENT_ANSWER_LIMIT_BYTES + 1);
      expect(oversized.body).toMatchObject({ specVersion: '1.0' });
    }

    await fault({ kind: 'extra_key' });
    expect((await effective()).body).toMatchObject({ source: 'product_default', unexpected: true });

    await fault({ kind: 'slow', delayMs: 10 });
    expect((await effective()).body).toMatchObject({ source: 'product_default' });
    expect((await effective()).body).not.toHaveProperty('unexpected');
    expect(codeOf(await fault({ kind: 'sometimes' }))).toBe('VALIDATION_FAILED');
  });

  it('tells which requests it saw with their bodies, and forgets everything on reset', async () => {
    await createAndSelect(0, 'Vertrieb');
    await call('DELETE', `/v1/popup-configurations/personal/${ANNA.userId}?expectedRevision=1`, { token: null });
    const seen = (await control('/requests')).body?.requests as Array<Record<string, unknown>>;
    expect(seen).toEqual([
      { method: 'POST', path: '/v1/popup-configurations/personal/selection', query: '', authorized: true, body: { name: 'Vertrieb', definition: definition(), expectedPreferenceRevision: 0 } },
      { method: 'DELETE', path: `/v1/popup-configurations/personal/${ANNA.userId}`, query: 'expectedRevision=1', authorized: false, body: null },
    ]);
    expect((await control('/popup-configurations/personal?userId=' + ANNA.userId)).body).toMatchObject({ preferenceRevision: 1 });
    expect((await control('/reset', {})).status).toBe(204);
    expect((await control('/requests')).body).toEqual({ requests: [] });
    expect((await effective()).body).toMatchObject({ source: 'product_default', preferenceRevision: 0 });
    expect(double.section(PopupConfigurationsSection).personalState(ANNA.userId).configurations).toEqual([]);
  });

  it('answers CORS for the app origin, preflight included', async () => {
    const preflight = await fetch(`${started.url}/v1/popup-configurations/personal/selection`, {
      method: 'OPTIONS',
      headers: { origin: 'vir://localhost', 'access-control-request-method': 'PUT', 'access-control-request-headers': 'authorization, content-type' },
    });
    expect(preflight.status).toBe(204);
    expect(preflight.headers.get('access-control-allow-origin')).toBe('vir://localhost');
    expect(preflight.headers.get('access-control-allow-methods')).toContain('PUT');
    expect(preflight.headers.get('access-control-allow-headers')).toContain('authorization');
    const answer = await fetch(`${started.url}/v1/popup-configurations/effective`, { headers: { origin: 'vir://localhost', authorization: `Bearer ${ANNA_TOKEN}` } });
    expect(answer.headers.get('access-control-allow-origin')).toBe('vir://localhost');
    const foreign = await fetch(`${started.url}/v1/popup-configurations/effective`, { headers: { origin: 'https://elsewhere.example', authorization: `Bearer ${ANNA_TOKEN}` } });
    expect(foreign.headers.get('access-control-allow-origin')).toBeNull();
  });
});
