import { z } from 'zod/mini';
import type { FetchFunction } from './requestWithTimeout';
import { callService, checkServiceBaseUrl, MAX_RESPONSE_BYTES } from './serviceCall';
import { streamed } from './testing/streamedBody';

class Failed extends Error {
  constructor(readonly code: string) {
    super(code);
  }
}

const fail = (code: string) => new Failed(code);
const Answer = z.strictObject({ ok: z.literal(true) });
const envelope = (code: string) => JSON.stringify({ specVersion: '1.0', error: { code, requestId: 'r1' } });

function call(response: Response | (() => Promise<Response>), answer: typeof Answer | null = Answer) {
  const fetchFunction = vi.fn<FetchFunction>(typeof response === 'function' ? response : () => Promise.resolve(response));
  return { fetchFunction, result: callService({ fetchFunction, url: 'http://127.0.0.1:3101/v1/x', method: 'POST', bearer: 't'.repeat(43), jsonBody: { a: 1 }, answer }, fail) };
}

describe('service calls', () => {
  it('sends no cookies, refuses redirects and carries the bearer token and JSON body', async () => {
    const { fetchFunction, result } = call(new Response('{"ok":true}', { status: 200 }));
    await expect(result).resolves.toEqual({ ok: true });
    expect(fetchFunction.mock.calls[0]?.[1]).toMatchObject({
      method: 'POST',
      credentials: 'omit',
      redirect: 'error',
      body: '{"a":1}',
      headers: { authorization: `Bearer ${'t'.repeat(43)}`, 'content-type': 'application/json' },
    });
  });

  it.each([
    ['an envelope', new Response(envelope('RATE_LIMITED'), { status: 429 }), 'RATE_LIMITED'],
    ['an envelope with an extra key', new Response(JSON.stringify({ specVersion: '1.0', error: { code: 'FORBIDDEN', requestId: 'r', message: 'x' } }), { status: 403 }), 'NETWORK_ERROR'],
    ['an HTML error page', new Response('<html>', { status: 502 }), 'NETWORK_ERROR'],
    ['an error without a body', new Response(null, { status: 500 }), 'NETWORK_ERROR'],
    ['a success that is no JSON', new Response('ok', { status: 200 }), 'NETWORK_ERROR'],
    ['a success outside the contract', new Response('{"ok":true,"more":1}', { status: 200 }), 'NETWORK_ERROR'],
    ['a declared length over the limit', new Response('{"ok":true}', { status: 200, headers: { 'content-length': String(MAX_RESPONSE_BYTES + 1) } }), 'NETWORK_ERROR'],
    ['more bytes than the limit on the wire', new Response(streamed(['{"ok":true', ' '.repeat(MAX_RESPONSE_BYTES - 10), '}']), { status: 200 }), 'NETWORK_ERROR'],
  ])('reads %s as %s', async (_case, response, code) => {
    await expect(call(response).result).rejects.toMatchObject({ code });
  });

  it('reads an answer of exactly the limit', async () => {
    const body = `{"ok":true}${' '.repeat(MAX_RESPONSE_BYTES - 11)}`;
    await expect(call(new Response(streamed([body.slice(0, 1000), body.slice(1000)]), { status: 200 })).result).resolves.toEqual({ ok: true });
  });

  it('cancels an oversized answer instead of draining it', async () => {
    const cancelled = vi.fn();
    const response = new Response(streamed(['{', 'x'.repeat(MAX_RESPONSE_BYTES), 'y'.repeat(1000)], cancelled), { status: 200 });
    await expect(call(response).result).rejects.toMatchObject({ code: 'NETWORK_ERROR' });
    expect(cancelled).toHaveBeenCalled();
  });

  it.each([
    ['a transport failure', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['a followed redirect', () => Promise.resolve(Object.defineProperty(new Response('{"ok":true}'), 'redirected', { value: true }))],
  ])('reports %s as NETWORK_ERROR', async (_case, answer) => {
    await expect(call(answer).result).rejects.toMatchObject({ code: 'NETWORK_ERROR' });
  });

  it('wants exactly 204 where no answer is expected', async () => {
    await expect(call(new Response(null, { status: 204 }), null).result).resolves.toBeUndefined();
    await expect(call(new Response('{"ok":true}', { status: 200 }), null).result).rejects.toMatchObject({ code: 'NETWORK_ERROR' });
    await expect(call(new Response(envelope('AUTH_INVALID'), { status: 401 }), null).result).rejects.toMatchObject({ code: 'AUTH_INVALID' });
  });

  it('gives up on a body that stalls past the deadline', async () => {
    vi.useFakeTimers();
    try {
      const stalled = new ReadableStream<Uint8Array>({ start: (controller) => controller.enqueue(new TextEncoder().encode('{"ok"')) });
      const outcome = call(new Response(stalled, { status: 200 })).result.catch((error: unknown) => error);
      await vi.advanceTimersByTimeAsync(8_001);
      expect(await outcome).toMatchObject({ code: 'NETWORK_ERROR' });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('service base URLs', () => {
  const strict = { refuseFragment: true, requireRootPath: true };
  it.each([
    ['https://api.zez-ov.de', true],
    ['https://api.zez-ov.de/', true],
    ['http://127.0.0.1:3101', true],
    ['http://localhost:4000', true],
    ['http://api.zez-ov.de', false],
    ['http://[::1]:3101', false],
    ['https://user:pw@api.zez-ov.de', false],
    ['https://api.zez-ov.de/?', false],
    ['https://api.zez-ov.de/#', false],
    ['https://api.zez-ov.de/v1', false],
  ])('%s is allowed: %s', (url, allowed) => {
    if (allowed) expect(() => checkServiceBaseUrl(url, strict)).not.toThrow();
    else expect(() => checkServiceBaseUrl(url, strict)).toThrow('Service base URL is not allowed');
  });

  it('the sign-in client allows a fragment and a path, never a query', () => {
    const loose = { refuseFragment: false, requireRootPath: false };
    expect(() => checkServiceBaseUrl('https://api.zez-ov.de/v1#x', loose)).not.toThrow();
    expect(() => checkServiceBaseUrl('https://api.zez-ov.de/?a=1', loose)).toThrow('Service base URL is not allowed');
  });
});
