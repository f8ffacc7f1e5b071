import { readServiceFailureCode } from './apiError';
import { requestWithTimeout } from './requestWithTimeout';

describe('requestWithTimeout', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('cancels a request still running at the time-out, with its own signal replacing the caller\'s', async () => {
    const callerSignal = new AbortController().signal;
    let seen: AbortSignal | undefined;
    const fetchFunction = vi.fn((_url: string, init?: RequestInit) => {
      seen = init?.signal ?? undefined;
      return new Promise<Response>((_resolve, reject) => seen?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
    });
    const request = requestWithTimeout(fetchFunction, 'http://127.0.0.1:3101/v1/x', { method: 'POST', signal: callerSignal }, 8_000);
    const outcome = request.catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(7_999);
    expect(seen?.aborted).toBe(false);
    expect(seen).not.toBe(callerSignal);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toMatchObject({ name: 'AbortError' });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('clears its timer when the request fails early', async () => {
    await expect(requestWithTimeout(() => Promise.reject(new TypeError('offline')), 'http://127.0.0.1:3101/', {}, 8_000)).rejects.toThrow('offline');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('without cancellation reports a late answer as timed out', async () => {
    vi.stubGlobal('AbortController', undefined);
    let answer: (response: Response) => void = () => undefined;
    const request = requestWithTimeout(() => new Promise<Response>((resolve) => (answer = resolve)), 'http://127.0.0.1:3101/', {}, 10_000);
    const outcome = request.catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(10_000);
    answer(new Response(null, { status: 204 }));
    expect(await outcome).toMatchObject({ message: 'Request timed out' });
  });
});

describe('service error envelope', () => {
  const envelope = (error: Record<string, unknown>, extra: Record<string, unknown> = {}) =>
    new Response(JSON.stringify({ specVersion: '1.0', error: { code: 'AUTH_INVALID', requestId: 'r-1', ...error }, ...extra }), { status: 401 });

  it.each([
    ['a valid envelope', envelope({}), 'AUTH_INVALID'],
    ['validation issues', envelope({ code: 'VALIDATION_FAILED', fields: [{ path: 'phone', code: 'too_short' }] }), 'VALIDATION_FAILED'],
    ['a code not in the list', envelope({ code: 'TEAPOT' }), 'NETWORK_ERROR'],
    ['an extra key', envelope({}, { detail: 'x' }), 'NETWORK_ERROR'],
    ['an extra key inside', envelope({ message: 'x' }), 'NETWORK_ERROR'],
    ['a request id over 128 characters', envelope({ requestId: 'r'.repeat(129) }), 'NETWORK_ERROR'],
    ['33 issues', envelope({ fields: Array.from({ length: 33 }, () => ({ path: 'a', code: 'b' })) }), 'NETWORK_ERROR'],
    ['an issue carrying the value', envelope({ fields: [{ path: 'a', code: 'b', value: 'secret' }] }), 'NETWORK_ERROR'],
    ['no JSON', new Response('<html>', { status: 502 }), 'NETWORK_ERROR'],
  ])('%s reads as %s', async (_case, response, code) => {
    await expect(readServiceFailureCode(response)).resolves.toBe(code);
  });
});
