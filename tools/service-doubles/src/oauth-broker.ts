import { randomBytes } from 'node:crypto';
import {
  CREDENTIAL_HANDOFF,
  decodeBytes,
  encodeBytes,
  EnvelopeError,
  generateX25519,
  LOW_ORDER_POINT,
  openEnvelope,
  readEnvelope,
  REFRESH_REQUEST,
  sealEnvelope,
  type SealedEnvelope,
  type X25519Pair,
} from './oauth-envelope';
import { apiError, bearerToken } from './relay';
import type { KeptContainers } from './persistence';
import { onlyKeys, readJsonObject, RequestError, type DoubleRequest, type DoubleResponse, type Route } from './server';

// The business OAuth broker double: starts an attempt, answers its hand-off (pending, or ready with a
// credential sealed to the attempt's device key), takes its acknowledgement, and renews a credential
// from a sealed refresh request. Bearer tokens are taken as the relay double takes them. Its X25519 key
// pair is made when it starts. Control API under /__control/oauth-broker for tests:
//   GET  public-key | attempts | acknowledgements | refreshes
//   POST approve {contextId, pendingPolls?, ...credential}   the attempt answers ready after
//                                                            `pendingPolls` more pending answers
//   POST next-refresh {...credential}                        the credential the next refresh issues
//   POST fail-next {endpoint: start|poll|refresh|acknowledge, status, code?}
//                                                            that endpoint's next request answers
//                                                            `status`, with an ApiError of `code`
//                                                            (none: a body that is no ApiError)
//   POST revoke-grant {refreshToken}                         refreshes with it answer FORBIDDEN
//   POST reset {}
// where ...credential is any of accessToken, refreshToken, accessExpiresAt, grantedScopes,
// providerAccountId, and fault: expired | missing-scope | foreign-sender | low-order-sender.
export const OAUTH_BROKER_PORT = 3104;
export const CONTROL_PREFIX = '/__control/oauth-broker';

const UUID = /^[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}$/i;
const PROVIDER_KEY = /^[a-z0-9-]{1,80}$/;
const ACCESS_LIFETIME_MS = 3_600_000;
const REDIRECT_URI = 'https://oauth.staging.zez-ov.de/v1/oauth/callback';

interface BrokerProvider {
  authorizationEndpoint: string;
  clientId: string;
  scopes: string[];
  extraQuery?: Record<string, string>;
}

// The providers' public authorization pages and the scopes the product asks for.
export const BROKER_PROVIDERS: Record<string, BrokerProvider> = {
  hubspot: {
    authorizationEndpoint: 'https://app.hubspot.com/oauth/authorize',
    clientId: 'vir-evazove-double-hubspot',
    scopes: [
      'oauth',
      'crm.objects.contacts.read',
      'crm.objects.contacts.write',
      'crm.schemas.contacts.read',
      'crm.objects.companies.read',
      'crm.schemas.companies.read',
    ],
  },
  'microsoft-365': {
    authorizationEndpoint: 'https://login.microsoftonline.com/common/oauth2/v2.0/authorize',
    clientId: 'vir-evazove-double-microsoft-365',
    scopes: ['offline_access', 'Contacts.ReadWrite'],
    extraQuery: { response_type: 'code' },
  },
};

type Fault = 'expired' | 'missing-scope' | 'foreign-sender' | 'low-order-sender';
const FAULTS: readonly Fault[] = ['expired', 'missing-scope', 'foreign-sender', 'low-order-sender'];
type Endpoint = 'start' | 'poll' | 'refresh' | 'acknowledge';
const ENDPOINTS: readonly Endpoint[] = ['start', 'poll', 'refresh', 'acknowledge'];
const CREDENTIAL_KEYS = ['accessToken', 'refreshToken', 'accessExpiresAt', 'grantedScopes', 'providerAccountId', 'fault'];

interface CredentialSpec {
  accessToken?: string;
  refreshToken?: string;
  accessExpiresAt?: string;
  grantedScopes?: string[];
  providerAccountId?: string;
  fault?: Fault;
}

interface Attempt {
  providerKey: string;
  contextId: string;
  devicePublicKey: Buffer;
  authorizationUrl: string;
  pendingPolls: number;
  polls: number;
  envelope?: SealedEnvelope;
}

interface Grant {
  providerKey: string;
  providerAccountId: string;
  grantedScopes: string[];
}

export interface RefreshRecord {
  providerKey: string;
  contextId: string;
  /** The refresh request's plaintext keys in the order they were written. */
  keys: string[];
  plaintext: Record<string, unknown>;
}

interface Failure {
  status: number;
  code?: string;
}

