import type { BusinessConnectorManifestInput } from '@rir-cti/connector-sdk/manifest';
import { appTokenConnection, remoteCatalogEntry } from '../../catalogEntry';

const { connection, runtime } = remoteCatalogEntry('superchat');
const token = appTokenConnection(connection);

// Checked when the adapter is defined (adapter.ts). No record link: no record origin.
export const superchatManifest: BusinessConnectorManifestInput = {
  providerKey: 'superchat',
  displayName: 'Superchat',
  version: '1.3.0',
  category: 'business',
  executionTargets: ['edge-runtime'],
  capabilities: ['caller-lookup', 'contact-search', 'contact-create', 'contact-property-discovery'],
  contactCreate: { optionalFields: ['last-name'] },
  credential: {
    strategy: 'edge-private-app-token',
    setupUrl: token.setupUrl,
    requiredScopes: [...token.requiredScopes],
    secretLabel: token.secretLabel,
  },
  httpPermissions: [
    {
      origin: runtime.apiOrigin,
      methods: ['GET', 'POST'],
      pathPrefixes: ['/v1.0/custom-attributes', '/v1.0/contacts/search', '/v1.0/contacts'],
      timeoutMilliseconds: 8_000,
      maximumResponseBytes: 524_288,
      redirects: 'reject',
    },
  ],
  operations: runtime.operations.map((operation) => ({ ...operation })),
  recordUrlOrigins: [...runtime.recordUrlOrigins],
};
