// @vitest-environment node
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { connectorCatalog } from './connectorCatalog';
import type { ConnectorCatalogEntry } from './connectorCatalogEntry';

// The native provider catalog serves the same five business providers: each of its entries is this
// catalog's entry re-keyed. This compares the two once the native catalog text exists (another
// file may be named in VIR_NATIVE_PROVIDER_CATALOG).
const NATIVE_CATALOG_PATH = process.env.VIR_NATIVE_PROVIDER_CATALOG ?? 'native/src/connectors/provider_catalog.json';
const nativeCatalogFile = fileURLToPath(new URL(NATIVE_CATALOG_PATH, new URL('../../../', import.meta.url)));

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// JSON null means absent natively, and an absent list of query parameters means an empty one.
function withoutAbsent(value: Json): Json {
  if (Array.isArray(value)) return value.map(withoutAbsent);
  if (value === null || typeof value !== 'object') return value;
  return Object.fromEntries(
    Object.entries(value)
      .filter(([, member]) => member !== null)
      .map(([key, member]) => [key, withoutAbsent(member)]),
  );
}

function nativeRecordOf(entry: ConnectorCatalogEntry): Json {
  const { connection, edgeRuntime } = entry;
  if (edgeRuntime === null || !('providerKey' in connection)) throw new Error(`${entry.id} has no edge runtime`);
  const { credentialKind, ...runtimeFields } = edgeRuntime;
  return withoutAbsent({
    providerKey: connection.providerKey,
    credentialStrategy: connection.strategy,
    requiredScopes: 'requiredScopes' in connection ? [...connection.requiredScopes] : [],
    credentialKind,
    ...(JSON.parse(JSON.stringify(runtimeFields)) as Record<string, Json>),
  });
}

function nativeRecordRead(provider: Json): Json {
  const record = withoutAbsent(provider) as { operations?: Json[] };
  return {
    ...record,
    operations: (record.operations ?? []).map((operation) => ({ allowedQueryParameters: [], ...(operation as Record<string, Json>) })),
  };
}

describe('agreement with the native provider catalog', () => {
  if (!existsSync(nativeCatalogFile)) {
    it.skip(`is checked once ${NATIVE_CATALOG_PATH} exists (not found, so the catalogs are not compared)`, () => undefined);
    return;
  }

  const nativeCatalog = JSON.parse(readFileSync(nativeCatalogFile, 'utf8')) as Json[];
  const business = connectorCatalog.filter((entry) => entry.category === 'business');

  it('serves the business providers, in the same order', () => {
    expect(nativeCatalog.map((provider) => (provider as { providerKey: string }).providerKey)).toEqual(business.map((entry) => entry.id));
  });

  it.each(business.map((entry) => [entry.id, entry] as const))('holds the same values for %s', (id, entry) => {
    const provider = nativeCatalog.find((candidate) => (candidate as { providerKey: string }).providerKey === id) ?? null;
    expect(nativeRecordRead(provider)).toEqual(nativeRecordOf(entry));
  });
});
