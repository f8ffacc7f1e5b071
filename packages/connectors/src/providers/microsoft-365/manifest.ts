import type { BusinessConnectorManifestInput } from '@rir-cti/connector-sdk/manifest';
import { oauthConnection, remoteCatalogEntry } from '../../catalogEntry';

const { connection, runtime } = remoteCatalogEntry('microsoft-365');
const oauth = oauthConnection(connection);

// Checked when the adapter is defined (adapter.ts). Records are not opened: no record origin.
export const microsoft365Manifest: BusinessConnectorManifestInput = {
  providerKey: 'microsoft-365',
  displayName: 'Microsoft 365 / Outlook',
  version: '1.1.0',
  category: 'business',
  executionTargets: ['edge-runtime'],
  capabilities: ['caller-lookup', 'contact-search', 'contact-create'],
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
      pathPrefixes: ['/v1.0/me/contacts'],
      timeoutMilliseconds: 10_000,
      maximumResponseBytes: 5_242_880,
      redirects: 'reject',
    },
  ],
  operations: runtime.operations.map((operation) => ({ ...operation })),
  recordUrlOrigins: [...runtime.recordUrlOrigins],
};
