import { BusinessOAuthApiClient, BUSINESS_OAUTH_MAXIMUM_RESPONSE_BYTES } from './businessOAuthApiClient';
import { BusinessOAuthApiError, ProviderRequestInvalidError } from './providerErrors';
import { apiError, BROKER_KEY, CONTEXT_ID, DEVICE_KEY, envelope, json, scriptedFetch, TOKEN_A } from './testing/providerFixtures';

const ORIGIN = 'http://127.0.0.1:3104';
const startReply = {
  specVersion: '1.0',
  providerKey: 'hubspot',
  contextId: CONTEXT_ID,
  authorizationUrl: 'https://app.hubspot.com/oauth/authorize?client_id=c',
  brokerPublicKey: BROKER_KEY,
};
const startRequest = { contextId: CONTEXT_ID, devicePublicKey: DEVICE_KEY };

describe('the business OAuth broker client', () => {
  it.each([
    ['https://oauth.example.test', null],
    ['http://localhost:3104/', null],
    ['http://[::1]:3104', null],
    ['http://oauth.example.test', 'OAuth Broker must use HTTPS'],
    ['ftp://127.0.0.1', 'OAuth Broker must use HTTPS'],
    ['https://user:pw@oauth.example.test', 'OAuth Broker origin is invalid'],
    ['https://oauth.example.test/v1', 'OAuth Broker origin is invalid'],
    ['https://oauth.example.test/?', 'OAuth Broker origin is invalid'],
    ['https://oauth.example.test/#a', 'OAuth Broker origin is invalid'],
    ['not a url', 'OAuth Broker origin is invalid'],
  ])('on the origin %s is refused with %s', (origin, refusal) => {
    const build = () => new BusinessOAuthApiClient(origin);
    if (refusal === null) expect(build).not.toThrow();
    else expect(build).toThrow(refusal);
  });

  it('starts with the bearer token and the JSON body, without cookies or redirects', async () => {
    const { fetchFunction, requests } = scriptedFetch(json(201, startReply));
    const client = new BusinessOAuthApiClient(ORIGIN, fetchFunction);
    await expect(client.start('hubspot', TOKEN_A, startRequest)).resolves.toEqual(startReply);
    expect(requests[0]?.url).toBe(`${ORIGIN}/v1/providers/hubspot/oauth/start`);
    expect(requests[0]?.init).toMatchObject({
      method: 'POST',
      credentials: 'omit',
      redirect: 'error',
      body: JSON.stringify(startRequest),
      headers: { authorization: `Bearer ${TOKEN_A}`, 'content-type': 'application/json' },
    });
  });

  it.each([
    ['an extra key', { ...startReply, extra: 1 }],
    ['a 42-character broker key', { ...startReply, brokerPublicKey: 'B'.repeat(42) }],
    ['a context id that is no UUID', { ...startReply, contextId: 'context-1' }],
    ['another specVersion', { ...startReply, specVersion: '2.0' }],
  ])('reads a start reply with %s as NETWORK_ERROR', async (_case, reply) => {
    const client = new BusinessOAuthApiClient(ORIGIN, scriptedFetch(json(200, reply)).fetchFunction);
    await expect(client.start('hubspot', TOKEN_A, startRequest)).rejects.toEqual(new BusinessOAuthApiError('NETWORK_ERROR'));
  });

  it.each([
    ['an error body', apiError(503, 'DEPENDENCY_UNAVAILABLE'), 'DEPENDENCY_UNAVAILABLE'],
    ['a revoked session', apiError(401, 'AUTH_REVOKED'), 'AUTH_REVOKED'],
    ['an error page', new Response('<html>', { status: 502 }), 'NETWORK_ERROR'],
    ['a transport failure', new TypeError('offline'), 'NETWORK_ERROR'],
    [
      'a declared length over 2,097,152 bytes',
      json(200, { specVersion: '1.0' }, { 'content-length': String(BUSINESS_OAUTH_MAXIMUM_RESPONSE_BYTES + 1) }),
      'NETWORK_ERROR',
    ],
  ])('answers %s with %s', async (_case, response, code) => {
    const client = new BusinessOAuthApiClient(ORIGIN, scriptedFetch(response).fetchFunction);
    await expect(client.handoff('hubspot', CONTEXT_ID, TOKEN_A)).rejects.toMatchObject({ code });
  });

  it('reads a streamed answer up to the broker cap, larger than the common one', async () => {
    const reply = { specVersion: '1.0', providerKey: 'hubspot', contextId: CONTEXT_ID, status: 'ready', credentialEnvelope: { ...envelope(), ciphertext: 'C'.repeat(1_000_000) } };
    const client = new BusinessOAuthApiClient(ORIGIN, scriptedFetch(json(200, reply)).fetchFunction);
    await expect(client.handoff('hubspot', CONTEXT_ID, TOKEN_A)).resolves.toEqual(reply);
    const tooLarge = { ...reply, credentialEnvelope: { ...envelope(), ciphertext: 'C'.repeat(1_500_000) }, padding: ' '.repeat(700_000) };
    const refused = new BusinessOAuthApiClient(ORIGIN, scriptedFetch(() => new Response(JSON.stringify(tooLarge), { status: 200 })).fetchFunction);
    await expect(refused.handoff('hubspot', CONTEXT_ID, TOKEN_A)).rejects.toMatchObject({ code: 'NETWORK_ERROR' });
  });

  it.each([
    [204, null],
    [200, 'NETWORK_ERROR'],
    [404, 'NOT_FOUND'],
  ])('acknowledges an attempt only on 204 (answer %s)', async (status, code) => {
    const response = status === 204 ? new Response(null, { status }) : status === 404 ? apiError(404, 'NOT_FOUND') : json(200, {});
    const { fetchFunction, requests } = scriptedFetch(response);
    const result = new BusinessOAuthApiClient(ORIGIN, fetchFunction).acknowledge('hubspot', CONTEXT_ID, TOKEN_A);
    if (code === null) await expect(result).resolves.toBeUndefined();
    else await expect(result).rejects.toMatchObject({ code });
    expect(requests[0]?.url).toBe(`${ORIGIN}/v1/providers/hubspot/oauth/attempts/${CONTEXT_ID}`);
    expect(requests[0]?.init).toMatchObject({ method: 'DELETE', headers: { authorization: `Bearer ${TOKEN_A}` } });
    expect((requests[0]?.init?.headers as Record<string, string>)['content-type']).toBeUndefined();
  });

  it.each([
    ['a provider key with capitals', () => ['HubSpot', TOKEN_A, startRequest] as const],
    ['a 42-character device key', () => ['hubspot', TOKEN_A, { ...startRequest, devicePublicKey: 'D'.repeat(42) }] as const],
  ])('refuses to send a start with %s', async (_case, args) => {
    const { fetchFunction } = scriptedFetch(json(200, startReply));
    const [key, token, request] = args();
    await expect(new BusinessOAuthApiClient(ORIGIN, fetchFunction).start(key, token, request)).rejects.toBeInstanceOf(ProviderRequestInvalidError);
    expect(fetchFunction).not.toHaveBeenCalled();
  });

  it('sends a refresh only with a refresh-request envelope of the same context', async () => {
    const reply = { specVersion: '1.0', providerKey: 'hubspot', contextId: CONTEXT_ID, credentialEnvelope: envelope() };
    const { fetchFunction } = scriptedFetch(json(200, reply));
    const client = new BusinessOAuthApiClient(ORIGIN, fetchFunction);
    const request = { contextId: CONTEXT_ID, devicePublicKey: DEVICE_KEY, refreshCredential: envelope('refresh-request') };
    await expect(client.refresh('hubspot', TOKEN_A, request)).resolves.toEqual(reply);
    await expect(client.refresh('hubspot', TOKEN_A, { ...request, refreshCredential: envelope('credential-handoff') })).rejects.toBeInstanceOf(
      ProviderRequestInvalidError,
    );
    const otherContext = envelope('refresh-request', '9f2b8c1d-6a4e-4f7b-9c0d-1e2f3a4b5c6d');
    await expect(client.refresh('hubspot', TOKEN_A, { ...request, refreshCredential: otherContext })).rejects.toBeInstanceOf(
      ProviderRequestInvalidError,
    );
    expect(fetchFunction).toHaveBeenCalledTimes(1);
  });
});
