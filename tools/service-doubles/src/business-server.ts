import type { IncomingMessage, ServerResponse } from 'node:http';
import { createServer, type Server } from 'node:https';
import type { AddressInfo } from 'node:net';
import type { BusinessCa } from './business-ca';
import type { KeptContainers } from './persistence';
import { readJsonObject, RequestError, type StartedDouble } from './server';

// What the business-API doubles share: HTTPS on loopback with the doubles' CA, every request recorded as
// it arrived, the provider's 401 for a missing or wrong credential, injectable faults for the next
// requests, and a control API under /__control/<name>/ that is neither recorded nor faulted:
//   GET  requests                       the API requests so far, raw: method, target, headers, body,
//                                       and the status each was answered with
//   POST faults {fault, count?, path?, ...}  the next `count` (default 1) API requests (those whose path
//                                       starts with `path`, when given) answer:
//          "unauthorized"               the provider's 401
//          "rate-limit" {retryAfter}    the provider's 429; retryAfter "2", "2.128" or null (no header)
//          "server-error" {status}      the provider's 5xx (default 503)
//          "slow-head" {delayMs}        the real answer after a pause before its head
//          "trickle" {chunkBytes, intervalMs}  the real answer, its body a few bytes at a time
//          "oversized" {bytes, declared}       a 200 JSON body of `bytes` bytes, its length declared or not
//   POST credentials {token}            one more accepted access token or API key
//   POST revoke {token?}                 no longer accepts that credential (default: the default one), as
//                                       when a key is revoked in the business system: every request
//                                       carrying it answers the provider's 401 until it is accepted again
//   POST reset                          forget requests, faults, seeded data; only the default credential stays
// plus what each provider seeds (contacts and so on).

export interface ApiRequest {
  method: string;
  target: string; // as sent: path and query
  path: string;
  query: URLSearchParams;
  headers: IncomingMessage['headers'];
  body: string;
}

export interface ApiResponse {
  status: number;
  body?: unknown;
  headers?: Record<string, string>;
}

export interface RecordedRequest {
  method: string;
  target: string;
  headers: Array<[string, string]>; // in the order received, names as sent
  body: string;
  // Wall-clock milliseconds (fractional): the request's body read, and its answer handed to the socket.
  receivedAt: number;
  answeredAt?: number;
  status?: number;
}

const wallClock = () => performance.timeOrigin + performance.now();

const FAULT_KINDS = ['unauthorized', 'rate-limit', 'server-error', 'slow-head', 'trickle', 'oversized'] as const;
type FaultKind = (typeof FAULT_KINDS)[number];

interface Fault {
  kind: FaultKind;
  remaining: number;
  path: string;
  retryAfter: string | null;
  status: number;
  delayMs: number;
  chunkBytes: number;
  intervalMs: number;
  bytes: number;
  declared: boolean;
}

export const MAX_REQUEST_BODY_BYTES = 1_048_576;

function integer(value: unknown, fallback: number, min: number, max: number): number {
  if (value === undefined) return fallback;
  if (typeof value !== 'number' || !Number.isInteger(value) || value < min || value > max) {
    throw new RequestError(400, 'INVALID_REQUEST');
  }
  return value;
}

export function readFault(input: Record<string, unknown>): Fault {
  const kind = input.fault;
  if (typeof kind !== 'string' || !(FAULT_KINDS as readonly string[]).includes(kind)) throw new RequestError(400, 'INVALID_REQUEST');
  const retryAfter = input.retryAfter ?? null;
  if (retryAfter !== null && typeof retryAfter !== 'string') throw new RequestError(400, 'INVALID_REQUEST');
  if (input.declared !== undefined && typeof input.declared !== 'boolean') throw new RequestError(400, 'INVALID_REQUEST');
  if (input.path !== undefined && (typeof input.path !== 'string' || !input.path.startsWith('/'))) throw new RequestError(400, 'INVALID_REQUEST');
  return {
    kind: kind as FaultKind,
    remaining: integer(input.count, 1, 1, 10_000),
    path: (input.path as string | undefined) ?? '/',
    retryAfter,
    status: integer(input.status, 503, 500, 599),
    delayMs: integer(input.delayMs, 1_000, 0, 120_000),
    chunkBytes: integer(input.chunkBytes, 16, 1, 1_048_576),
    intervalMs: integer(input.intervalMs, 200, 0, 60_000),
    bytes: integer(input.bytes, 6_000_000, 16, 64 * 1_048_576),
    declared: (input.declared as boolean | undefined) ?? true,
  };
}

