import type { BusinessConnectorAdapter } from '@rir-cti/connector-sdk/adapter';

// The order in which the providers' adapters stand in the registry, and so in every snapshot list.
export const BUSINESS_CONNECTOR_ORDER = ['csv', 'hubspot', 'lexware', 'microsoft-365', 'superchat'] as const;

// Each provider's adapter joins this list, in the order above, when its module exists; a provider
// without an adapter is not offered at all.
export const generatedBusinessConnectors: readonly BusinessConnectorAdapter[] = Object.freeze([]);

// A new list each time: changing it does not change the registry.
export function listBusinessConnectors(): BusinessConnectorAdapter[] {
  return [...generatedBusinessConnectors];
}

export function findBusinessConnector(providerKey: string): BusinessConnectorAdapter | null {
  return generatedBusinessConnectors.find((adapter) => adapter.manifest.providerKey === providerKey) ?? null;
}
