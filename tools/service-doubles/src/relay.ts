import { randomUUID } from 'node:crypto';
import type { IncomingMessage, Server } from 'node:http';
import type { Duplex } from 'node:stream';
import { WebSocket, WebSocketServer, type RawData } from 'ws';
import type { KeptContainers } from './persistence';
import { onlyKeys, readJsonObject, RequestError, type DoubleRequest, type DoubleResponse, type Route } from './server';

// The relay service double: the delivery socket, the dial endpoint and the provider connection status,
// with a control API under /__control/relay for tests and the run command:
//   POST call-signals {signal, eventId?}   builds a delivery message, sends it, redelivers it on every
//                                          new connection until acknowledged; answers {eventId, text};
//                                          {text} or {filler: n} send a text outside the contract once
//   POST close {code?} | drop {}           close frame with that code | TCP closed without one
//   POST stall {}                          the open sockets stay open, but the double neither reads
//                                          (so pings go unanswered) nor sends on them again; each is
//                                          ended once a later connection opens, or on reset
//   POST handshake {status: 4xx/5xx|null, times?}  answer later handshakes (the next `times` only,
//                                          when given) with that status (null: upgrade)
//   POST revoke-token {token}              that bearer token gets 401 from now on
//   POST dial-answers {answers: [{status, body?, delayMs?}]}  the next dials' answers, in order
//   POST provider-connections {providerKey, status}
//   POST provider-status-sequence {providerKey, statuses: [...]}  the next status reads, in order; the
//                                          last one stays
//   POST disconnect-answer {status: 204|200}  how DELETE .../connection answers (200: a wrong success)
//   POST reset {}
//   GET acknowledgements | handshakes | dials   (acknowledgements: with how often each event was sent)
export const RELAY_PORT = 3102;
export const DELIVERY_SOCKET_PATH = '/v1/delivery/socket';
export const CONTROL_PREFIX = '/__control/relay';
// The largest text the desktop client forwards; the double refuses to send more unless asked to.
export const MAX_DELIVERY_TEXT_BYTES = 65_536;

const PROVIDER_KEY = /^[a-z0-9-]{1,80}$/;
const E164 = /^\+[1-9][0-9]{6,14}$/;
const DIAL_DESTINATION = /^\+[1-9][0-9]{1,14}$/;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const PROVIDER_STATUSES = ['not_connected', 'connecting', 'connected', 'reauthorization_required'] as const;
type ProviderConnectionStatus = (typeof PROVIDER_STATUSES)[number];
const API_ERROR_CODES: Record<number, string> = {
  400: 'VALIDATION_FAILED',
  401: 'AUTH_INVALID',
  403: 'FORBIDDEN',
  404: 'NOT_FOUND',
  409: 'CONFLICT',
  429: 'RATE_LIMITED',
  500: 'INTERNAL_ERROR',
  503: 'DEPENDENCY_UNAVAILABLE',
};

export interface CallSignalInput {
  callId: string;
  providerKey: string;
  fromNumber?: string;
  toNumber?: string;
  direction: 'inbound' | 'outbound';
  status: 'ringing' | 'answered' | 'ended' | 'failed';
  sequence: number;
  durationSeconds?: number;
  targetUserId: string;
}

export interface DialRecord {
  providerKey: string;
  destination: string;
  authorization: string;
}

interface DialAnswer {
  status: number;
  body?: unknown;
  delayMs?: number;
}

/** The error envelope of the cloud services. */
export function apiError(status: number, code = API_ERROR_CODES[status] ?? 'INTERNAL_ERROR'): DoubleResponse {
  return { status, body: { specVersion: '1.0', error: { code, requestId: randomUUID() } } };
}

/** The bearer token of an Authorization header, when it has the shape the clients send. */
export function bearerToken(header: string | string[] | undefined): string | undefined {
  if (typeof header !== 'string' || !header.startsWith('Bearer ')) return undefined;
  const token = header.slice('Bearer '.length);
  if (Buffer.byteLength(token) < 43 || Buffer.byteLength(token) > 512 || /[\s\p{White_Space}]/u.test(token)) {
    return undefined;
  }
  return token;
}

