import { z } from 'zod/mini';
import { deepFreeze } from '@rir-cti/connector-sdk/adapter';
import { ConnectorCatalogEntrySchema, type ConnectorCatalogEntry } from './connectorCatalogEntry';
import { generatedConnectorCatalog } from './generatedConnectorCatalog';

// Checks every entry and fills its defaults; one entry outside the schema throws the schema's error,
// so there is a whole catalog or none.
export function loadConnectorCatalog(entries: readonly unknown[]): readonly ConnectorCatalogEntry[] {
  return deepFreeze(entries.map((entry) => z.parse(ConnectorCatalogEntrySchema, entry)));
}

// Read-only, in generated order; readers find an entry by `id`.
export const connectorCatalog: readonly ConnectorCatalogEntry[] = loadConnectorCatalog(generatedConnectorCatalog);
