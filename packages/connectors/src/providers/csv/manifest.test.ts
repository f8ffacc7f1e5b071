import { connectorCatalog } from '@rir-cti/connector-catalog/connectorCatalog';
import { csvConnector } from './adapter';
import { CSV_FILE_LIMITS } from './manifest';

describe('CSV manifest', () => {
  it('declares a local provider without network permissions, with the limits and operations of its catalog entry', () => {
    const entry = connectorCatalog.find((candidate) => candidate.id === 'csv');
    const { manifest } = csvConnector;
    expect(manifest).toMatchObject({
      providerKey: 'csv',
      displayName: 'CSV-Datei',
      version: '1.1.0',
      capabilities: ['caller-lookup', 'contact-search', 'contact-property-discovery', 'local-dataset-import'],
      credential: { strategy: 'edge-local-tabular-file', acceptedFileExtensions: ['csv'], maximumFileBytes: 5_242_880, maximumRows: 50_000, maximumColumns: 100 },
      httpPermissions: [],
      recordUrlOrigins: [],
    });
    expect(CSV_FILE_LIMITS).toEqual({ acceptedFileExtensions: ['csv'], maximumFileBytes: 5_242_880, maximumRows: 50_000, maximumColumns: 100 });
    expect(entry?.connection).toMatchObject(CSV_FILE_LIMITS);
    expect(manifest.operations).toEqual(entry?.edgeRuntime?.operations);
    expect(csvConnector.recommendedWidgets).toEqual([]);
    expect(Object.isFrozen(csvConnector.recommendedWidgets)).toBe(true);
  });
});
