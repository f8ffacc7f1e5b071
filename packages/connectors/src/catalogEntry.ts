import { connectorCatalog } from '@rir-cti/connector-catalog/connectorCatalog';
import type { ConnectorCatalogEntry, ConnectorConnection, ConnectorEdgeRuntime } from '@rir-cti/connector-catalog/connectorCatalogEntry';

type RemoteRuntime = Exclude<ConnectorEdgeRuntime, { credentialKind: 'local-tabular-file' }>;

export type RemoteCatalogEntry = {
  readonly entry: ConnectorCatalogEntry;
  readonly connection: ConnectorConnection;
  readonly runtime: RemoteRuntime;
};

// A remote provider's catalog entry: its operations, origins and credential values are the ones the
// native side runs, so a manifest repeats them from here rather than writing them a second time.
export function remoteCatalogEntry(providerKey: string): RemoteCatalogEntry {
  const entry = connectorCatalog.find((candidate) => candidate.id === providerKey);
  const runtime = entry?.edgeRuntime;
  if (entry === undefined || runtime === null || runtime === undefined || runtime.credentialKind === 'local-tabular-file') {
    throw new Error(`The connector catalog has no remote business provider "${providerKey}"`);
  }
  return { entry, connection: entry.connection, runtime };
}

export function oauthConnection(connection: ConnectorConnection) {
  if (connection.strategy !== 'edge_oauth2_authorization_code') throw new Error('Expected an OAuth connection');
  return connection;
}

export function appTokenConnection(connection: ConnectorConnection) {
  if (connection.strategy !== 'edge_private_app_token') throw new Error('Expected an app token connection');
  return connection;
}
