import type { ActiveDesktopSession } from '../session/activeSession';
import { authorizationRenewals as sharedRenewals, type AuthorizationRenewals } from './authorizationRenewals';
import { businessOAuthApiClient, type BusinessOAuthApiClient } from './businessOAuthApiClient';
import { businessOAuthNativePort, type BusinessOAuthNativePort } from './businessOAuthNativePort';
import { businessConnectorRuntime, type BusinessConnectorRuntime } from './businessConnectorRuntime';
import { connectorCatalog, type CheckedConnectorCatalogEntry } from './connectorCatalog';
import { isExpiredSessionFailure } from './providerErrors';

export type BusinessAuthorizationCheck = (options: {
  session: ActiveDesktopSession;
  refreshSession: () => Promise<ActiveDesktopSession | null>;
}) => Promise<void>;

export type BusinessAuthorizationCheckPorts = {
  runtime: Pick<BusinessConnectorRuntime, 'refresh' | 'requiresAuthorizationRefresh' | 'acceptOAuthConnection'>;
  broker: () => Pick<BusinessOAuthApiClient, 'refresh'>;
  native: Pick<BusinessOAuthNativePort, 'prepareRefresh' | 'complete'>;
  catalog: () => readonly CheckedConnectorCatalogEntry[];
  renewals: Pick<AuthorizationRenewals, 'markFailed' | 'markSucceeded'>;
};

// One background check: hydrate every business connector, then renew each connected provider whose
// hydration asked for it, in catalog order. The first failure ends the check; it is marked on that
// provider and the rest wait for the next check.
export function createBusinessAuthorizationCheck(ports: BusinessAuthorizationCheckPorts): BusinessAuthorizationCheck {
  return async ({ session, refreshSession }) => {
    const snapshots = await ports.runtime.refresh();
    const order = new Map(ports.catalog().map((entry, index) => [entry.id, index]));
    const due = snapshots
      .filter((snapshot) => snapshot.connected && ports.runtime.requiresAuthorizationRefresh(snapshot.providerKey))
      .sort((a, b) => (order.get(a.providerKey) ?? order.size) - (order.get(b.providerKey) ?? order.size));
    for (const { providerKey } of due) {
      try {
        const preparation = await ports.native.prepareRefresh(providerKey);
        const request = {
          contextId: preparation.contextId,
          devicePublicKey: preparation.devicePublicKey,
          refreshCredential: preparation.refreshCredential,
        };
        let reply;
        try {
          reply = await ports.broker().refresh(providerKey, session.accessToken, request);
        } catch (error) {
          if (!isExpiredSessionFailure(error)) throw error;
          const renewed = await refreshSession();
          if (renewed === null) throw error;
          reply = await ports.broker().refresh(providerKey, renewed.accessToken, request);
        }
        const status = await ports.native.complete(providerKey, reply.credentialEnvelope, preparation.brokerPublicKey);
        ports.runtime.acceptOAuthConnection(status.providerKey, status.discoveryPayload, status.credentialPersistence);
        ports.renewals.markSucceeded(providerKey);
      } catch (error) {
        ports.renewals.markFailed(providerKey);
        throw error;
      }
    }
  };
}

export const refreshDueBusinessAuthorizations: BusinessAuthorizationCheck = createBusinessAuthorizationCheck({
  runtime: businessConnectorRuntime,
  broker: businessOAuthApiClient,
  native: businessOAuthNativePort,
  catalog: () => connectorCatalog.entries(),
  renewals: sharedRenewals,
});
