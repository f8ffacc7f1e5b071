import type { BusinessConnectorManifestInput } from '@rir-cti/connector-sdk/manifest';

// What the import dialog and the native reader allow for one CSV file.
export const CSV_FILE_LIMITS = Object.freeze({
  acceptedFileExtensions: ['csv'] as const,
  maximumFileBytes: 5_242_880,
  maximumRows: 50_000,
  maximumColumns: 100,
});

const operation = (id: string, path: string) => ({
  id,
  method: 'POST',
  path,
  timeoutMilliseconds: 2_000,
  maximumRequestBytes: 2_048,
  maximumResponseBytes: 262_144,
}) as const;

// Checked when the adapter is defined (adapter.ts). The paths only name the operations: the native
// side answers both from the encrypted dataset, and no request ever leaves the device.
export const csvManifest: BusinessConnectorManifestInput = {
  providerKey: 'csv',
  displayName: 'CSV-Datei',
  version: '1.1.0',
  category: 'business',
  executionTargets: ['edge-runtime'],
  capabilities: ['caller-lookup', 'contact-search', 'contact-property-discovery', 'local-dataset-import'],
  credential: {
    strategy: 'edge-local-tabular-file',
    acceptedFileExtensions: [...CSV_FILE_LIMITS.acceptedFileExtensions],
    maximumFileBytes: CSV_FILE_LIMITS.maximumFileBytes,
    maximumRows: CSV_FILE_LIMITS.maximumRows,
    maximumColumns: CSV_FILE_LIMITS.maximumColumns,
  },
  httpPermissions: [],
  operations: [operation('lookup-contact', '/local/csv/lookup'), operation('search-contacts', '/local/csv/search')],
  recordUrlOrigins: [],
};
