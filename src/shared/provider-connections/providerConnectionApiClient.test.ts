import { RelayProviderConnectionClient, waitForProviderConnection, type ProviderConnectionApiClient } from './providerConnectionApiClient';
import { ProviderAuthorizationTimeoutError, ProviderConnectionApiError, ProviderRequestInvalidError } from './providerErrors';
import { apiError, json, scriptedFetch, sessionAccess, TOKEN_A, TOKEN_B } from './testing/providerFixtures';

const ORIGIN = 'http://127.0.0.1:3102';
const status = (value: string, extra: Record<string, unknown> = {}) => ({ specVersion: '1.0', providerKey: 'webex-calling', status: value, ...extra });

describe('the relay provider connection client', () => {
  it.each([
    ['http://relay.example.test', 'Relay must use HTTPS'],
    ['https://relay.example.test/v1', 'Relay origin is invalid'],
    ['https://relay.example.test?x', 'Relay origin is invalid'],
  ])('refuses the origin %s', (origin, text) => {
    expect(() => new RelayProviderConnectionClient(origin)).toThrow(text);
  });

  it('sends only the bearer header, no body, and reads the status', async () => {
    const { fetchFunction, requests } = scriptedFetch(json(200, status('connected')));
    const client = new RelayProviderConnectionClient(ORIGIN, fetchFunction);
    await expect(client.status('webex-calling', TOKEN_A)).resolves.toEqual(status('connected'));
    expect(requests[0]?.url).toBe(`${ORIGIN}/v1/providers/webex-calling/connection`);
    expect(requests[0]?.init).toMatchObject({ method: 'GET', headers: { authorization: `Bearer ${TOKEN_A}` }, body: undefined });
    expect(Object.keys(requests[0]?.init?.headers ?? {})).toEqual(['authorization']);
  });

  it.each([
    ['an unknown status', json(200, status('pending'))],
    ['an extra key', json(200, status('connected', { since: 'now' }))],
    ['a start answer with an http authorization URL', json(200, { specVersion: '1.0', providerKey: 'webex-calling', authorizationUrl: 'http://webexapis.com/v1/authorize' })],
  ])('reads %s as NETWORK_ERROR', async (_case, response) => {
    const client = new RelayProviderConnectionClient(ORIGIN, scriptedFetch(response).fetchFunction);
    const call = _case.startsWith('a start') ? client.start('webex-calling', TOKEN_A) : client.status('webex-calling', TOKEN_A);
    await expect(call).rejects.toEqual(new ProviderConnectionApiError('NETWORK_ERROR'));
  });

  it.each([
    [new Response(null, { status: 204 }), null],
    [json(200, status('not_connected')), 'NETWORK_ERROR'],
    [apiError(503, 'DEPENDENCY_UNAVAILABLE'), 'DEPENDENCY_UNAVAILABLE'],
  ])('disconnects only on 204', async (response, code) => {
    const { fetchFunction, requests } = scriptedFetch(response);
    const result = new RelayProviderConnectionClient(ORIGIN, fetchFunction).disconnect('webex-calling', TOKEN_A);
    if (code === null) await expect(result).resolves.toBeUndefined();
    else await expect(result).rejects.toMatchObject({ code });
    expect(requests[0]?.init?.method).toBe('DELETE');
  });

  it('refuses a provider key outside its form before sending', async () => {
    const { fetchFunction } = scriptedFetch(json(200, status('connected')));
    await expect(new RelayProviderConnectionClient(ORIGIN, fetchFunction).status('Webex Calling', TOKEN_A)).rejects.toBeInstanceOf(ProviderRequestInvalidError);
    expect(fetchFunction).not.toHaveBeenCalled();
  });
});

describe('waiting for the provider connection', () => {
  const relayAnswering = (answers: (string | Error)[]) => {
    const tokens: string[] = [];
    const client: Pick<ProviderConnectionApiClient, 'status'> = {
      status: async (providerKey, token) => {
        tokens.push(token);
        const next = answers.length > 1 ? answers.shift() : answers[0];
        if (next instanceof Error) throw next;
        return { specVersion: '1.0', providerKey, status: next as 'connected' };
      },
    };
    return { client, tokens };
  };
  const pause = vi.fn(() => Promise.resolve());

  it('completes on "connected" after 119 times "connecting", pausing a second after each', async () => {
    pause.mockClear();
    const { client } = relayAnswering([...Array.from({ length: 119 }, () => 'connecting'), 'connected']);
    await expect(waitForProviderConnection(client, 'webex-calling', sessionAccess().access, pause)).resolves.toBeUndefined();
    expect(pause).toHaveBeenCalledTimes(119);
    expect(pause).toHaveBeenCalledWith(1_000);
  });

  it.each([
    ['"reauthorization_required" on the first answer', ['reauthorization_required'], 1],
    ['120 answers without "connected"', ['not_connected'], 120],
  ])('ends with an authorization timeout after %s', async (_case, answers, requests) => {
    const { client, tokens } = relayAnswering(answers);
    await expect(waitForProviderConnection(client, 'webex-calling', sessionAccess().access, pause)).rejects.toBeInstanceOf(
      ProviderAuthorizationTimeoutError,
    );
    expect(tokens).toHaveLength(requests);
  });

  it('renews an access token that expires during the wait and goes on with the new one', async () => {
    const { client, tokens } = relayAnswering(['connecting', new ProviderConnectionApiError('AUTH_INVALID'), 'connected']);
    const { access, refresh } = sessionAccess([TOKEN_B]);
    await waitForProviderConnection(client, 'webex-calling', access, pause);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(tokens).toEqual([TOKEN_A, TOKEN_A, TOKEN_B]);
  });

  it('ends at once with a failed status request', async () => {
    const { client, tokens } = relayAnswering([new ProviderConnectionApiError('NETWORK_ERROR')]);
    await expect(waitForProviderConnection(client, 'webex-calling', sessionAccess().access, pause)).rejects.toMatchObject({ code: 'NETWORK_ERROR' });
    expect(tokens).toHaveLength(1);
  });
});