/** A JSON object of exactly `bytes` bytes. */
export function paddedJson(bytes: number): string {
  const shell = '{"padding":""}';
  return `{"padding":"${'x'.repeat(Math.max(0, bytes - shell.length))}"}`;
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export abstract class BusinessApiDouble {
  abstract readonly name: string;
  /** The provider's API host, which the app reaches here through its connect-to entries. */
  abstract readonly apiHost: string;
  abstract readonly port: number;
  /** The credential accepted after a reset. */
  abstract readonly defaultCredential: string;

  protected readonly tokens = new Set<string>();
  private recorded: RecordedRequest[] = [];
  private faults: Fault[] = [];

  /** The credential the request carries, as the provider reads it. */
  protected abstract credentialOf(request: ApiRequest): string | undefined;
  protected abstract unauthorized(): ApiResponse;
  protected abstract rateLimited(): ApiResponse;
  protected abstract serverError(status: number): ApiResponse;
  protected abstract notFound(): ApiResponse;
  protected abstract api(request: ApiRequest): ApiResponse | undefined;
  /** Provider-specific control actions; undefined when the action is not one of them. */
  protected abstract seed(action: string, method: string, body: () => Record<string, unknown>): ApiResponse | undefined;
  protected abstract clearData(): void;
  /** The records a `make run` keeps between runs. */
  protected abstract keptData(): KeptContainers;

  keptState(): KeptContainers {
    return { tokens: this.tokens, data: this.keptData() };
  }

  get controlPrefix(): string {
    return `/__control/${this.name}/`;
  }

  requests(): RecordedRequest[] {
    return this.recorded;
  }

  reset(): void {
    this.recorded = [];
    this.faults = [];
    this.tokens.clear();
    this.tokens.add(this.defaultCredential);
    this.clearData();
  }

  protected json(status: number, body: unknown, headers?: Record<string, string>): ApiResponse {
    return headers ? { status, body, headers } : { status, body };
  }

  private control(action: string, method: string, rawBody: string): ApiResponse {
    const body = () => (rawBody === '' ? {} : readJsonObject(rawBody));
    if (method === 'GET' && action === 'requests') return this.json(200, { requests: this.recorded });
    if (method === 'POST' && action === 'reset') {
      this.reset();
      return { status: 204 };
    }
    if (method === 'POST' && action === 'faults') {
      this.faults.push(readFault(body()));
      return { status: 204 };
    }
    if (method === 'POST' && action === 'credentials') {
      const token = body().token;
      if (typeof token !== 'string' || token === '') throw new RequestError(400, 'INVALID_REQUEST');
      this.tokens.add(token);
      return { status: 204 };
    }
    if (method === 'POST' && action === 'revoke') {
      const token = body().token ?? this.defaultCredential;
      if (typeof token !== 'string' || token === '') throw new RequestError(400, 'INVALID_REQUEST');
      this.tokens.delete(token);
      return { status: 204 };
    }
    const seeded = this.seed(action, method, body);
    if (seeded) return seeded;
    return this.json(404, { code: 'NOT_FOUND', message: 'No such control action.' });
  }

  private takeFault(path: string): Fault | undefined {
    const index = this.faults.findIndex((fault) => path.startsWith(fault.path));
    const fault = this.faults[index];
    if (!fault) return undefined;
    fault.remaining -= 1;
    if (fault.remaining <= 0) this.faults.splice(index, 1);
    return fault;
  }

  private answer(request: ApiRequest): ApiResponse {
    if (!this.tokens.has(this.credentialOf(request) ?? '')) return this.unauthorized();
    return this.api(request) ?? this.notFound();
  }

  private async send(response: ServerResponse, result: ApiResponse, fault?: Fault): Promise<void> {
    const headers: Record<string, string> = { ...result.headers };
    let payload = Buffer.alloc(0);
    if (result.body !== undefined) {
      headers['content-type'] ??= 'application/json';
      payload = Buffer.from(typeof result.body === 'string' ? result.body : JSON.stringify(result.body), 'utf8');
    }
    if (fault?.kind === 'slow-head') await sleep(fault.delayMs);
    if (fault?.kind === 'oversized' && !fault.declared) {
      response.writeHead(result.status, headers);
    } else {
      response.writeHead(result.status, { ...headers, 'content-length': String(payload.length) });
    }
    if (fault?.kind === 'trickle') {
      for (let offset = 0; offset < payload.length && !response.destroyed; offset += fault.chunkBytes) {
        await sleep(fault.intervalMs);
        response.write(payload.subarray(offset, offset + fault.chunkBytes));
      }
      response.end();
      return;
    }
    response.end(payload);
  }

  private async handle(request: IncomingMessage, response: ServerResponse): Promise<void> {
    // Stamped before the body is read: reading even an empty one takes the double a few turns of its
    // event loop, which are its own time.
    const receivedAt = wallClock();
    const target = request.url ?? '/';
    const chunks: Buffer[] = [];
    let size = 0;
    for await (const chunk of request) {
      size += (chunk as Buffer).length;
      if (size > MAX_REQUEST_BODY_BYTES) {
        response.writeHead(413).end();
        return;
      }
      chunks.push(chunk as Buffer);
    }
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(target, 'https://127.0.0.1');
    const method = request.method ?? 'GET';
    try {
      if (url.pathname.startsWith(this.controlPrefix)) {
        await this.send(response, this.control(url.pathname.slice(this.controlPrefix.length), method, body));
        return;
      }
      const headers: Array<[string, string]> = [];
      for (let i = 0; i + 1 < request.rawHeaders.length; i += 2) {
        headers.push([request.rawHeaders[i] ?? '', request.rawHeaders[i + 1] ?? '']);
      }
      const recorded: RecordedRequest = { method, target, headers, body, receivedAt };
      this.recorded.push(recorded);
      response.once('finish', () => {
        recorded.answeredAt = wallClock();
        recorded.status = response.statusCode;
      });
      const apiRequest: ApiRequest = { method, target, path: url.pathname, query: url.searchParams, headers: request.headers, body };
      const fault = this.takeFault(url.pathname);
      switch (fault?.kind) {
        case 'unauthorized':
          return await this.send(response, this.unauthorized());
        case 'rate-limit': {
          const limited = this.rateLimited();
          if (fault.retryAfter !== null) limited.headers = { ...limited.headers, 'retry-after': fault.retryAfter };
          return await this.send(response, limited);
        }
        case 'server-error':
          return await this.send(response, this.serverError(fault.status));
        case 'oversized':
          return await this.send(response, { status: 200, body: paddedJson(fault.bytes) }, fault);
        default:
          return await this.send(response, this.answer(apiRequest), fault);
      }
    } catch (error) {
      if (error instanceof RequestError) {
        await this.send(response, this.json(error.status, { code: error.code, message: error.code }));
        return;
      }
      await this.send(response, this.serverError(500));
    }
  }

  /** Listens on 127.0.0.1 (port 0: any free port) with the doubles' certificate. */
  async start(ca: BusinessCa, port = this.port): Promise<StartedDouble> {
    this.reset();
    const server: Server = createServer({ key: ca.privateKeyPem, cert: ca.certificatePem }, (request, response) => {
      this.handle(request, response).catch(() => response.destroy());
    });
    await new Promise<void>((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => resolve());
    });
    const actual = (server.address() as AddressInfo).port;
    return {
      server: server as unknown as StartedDouble['server'],
      port: actual,
      url: `https://127.0.0.1:${actual}`,
      close: () =>
        new Promise((resolve) => {
          server.closeAllConnections();
          server.close(() => resolve());
        }),
    };
  }
}

/** A JSON request body, refused with the provider's 400 shape by the caller when it is not an object. */
export function jsonBody(request: ApiRequest): Record<string, unknown> | undefined {
  try {
    return readJsonObject(request.body);
  } catch {
    return undefined;
  }
}

/** The bearer token of the Authorization header. */
export function bearerToken(request: ApiRequest): string | undefined {
  const header = request.headers.authorization;
  const match = typeof header === 'string' ? /^Bearer (\S+)$/u.exec(header) : null;
  return match?.[1];
}

/** Digits of a phone number, for matching numbers written in different ways. */
export function digitsOf(text: string): string {
  return text.replace(/\D/gu, '');
}
