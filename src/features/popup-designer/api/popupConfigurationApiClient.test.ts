import type { FetchFunction } from '../../../shared/http/requestWithTimeout';
import { streamed } from '../../../shared/http/testing/streamedBody';
import { ACCESS_TOKEN, CONFIGURATION_ID, configuration, definition, effectiveAnswer } from '../testing/popupConfigurationFixtures';
import {
  POPUP_CONFIGURATION_MAXIMUM_RESPONSE_BYTES,
  PopupConfigurationApiClient,
  PopupConfigurationApiError,
  PopupConfigurationRequestError,
} from './popupConfigurationApiClient';

const BASE = 'http://127.0.0.1:3105';
const envelope = (code: string) => JSON.stringify({ specVersion: '1.0', error: { code, requestId: 'req-1' } });

// A JSON text of exactly `bytes` bytes: the record followed by white space.
function padded(record: unknown, bytes: number): string {
  const text = JSON.stringify(record);
  return text + ' '.repeat(bytes - new TextEncoder().encode(text).byteLength);
}

function clientAnswering(answer: Response | (() => Promise<Response>)) {
  const fetchFunction = vi.fn<FetchFunction>(typeof answer === 'function' ? answer : () => Promise.resolve(answer));
  return { fetchFunction, client: new PopupConfigurationApiClient(BASE, fetchFunction) };
}

const codeOf = (promise: Promise<unknown>) =>
  promise.then(
    () => 'resolved',
    (error: unknown) => (error instanceof PopupConfigurationApiError ? error.code : error),
  );

describe('configuration service base URL', () => {
  it.each([
    ['https://configuration.zez-ov.de', null],
    ['https://configuration.zez-ov.de/', null],
    ['http://127.0.0.1:3105', null],
    ['http://localhost:3105/', null],
    ['http://configuration.zez-ov.de', 'Configuration Service must use HTTPS outside local development'],
    ['ws://configuration.zez-ov.de', 'Configuration Service must use HTTPS outside local development'],
    ['ftp://localhost', 'Configuration Service origin is invalid'],
    ['https://user:secret@configuration.zez-ov.de', 'Configuration Service origin is invalid'],
    ['https://configuration.zez-ov.de/v1', 'Configuration Service origin is invalid'],
    ['https://configuration.zez-ov.de/?', 'Configuration Service origin is invalid'],
    ['https://configuration.zez-ov.de/#top', 'Configuration Service origin is invalid'],
    ['not a url', 'Configuration Service origin is invalid'],
  ])('%s', (baseUrl, refusal) => {
    const build = () => new PopupConfigurationApiClient(baseUrl, vi.fn());
    if (refusal === null) expect(build).not.toThrow();
    else expect(build).toThrow(refusal);
  });
});

