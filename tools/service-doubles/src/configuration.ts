import { controlBody, envelope, ServiceFailure, type AccessTokenResolver, type Caller, type ConfigurationSection } from './configuration-support';
import { ConnectorDesiredStateSection } from './connector-desired-state';
import { PopupConfigurationsSection } from './popup-configurations';
import type { KeptContainers } from './persistence';
import type { DoubleRequest, DoubleResponse, Route } from './server';

export const CONFIGURATION_PORT = 3105;

// The bound of the client's answer reader; the oversized fault answers one byte more.
export const CLIENT_ANSWER_LIMIT_BYTES = 131_072;
const DEFAULT_SLOW_DELAY_MS = 9_000;

export type FaultKind = 'status' | 'html_500' | 'slow' | 'oversized' | 'extra_key';
type Fault = { kind: FaultKind; remaining: number; status: number; code: string; delayMs: number };
const FAULT_KINDS: readonly FaultKind[] = ['status', 'html_500', 'slow', 'oversized', 'extra_key'];

export type SeenRequest = { method: string; path: string; query: string; authorized: boolean; body: unknown };

function bearerToken(request: DoubleRequest): string | null {
  const header = request.headers.authorization;
  const match = typeof header === 'string' ? /^Bearer (\S+)$/u.exec(header) : null;
  return match?.[1] ?? null;
}

