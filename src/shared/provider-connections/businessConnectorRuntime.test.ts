import { listBusinessConnectors } from '@rir-cti/connectors/registry';
import { installFakeShell, type FakeShell } from '../shell/testing/fakeShell';
import { businessConnectorRuntime } from './businessConnectorRuntime';
import { connectorCatalog } from './connectorCatalog';

const SCOPE = '7d9f2c4e-8a1b-4c3d-9e5f-0a1b2c3d4e5f';

describe('the web view business connector runtime', () => {
  let shell: FakeShell | null = null;
  afterEach(() => {
    shell?.uninstall();
    shell = null;
  });

  it('holds one snapshot per registered adapter', () => {
    expect(businessConnectorRuntime.getSnapshot().map((snapshot) => snapshot.providerKey)).toEqual(
      listBusinessConnectors().map((adapter) => adapter.manifest.providerKey),
    );
  });

  it('reaches the native commands through the shell client, whose refusal codes pass through unchanged', async () => {
    const generation = businessConnectorRuntime.getAccountGeneration();
    await expect(businessConnectorRuntime.captureNativeAccountScope(generation)).rejects.toMatchObject({ code: 'EDGE_RUNTIME_UNAVAILABLE' });

    shell = installFakeShell({ answers: { get_business_operation_scope: () => SCOPE } });
    await expect(businessConnectorRuntime.captureNativeAccountScope(generation)).resolves.toBe(SCOPE);
    shell.answer('get_business_operation_scope', () => Promise.reject('BUSINESS_CONNECTOR_FORBIDDEN'));
    await expect(businessConnectorRuntime.captureNativeAccountScope(generation)).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_FORBIDDEN' });
    expect(shell.invocations).toEqual([
      { command: 'get_business_operation_scope', args: {} },
      { command: 'get_business_operation_scope', args: {} },
    ]);
  });
});

describe('the web view connector catalog', () => {
  it('lists the checked entries, Webex Calling the one that can dial', () => {
    const entries = connectorCatalog.entries();
    expect(entries).toHaveLength(7);
    expect(entries.filter((entry) => entry.telephonyActions.includes('dial')).map((entry) => entry.connection)).toEqual([
      { strategy: 'oauth2_authorization_code_pkce', providerKey: 'webex-calling' },
    ]);
  });
});
