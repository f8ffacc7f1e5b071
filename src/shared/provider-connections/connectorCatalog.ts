import { connectorCatalog as generatedConnectorCatalog } from '@rir-cti/connector-catalog/connectorCatalog';
import type { ConnectorCatalogEntry as CheckedConnectorCatalogEntry } from '@rir-cti/connector-catalog/connectorCatalogEntry';

export type { CheckedConnectorCatalogEntry };

export type ConnectorCategory = 'business' | 'telephony';

// What the readers of the catalog rely on; every checked entry has these and more.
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

// The seven checked entries of the built-in catalog, in generated order.
export const connectorCatalog: { entries(): readonly CheckedConnectorCatalogEntry[] } = {
  entries: () => generatedConnectorCatalog,
};
