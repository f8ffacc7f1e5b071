import { z } from 'zod/mini';
import { connectorCatalog, loadConnectorCatalog } from './connectorCatalog';
import { generatedConnectorCatalog } from './generatedConnectorCatalog';

const byId = (id: string) => {
  const entry = connectorCatalog.find((candidate) => candidate.id === id);
  if (entry === undefined) throw new Error(`no entry ${id}`);
  return entry;
};

describe('connector catalog', () => {
  it('holds the seven entries in generated order', () => {
    expect(connectorCatalog.map((entry) => entry.id)).toEqual([
      'csv',
      'hubspot',
      'lexware',
      'microsoft-365',
      'placetel-simulator',
      'superchat',
      'webex-calling',
    ]);
  });

  it('fills the defaults of absent fields', () => {
    expect(byId('placetel-simulator')).toMatchObject({
      brandColor: null,
      telephonyActions: [],
      popup: null,
      desktopCallSurface: null,
      edgeRuntime: null,
    });
    expect(byId('hubspot').edgeRuntime?.operations.every((operation) => Array.isArray(operation.allowedQueryParameters))).toBe(true);
  });

  it('gives only Webex Calling a call surface, and only it the dial action', () => {
    expect(byId('webex-calling').desktopCallSurface).toEqual({
      defaultPlacement: 'above_provider_window',
      referenceWindow: { widthPx: 360, heightPx: 224, rightInsetPx: 16, bottomInsetPx: 16, gapPx: 12 },
    });
    expect(connectorCatalog.filter((entry) => entry.desktopCallSurface !== null).map((entry) => entry.id)).toEqual(['webex-calling']);
    expect(connectorCatalog.filter((entry) => entry.telephonyActions.includes('dial')).map((entry) => entry.id)).toEqual(['webex-calling']);
  });

  it('describes every business provider for the edge runtime under its own key, and no telephony provider', () => {
    for (const entry of connectorCatalog) {
      if (entry.category === 'business') {
        expect(entry.connection).toMatchObject({ providerKey: entry.id });
        expect(entry.edgeRuntime).not.toBeNull();
      } else {
        expect(entry.edgeRuntime).toBeNull();
      }
    }
  });

  it('names the source of every mark and of no missing one', () => {
    for (const entry of connectorCatalog) expect(entry.markSource === null).toBe(entry.markDataUrl === null);
  });

  it('lets every next-link read reach its item limit within its page limit', () => {
    const reads = connectorCatalog.flatMap((entry) => entry.edgeRuntime?.operations ?? []).filter((operation) => operation.pagination?.strategy === 'next-link');
    expect(reads.length).toBeGreaterThan(0);
    for (const operation of reads) {
      const query = new URLSearchParams(operation.path.split('?')[1] ?? '');
      const pageSize = Number(query.get('$top') ?? query.get('limit'));
      const pagination = operation.pagination;
      if (pagination?.strategy !== 'next-link') continue;
      expect(pageSize * pagination.maximumPages).toBeGreaterThanOrEqual(pagination.maximumItems);
    }
  });

  it('is read-only through and through', () => {
    const hubspot = byId('hubspot');
    expect(Object.isFrozen(connectorCatalog)).toBe(true);
    expect(Object.isFrozen(hubspot.edgeRuntime?.operations[0])).toBe(true);
    expect(() => {
      (hubspot as { name: string }).name = 'Other';
    }).toThrow(TypeError);
  });

  it('fails to load as a whole when one entry breaks its schema', () => {
    const broken = [...generatedConnectorCatalog.slice(0, 3), { ...generatedConnectorCatalog[3], brandColor: 'blue' }];
    expect(() => loadConnectorCatalog(broken)).toThrow(z.core.$ZodError);
  });
});
