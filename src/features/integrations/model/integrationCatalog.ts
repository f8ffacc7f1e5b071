import type { ConnectorConnection } from '@rir-cti/connector-catalog/connectorCatalogEntry';
import { errorCode } from '@rir-cti/contracts/failureCode';
import { connectorCatalog, type CheckedConnectorCatalogEntry } from '../../../shared/provider-connections/connectorCatalog';
import {
  BusinessOAuthApiError,
  BusinessOAuthNativeError,
  ProviderAuthorizationTimeoutError,
  ProviderBrowserOpenError,
  ProviderConnectionApiError,
} from '../../../shared/provider-connections/providerErrors';
import { HIDDEN_CATALOG_ENTRY_ID } from '../../../shared/provider-connections/providerSetupPort';

// What the integrations page computes without side effects: the visible catalog, the content of
// the two slots, the search and the reasons of failed setups.

export type IntegrationCategory = 'telephony' | 'business';

export type IntegrationCatalogEntry = {
  readonly id: string;
  readonly name: string;
  readonly category: IntegrationCategory;
  readonly description: string;
  readonly capabilities: readonly string[];
  readonly availability: CheckedConnectorCatalogEntry['availability'];
  readonly setup: ConnectorConnection;
  readonly markDataUrl: string | null;
  readonly brandColor: string | null;
};

export function projectIntegrationCatalog(entries: readonly CheckedConnectorCatalogEntry[]): readonly IntegrationCatalogEntry[] {
  return entries
    .filter((entry) => entry.id !== HIDDEN_CATALOG_ENTRY_ID)
    .map((entry) => ({
      id: entry.id,
      name: entry.name,
      category: entry.category,
      description: entry.description,
      capabilities: entry.capabilities,
      availability: entry.availability,
      setup: entry.connection,
      markDataUrl: entry.markDataUrl,
      brandColor: entry.brandColor,
    }));
}

export const integrationCatalog: readonly IntegrationCatalogEntry[] = projectIntegrationCatalog(connectorCatalog.entries());

export function catalogProviderKey(entry: IntegrationCatalogEntry): string | null {
  return entry.setup.strategy === 'external_url' ? null : entry.setup.providerKey;
}

// Connected without a browser.
export const isLocalEntry = (entry: IntegrationCatalogEntry) =>
  entry.setup.strategy === 'edge_private_app_token' || entry.setup.strategy === 'edge_local_tabular_file';

export type IntegrationConnection = {
  readonly telephonyIntegrationId: string | null;
  readonly businessIntegrationIds: readonly string[];
};

export const emptyIntegrationConnection: IntegrationConnection = Object.freeze({ telephonyIntegrationId: null, businessIntegrationIds: [] });

const entryOf = (catalog: readonly IntegrationCatalogEntry[], id: string, category: IntegrationCategory) =>
  catalog.find((entry) => entry.id === id && entry.category === category);

export function reconcileIntegrationConnectionCatalog(
  connection: IntegrationConnection,
  catalog: readonly IntegrationCatalogEntry[],
): IntegrationConnection {
  const telephony = connection.telephonyIntegrationId;
  return {
    telephonyIntegrationId: telephony !== null && entryOf(catalog, telephony, 'telephony') ? telephony : null,
    businessIntegrationIds: connection.businessIntegrationIds.filter((id) => entryOf(catalog, id, 'business')),
  };
}

export function selectTelephonyIntegration(
  connection: IntegrationConnection,
  catalog: readonly IntegrationCatalogEntry[],
  id: string,
): IntegrationConnection {
  return entryOf(catalog, id, 'telephony') ? { ...connection, telephonyIntegrationId: id } : connection;
}

export function addBusinessIntegration(
  connection: IntegrationConnection,
  catalog: readonly IntegrationCatalogEntry[],
  id: string,
): IntegrationConnection {
  if (!entryOf(catalog, id, 'business') || connection.businessIntegrationIds.includes(id)) return connection;
  return { ...connection, businessIntegrationIds: [...connection.businessIntegrationIds, id] };
}

export const disconnectTelephonyIntegration = (connection: IntegrationConnection): IntegrationConnection => ({
  ...connection,
  telephonyIntegrationId: null,
});

export const disconnectBusinessIntegration = (connection: IntegrationConnection, id: string): IntegrationConnection => ({
  ...connection,
  businessIntegrationIds: connection.businessIntegrationIds.filter((present) => present !== id),
});

export function isSelected(connection: IntegrationConnection, entry: IntegrationCatalogEntry): boolean {
  return entry.category === 'telephony' ? connection.telephonyIntegrationId === entry.id : connection.businessIntegrationIds.includes(entry.id);
}

const germanLowerCase = (text: string) => text.toLocaleLowerCase('de-DE');

export function filterIntegrationCatalog(
  entries: readonly IntegrationCatalogEntry[],
  query: string,
): { telephony: readonly IntegrationCatalogEntry[]; business: readonly IntegrationCatalogEntry[] } {
  const needle = germanLowerCase(query.trim());
  const kept =
    needle === ''
      ? entries
      : entries.filter((entry) => germanLowerCase([entry.name, entry.description, ...entry.capabilities].join(' ')).includes(needle));
  return { telephony: kept.filter((entry) => entry.category === 'telephony'), business: kept.filter((entry) => entry.category === 'business') };
}

export type SetupErrorReason =
  | 'server_configuration'
  | 'browser'
  | 'credential'
  | 'authorization_timeout'
  | 'network'
  | 'session'
  | 'secure_storage'
  | 'local_installation';

const VAULT_MARK = '_VAULT_';

export function setupErrorReason(error: unknown): SetupErrorReason {
  if (error instanceof ProviderAuthorizationTimeoutError) return 'authorization_timeout';
  if (error instanceof ProviderBrowserOpenError) return 'browser';
  if (error instanceof ProviderConnectionApiError || error instanceof BusinessOAuthApiError) {
    if (error.code === 'AUTH_INVALID' || error.code === 'AUTH_REVOKED') return 'session';
    if (error.code === 'DEPENDENCY_UNAVAILABLE') return 'server_configuration';
    return 'network';
  }
  if (error instanceof BusinessOAuthNativeError) return error.code.includes(VAULT_MARK) ? 'secure_storage' : 'local_installation';
  return 'local_installation';
}

// A refused key: the keychain when the native code names the vault, else the key itself.
export function localBusinessConnectionErrorReason(error: unknown): SetupErrorReason {
  return errorCode(error)?.includes(VAULT_MARK) === true ? 'secure_storage' : 'credential';
}