export class OAuthBrokerDouble {
  private readonly keys: X25519Pair = generateX25519();
  private readonly attempts = new Map<string, Attempt>();
  private readonly acknowledged: Array<{ providerKey: string; contextId: string }> = [];
  private readonly refreshes: RefreshRecord[] = [];
  private readonly grants = new Map<string, Grant>();
  private readonly revokedGrants = new Set<string>();
  private readonly failures = new Map<Endpoint, Failure>();
  private nextRefresh: CredentialSpec = {};
  private readonly counters = { accounts: 0 };

  // Its key pair (the app seals renewals to it), the attempts and the grants.
  keptState(): KeptContainers {
    return {
      keys: this.keys as unknown as Record<string, unknown>,
      attempts: this.attempts,
      grants: this.grants,
      revokedGrants: this.revokedGrants,
      counters: this.counters,
    };
  }

  /** `accessTokens`: the access token issued per provider when an approval names none (the business doubles' own). */
  constructor(private readonly accessTokens: Readonly<Record<string, string>> = {}) {}

  get publicKey(): string {
    return encodeBytes(this.keys.publicKey);
  }

  routes(): Route[] {
    return [(request) => this.control(request), (request) => this.api(request)];
  }

  private api(request: DoubleRequest): DoubleResponse | undefined {
    const match = /^\/v1\/providers\/([^/]+)\/oauth\/(start|refresh|attempts\/([^/]+))$/.exec(request.path);
    if (!match) return undefined;
    const providerKey = decodeURIComponent(match[1] ?? '');
    const action = match[2] ?? '';
    const endpoint: Endpoint | undefined =
      action === 'start' && request.method === 'POST'
        ? 'start'
        : action === 'refresh' && request.method === 'POST'
          ? 'refresh'
          : action.startsWith('attempts/') && request.method === 'GET'
            ? 'poll'
            : action.startsWith('attempts/') && request.method === 'DELETE'
              ? 'acknowledge'
              : undefined;
    if (endpoint === undefined) return apiError(404);
    if (bearerToken(request.headers.authorization) === undefined) return apiError(401);
    const failure = this.failures.get(endpoint);
    if (failure) {
      this.failures.delete(endpoint);
      return failure.code === undefined
        ? { status: failure.status, body: new TextEncoder().encode('service double failure'), headers: { 'content-type': 'text/plain' } }
        : apiError(failure.status, failure.code);
    }
    const provider = BROKER_PROVIDERS[providerKey];
    if (!PROVIDER_KEY.test(providerKey) || provider === undefined) return apiError(404);
    try {
      switch (endpoint) {
        case 'start':
          return this.start(providerKey, provider, request);
        case 'refresh':
          return this.refresh(providerKey, request);
        case 'poll':
          return this.poll(providerKey, decodeURIComponent(match[3] ?? ''));
        case 'acknowledge':
          return this.acknowledge(providerKey, decodeURIComponent(match[3] ?? ''));
      }
    } catch (error) {
      if (error instanceof RequestError || error instanceof EnvelopeError) return apiError(400, 'VALIDATION_FAILED');
      throw error;
    }
  }

  private start(providerKey: string, provider: BrokerProvider, request: DoubleRequest): DoubleResponse {
    const body = readJsonObject(request.body);
    onlyKeys(body, ['contextId', 'devicePublicKey']);
    const contextId = readContextId(body.contextId);
    const devicePublicKey = readKey(body.devicePublicKey);
    const id = attemptId(providerKey, contextId);
    if (this.attempts.has(id)) return apiError(409);
    const url = new URL(provider.authorizationEndpoint);
    url.searchParams.set('client_id', provider.clientId);
    for (const [key, value] of Object.entries(provider.extraQuery ?? {})) url.searchParams.set(key, value);
    url.searchParams.set('redirect_uri', REDIRECT_URI);
    url.searchParams.set('scope', provider.scopes.join(' '));
    url.searchParams.set('state', randomBytes(24).toString('base64url'));
    const authorizationUrl = url.toString();
    this.attempts.set(id, { providerKey, contextId, devicePublicKey, authorizationUrl, pendingPolls: 0, polls: 0 });
    return {
      status: 201,
      body: { specVersion: '1.0', providerKey, contextId, authorizationUrl, brokerPublicKey: this.publicKey },
    };
  }

