import { installFakeShell, type FakeShell } from '../shell/testing/fakeShell';
import { desktopSessionPort, nativeSessionFailure } from './sessionPort';
import { testSession } from './testing/sessionFixtures';

describe('native session failures', () => {
  it.each([
    ['AUTH_INVALID', 'AUTH_INVALID'],
    ['AUTH_REVOKED', 'AUTH_REVOKED'],
    ['IDENTITY_SESSION_VAULT_READ_FAILED', 'VAULT_ERROR'],
    ['LOCAL_ACCOUNT_SCOPE_MIGRATION_FAILED', 'VAULT_ERROR'],
    ['LOCAL_ACCOUNT_SCOPE_RECOVERY_REQUIRED', 'LOCAL_HISTORY_RECOVERY_REQUIRED'],
    ['LOCAL_CONTACT_DELETE_FAILED', 'LOCAL_ACCOUNT_DATA_ERROR'],
    ['LOCAL_ACCOUNT_SCOPE_UNAVAILABLE', 'LOCAL_ACCOUNT_DATA_ERROR'],
    ['POPUP_LAYOUT_WRITE_FAILED', 'LOCAL_ACCOUNT_DATA_ERROR'],
    ['IDENTITY_SESSION_NETWORK_ERROR', 'NETWORK_ERROR'],
    ['IDENTITY_SESSION_CALLER_FORBIDDEN', 'NETWORK_ERROR'],
    [{ not: 'text' }, 'NETWORK_ERROR'],
  ])('%j becomes %s', (answer, code) => {
    expect(nativeSessionFailure({ code: typeof answer === 'string' ? answer : null }).code).toBe(code);
  });
});

describe('desktop session port', () => {
  let shell: FakeShell | null = null;
  afterEach(() => shell?.uninstall());

  it('answers no session outside the shell', async () => {
    await expect(desktopSessionPort.restore()).resolves.toBeNull();
  });

  it('restores through the installation id and the native refresh with the identity base URL', async () => {
    shell = installFakeShell({
      answers: {
        get_or_create_installation_id: () => 'installation-0123456789',
        refresh_identity_session: () => testSession(),
      },
    });
    await expect(desktopSessionPort.restore()).resolves.toEqual(testSession());
    expect(shell.invocations).toEqual([
      { command: 'get_or_create_installation_id', args: {} },
      {
        command: 'refresh_identity_session',
        args: { identityBaseUrl: 'http://127.0.0.1:3101/', deviceInstallationId: 'installation-0123456789' },
      },
    ]);
  });

  it.each([
    ['a refused refresh', () => Promise.reject('IDENTITY_SESSION_VAULT_UNAVAILABLE'), 'VAULT_ERROR'],
    ['a reply outside the session schema', () => ({ ...testSession(), refreshToken: 'x' }), 'NETWORK_ERROR'],
  ])('maps %s', async (_case, answer, code) => {
    shell = installFakeShell({ answers: { get_or_create_installation_id: () => 'installation-0123456789', refresh_identity_session: answer } });
    await expect(desktopSessionPort.restore()).rejects.toMatchObject({ code });
  });
});
