import { callerResolutionOf, withoutBusinessConnectors } from './callerResolution';

describe('the caller-resolution port of the connector runtime', () => {
  const complete = {
    ensureSelectedWidgets: () => Promise.resolve([]),
    resolveCaller: () => Promise.resolve({ status: 'not-found', widgets: [] }),
    contactCreateTargets: () => Promise.resolve([]),
    createContact: () => Promise.resolve({ outcome: 'created' }),
    ensureReady: () => Promise.resolve([]),
  };

  it('uses a runtime that has every member', () => {
    expect(callerResolutionOf(complete)).toBe(complete);
  });

  it('works as with no connector connected while the runtime lacks a member', async () => {
    const { createContact: _missing, ...partial } = complete;
    void _missing;
    const port = callerResolutionOf(partial);
    expect(port).toBe(withoutBusinessConnectors);
    await expect(port.ensureSelectedWidgets([{ providerKey: 'hubspot', widgetIds: ['name'] }])).resolves.toEqual([]);
    await expect(port.contactCreateTargets()).resolves.toEqual([]);
  });
});