  private poll(providerKey: string, contextId: string): DoubleResponse {
    const attempt = this.attempts.get(attemptId(providerKey, contextId));
    if (!UUID.test(contextId) || attempt === undefined) return apiError(404);
    attempt.polls += 1;
    if (attempt.envelope === undefined || attempt.pendingPolls > 0) {
      if (attempt.envelope !== undefined) attempt.pendingPolls -= 1;
      return { status: 200, body: { specVersion: '1.0', providerKey, contextId, status: 'pending' } };
    }
    return {
      status: 200,
      body: { specVersion: '1.0', providerKey, contextId, status: 'ready', credentialEnvelope: attempt.envelope },
    };
  }

  private acknowledge(providerKey: string, contextId: string): DoubleResponse {
    const id = attemptId(providerKey, contextId);
    if (!UUID.test(contextId) || !this.attempts.delete(id)) return apiError(404);
    this.acknowledged.push({ providerKey, contextId });
    return { status: 204 };
  }

  private refresh(providerKey: string, request: DoubleRequest): DoubleResponse {
    const body = readJsonObject(request.body);
    onlyKeys(body, ['contextId', 'devicePublicKey', 'refreshCredential']);
    const contextId = readContextId(body.contextId);
    const devicePublicKey = readKey(body.devicePublicKey);
    const envelope = readEnvelope(body.refreshCredential);
    if (
      envelope.purpose !== REFRESH_REQUEST ||
      envelope.contextId !== contextId ||
      envelope.providerKey !== providerKey ||
      envelope.senderPublicKey !== body.devicePublicKey
    ) {
      return apiError(400, 'VALIDATION_FAILED');
    }
    const plaintext = openEnvelope(envelope, this.keys.privateKey).toString('utf8');
    const credential = readJsonObject(plaintext);
    onlyKeys(credential, ['grantedScopes', 'providerAccountId', 'providerKey', 'refreshToken', 'version']);
    this.refreshes.push({ providerKey, contextId, keys: Object.keys(credential), plaintext: credential });
    const { refreshToken, version } = credential;
    if (version !== 1 || credential.providerKey !== providerKey || typeof refreshToken !== 'string') {
      return apiError(400, 'VALIDATION_FAILED');
    }
    const grant = this.grants.get(refreshToken);
    if (grant === undefined || grant.providerKey !== providerKey || this.revokedGrants.has(refreshToken)) {
      return apiError(403, 'FORBIDDEN');
    }
    const spec = this.nextRefresh;
    this.nextRefresh = {};
    const credentialEnvelope = this.seal(providerKey, contextId, devicePublicKey, {
      providerAccountId: grant.providerAccountId,
      grantedScopes: grant.grantedScopes,
      ...spec,
    });
    return { status: 200, body: { specVersion: '1.0', providerKey, contextId, credentialEnvelope } };
  }

  /** Seals a fresh credential to the device and remembers its refresh token as a grant. */
  private seal(providerKey: string, contextId: string, devicePublicKey: Buffer, spec: CredentialSpec): SealedEnvelope {
    const provider = BROKER_PROVIDERS[providerKey];
    const scopes = spec.grantedScopes ?? provider?.scopes ?? [];
    const grantedScopes = spec.fault === 'missing-scope' ? scopes.slice(0, -1) : scopes;
    const expiresAt = spec.fault === 'expired' ? Date.now() - ACCESS_LIFETIME_MS : Date.now() + ACCESS_LIFETIME_MS;
    const refreshToken = spec.refreshToken ?? `double-refresh-${randomBytes(24).toString('base64url')}`;
    const payload = {
      version: 1,
      kind: 'oauth2',
      providerKey,
      accessToken: spec.accessToken ?? this.accessTokens[providerKey] ?? `double-access-${randomBytes(24).toString('base64url')}`,
      refreshToken,
      accessExpiresAt: spec.accessExpiresAt ?? new Date(expiresAt).toISOString(),
      providerAccountId: spec.providerAccountId ?? `double-account-${++this.counters.accounts}`,
      grantedScopes,
    };
    this.grants.set(refreshToken, { providerKey, providerAccountId: payload.providerAccountId, grantedScopes });
    const sender =
      spec.fault === 'foreign-sender'
        ? generateX25519()
        : spec.fault === 'low-order-sender'
          ? { privateKey: this.keys.privateKey, publicKey: LOW_ORDER_POINT }
          : this.keys;
    return sealEnvelope(
      {
        providerKey,
        purpose: CREDENTIAL_HANDOFF,
        contextId,
        sender,
        recipientPublicKey: devicePublicKey,
        plaintext: Buffer.from(JSON.stringify(payload), 'utf8'),
      },
      { zeroSharedSecret: spec.fault === 'low-order-sender' },
    );
  }

