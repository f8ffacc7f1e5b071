import { BUSINESS_CONNECTOR_ORDER, findBusinessConnector, generatedBusinessConnectors, listBusinessConnectors } from './registry';

describe('business connector registry', () => {
  it('holds each provider once, in registry order', () => {
    expect(generatedBusinessConnectors.map((adapter) => adapter.manifest.providerKey)).toEqual([...BUSINESS_CONNECTOR_ORDER]);
  });

  it('lists a new copy each time, which the caller may change', () => {
    const listed = listBusinessConnectors();
    expect(listed).not.toBe(listBusinessConnectors());
    listed.length = 0;
    expect(listBusinessConnectors()).toEqual([...generatedBusinessConnectors]);
  });

  it('finds an adapter by its exact provider key only', () => {
    for (const adapter of generatedBusinessConnectors) expect(findBusinessConnector(adapter.manifest.providerKey)).toBe(adapter);
    expect(findBusinessConnector('webex-calling')).toBeNull();
    expect(findBusinessConnector('CSV')).toBeNull();
  });
});
