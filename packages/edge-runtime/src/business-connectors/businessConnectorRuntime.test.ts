import { SCOPE } from './testing/businessConnectorFakes';
import { PHONE, setup } from './testing/runtimeHarness';

describe('createBusinessConnectorRuntime', () => {
  it.each([
    ['connect', (runtime: ReturnType<typeof setup>['runtime']) => runtime.connect('webex-calling', 'k')],
    ['persistCredential', (runtime: ReturnType<typeof setup>['runtime']) => runtime.persistCredential('webex-calling')],
    ['disconnect', (runtime: ReturnType<typeof setup>['runtime']) => runtime.disconnect('webex-calling')],
    ['openRecord', (runtime: ReturnType<typeof setup>['runtime']) => runtime.openRecord('webex-calling', 'https://webexapis.com/')],
    ['discoverWidgets', (runtime: ReturnType<typeof setup>['runtime']) => runtime.discoverWidgets('webex-calling')],
    ['acceptOAuthConnection', (runtime: ReturnType<typeof setup>['runtime']) => Promise.resolve().then(() => runtime.acceptOAuthConnection('webex-calling', null))],
    ['resolveCaller', (runtime: ReturnType<typeof setup>['runtime']) => runtime.resolveCaller({ providerKey: 'webex-calling', phoneNumber: PHONE, widgetIds: [], expectedAccountScope: SCOPE })],
  ])('%s refuses a provider without an adapter before any native call', async (_member, call) => {
    const h = setup();
    await expect(call(h.runtime)).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_UNAVAILABLE' });
    expect(h.native.calls).toEqual([]);
  });
});
