export type ConnectorCategory = 'business' | 'telephony';

export type ConnectorCatalogEntry = {
  readonly id: string;
  readonly name: string;
  readonly category: ConnectorCategory;
  // Empty or the single action "dial", only on telephony entries.
  readonly telephonyActions?: readonly 'dial'[];
  // Every strategy but the external link names the provider key its connection uses.
  readonly connection: { readonly strategy: string; readonly providerKey?: string };
};

export type ConnectorCatalogPort = {
  // Throws when the catalog of this build cannot be read.
  entries(): readonly ConnectorCatalogEntry[];
};

export class ConnectorCatalogUnavailableError extends Error {
  constructor() {
    super('Connector catalog is not available in this build');
    this.name = 'ConnectorCatalogUnavailableError';
  }
}

// Filled in by the connector catalog package.
export const connectorCatalog: ConnectorCatalogPort = {
  entries() {
    throw new ConnectorCatalogUnavailableError();
  },
};