export class RelayDouble {
  /** Messages sent and not yet acknowledged, by event id, in the order they were injected. */
  private readonly unacknowledged = new Map<string, string>();
  private readonly acknowledged: string[] = [];
  private readonly receivedTexts: string[] = [];
  /** How often each event was written to a socket, by lower-case event id. */
  private readonly deliveries = new Map<string, number>();
  private readonly handshakes: Array<{ authorization: string | null; accepted: boolean }> = [];
  private readonly dials: DialRecord[] = [];
  private readonly providerStatuses = new Map<string, ProviderConnectionStatus>();
  private readonly statusSequences = new Map<string, ProviderConnectionStatus[]>();
  private disconnectStatus: 200 | 204 = 204;
  private readonly sockets = new Set<WebSocket>();
  /** Sockets that stopped reading and answering; kept open until a later connection opens. */
  private readonly stalled = new Set<WebSocket>();
  private readonly socketServer = new WebSocketServer({ noServer: true, maxPayload: 4_096 });
  private handshakeStatus: number | null = null;
  /** How many more handshakes get `handshakeStatus`; undefined: all. */
  private handshakeTimes: number | undefined;
  private dialAnswers: DialAnswer[] = [];
  private revokedTokens = new Set<string>();
  private readonly userId = randomUUID();
  private readonly acknowledgementListeners = new Set<(eventId: string) => void>();
  private readonly connectionListeners = new Set<() => void>();

  routes(): Route[] {
    return [(request) => this.control(request), (request) => this.api(request)];
  }

  /** Takes the WebSocket upgrades of the server the routes run on. */
  attach(server: Server): void {
    server.on('upgrade', (request: IncomingMessage, socket: Duplex, head: Buffer) => this.upgrade(request, socket, head));
  }

  /**
   * Tells `listener` of every valid acknowledgement the moment it arrives, repeated ones included, for
   * measurements that run the double in-process. Returns the function that ends it.
   */
  onAcknowledgement(listener: (eventId: string) => void): () => void {
    this.acknowledgementListeners.add(listener);
    return () => this.acknowledgementListeners.delete(listener);
  }

  /** Tells `listener` of every socket opened, once its redeliveries are written. Returns the function that ends it. */
  onConnection(listener: () => void): () => void {
    this.connectionListeners.add(listener);
    return () => this.connectionListeners.delete(listener);
  }

  close(): void {
    for (const socket of [...this.sockets, ...this.stalled]) socket.terminate();
    this.socketServer.close();
  }

  /** Builds a delivery message around the signal, sends it to every open socket and keeps it until acknowledged. */
  injectCallSignal(signal: CallSignalInput, eventId: string = randomUUID()): { eventId: string; text: string } {
    const text = JSON.stringify({
      specVersion: '1.0',
      type: 'delivery.call_signal',
      envelope: {
        specVersion: '1.0',
        type: 'call.signal',
        eventId,
        correlationId: randomUUID(),
        occurredAt: new Date().toISOString(),
        data: signal,
      },
    });
    this.unacknowledged.set(eventId.toLowerCase(), text);
    for (const socket of this.sockets) this.deliver(socket, eventId, text);
    return { eventId, text };
  }

  private deliver(socket: WebSocket, eventId: string, text: string): void {
    const key = eventId.toLowerCase();
    this.deliveries.set(key, (this.deliveries.get(key) ?? 0) + 1);
    socket.send(text);
  }

