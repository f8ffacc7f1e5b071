import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

// Pages of the app are served from this origin inside the shell; the dev server from the second.
export const APP_ORIGINS = ['vir://localhost', 'http://127.0.0.1:1420'] as const;

export const MAX_REQUEST_BYTES = 65_536;

export interface DoubleRequest {
  method: string;
  path: string;
  query: URLSearchParams;
  headers: IncomingMessage['headers'];
  body: string;
}

export interface DoubleResponse {
  status: number;
  body?: unknown;
  headers?: Record<string, string>;
}

export type Route = (request: DoubleRequest) => DoubleResponse | Promise<DoubleResponse> | undefined;

export class RequestError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
  ) {
    super(code);
  }
}

/** Reads a JSON object body strictly: a syntax error, another top-level type or a duplicate key is refused. */
export function readJsonObject(body: string): Record<string, unknown> {
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    throw new RequestError(400, 'INVALID_REQUEST');
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw new RequestError(400, 'INVALID_REQUEST');
  }
  if (hasDuplicateKeys(body)) throw new RequestError(400, 'INVALID_REQUEST');
  return value as Record<string, unknown>;
}

/** Refuses keys outside the expected set, so a double is as strict as the contract it stands in for. */
export function onlyKeys(record: Record<string, unknown>, allowed: readonly string[]): void {
  for (const key of Object.keys(record)) {
    if (!allowed.includes(key)) throw new RequestError(400, 'INVALID_REQUEST');
  }
}

function hasDuplicateKeys(text: string): boolean {
  // A small scanner over the JSON text: tracks the key set of every open object.
  const stack: Array<Set<string> | null> = [];
  let expectingKey = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      let raw = '';
      while (j < text.length && text[j] !== '"') {
        if (text[j] === '\\') {
          raw += text.slice(j, j + 2);
          j += 2;
        } else {
          raw += text[j];
          j += 1;
        }
      }
      const top = stack[stack.length - 1];
      if (expectingKey && top) {
        const key = JSON.parse(`"${raw}"`) as string;
        if (top.has(key)) return true;
        top.add(key);
        expectingKey = false;
      }
      i = j;
    } else if (c === '{') {
      stack.push(new Set());
      expectingKey = true;
    } else if (c === '[') {
      stack.push(null);
    } else if (c === '}' || c === ']') {
      stack.pop();
    } else if (c === ',') {
      expectingKey = stack[stack.length - 1] instanceof Set;
    }
  }
  return false;
}

function corsHeaders(request: IncomingMessage): Record<string, string> {
  const origin = request.headers.origin;
  if (!origin || !(APP_ORIGINS as readonly string[]).includes(origin)) return {};
  return {
    'access-control-allow-origin': origin,
    'access-control-allow-methods': 'GET, POST, PUT, DELETE, OPTIONS',
    'access-control-allow-headers': 'authorization, content-type',
    'access-control-max-age': '600',
    vary: 'origin',
  };
}

async function readBody(request: IncomingMessage): Promise<string> {
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const chunk of request) {
    const buffer = chunk as Buffer;
    size += buffer.length;
    if (size > MAX_REQUEST_BYTES) throw new RequestError(413, 'INVALID_REQUEST');
    chunks.push(buffer);
  }
  return Buffer.concat(chunks).toString('utf8');
}

function send(response: ServerResponse, cors: Record<string, string>, result: DoubleResponse): void {
  const headers: Record<string, string> = { ...cors, ...result.headers };
  if (result.body === undefined) {
    response.writeHead(result.status, headers).end();
    return;
  }
  if (result.body instanceof Uint8Array) {
    // Bytes (a package, a file) go out as they are.
    headers['content-type'] ??= 'application/octet-stream';
    response.writeHead(result.status, headers).end(result.body);
    return;
  }
  headers['content-type'] ??= 'application/json';
  response.writeHead(result.status, headers).end(JSON.stringify(result.body));
}

export interface StartedDouble {
  server: Server;
  port: number;
  url: string;
  close(): Promise<void>;
}

/**
 * Starts one double on 127.0.0.1. Routes are tried in order; the first that answers wins.
 * Errors answer the services' error envelope.
 */
export async function startDouble(port: number, routes: Route[]): Promise<StartedDouble> {
  const server = createServer(async (request, response) => {
    const cors = corsHeaders(request);
    if (request.method === 'OPTIONS') {
      response.writeHead(204, cors).end();
      return;
    }
    try {
      const url = new URL(request.url ?? '/', 'http://127.0.0.1');
      const body = await readBody(request);
      const doubleRequest: DoubleRequest = {
        method: request.method ?? 'GET',
        path: url.pathname,
        query: url.searchParams,
        headers: request.headers,
        body,
      };
      for (const route of routes) {
        const result = await route(doubleRequest);
        if (result) {
          send(response, cors, result);
          return;
        }
      }
      send(response, cors, { status: 404, body: { code: 'NOT_FOUND', message: 'No such route.' } });
    } catch (error) {
      const status = error instanceof RequestError ? error.status : 500;
      const code = error instanceof RequestError ? error.code : 'INTERNAL_ERROR';
      send(response, cors, { status, body: { code, message: code } });
    }
  });
  await new Promise<void>((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve());
  });
  const actual = (server.address() as AddressInfo).port;
  return {
    server,
    port: actual,
    url: `http://127.0.0.1:${actual}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