describe('configuration service requests', () => {
  it('sends the bearer token without cookies, refuses redirects and sends JSON only with a body', async () => {
    const { fetchFunction, client } = clientAnswering(new Response(JSON.stringify(effectiveAnswer()), { status: 200 }));
    await client.effective(ACCESS_TOKEN);
    const [url, init] = fetchFunction.mock.calls[0] ?? [];
    expect(url).toBe(`${BASE}/v1/popup-configurations/effective`);
    expect(init).toMatchObject({ method: 'GET', credentials: 'omit', redirect: 'error', headers: { authorization: `Bearer ${ACCESS_TOKEN}` } });
    expect(init?.headers).not.toHaveProperty('content-type');
    expect(init?.body).toBeUndefined();
    expect(init?.signal).toBeInstanceOf(AbortSignal);

    fetchFunction.mockResolvedValueOnce(new Response(JSON.stringify({ specVersion: '1.0', preferenceRevision: 3, configurationId: CONFIGURATION_ID }), { status: 200 }));
    await client.selectPersonal(ACCESS_TOKEN, CONFIGURATION_ID, { expectedPreferenceRevision: 2 });
    const [selectUrl, selectInit] = fetchFunction.mock.calls[1] ?? [];
    expect(selectUrl).toBe(`${BASE}/v1/popup-configurations/personal/${CONFIGURATION_ID}/select`);
    expect(selectInit).toMatchObject({ method: 'POST', body: '{"expectedPreferenceRevision":2}', headers: { 'content-type': 'application/json' } });
  });

  it('maps every method to its path and method', async () => {
    const answers: Record<string, unknown> = {
      list: {
        specVersion: '1.0',
        permissions: [],
        preferenceRevision: 0,
        organizationPreferenceRevision: 0,
        selectedPersonalConfigurationId: null,
        organizationDefaultConfigurationId: null,
        configurations: [],
      },
      details: { specVersion: '1.0', configuration: configuration() },
      selection: { specVersion: '1.0', preferenceRevision: 1, configuration: configuration() },
    };
    const seen: string[] = [];
    const fetchFunction: FetchFunction = (url, init) => {
      seen.push(`${init?.method} ${url.slice(BASE.length)}`);
      const path = url.slice(BASE.length);
      const body = path === '/v1/popup-configurations' ? answers.list : path.endsWith('/selection') ? answers.selection : answers.details;
      return Promise.resolve(init?.method === 'DELETE' ? new Response(null, { status: 204 }) : new Response(JSON.stringify(body), { status: 200 }));
    };
    const client = new PopupConfigurationApiClient(BASE, fetchFunction);
    await client.list(ACCESS_TOKEN);
    await client.get(ACCESS_TOKEN, CONFIGURATION_ID);
    await client.createAndSelectPersonal(ACCESS_TOKEN, { name: 'Vertrieb', definition: definition(), expectedPreferenceRevision: 0 });
    await client.revisePersonal(ACCESS_TOKEN, CONFIGURATION_ID, { expectedRevision: 1, name: 'Vertrieb', definition: definition() });
    await client.deletePersonal(ACCESS_TOKEN, CONFIGURATION_ID, 4);
    expect(seen).toEqual([
      'GET /v1/popup-configurations',
      `GET /v1/popup-configurations/${CONFIGURATION_ID}`,
      'POST /v1/popup-configurations/personal/selection',
      `PUT /v1/popup-configurations/personal/${CONFIGURATION_ID}`,
      `DELETE /v1/popup-configurations/personal/${CONFIGURATION_ID}?expectedRevision=4`,
    ]);
  });

  it.each([
    ['get with an id that is no UUID', (client: PopupConfigurationApiClient) => client.get(ACCESS_TOKEN, '../effective')],
    ['select with an id that is no UUID', (client: PopupConfigurationApiClient) => client.selectPersonal(ACCESS_TOKEN, 'x', { expectedPreferenceRevision: 0 })],
    ['delete with an id that is no UUID', (client: PopupConfigurationApiClient) => client.deletePersonal(ACCESS_TOKEN, `${CONFIGURATION_ID}/select`, 1)],
    [
      'a request with an extra key',
      (client: PopupConfigurationApiClient) =>
        client.createAndSelectPersonal(ACCESS_TOKEN, { name: 'A', definition: definition(), expectedPreferenceRevision: 0, extra: 1 } as never),
    ],
    [
      'a blank name',
      (client: PopupConfigurationApiClient) => client.revisePersonal(ACCESS_TOKEN, CONFIGURATION_ID, { expectedRevision: 1, name: '   ', definition: definition() }),
    ],
    [
      'a definition with two widgets of one order',
      (client: PopupConfigurationApiClient) =>
        client.createAndSelectPersonal(ACCESS_TOKEN, {
          name: 'A',
          definition: definition([
            { widgetId: 'phone-number', capabilityId: 'call.signal', order: 0, visible: true, presentation: 'contact' },
            { widgetId: 'call-status', capabilityId: 'call.signal', order: 0, visible: true, presentation: 'contact' },
          ]),
          expectedPreferenceRevision: 0,
        }),
    ],
  ])('refuses %s before sending', async (_case, call) => {
    const { fetchFunction, client } = clientAnswering(new Response(null, { status: 204 }));
    await expect(call(client)).rejects.toBeInstanceOf(PopupConfigurationRequestError);
    expect(fetchFunction).not.toHaveBeenCalled();
  });

  it.each([0, -1, 1.5, Number.MAX_SAFE_INTEGER + 1])('refuses to delete with the expected revision %s, sending nothing', async (revision) => {
    const { fetchFunction, client } = clientAnswering(new Response(null, { status: 204 }));
    expect(await codeOf(client.deletePersonal(ACCESS_TOKEN, CONFIGURATION_ID, revision))).toBe('VALIDATION_FAILED');
    expect(fetchFunction).not.toHaveBeenCalled();
  });
});