function recordedBody(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

// A JSON answer padded with white space to one byte over the client's bound: valid JSON, too long.
function oversized(result: DoubleResponse): DoubleResponse {
  const text = JSON.stringify(result.body ?? {});
  const padding = Math.max(0, CLIENT_ANSWER_LIMIT_BYTES + 1 - Buffer.byteLength(text));
  return { status: result.status === 204 ? 200 : result.status, headers: { 'content-type': 'application/json' }, body: new Uint8Array(Buffer.from(text + ' '.repeat(padding))) };
}

function withExtraKey(result: DoubleResponse): DoubleResponse {
  if (typeof result.body !== 'object' || result.body === null || result.body instanceof Uint8Array) {
    return { ...result, status: result.status === 204 ? 200 : result.status, body: { unexpected: true } };
  }
  return { ...result, body: { ...(result.body as Record<string, unknown>), unexpected: true } };
}

/**
 * The configuration service's stand-in on 127.0.0.1:3105. Service paths live under "/v1/" and need
 * a bearer access token that the identity double knows (else 401 "AUTH_INVALID"); every request
 * body is checked against the contract. Control paths (loopback only, like the double itself):
 * - POST "/control/faults" {path? ("/v1/…" or "*", the default), kind ("status" | "html_500" |
 *   "slow" | "oversized" | "extra_key" | "none"), status?, code?, delayMs?, times? (default 1)}:
 *   the next answers of that path: an error envelope with that status and code, an HTML 500, an
 *   answer after a delay (9 s unless told), an answer of 131,073 bytes, an answer with an extra key;
 * - GET "/control/requests" → {requests: [{method, path, query, authorized, body}]}: the service
 *   requests seen, oldest first, bodies parsed when they are JSON;
 * - POST "/control/reset": forget everything;
 * - the control paths of each section (see popup-configurations.ts, connector-desired-state.ts).
 */
export class ConfigurationDouble {
  private faults = new Map<string, Fault>();
  private seen: SeenRequest[] = [];
  private readonly sections: readonly ConfigurationSection[];

  constructor(
    private readonly resolveAccessToken: AccessTokenResolver,
    sections?: readonly ConfigurationSection[],
  ) {
    this.sections = sections ?? [new PopupConfigurationsSection(), new ConnectorDesiredStateSection()];
  }

  routes(): Route[] {
    return [(request) => (request.path.startsWith('/v1/') || request.path.startsWith('/control/') ? this.handle(request) : undefined)];
  }

  section<T extends ConfigurationSection>(type: new (...args: never[]) => T): T {
    const found = this.sections.find((candidate): candidate is T => candidate instanceof type);
    if (!found) throw new Error(`no section ${type.name}`);
    return found;
  }

  keptState(): KeptContainers {
    return Object.fromEntries(this.sections.map((section) => [section.constructor.name, section.keptState()]));
  }

  reset(): void {
    this.faults.clear();
    this.seen = [];
    for (const section of this.sections) section.reset();
  }

  setFault(path: string, kind: FaultKind | 'none', options: { status?: number; code?: string; delayMs?: number; times?: number } = {}): void {
    if (kind === 'none') {
      this.faults.delete(path);
      return;
    }
    this.faults.set(path, {
      kind,
      remaining: options.times ?? 1,
      status: options.status ?? 503,
      code: options.code ?? 'DEPENDENCY_UNAVAILABLE',
      delayMs: options.delayMs ?? DEFAULT_SLOW_DELAY_MS,
    });
  }

  requests(): readonly SeenRequest[] {
    return this.seen;
  }

  private async handle(request: DoubleRequest): Promise<DoubleResponse> {
    try {
      if (request.path.startsWith('/control/')) return this.control(request);
      return await this.service(request);
    } catch (error) {
      if (error instanceof ServiceFailure) return envelope(error.status, error.code);
      throw error;
    }
  }

  private async service(request: DoubleRequest): Promise<DoubleResponse> {
    const token = bearerToken(request);
    const caller = token === null ? null : this.resolveAccessToken(token);
    this.seen.push({ method: request.method, path: request.path, query: request.query.toString(), authorized: caller !== null, body: recordedBody(request.body) });
    const fault = this.takeFault(request.path);
    if (fault?.kind === 'status') return envelope(fault.status, fault.code);
    if (fault?.kind === 'html_500') return { status: 500, headers: { 'content-type': 'text/html' }, body: new Uint8Array(Buffer.from('<html><body>Internal Server Error</body></html>')) };
    if (fault?.kind === 'slow') await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
    const answer = this.answer(request, caller);
    if (fault?.kind === 'oversized') return oversized(answer);
    if (fault?.kind === 'extra_key') return withExtraKey(answer);
    return answer;
  }

  private answer(request: DoubleRequest, caller: Caller | null): DoubleResponse {
    try {
      if (caller === null) throw new ServiceFailure(401, 'AUTH_INVALID');
      for (const section of this.sections) {
        const answer = section.serve(request, caller);
        if (answer) return answer;
      }
      return envelope(404, 'NOT_FOUND');
    } catch (error) {
      if (error instanceof ServiceFailure) return envelope(error.status, error.code);
      throw error;
    }
  }

  private takeFault(path: string): Fault | undefined {
    const key = this.faults.has(path) ? path : '*';
    const found = this.faults.get(key);
    if (!found) return undefined;
    found.remaining -= 1;
    if (found.remaining <= 0) this.faults.delete(key);
    return found;
  }

  private control(request: DoubleRequest): DoubleResponse {
    const { method, path } = request;
    if (method === 'GET' && path === '/control/requests') return { status: 200, body: { requests: this.seen } };
    if (method === 'POST' && path === '/control/reset') {
      this.reset();
      return { status: 204 };
    }
    if (method === 'POST' && path === '/control/faults') {
      const body = controlBody(request);
      const kind = body.kind;
      if (typeof kind !== 'string' || !(kind === 'none' || FAULT_KINDS.includes(kind as FaultKind))) throw new ServiceFailure(400, 'VALIDATION_FAILED');
      const number = (key: string) => (typeof body[key] === 'number' ? (body[key] as number) : undefined);
      this.setFault(typeof body.path === 'string' ? body.path : '*', kind as FaultKind | 'none', {
        status: number('status'),
        code: typeof body.code === 'string' ? body.code : undefined,
        delayMs: number('delayMs'),
        times: number('times'),
      });
      return { status: 204 };
    }
    for (const section of this.sections) {
      const answer = section.control(request);
      if (answer) return answer;
    }
    return envelope(404, 'NOT_FOUND');
  }
}
