import {
  ProviderConnectionResponseSchema,
  ProviderKeySchema,
  ProviderOAuthStartResponseSchema,
  type ProviderConnectionResponse,
  type ProviderOAuthStartResponse,
} from '@rir-cti/contracts/relay';
import type { z } from 'zod/mini';
import { publicServiceOrigins } from '../config/serviceOrigins';
import type { FetchFunction } from '../http/requestWithTimeout';
import { callService, checkCloudServiceOrigin } from '../http/serviceCall';
import { ProviderAuthorizationTimeoutError, ProviderConnectionApiError, ProviderRequestInvalidError } from './providerErrors';
import { withSessionRefresh, type SessionAccess } from './sessionRetry';

export { ProviderConnectionApiError } from './providerErrors';

export type ProviderConnectionStatus = ProviderConnectionResponse;

export type ProviderConnectionApiClient = {
  status(providerKey: string, accessToken: string): Promise<ProviderConnectionStatus>;
  start(providerKey: string, accessToken: string): Promise<ProviderOAuthStartResponse>;
  // Succeeds on 204 only.
  disconnect(providerKey: string, accessToken: string): Promise<void>;
};

// The relay's provider connections: whether the user's telephony provider connection stands, its
// authorization start and its removal. Holds nothing but the relay's origin.
export class RelayProviderConnectionClient implements ProviderConnectionApiClient {
  private readonly origin: URL;

  constructor(
    origin: string,
    private readonly fetchFunction: FetchFunction = (input, init) => fetch(input, init),
  ) {
    this.origin = checkCloudServiceOrigin(origin, { insecure: 'Relay must use HTTPS', invalid: 'Relay origin is invalid' });
  }

  async status(providerKey: string, accessToken: string): Promise<ProviderConnectionStatus> {
    return this.send('GET', `${this.providerPath(providerKey)}/connection`, accessToken, ProviderConnectionResponseSchema);
  }

  async start(providerKey: string, accessToken: string): Promise<ProviderOAuthStartResponse> {
    return this.send('POST', `${this.providerPath(providerKey)}/oauth/start`, accessToken, ProviderOAuthStartResponseSchema);
  }

  async disconnect(providerKey: string, accessToken: string): Promise<void> {
    await this.send('DELETE', `${this.providerPath(providerKey)}/connection`, accessToken, null);
  }

  private providerPath(providerKey: string): string {
    if (!ProviderKeySchema.safeParse(providerKey).success) throw new ProviderRequestInvalidError();
    return `/v1/providers/${providerKey}`;
  }

  private send<T>(method: 'GET' | 'POST' | 'DELETE', path: string, accessToken: string, answer: z.ZodMiniType<T> | null): Promise<T> {
    return callService(
      { fetchFunction: this.fetchFunction, url: new URL(path, this.origin.origin).toString(), method, bearer: accessToken, answer },
      (code) => new ProviderConnectionApiError(code),
    );
  }
}

let sharedClient: RelayProviderConnectionClient | null = null;

function shared(): RelayProviderConnectionClient {
  sharedClient ??= new RelayProviderConnectionClient(publicServiceOrigins.relay);
  return sharedClient;
}

// The one relay client of the web view; the contacts page, the dashboard and the integrations page read it.
export const providerConnectionApiClient: ProviderConnectionApiClient = {
  status: (providerKey, accessToken) => shared().status(providerKey, accessToken),
  start: (providerKey, accessToken) => shared().start(providerKey, accessToken),
  disconnect: (providerKey, accessToken) => shared().disconnect(providerKey, accessToken),
};

export const PROVIDER_CONNECTION_WAIT_ATTEMPTS = 120;
export const PROVIDER_CONNECTION_WAIT_MILLISECONDS = 1_000;

export type Sleep = (milliseconds: number) => Promise<void>;
export const sleep: Sleep = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

// Asks the relay until the connection stands: at most 120 answers, a second after each. Every
// request takes the session's current token and renews it when expired, so a wait longer than
// one token's life still ends.
export async function waitForProviderConnection(
  client: Pick<ProviderConnectionApiClient, 'status'>,
  providerKey: string,
  session: SessionAccess,
  pause: Sleep = sleep,
): Promise<void> {
  for (let attempt = 0; attempt < PROVIDER_CONNECTION_WAIT_ATTEMPTS; attempt += 1) {
    const { result } = await withSessionRefresh(session, (token) => client.status(providerKey, token));
    if (result.status === 'connected') return;
    if (result.status === 'reauthorization_required') throw new ProviderAuthorizationTimeoutError();
    await pause(PROVIDER_CONNECTION_WAIT_MILLISECONDS);
  }
  throw new ProviderAuthorizationTimeoutError();
}
