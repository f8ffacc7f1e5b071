import type { BusinessConnectorManifestInput } from '@rir-cti/connector-sdk/manifest';
import { appTokenConnection, remoteCatalogEntry } from '../../catalogEntry';

const { connection, runtime } = remoteCatalogEntry('lexware');
const token = appTokenConnection(connection);

// The Lexware web application, where records open.
export const LEXWARE_APP_ORIGIN = runtime.recordUrlOrigins[0] ?? '';

// Checked when the adapter is defined (adapter.ts).
export const lexwareManifest: BusinessConnectorManifestInput = {
  providerKey: 'lexware',
  displayName: 'Lexware Office',
  version: '1.2.0',
  category: 'business',
  executionTargets: ['edge-runtime'],
  capabilities: ['caller-lookup', 'contact-search', 'contact-create', 'record-open'],
  contactCreate: { optionalFields: ['last-name', 'company-name'] },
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
      pathPrefixes: ['/v1/profile', '/v1/contacts', '/v1/voucherlist'],
      timeoutMilliseconds: 10_000,
      maximumResponseBytes: 5_242_880,
      redirects: 'reject',
    },
  ],
  operations: runtime.operations.map((operation) => ({ ...operation })),
  recordUrlOrigins: [...runtime.recordUrlOrigins],
};
