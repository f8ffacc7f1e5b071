import { businessConnectorRuntime, type BusinessConnectorRuntime } from './businessConnectorRuntime';

// Which business providers are connected on paper only, so that the pages can say so and offer the
// connection again: those whose last background renewal failed, and those whose stored credential the
// business system refused (a key revoked there, a withdrawn grant). A successful renewal or connection
// clears both marks; a later operation the provider answers clears a refusal. The marks belong to the
// account: the session clears them at every account change.

export type AuthorizationRenewals = {
  failed(providerKey: string): boolean;
  refused(providerKey: string): boolean;
  markFailed(providerKey: string): void;
  markRefused(providerKey: string): void;
  // An operation succeeded: the credential works again, whatever a renewal did.
  markAccepted(providerKey: string): void;
  markSucceeded(providerKey: string): void;
  clear(): void;
  // Calls the listener after every change; returns its removal.
  subscribe(listener: () => void): () => void;
};

export function createAuthorizationRenewals(): AuthorizationRenewals {
  const failedKeys = new Set<string>();
  const refusedKeys = new Set<string>();
  const listeners = new Set<() => void>();
  const change = (apply: () => boolean) => {
    if (apply()) for (const listener of [...listeners]) listener();
  };
  const add = (keys: Set<string>, providerKey: string) => !keys.has(providerKey) && Boolean(keys.add(providerKey));
  return {
    failed: (providerKey) => failedKeys.has(providerKey),
    refused: (providerKey) => refusedKeys.has(providerKey),
    markFailed: (providerKey) => change(() => add(failedKeys, providerKey)),
    markRefused: (providerKey) => change(() => add(refusedKeys, providerKey)),
    markAccepted: (providerKey) => change(() => refusedKeys.delete(providerKey)),
    // Both, so that either mark clears.
    markSucceeded: (providerKey) => change(() => [failedKeys.delete(providerKey), refusedKeys.delete(providerKey)].includes(true)),
    clear: () =>
      change(() => {
        const had = failedKeys.size + refusedKeys.size > 0;
        failedKeys.clear();
        refusedKeys.clear();
        return had;
      }),
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

// What the providers answer the runtime's operations marks and clears their refusals.
export function followCredentialVerdicts(
  runtime: Pick<BusinessConnectorRuntime, 'subscribeCredentialVerdicts'>,
  renewals: Pick<AuthorizationRenewals, 'markRefused' | 'markAccepted'>,
): () => void {
  return runtime.subscribeCredentialVerdicts((providerKey, verdict) => {
    if (verdict === 'refused') renewals.markRefused(providerKey);
    else renewals.markAccepted(providerKey);
  });
}

export const authorizationRenewals: AuthorizationRenewals = createAuthorizationRenewals();
followCredentialVerdicts(businessConnectorRuntime, authorizationRenewals);
