import type { BusinessConnectorManifestInput } from '@rir-cti/connector-sdk/manifest';
import { oauthConnection, remoteCatalogEntry } from '../../catalogEntry';

const { connection, runtime } = remoteCatalogEntry('hubspot');
const oauth = oauthConnection(connection);

export const HUBSPOT_PROVIDER_KEY = 'hubspot';

// Checked when the adapter is defined (adapter.ts).
export const hubspotManifest: BusinessConnectorManifestInput = {
  providerKey: HUBSPOT_PROVIDER_KEY,
  displayName: 'HubSpot',
  version: '1.6.0',
  category: 'business',
  executionTargets: ['edge-runtime'],
  capabilities: [
    'caller-lookup',
    'contact-search',
    'contact-create',
    'contact-property-discovery',
    'company-property-discovery',
    'associated-company-lookup',
    'record-open',
  ],
  contactCreate: { optionalFields: ['last-name', 'company-name'] },
  credential: {
    strategy: 'edge-oauth2-authorization-code',
    requiredScopes: [...oauth.requiredScopes],
    authorizationOrigins: [...oauth.authorizationOrigins],
  },
  httpPermissions: [
    {
      origin: runtime.apiOrigin,
      methods: ['GET', 'POST'],
      pathPrefixes: runtime.operations.map((operation) => operation.path),
      timeoutMilliseconds: 8_000,
      maximumResponseBytes: 2_097_152,
      redirects: 'reject',
    },
  ],
  operations: runtime.operations.map((operation) => ({ ...operation })),
  recordUrlOrigins: [...runtime.recordUrlOrigins],
};
