import { installFakeShell, type FakeShell } from '../shell/testing/fakeShell';
import { createBusinessOAuthNativePort } from './businessOAuthNativePort';
import * as shellClient from '../shell/shellClient';
import { BusinessOAuthNativeError } from './providerErrors';
import { BROKER_KEY, CONTEXT_ID, DEVICE_KEY, envelope } from './testing/providerFixtures';

describe('the native OAuth port', () => {
  let shell: FakeShell | null = null;
  afterEach(() => {
    shell?.uninstall();
    shell = null;
  });

  it('refuses at once outside the shell', async () => {
    const port = createBusinessOAuthNativePort(shellClient);
    await expect(port.prepare('hubspot')).rejects.toEqual(new BusinessOAuthNativeError('BUSINESS_OAUTH_NATIVE_UNAVAILABLE'));
    await expect(port.prepareRefresh('hubspot')).rejects.toMatchObject({ code: 'BUSINESS_OAUTH_NATIVE_UNAVAILABLE' });
    await expect(port.complete('hubspot', envelope(), BROKER_KEY)).rejects.toMatchObject({ code: 'BUSINESS_OAUTH_NATIVE_UNAVAILABLE' });
  });

  it.each([
    ['a business code', 'BUSINESS_CONNECTOR_VAULT_WRITE_FAILED', 'BUSINESS_CONNECTOR_VAULT_WRITE_FAILED'],
    ['another code', 'LOCAL_ACCOUNT_SCOPE_UNAVAILABLE', 'NATIVE_ERROR'],
    ['free text', 'missing field providerKey', 'NATIVE_ERROR'],
  ])('turns %s into its native error', async (_case, refusal, code) => {
    shell = installFakeShell({ answers: { prepare_business_oauth: () => Promise.reject(refusal) } });
    await expect(createBusinessOAuthNativePort(shellClient).prepare('hubspot')).rejects.toEqual(new BusinessOAuthNativeError(code));
  });

  it('checks every reply and the envelope before it is handed over', async () => {
    const install = { providerKey: 'hubspot', connected: true, discoveryPayload: null, credentialPersistence: 'process_memory' };
    shell = installFakeShell({
      answers: {
        prepare_business_oauth: () => ({ contextId: CONTEXT_ID, devicePublicKey: DEVICE_KEY, extra: true }),
        complete_business_oauth: () => install,
        prepare_business_oauth_refresh: () => ({
          contextId: CONTEXT_ID,
          devicePublicKey: DEVICE_KEY,
          refreshCredential: envelope('credential-handoff'),
          brokerPublicKey: BROKER_KEY,
        }),
      },
    });
    const port = createBusinessOAuthNativePort(shellClient);
    await expect(port.prepare('hubspot')).rejects.toMatchObject({ code: 'NATIVE_ERROR' });
    await expect(port.prepareRefresh('hubspot')).rejects.toMatchObject({ code: 'NATIVE_ERROR' });
    await expect(port.complete('hubspot', { ...envelope(), nonce: 'N' }, BROKER_KEY)).rejects.toMatchObject({ code: 'NATIVE_ERROR' });
    await expect(port.complete('hubspot', envelope(), BROKER_KEY)).resolves.toEqual(install);
    expect(shell.invocations.filter((call) => call.command === 'complete_business_oauth')).toEqual([
      { command: 'complete_business_oauth', args: { providerKey: 'hubspot', brokerPublicKey: BROKER_KEY, envelope: envelope() } },
    ]);
  });
});
