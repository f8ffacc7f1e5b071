import type { BusinessOAuthApiClient } from '../../../shared/provider-connections/businessOAuthApiClient';
import type { BusinessOAuthNativePort } from '../../../shared/provider-connections/businessOAuthNativePort';
import type { BusinessConnectorRuntime, BusinessConnectorSnapshot } from '../../../shared/provider-connections/businessConnectorRuntime';
import {
  sleep,
  waitForProviderConnection,
  type ProviderConnectionApiClient,
  type Sleep,
} from '../../../shared/provider-connections/providerConnectionApiClient';
import { ProviderAuthorizationTimeoutError } from '../../../shared/provider-connections/providerErrors';
import type { ProviderSetupPort } from '../../../shared/provider-connections/providerSetupPort';
import { withSessionRefresh, type SessionAccess } from '../../../shared/provider-connections/sessionRetry';

export const BUSINESS_OAUTH_POLL_ATTEMPTS = 300;
export const BUSINESS_OAUTH_POLL_MILLISECONDS = 1_000;

export type BusinessOAuthConnectPorts = {
  session: SessionAccess;
  broker: Pick<BusinessOAuthApiClient, 'start' | 'handoff' | 'acknowledge'>;
  native: Pick<BusinessOAuthNativePort, 'prepare' | 'complete'>;
  setupPort: Pick<ProviderSetupPort, 'openBusinessOAuthAuthorization'>;
  runtime: Pick<BusinessConnectorRuntime, 'acceptOAuthConnection'>;
  pause?: Sleep;
};

// Connects an OAuth business provider through the broker. The web UI sees only the public keys,
// the ids, the authorization URL and the sealed envelope; the native side opens and stores it.
export async function connectBusinessOAuth(
  ports: BusinessOAuthConnectPorts,
  providerKey: string,
  authorizationOrigins: readonly string[],
  onAwaitingAuthorization: () => void,
): Promise<BusinessConnectorSnapshot> {
  const pause = ports.pause ?? sleep;
  const preparation = await ports.native.prepare(providerKey);
  const { result: start } = await withSessionRefresh(ports.session, (token) => ports.broker.start(providerKey, token, preparation));
  await ports.setupPort.openBusinessOAuthAuthorization(start.authorizationUrl, authorizationOrigins);
  onAwaitingAuthorization();

  // Each poll takes the session's current token, so a wait longer than one token's life ends.
  let envelope = null;
  let pollToken = '';
  for (let attempt = 0; attempt < BUSINESS_OAUTH_POLL_ATTEMPTS && envelope === null; attempt += 1) {
    const { result, accessToken } = await withSessionRefresh(ports.session, (token) =>
      ports.broker.handoff(providerKey, preparation.contextId, token),
    );
    pollToken = accessToken;
    if (result.status === 'ready') envelope = result.credentialEnvelope;
    else await pause(BUSINESS_OAUTH_POLL_MILLISECONDS);
  }
  if (envelope === null) throw new ProviderAuthorizationTimeoutError();

  const status = await ports.native.complete(providerKey, envelope, start.brokerPublicKey);
  const snapshot = ports.runtime.acceptOAuthConnection(status.providerKey, status.discoveryPayload, status.credentialPersistence);
  // The broker forgets the attempt by itself when this is lost.
  ports.broker.acknowledge(providerKey, preparation.contextId, pollToken).catch(() => undefined);
  return snapshot;
}

export type TelephonyConnectPorts = {
  session: SessionAccess;
  relay: Pick<ProviderConnectionApiClient, 'start' | 'status'>;
  setupPort: Pick<ProviderSetupPort, 'openOAuthAuthorization'>;
  pause?: Sleep;
};

// Starts the telephony provider's authorization at the relay and waits until the relay holds the connection.
export async function connectTelephony(ports: TelephonyConnectPorts, providerKey: string, onAwaitingAuthorization: () => void): Promise<void> {
  const { result: start } = await withSessionRefresh(ports.session, (token) => ports.relay.start(providerKey, token));
  await ports.setupPort.openOAuthAuthorization(start.authorizationUrl);
  onAwaitingAuthorization();
  await waitForProviderConnection(ports.relay, providerKey, ports.session, ports.pause);
}
