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

export class BusinessConnectorRuntimeUnavailableError extends Error {
  constructor() {
    super('Business connector runtime is not available in this build');
    this.name = 'BusinessConnectorRuntimeUnavailableError';
  }
}

// Filled in by the business connector subsystem.
export const businessConnectorRuntime: BusinessConnectorRuntime = {
  ensureReady: () => Promise.reject(new BusinessConnectorRuntimeUnavailableError()),
  subscribe(listener) {
    listener([]);
    return () => undefined;
  },
};
