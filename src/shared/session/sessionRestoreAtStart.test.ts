import { settled } from '@rir-cti/contracts/testing/deferred';
import { installFakeShell, type CommandAnswer, type FakeShell } from '../shell/testing/fakeShell';
import { desktopSessionPort } from './sessionPort';
import { beginSessionRestoreAtStart, takeSessionRestoreBegunAtStart } from './sessionRestoreAtStart';
import { TEST_INSTALLATION_ID, testSession } from './testing/sessionFixtures';

describe('session restore begun at start', () => {
  let shell: FakeShell | undefined;
  afterEach(() => {
    takeSessionRestoreBegunAtStart();
    shell?.uninstall();
    shell = undefined;
  });

  it('asks its first question at once, once, and is the first restore of the session port; the next asks anew', async () => {
    shell = installFakeShell({
      answers: { get_or_create_installation_id: () => TEST_INSTALLATION_ID, refresh_identity_session: () => testSession() },
    });
    beginSessionRestoreAtStart();
    beginSessionRestoreAtStart();
    expect(shell.commands()).toEqual(['get_or_create_installation_id']);

    await expect(desktopSessionPort.restore()).resolves.toEqual(testSession());
    expect(shell.invocations.at(-1)).toEqual({
      command: 'refresh_identity_session',
      args: { identityBaseUrl: 'http://127.0.0.1:3101/', deviceInstallationId: TEST_INSTALLATION_ID },
    });

    await expect(desktopSessionPort.restore()).resolves.toEqual(testSession());
    expect(shell.commands()).toEqual([
      'get_or_create_installation_id',
      'refresh_identity_session',
      'get_or_create_installation_id',
      'refresh_identity_session',
    ]);
  });

  // Each answer arrives before the session port takes the restore, as when the app's modules load slowly.
  it.each<[string, CommandAnswer, CommandAnswer, string | null, string[]]>([
    ['no stored session', () => TEST_INSTALLATION_ID, () => null, null, ['get_or_create_installation_id', 'refresh_identity_session']],
    ['a revoked token', () => TEST_INSTALLATION_ID, () => Promise.reject('AUTH_REVOKED'), 'AUTH_REVOKED', ['get_or_create_installation_id', 'refresh_identity_session']],
    ['a refused installation id', () => Promise.reject('INSTALLATION_IDENTITY_INVALID'), () => testSession(), 'NETWORK_ERROR', ['get_or_create_installation_id']],
    ['an installation id in the 32-digit form', () => '6f1c2a4e7b3d4e8f9a0b1c2d3e4f5a6b', () => testSession(), 'NETWORK_ERROR', ['get_or_create_installation_id']],
  ])('with %s answers as the restore of the session port would', async (_case, installation, refresh, failure, commands) => {
    shell = installFakeShell({ answers: { get_or_create_installation_id: installation, refresh_identity_session: refresh } });
    beginSessionRestoreAtStart();
    await settled();
    const restore = desktopSessionPort.restore();
    if (failure === null) await expect(restore).resolves.toBeNull();
    else await expect(restore).rejects.toMatchObject({ message: 'Identity session operation failed', code: failure });
    expect(shell.commands()).toEqual(commands);
  });

  it('begins nothing in a plain browser', () => {
    beginSessionRestoreAtStart();
    expect(takeSessionRestoreBegunAtStart()).toBeNull();
  });
});