  private control(request: DoubleRequest): DoubleResponse | undefined {
    if (!request.path.startsWith(`${CONTROL_PREFIX}/`)) return undefined;
    const action = request.path.slice(CONTROL_PREFIX.length + 1);
    const invalid = () => new RequestError(400, 'VALIDATION_FAILED');
    if (request.method === 'GET') {
      switch (action) {
        case 'public-key':
          return { status: 200, body: { brokerPublicKey: this.publicKey } };
        case 'attempts':
          return {
            status: 200,
            body: {
              attempts: [...this.attempts.values()].map((a) => ({
                providerKey: a.providerKey,
                contextId: a.contextId,
                authorizationUrl: a.authorizationUrl,
                status: a.envelope === undefined ? 'pending' : 'ready',
                polls: a.polls,
              })),
            },
          };
        case 'acknowledgements':
          return { status: 200, body: { acknowledged: this.acknowledged } };
        case 'refreshes':
          return { status: 200, body: { refreshes: this.refreshes } };
        default:
          return undefined;
      }
    }
    if (request.method !== 'POST') return undefined;
    const body = request.body === '' ? {} : readJsonObject(request.body);
    switch (action) {
      case 'approve': {
        onlyKeys(body, ['contextId', 'providerKey', 'pendingPolls', ...CREDENTIAL_KEYS]);
        const { contextId, providerKey, pendingPolls, ...credential } = body;
        const matches = [...this.attempts.values()].filter(
          (a) =>
            typeof contextId === 'string' &&
            a.contextId.toLowerCase() === contextId.toLowerCase() &&
            (providerKey === undefined || a.providerKey === providerKey),
        );
        const attempt = matches[0];
        if (attempt === undefined || matches.length > 1) throw new RequestError(404, 'NOT_FOUND');
        if (pendingPolls !== undefined && (!Number.isSafeInteger(pendingPolls) || (pendingPolls as number) < 0)) {
          throw invalid();
        }
        attempt.pendingPolls = (pendingPolls as number | undefined) ?? 0;
        attempt.envelope = this.seal(attempt.providerKey, attempt.contextId, attempt.devicePublicKey, readSpec(credential));
        return { status: 204 };
      }
      case 'next-refresh':
        onlyKeys(body, CREDENTIAL_KEYS);
        this.nextRefresh = readSpec(body);
        return { status: 204 };
      case 'fail-next': {
        onlyKeys(body, ['endpoint', 'status', 'code']);
        const { endpoint, status, code } = body;
        if (!(ENDPOINTS as readonly unknown[]).includes(endpoint)) throw invalid();
        if (typeof status !== 'number' || status < 400 || status > 599) throw invalid();
        if (code !== undefined && typeof code !== 'string') throw invalid();
        this.failures.set(endpoint as Endpoint, { status, code: code as string | undefined });
        return { status: 204 };
      }
      case 'revoke-grant':
        onlyKeys(body, ['refreshToken']);
        if (typeof body.refreshToken !== 'string') throw invalid();
        this.revokedGrants.add(body.refreshToken);
        return { status: 204 };
      case 'reset':
        this.attempts.clear();
        this.acknowledged.length = 0;
        this.refreshes.length = 0;
        this.grants.clear();
        this.revokedGrants.clear();
        this.failures.clear();
        this.nextRefresh = {};
        return { status: 204 };
      default:
        return undefined;
    }
  }
}

function attemptId(providerKey: string, contextId: string): string {
  return `${providerKey}/${contextId.toLowerCase()}`;
}

function readContextId(value: unknown): string {
  if (typeof value !== 'string' || !UUID.test(value)) throw new RequestError(400, 'VALIDATION_FAILED');
  return value;
}

function readKey(value: unknown): Buffer {
  if (typeof value !== 'string' || value.length !== 43) throw new RequestError(400, 'VALIDATION_FAILED');
  return decodeBytes(value);
}

function readSpec(record: Record<string, unknown>): CredentialSpec {
  const invalid = () => new RequestError(400, 'VALIDATION_FAILED');
  const spec: CredentialSpec = {};
  for (const key of ['accessToken', 'refreshToken', 'accessExpiresAt', 'providerAccountId'] as const) {
    const value = record[key];
    if (value === undefined) continue;
    if (typeof value !== 'string') throw invalid();
    spec[key] = value;
  }
  if (record.grantedScopes !== undefined) {
    if (!Array.isArray(record.grantedScopes) || !record.grantedScopes.every((s) => typeof s === 'string')) throw invalid();
    spec.grantedScopes = record.grantedScopes as string[];
  }
  if (record.fault !== undefined) {
    if (!(FAULTS as readonly unknown[]).includes(record.fault)) throw invalid();
    spec.fault = record.fault as Fault;
  }
  return spec;
}
