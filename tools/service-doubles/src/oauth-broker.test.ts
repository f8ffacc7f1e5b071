// @vitest-environment node
import { randomUUID } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { CONTROL_PREFIX, OAuthBrokerDouble } from './oauth-broker';
import {
  decodeBytes,
  encodeBytes,
  generateX25519,
  LOW_ORDER_POINT,
  openEnvelope,
  REFRESH_REQUEST,
  sealEnvelope,
  type SealedEnvelope,
  type X25519Pair,
} from './oauth-envelope';
import { startDouble, type StartedDouble } from './server';

const TOKEN = 'a'.repeat(64);

describe('business OAuth broker double', () => {
  let broker: OAuthBrokerDouble;
  let started: StartedDouble;
  let device: X25519Pair;

  beforeEach(async () => {
    broker = new OAuthBrokerDouble();
    started = await startDouble(0, broker.routes());
    device = generateX25519();
  });
  afterEach(() => started.close());

  const request = async (method: string, path: string, body?: unknown, token: string | null = TOKEN) => {
    const headers: Record<string, string> = {};
    if (token !== null) headers.authorization = `Bearer ${token}`;
    if (body !== undefined) headers['content-type'] = 'application/json';
    const response = await fetch(`${started.url}${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let json: unknown = null;
    try {
      json = text === '' ? null : JSON.parse(text);
    } catch {
      json = text;
    }
    return { status: response.status, body: json as Record<string, unknown> };
  };
  const control = (action: string, body?: unknown) =>
    request(body === undefined ? 'GET' : 'POST', `${CONTROL_PREFIX}/${action}`, body, null);
  const start = (providerKey = 'hubspot', contextId: string = randomUUID(), devicePublicKey = encodeBytes(device.publicKey)) =>
    request('POST', `/v1/providers/${providerKey}/oauth/start`, { contextId, devicePublicKey });
  const poll = (contextId: string, providerKey = 'hubspot') =>
    request('GET', `/v1/providers/${providerKey}/oauth/attempts/${contextId}`);
  const errorCode = (body: Record<string, unknown>) => (body.error as { code: string } | undefined)?.code;
  const opened = (envelope: unknown) =>
    JSON.parse(openEnvelope(envelope as SealedEnvelope, device.privateKey).toString('utf8')) as Record<string, unknown>;

  it('starts an attempt at the provider with an authorization URL the setup port accepts', async () => {
    for (const [providerKey, origin] of [
      ['hubspot', 'https://app.hubspot.com'],
      ['microsoft-365', 'https://login.microsoftonline.com'],
    ] as const) {
      const contextId = randomUUID();
      const answer = await start(providerKey, contextId);
      expect(answer.status).toBe(201);
      expect(Object.keys(answer.body)).toEqual(['specVersion', 'providerKey', 'contextId', 'authorizationUrl', 'brokerPublicKey']);
      expect(answer.body).toMatchObject({ specVersion: '1.0', providerKey, contextId, brokerPublicKey: broker.publicKey });
      const url = new URL(answer.body.authorizationUrl as string);
      expect(url.origin).toBe(origin);
      const keys = [...url.searchParams.keys()];
      expect(keys).toEqual(expect.arrayContaining(['client_id', 'redirect_uri', 'scope', 'state']));
      expect(keys.length).toBeLessThanOrEqual(16);
      expect(keys.every((key) => /^[a-z][a-z0-9_]{0,63}$/.test(key))).toBe(true);
      expect(new URL(url.searchParams.get('redirect_uri') ?? '').protocol).toBe('https:');
    }
    expect(broker.publicKey).toHaveLength(43);
  });

  it('refuses requests outside the contract with an ApiError', async () => {
    const contextId = randomUUID();
    expect((await start('hubspot', contextId)).status).toBe(201);
    const cases: Array<[Promise<{ status: number; body: Record<string, unknown> }>, number, string]> = [
      [start('hubspot', contextId), 409, 'CONFLICT'],
      [start('lexware'), 404, 'NOT_FOUND'],
      [start('hubspot', 'not-a-uuid'), 400, 'VALIDATION_FAILED'],
      [start('hubspot', randomUUID(), encodeBytes(device.publicKey).slice(1)), 400, 'VALIDATION_FAILED'],
      [request('POST', '/v1/providers/hubspot/oauth/start', { contextId: randomUUID(), devicePublicKey: encodeBytes(device.publicKey), extra: 1 }), 400, 'VALIDATION_FAILED'],
      [request('POST', '/v1/providers/hubspot/oauth/start', { contextId: randomUUID() }, null), 401, 'AUTH_INVALID'],
      [poll(randomUUID()), 404, 'NOT_FOUND'],
    ];
    for (const [answer, status, code] of cases) {
      const { status: actual, body } = await answer;
      expect([actual, errorCode(body)]).toEqual([status, code]);
      expect(body.specVersion).toBe('1.0');
    }
  });

  it('answers pending until approved and for the chosen polls after, then hands over the sealed credential', async () => {
    const contextId = randomUUID();
    await start('hubspot', contextId);
    expect((await poll(contextId)).body).toEqual({ specVersion: '1.0', providerKey: 'hubspot', contextId, status: 'pending' });
    const approval = { contextId, pendingPolls: 1, accessToken: 'chosen-access', providerAccountId: 'acct-1' };
    expect((await control('approve', approval)).status).toBe(204);
    expect((await poll(contextId)).body.status).toBe('pending');
    const ready = await poll(contextId);
    expect(ready.body.status).toBe('ready');
    const envelope = ready.body.credentialEnvelope as SealedEnvelope;
    expect(envelope).toMatchObject({ purpose: 'credential-handoff', contextId, senderPublicKey: broker.publicKey });
    const credential = opened(envelope);
    expect(credential).toMatchObject({ version: 1, kind: 'oauth2', providerKey: 'hubspot', accessToken: 'chosen-access', providerAccountId: 'acct-1' });
    expect(Date.parse(credential.accessExpiresAt as string)).toBeGreaterThan(Date.now());
    expect(credential.grantedScopes).toContain('crm.objects.contacts.read');
    // The same envelope on every later poll, until the attempt is acknowledged.
    expect((await poll(contextId)).body.credentialEnvelope).toEqual(envelope);
    expect((await request('DELETE', `/v1/providers/hubspot/oauth/attempts/${contextId}`)).status).toBe(204);
    expect((await control('acknowledgements')).body.acknowledged).toEqual([{ providerKey: 'hubspot', contextId }]);
    expect((await poll(contextId)).status).toBe(404);
  });

  it('issues the faulty credentials a test asks for', async () => {
    const approve = async (fault: string) => {
      const contextId = randomUUID();
      await start('hubspot', contextId);
      await control('approve', { contextId, fault });
      return (await poll(contextId)).body.credentialEnvelope as SealedEnvelope;
    };
    const expired = opened(await approve('expired'));
    expect(Date.parse(expired.accessExpiresAt as string)).toBeLessThan(Date.now());
    expect(opened(await approve('missing-scope')).grantedScopes).not.toContain('crm.schemas.companies.read');
    const foreign = await approve('foreign-sender');
    expect(foreign.senderPublicKey).not.toBe(broker.publicKey);
    expect(opened(foreign).kind).toBe('oauth2');
    const lowOrder = await approve('low-order-sender');
    expect(lowOrder.senderPublicKey).toBe(encodeBytes(LOW_ORDER_POINT));
    expect(() => opened(lowOrder)).toThrow(/^key agreement$/);
  });

  it('renews a credential from a sealed refresh request and refuses a revoked grant', async () => {
    const contextId = randomUUID();
    await start('hubspot', contextId);
    await control('approve', { contextId, refreshToken: 'refresh-1', providerAccountId: 'acct-7' });
    await poll(contextId);

    const renewal = generateX25519();
    const refreshContext = randomUUID();
    const refreshRequest = (refreshToken: string, context = refreshContext) => ({
      contextId: context,
      devicePublicKey: encodeBytes(renewal.publicKey),
      refreshCredential: sealEnvelope({
        providerKey: 'hubspot',
        purpose: REFRESH_REQUEST,
        contextId: context,
        sender: renewal,
        recipientPublicKey: decodeBytes(broker.publicKey),
        plaintext: Buffer.from(
          JSON.stringify({ grantedScopes: ['oauth'], providerAccountId: 'acct-7', providerKey: 'hubspot', refreshToken, version: 1 }),
        ),
      }),
    });
    const answer = await request('POST', '/v1/providers/hubspot/oauth/refresh', refreshRequest('refresh-1'));
    expect(answer.status).toBe(200);
    expect(Object.keys(answer.body)).toEqual(['specVersion', 'providerKey', 'contextId', 'credentialEnvelope']);
    const envelope = answer.body.credentialEnvelope as SealedEnvelope;
    expect(envelope.contextId).toBe(refreshContext);
    const renewed = JSON.parse(openEnvelope(envelope, renewal.privateKey).toString('utf8')) as Record<string, unknown>;
    expect(renewed).toMatchObject({ providerKey: 'hubspot', providerAccountId: 'acct-7' });
    const refreshes = (await control('refreshes')).body.refreshes as Array<{ keys: string[] }>;
    expect(refreshes[0]?.keys).toEqual(['grantedScopes', 'providerAccountId', 'providerKey', 'refreshToken', 'version']);

    // The next renewal issues the credential a test asks for.
    await control('next-refresh', { fault: 'missing-scope', accessToken: 'renewed-access' });
    const chosen = await request('POST', '/v1/providers/hubspot/oauth/refresh', refreshRequest('refresh-1', randomUUID()));
    const chosenCredential = JSON.parse(
      openEnvelope(chosen.body.credentialEnvelope as SealedEnvelope, renewal.privateKey).toString('utf8'),
    ) as Record<string, unknown>;
    expect(chosenCredential.accessToken).toBe('renewed-access');
    expect(chosenCredential.grantedScopes).not.toContain('crm.schemas.companies.read');

    const refuse = async (body: unknown) => {
      const { status, body: error } = await request('POST', '/v1/providers/hubspot/oauth/refresh', body);
      return [status, errorCode(error)];
    };
    const mismatched = { ...refreshRequest('refresh-1'), contextId: randomUUID() };
    expect(await refuse(mismatched)).toEqual([400, 'VALIDATION_FAILED']);
    expect(await refuse(refreshRequest('never-issued'))).toEqual([403, 'FORBIDDEN']);
    await control('revoke-grant', { refreshToken: 'refresh-1' });
    expect(await refuse(refreshRequest('refresh-1'))).toEqual([403, 'FORBIDDEN']);
  });

  it('answers the next request of an endpoint with the failure a test chose', async () => {
    await control('fail-next', { endpoint: 'start', status: 503, code: 'DEPENDENCY_UNAVAILABLE' });
    const failed = await start();
    expect([failed.status, errorCode(failed.body)]).toEqual([503, 'DEPENDENCY_UNAVAILABLE']);
    expect((await start()).status).toBe(201);

    const contextId = randomUUID();
    await start('hubspot', contextId);
    await control('fail-next', { endpoint: 'poll', status: 502 });
    const broken = await poll(contextId);
    expect(broken.status).toBe(502);
    expect(typeof broken.body).toBe('string');
    expect((await poll(contextId)).status).toBe(200);
  });

  it('lets the app origin call it across origins', async () => {
    const response = await fetch(`${started.url}/v1/providers/hubspot/oauth/start`, {
      method: 'OPTIONS',
      headers: { origin: 'vir://localhost', 'access-control-request-method': 'POST' },
    });
    expect(response.status).toBe(204);
    expect(response.headers.get('access-control-allow-origin')).toBe('vir://localhost');
    expect(response.headers.get('access-control-allow-methods')).toContain('DELETE');
  });
});