describe('configuration service answers', () => {
  const valid = effectiveAnswer();

  it.each([
    ['exactly 131,072 bytes of valid JSON', () => new Response(streamed([padded(valid, POPUP_CONFIGURATION_MAXIMUM_RESPONSE_BYTES)]), { status: 200 }), 'resolved'],
    ['131,073 bytes of valid JSON', () => new Response(streamed([padded(valid, POPUP_CONFIGURATION_MAXIMUM_RESPONSE_BYTES + 1)]), { status: 200 }), 'NETWORK_ERROR'],
    [
      'a declared length over the bound',
      () => new Response(JSON.stringify(valid), { status: 200, headers: { 'content-length': String(POPUP_CONFIGURATION_MAXIMUM_RESPONSE_BYTES + 1) } }),
      'NETWORK_ERROR',
    ],
    ['a 409 with an envelope', () => new Response(envelope('CONFLICT'), { status: 409 }), 'CONFLICT'],
    ['a 401 with an envelope', () => new Response(envelope('AUTH_INVALID'), { status: 401 }), 'AUTH_INVALID'],
    ['a 500 with an HTML body', () => new Response('<html><body>Fehler</body></html>', { status: 500, headers: { 'content-type': 'text/html' } }), 'NETWORK_ERROR'],
    ['an error without a body', () => new Response(null, { status: 503 }), 'NETWORK_ERROR'],
    ['an envelope with an unknown code', () => new Response(envelope('TEAPOT'), { status: 418 }), 'NETWORK_ERROR'],
    ['an extra key at the top', () => new Response(JSON.stringify({ ...valid, cached: true }), { status: 200 }), 'NETWORK_ERROR'],
    [
      'an extra key deep inside',
      () => new Response(JSON.stringify({ ...valid, definition: { ...valid.definition, widgets: [{ ...valid.definition.widgets[0], label: 'Nummer' }] } }), { status: 200 }),
      'NETWORK_ERROR',
    ],
    ['a success that is no JSON', () => new Response('ok', { status: 200 }), 'NETWORK_ERROR'],
    ['a body that is not UTF-8', () => new Response(new Uint8Array([0x7b, 0xff, 0x7d]), { status: 200 }), 'NETWORK_ERROR'],
    ['a transport failure', () => Promise.reject(new TypeError('Failed to fetch')), 'NETWORK_ERROR'],
    ['a followed redirect', () => Promise.resolve(Object.defineProperty(new Response(JSON.stringify(valid)), 'redirected', { value: true })), 'NETWORK_ERROR'],
  ])('%s → %s', async (_case, answer, outcome) => {
    const { client } = clientAnswering(() => Promise.resolve(answer()));
    expect(await codeOf(client.effective(ACCESS_TOKEN))).toBe(outcome);
  });

  it('cancels an oversized answer instead of draining it', async () => {
    const cancelled = vi.fn();
    const { client } = clientAnswering(new Response(streamed(['{', ' '.repeat(POPUP_CONFIGURATION_MAXIMUM_RESPONSE_BYTES), '}'], cancelled), { status: 200 }));
    expect(await codeOf(client.effective(ACCESS_TOKEN))).toBe('NETWORK_ERROR');
    expect(cancelled).toHaveBeenCalled();
  });

  it('deletes on 204 only: another success is a network error, a refusal gives its code', async () => {
    const answers = [new Response(null, { status: 204 }), new Response(JSON.stringify({ ok: true }), { status: 200 }), new Response(envelope('CONFLICT'), { status: 409 })];
    const { client } = clientAnswering(() => Promise.resolve(answers.shift() as Response));
    expect(await codeOf(client.deletePersonal(ACCESS_TOKEN, CONFIGURATION_ID, 2))).toBe('resolved');
    expect(await codeOf(client.deletePersonal(ACCESS_TOKEN, CONFIGURATION_ID, 2))).toBe('NETWORK_ERROR');
    expect(await codeOf(client.deletePersonal(ACCESS_TOKEN, CONFIGURATION_ID, 2))).toBe('CONFLICT');
  });

  it('gives up after 8,000 ms, also on a body that stalls', async () => {
    vi.useFakeTimers();
    try {
      const stalled = new ReadableStream<Uint8Array>({ start: (controller) => controller.enqueue(new TextEncoder().encode('{"specVersion"')) });
      const { client } = clientAnswering(new Response(stalled, { status: 200 }));
      const outcome = codeOf(client.effective(ACCESS_TOKEN));
      await vi.advanceTimersByTimeAsync(7_999);
      let settled = false;
      void outcome.then(() => (settled = true));
      await Promise.resolve();
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(await outcome).toBe('NETWORK_ERROR');

      const hanging = new PopupConfigurationApiClient(BASE, (_url, init) =>
        new Promise<Response>((_resolve, reject) => init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
      );
      const timedOut = codeOf(hanging.list(ACCESS_TOKEN));
      await vi.advanceTimersByTimeAsync(8_000);
      expect(await timedOut).toBe('NETWORK_ERROR');
    } finally {
      vi.useRealTimers();
    }
  });

  it('never carries the service text, the URL or the token', async () => {
    const { client } = clientAnswering(new Response(envelope('FORBIDDEN'), { status: 403 }));
    const error = await client.list(ACCESS_TOKEN).catch((failure: unknown) => failure);
    expect(error).toBeInstanceOf(PopupConfigurationApiError);
    expect(String((error as Error).message)).toBe('Popup configuration request failed');
    expect(JSON.stringify(error)).not.toContain(ACCESS_TOKEN);
  });
});
