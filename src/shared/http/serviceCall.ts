import type { z } from 'zod/mini';
import { ApiErrorSchema, NETWORK_ERROR, type ServiceFailureCode } from './apiError';
import { requestWithTimeout, SERVICE_REQUEST_TIMEOUT_MILLISECONDS, type FetchFunction } from './requestWithTimeout';

export const MAX_RESPONSE_BYTES = 65_536;

class BodyUnreadable extends Error {}

// Reads at most `limit` bytes: a larger declared length, no body at all or more bytes on the wire
// refuse the answer, and the transfer is cancelled rather than drained.
export async function readBoundedText(response: Response, limit = MAX_RESPONSE_BYTES, deadline = Number.POSITIVE_INFINITY): Promise<string> {
  const declared = response.headers.get('content-length');
  if (declared !== null && Number(declared) > limit) {
    await response.body?.cancel().catch(() => undefined);
    throw new BodyUnreadable();
  }
  if (!response.body) throw new BodyUnreadable();
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await beforeDeadline(reader.read(), deadline, () => void reader.cancel().catch(() => undefined));
    if (done) break;
    total += value.byteLength;
    if (total > limit) {
      await reader.cancel().catch(() => undefined);
      throw new BodyUnreadable();
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

// The request's deadline also covers the body: a server that sends its head and then stalls is given up.
function beforeDeadline<T>(step: Promise<T>, deadline: number, onExpiry: () => void): Promise<T> {
  if (deadline === Number.POSITIVE_INFINITY) return step;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expiry = new Promise<never>((_resolve, reject) => {
    timer = setTimeout(() => {
      onExpiry();
      reject(new BodyUnreadable());
    }, Math.max(0, deadline - Date.now()));
  });
  return Promise.race([step, expiry]).finally(() => clearTimeout(timer));
}

async function readBoundedJson(response: Response, deadline: number, limit = MAX_RESPONSE_BYTES): Promise<unknown> {
  return JSON.parse(await readBoundedText(response, limit, deadline)) as unknown;
}

// The envelope's code, or NETWORK_ERROR for anything that is not a valid envelope.
async function failureCode(response: Response, deadline: number, limit: number): Promise<ServiceFailureCode> {
  try {
    const parsed = ApiErrorSchema.safeParse(await readBoundedJson(response, deadline, limit));
    return parsed.success ? parsed.data.error.code : NETWORK_ERROR;
  } catch {
    return NETWORK_ERROR;
  }
}

export type ServiceCall<T> = {
  fetchFunction: FetchFunction;
  url: string;
  method: 'GET' | 'POST' | 'PUT' | 'DELETE';
  bearer?: string;
  // The service's own bounds; the common 8,000 ms and 65,536 bytes otherwise.
  timeoutMilliseconds?: number;
  maxResponseBytes?: number;
  // Already checked against its contract by the caller.
  jsonBody?: unknown;
  // A schema: any 2xx with a body that passes it. Null: exactly 204, no body read.
  answer: z.ZodMiniType<T> | null;
};

// One request to a cloud service under the clients' common rules: no cookies, a redirect is a
// failure, one deadline for the whole exchange, a bounded answer. Every failure becomes
// `fail(code)`: the envelope's code for a refused request, NETWORK_ERROR for everything else.
export async function callService<T>(call: ServiceCall<T>, fail: (code: ServiceFailureCode) => Error): Promise<T> {
  const headers: Record<string, string> = {};
  if (call.bearer !== undefined) headers.authorization = `Bearer ${call.bearer}`;
  if (call.jsonBody !== undefined) headers['content-type'] = 'application/json';
  const timeout = call.timeoutMilliseconds ?? SERVICE_REQUEST_TIMEOUT_MILLISECONDS;
  const limit = call.maxResponseBytes ?? MAX_RESPONSE_BYTES;
  const deadline = Date.now() + timeout;
  let response: Response;
  try {
    response = await requestWithTimeout(
      call.fetchFunction,
      call.url,
      {
        method: call.method,
        headers,
        body: call.jsonBody === undefined ? undefined : JSON.stringify(call.jsonBody),
        credentials: 'omit',
        redirect: 'error',
        cache: 'no-store',
      },
      timeout,
    );
    if (response.redirected || response.type === 'opaqueredirect') throw new BodyUnreadable();
  } catch {
    throw fail(NETWORK_ERROR);
  }

  const succeeded = call.answer === null ? response.status === 204 : response.status >= 200 && response.status < 300;
  if (!succeeded) throw fail(await failureCode(response, deadline, limit));
  if (call.answer === null) return undefined as T;
  let body: unknown;
  try {
    body = await readBoundedJson(response, deadline, limit);
  } catch {
    throw fail(NETWORK_ERROR);
  }
  const parsed = call.answer.safeParse(body);
  if (!parsed.success) throw fail(NETWORK_ERROR);
  return parsed.data;
}

export type BaseUrlRules = { refuseFragment: boolean; requireRootPath: boolean };

// A client's base URL: https, or plain http to a loopback host name; never credentials or a query.
export function checkServiceBaseUrl(baseUrl: string, rules: BaseUrlRules): URL {
  const url = new URL(baseUrl);
  const loopback = url.hostname === '127.0.0.1' || url.hostname === 'localhost';
  const schemeAllowed = url.protocol === 'https:' || (url.protocol === 'http:' && loopback);
  const hasQuery = url.search !== '' || url.href.includes('?');
  const hasFragment = url.hash !== '' || url.href.includes('#');
  if (
    !schemeAllowed ||
    url.username !== '' ||
    url.password !== '' ||
    hasQuery ||
    (rules.refuseFragment && hasFragment) ||
    (rules.requireRootPath && url.pathname !== '/')
  ) {
    throw new Error('Service base URL is not allowed');
  }
  return url;
}

export function serviceEndpoint(base: URL, path: string): string {
  return new URL(path, base.origin).toString();
}

export type CloudOriginTexts = { insecure: string; invalid: string };

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

// The origin of a cloud client: https, plain http only to a loopback host, path "/" and nothing
// else. The two texts tell a refused scheme from any other refusal.
export function checkCloudServiceOrigin(origin: string, texts: CloudOriginTexts): URL {
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    throw new Error(texts.invalid);
  }
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname))) {
    throw new Error(texts.insecure);
  }
  // An empty "?" or "#" leaves search and hash empty, so the text itself is looked at too.
  const queryOrFragment = url.search !== '' || url.hash !== '' || url.href.includes('?') || url.href.includes('#');
  if (url.username !== '' || url.password !== '' || url.pathname !== '/' || queryOrFragment) throw new Error(texts.invalid);
  return url;
}