  private upgrade(request: IncomingMessage, socket: Duplex, head: Buffer): void {
    const path = new URL(request.url ?? '/', 'http://127.0.0.1').pathname;
    const authorization = request.headers.authorization ?? null;
    const refuse = (status: number, reason: string) => {
      this.handshakes.push({ authorization, accepted: false });
      socket.end(`HTTP/1.1 ${status} ${reason}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    };
    if (path !== DELIVERY_SOCKET_PATH) {
      refuse(404, 'Not Found');
      return;
    }
    const token = bearerToken(request.headers.authorization);
    if (token === undefined || this.revokedTokens.has(token)) {
      refuse(401, 'Unauthorized');
      return;
    }
    if (this.handshakeStatus !== null) {
      const status = this.handshakeStatus;
      if (this.handshakeTimes !== undefined && --this.handshakeTimes <= 0) {
        this.handshakeStatus = null;
        this.handshakeTimes = undefined;
      }
      refuse(status, 'Refused');
      return;
    }
    this.handshakes.push({ authorization, accepted: true });
    this.socketServer.handleUpgrade(request, socket, head, (ws) => this.open(ws));
  }

  private open(ws: WebSocket): void {
    // A client that connects again has given up its stalled sockets.
    for (const stalled of this.stalled) stalled.terminate();
    this.sockets.add(ws);
    ws.on('close', () => {
      this.sockets.delete(ws);
      this.stalled.delete(ws);
    });
    ws.on('message', (data: RawData, isBinary: boolean) => {
      // A paused socket still buffers what arrives, and hands it over as it closes: dropped unread.
      if (!isBinary && !this.stalled.has(ws)) this.receive(data.toString());
    });
    // The only recovery the client has: whatever it has not acknowledged comes again.
    for (const [eventId, text] of this.unacknowledged) this.deliver(ws, eventId, text);
    for (const listener of this.connectionListeners) listener();
  }

  // Nothing more is read from these sockets (pings included) and nothing sent; the TCP connection stays.
  private stall(): void {
    for (const socket of this.sockets) {
      socket.pause();
      this.stalled.add(socket);
    }
    this.sockets.clear();
  }

  private receive(text: string): void {
    this.receivedTexts.push(text);
    let record: Record<string, unknown>;
    try {
      record = readJsonObject(text);
      onlyKeys(record, ['specVersion', 'type', 'eventId']);
    } catch {
      return;
    }
    const { specVersion, type, eventId } = record;
    if (specVersion !== '1.0' || type !== 'delivery.ack' || typeof eventId !== 'string' || !UUID.test(eventId)) return;
    if (this.unacknowledged.delete(eventId.toLowerCase())) this.acknowledged.push(eventId);
    for (const listener of this.acknowledgementListeners) listener(eventId);
  }

  private api(request: DoubleRequest): Promise<DoubleResponse> | undefined {
    const dial = /^\/v1\/providers\/([^/]+)\/calls\/dial$/.exec(request.path);
    const connection = /^\/v1\/providers\/([^/]+)\/connection$/.exec(request.path);
    const start = /^\/v1\/providers\/([^/]+)\/oauth\/start$/.exec(request.path);
    if (start) return Promise.resolve(this.oauthStart(request, decodeURIComponent(start[1] ?? '')));
    if (!dial && !connection) return undefined;
    return this.provider(request, dial, connection);
  }

  private async provider(
    request: DoubleRequest,
    dial: RegExpExecArray | null,
    connection: RegExpExecArray | null,
  ): Promise<DoubleResponse> {
    const providerKey = decodeURIComponent((dial ?? connection)?.[1] ?? '');
    const token = bearerToken(request.headers.authorization);
    if (token === undefined || this.revokedTokens.has(token)) return apiError(401);
    if (!PROVIDER_KEY.test(providerKey)) return apiError(404);
    if (connection) {
      if (request.method === 'DELETE') {
        this.providerStatuses.set(providerKey, 'not_connected');
        this.statusSequences.delete(providerKey);
        if (this.disconnectStatus === 200) return { status: 200, body: { specVersion: '1.0', providerKey, status: 'not_connected' } };
        return { status: 204 };
      }
      if (request.method !== 'GET') return apiError(404);
      const scripted = this.statusSequences.get(providerKey);
      const next = scripted?.shift();
      if (next !== undefined) this.providerStatuses.set(providerKey, next);
      return {
        status: 200,
        body: { specVersion: '1.0', providerKey, status: this.providerStatuses.get(providerKey) ?? 'not_connected' },
      };
    }
    if (request.method !== 'POST') return apiError(404);
    let destination: unknown;
    try {
      const body = readJsonObject(request.body);
      onlyKeys(body, ['destination']);
      destination = body.destination;
    } catch {
      return apiError(400);
    }
    if (typeof destination !== 'string' || !DIAL_DESTINATION.test(destination)) return apiError(400);
    this.dials.push({ providerKey, destination, authorization: request.headers.authorization ?? '' });

    const answer = this.dialAnswers.shift() ?? { status: 201 };
    if (answer.delayMs) await new Promise((resolve) => setTimeout(resolve, answer.delayMs));
    if (answer.status !== 201 || answer.body !== undefined) {
      if (answer.body !== undefined) return { status: answer.status, body: answer.body };
      return answer.status >= 400 ? apiError(answer.status) : { status: answer.status };
    }
    const callId = randomUUID();
    if (E164.test(destination)) {
      // The started call reaches the client like any other, as outbound signals on the socket.
      this.injectCallSignal({
        callId,
        providerKey,
        toNumber: destination,
        direction: 'outbound',
        status: 'ringing',
        sequence: 0,
        targetUserId: this.userId,
      });
    }
    return { status: 201, body: { specVersion: '1.0', providerKey, callId, callSessionId: randomUUID() } };
  }

  // The provider's authorization page at the relay's provider, as the relay would build it (PKCE).
  private oauthStart(request: DoubleRequest, providerKey: string): DoubleResponse {
    const token = bearerToken(request.headers.authorization);
    if (token === undefined || this.revokedTokens.has(token)) return apiError(401);
    if (request.method !== 'POST' || !PROVIDER_KEY.test(providerKey)) return apiError(404);
    if (request.body !== '') return apiError(400);
    const url = new URL('https://webexapis.com/v1/authorize');
    url.search = new URLSearchParams({
      response_type: 'code',
      client_id: 'relay-double',
      redirect_uri: 'https://relay.staging.zez-ov.de/v1/providers/webex-calling/oauth/callback',
      scope: 'spark:calls_read spark:calls_write',
      state: randomUUID(),
      code_challenge: 'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM',
      code_challenge_method: 'S256',
    }).toString();
    return { status: 200, body: { specVersion: '1.0', providerKey, authorizationUrl: url.toString() } };
  }

  // The telephony providers' connections.
  keptState(): KeptContainers {
    return { providerStatuses: this.providerStatuses };
  }

  private control(request: DoubleRequest): DoubleResponse | undefined {
    if (!request.path.startsWith(`${CONTROL_PREFIX}/`)) return undefined;
    const action = request.path.slice(CONTROL_PREFIX.length + 1);
    const body = () => (request.body === '' ? {} : readJsonObject(request.body));
    if (request.method === 'GET') {
      switch (action) {
        case 'acknowledgements':
          return {
            status: 200,
            body: {
              acknowledged: this.acknowledged,
              received: this.receivedTexts,
              pending: [...this.unacknowledged.keys()],
              deliveries: Object.fromEntries(this.deliveries),
            },
          };
        case 'handshakes':
          return { status: 200, body: { handshakes: this.handshakes, open: this.sockets.size, stalled: this.stalled.size } };
        case 'dials':
          return { status: 200, body: { dials: this.dials } };
        default:
          return undefined;
      }
    }
    if (request.method !== 'POST') return undefined;
    switch (action) {
      case 'call-signals': {
        const input = body();
        onlyKeys(input, ['signal', 'eventId', 'text', 'filler']);
        if (typeof input.text === 'string') {
          // A text sent as it is, for messages outside the contract; never redelivered.
          for (const socket of this.sockets) socket.send(input.text);
          return { status: 202, body: { sentTo: this.sockets.size } };
        }
        if (typeof input.filler === 'number') {
          const text = 'x'.repeat(input.filler);
          for (const socket of this.sockets) socket.send(text);
          return { status: 202, body: { sentTo: this.sockets.size } };
        }
        const signal = readCallSignal(input.signal, this.userId);
        const eventId = input.eventId === undefined ? randomUUID() : input.eventId;
        if (typeof eventId !== 'string' || !UUID.test(eventId)) throw new RequestError(400, 'VALIDATION_FAILED');
        // The text as written to the sockets, so a test can tell it arrived unchanged.
        return { status: 202, body: this.injectCallSignal(signal, eventId) };
      }
      case 'drop':
        // Ends the TCP connections without a closing handshake.
        for (const socket of this.sockets) socket.terminate();
        return { status: 204 };
      case 'close': {
        const input = body();
        onlyKeys(input, ['code']);
        const code = input.code;
        if (code !== undefined && (typeof code !== 'number' || !Number.isInteger(code))) {
          throw new RequestError(400, 'VALIDATION_FAILED');
        }
        for (const socket of this.sockets) socket.close(code as number | undefined);
        return { status: 204 };
      }
      case 'stall':
        onlyKeys(body(), []);
        this.stall();
        return { status: 204 };
      case 'handshake': {
        const input = body();
        onlyKeys(input, ['status', 'times']);
        const { status, times } = input;
        if (status !== null && (typeof status !== 'number' || status < 400 || status > 599)) {
          throw new RequestError(400, 'VALIDATION_FAILED');
        }
        if (times !== undefined && (typeof times !== 'number' || !Number.isSafeInteger(times) || times < 1)) {
          throw new RequestError(400, 'VALIDATION_FAILED');
        }
        this.handshakeStatus = status as number | null;
        this.handshakeTimes = status === null ? undefined : (times as number | undefined);
        return { status: 204 };
      }
      case 'revoke-token': {
        const input = body();
        onlyKeys(input, ['token']);
        if (typeof input.token !== 'string') throw new RequestError(400, 'VALIDATION_FAILED');
        this.revokedTokens.add(input.token);
        return { status: 204 };
      }
      case 'dial-answers': {
        const input = body();
        onlyKeys(input, ['answers']);
        if (!Array.isArray(input.answers)) throw new RequestError(400, 'VALIDATION_FAILED');
        this.dialAnswers = input.answers.map((answer: unknown) => {
          if (typeof answer !== 'object' || answer === null) throw new RequestError(400, 'VALIDATION_FAILED');
          const { status, body: answerBody, delayMs } = answer as Record<string, unknown>;
          onlyKeys(answer as Record<string, unknown>, ['status', 'body', 'delayMs']);
          if (typeof status !== 'number' || (delayMs !== undefined && typeof delayMs !== 'number')) {
            throw new RequestError(400, 'VALIDATION_FAILED');
          }
          return { status, body: answerBody, delayMs: delayMs as number | undefined };
        });
        return { status: 204 };
      }
      case 'provider-connections': {
        const input = body();
        onlyKeys(input, ['providerKey', 'status']);
        const { providerKey, status } = input;
        if (typeof providerKey !== 'string' || !PROVIDER_KEY.test(providerKey)) {
          throw new RequestError(400, 'VALIDATION_FAILED');
        }
        if (!(PROVIDER_STATUSES as readonly unknown[]).includes(status)) throw new RequestError(400, 'VALIDATION_FAILED');
        this.providerStatuses.set(providerKey, status as ProviderConnectionStatus);
        return { status: 204 };
      }
      case 'provider-status-sequence': {
        const input = body();
        onlyKeys(input, ['providerKey', 'statuses']);
        const { providerKey, statuses } = input;
        if (typeof providerKey !== 'string' || !PROVIDER_KEY.test(providerKey) || !Array.isArray(statuses)) {
          throw new RequestError(400, 'VALIDATION_FAILED');
        }
        if (!statuses.every((status) => (PROVIDER_STATUSES as readonly unknown[]).includes(status))) throw new RequestError(400, 'VALIDATION_FAILED');
        this.statusSequences.set(providerKey, [...(statuses as ProviderConnectionStatus[])]);
        return { status: 204 };
      }
      case 'disconnect-answer': {
        const input = body();
        onlyKeys(input, ['status']);
        if (input.status !== 200 && input.status !== 204) throw new RequestError(400, 'VALIDATION_FAILED');
        this.disconnectStatus = input.status;
        return { status: 204 };
      }
      case 'reset':
        for (const socket of [...this.sockets, ...this.stalled]) socket.terminate();
        this.unacknowledged.clear();
        this.deliveries.clear();
        this.acknowledged.length = 0;
        this.receivedTexts.length = 0;
        this.handshakes.length = 0;
        this.dials.length = 0;
        this.providerStatuses.clear();
        this.statusSequences.clear();
        this.disconnectStatus = 204;
        this.handshakeStatus = null;
        this.handshakeTimes = undefined;
        this.dialAnswers = [];
        this.revokedTokens = new Set();
        return { status: 204 };
      default:
        return undefined;
    }
  }
}

/** Reads an injected signal by the call-signal contract, so the double never sends a signal the contract refuses. */
function readCallSignal(value: unknown, defaultUserId: string): CallSignalInput {
  const invalid = () => new RequestError(400, 'VALIDATION_FAILED');
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw invalid();
  const signal: Record<string, unknown> = { targetUserId: defaultUserId, ...(value as Record<string, unknown>) };
  onlyKeys(signal, [
    'callId',
    'providerKey',
    'fromNumber',
    'toNumber',
    'direction',
    'status',
    'sequence',
    'durationSeconds',
    'targetUserId',
  ]);
  const { callId, providerKey, fromNumber, toNumber, direction, status, sequence, durationSeconds, targetUserId } =
    signal;
  const isCount = (n: unknown) => typeof n === 'number' && Number.isSafeInteger(n) && n >= 0;
  const isNumber = (n: unknown) => n === undefined || (typeof n === 'string' && E164.test(n));
  if (typeof callId !== 'string' || callId.length < 1 || callId.length > 128) throw invalid();
  if (typeof providerKey !== 'string' || !PROVIDER_KEY.test(providerKey)) throw invalid();
  if (!isNumber(fromNumber) || !isNumber(toNumber)) throw invalid();
  if (direction !== 'inbound' && direction !== 'outbound') throw invalid();
  if (!['ringing', 'answered', 'ended', 'failed'].includes(status as string)) throw invalid();
  if (!isCount(sequence) || (durationSeconds !== undefined && !isCount(durationSeconds))) throw invalid();
  if (typeof targetUserId !== 'string' || !UUID.test(targetUserId)) throw invalid();
  if ((direction === 'inbound' ? fromNumber : toNumber) === undefined) throw invalid();
  return signal as unknown as CallSignalInput;
}
