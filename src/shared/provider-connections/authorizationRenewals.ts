// Which business providers' last background renewal failed, so that the integrations page can show
// it: a provider whose renewal keeps failing is connected on paper only. The next successful renewal
// or connection clears the mark.

export type AuthorizationRenewals = {
  failed(providerKey: string): boolean;
  markFailed(providerKey: string): void;
  markSucceeded(providerKey: string): void;
  clear(): void;
  // Calls the listener after every change; returns its removal.
  subscribe(listener: () => void): () => void;
};

export function createAuthorizationRenewals(): AuthorizationRenewals {
  const failedKeys = new Set<string>();
  const listeners = new Set<() => void>();
  const change = (apply: () => boolean) => {
    if (apply()) for (const listener of [...listeners]) listener();
  };
  return {
    failed: (providerKey) => failedKeys.has(providerKey),
    markFailed: (providerKey) => change(() => !failedKeys.has(providerKey) && Boolean(failedKeys.add(providerKey))),
    markSucceeded: (providerKey) => change(() => failedKeys.delete(providerKey)),
    clear: () =>
      change(() => {
        const had = failedKeys.size > 0;
        failedKeys.clear();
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

export const authorizationRenewals: AuthorizationRenewals = createAuthorizationRenewals();
