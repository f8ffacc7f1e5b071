import type { BusinessConnectorAdapter } from '@rir-cti/connector-sdk/adapter';
import { csvConnector } from './providers/csv/adapter';
import { hubspotConnector } from './providers/hubspot/adapter';
import { lexwareConnector } from './providers/lexware/adapter';
import { microsoft365Connector } from './providers/microsoft-365/adapter';
import { superchatConnector } from './providers/superchat/adapter';

// The order in which the providers' adapters stand in the registry, and so in every snapshot list.
export const BUSINESS_CONNECTOR_ORDER = ['csv', 'hubspot', 'lexware', 'microsoft-365', 'superchat'] as const;

// Each provider's adapter stands here in the order above.
export const generatedBusinessConnectors: readonly BusinessConnectorAdapter[] = Object.freeze([csvConnector, hubspotConnector, lexwareConnector, microsoft365Connector, superchatConnector]);

// A new list each time: changing it does not change the registry.
export function listBusinessConnectors(): BusinessConnectorAdapter[] {
  return [...generatedBusinessConnectors];
}

export function findBusinessConnector(providerKey: string): BusinessConnectorAdapter | null {
  return generatedBusinessConnectors.find((adapter) => adapter.manifest.providerKey === providerKey) ?? null;
}
