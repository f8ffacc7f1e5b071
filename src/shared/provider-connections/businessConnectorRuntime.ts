export type BusinessProviderSnapshot = {
  readonly providerKey: string;
  readonly displayName: string;
  readonly connected: boolean;
};

export type BusinessSnapshotListener = (snapshots: readonly BusinessProviderSnapshot[]) => void;

export type BusinessConnectorRuntime = {
  ensureReady(): Promise<readonly BusinessProviderSnapshot[]>;
  // Calls the listener at once with the current snapshots, then after every change.
  subscribe(listener: BusinessSnapshotListener): () => void;
};

export type AccountGeneration = {
  // Every sign-in and sign-out: answers requested before then are discarded. Synchronous, never fails.
  resetForAccountChange(): void;
  getAccountGeneration(): number;
};

export class BusinessConnectorRuntimeUnavailableError extends Error {
  constructor() {
    super('Business connector runtime is not available in this build');
    this.name = 'BusinessConnectorRuntimeUnavailableError';
  }
}

let accountGeneration = 0;

// Filled in by the business connector subsystem.
export const businessConnectorRuntime: BusinessConnectorRuntime & AccountGeneration = {
  resetForAccountChange() {
    accountGeneration += 1;
  },
  getAccountGeneration: () => accountGeneration,
  ensureReady: () => Promise.reject(new BusinessConnectorRuntimeUnavailableError()),
  subscribe(listener) {
    listener([]);
    return () => undefined;
  },
};
