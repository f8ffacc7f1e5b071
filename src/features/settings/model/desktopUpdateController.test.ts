// @vitest-environment node
import { deferred, settled } from '@rir-cti/contracts/testing/deferred';
import { CallJournalStoragePreferenceError, type CallJournalStorageMode } from '../api/callJournalStoragePreference';
import { DesktopUpdateError, type DesktopUpdateAvailability, type DesktopUpdatePort } from '../api/desktopUpdate';
import { DesktopUpdateController } from './desktopUpdateController';

const OFFER: DesktopUpdateAvailability = { currentVersion: '0.1.13', nextVersion: '0.2.0', releaseNotes: null };

function updatePort(overrides: Partial<DesktopUpdatePort> = {}): DesktopUpdatePort {
  return {
    check: vi.fn(() => Promise.resolve(OFFER)),
    install: vi.fn(() => Promise.resolve()),
    relaunch: vi.fn(() => Promise.resolve()),
    ...overrides,
  };
}

const storage = (mode: CallJournalStorageMode) => ({ get: vi.fn(() => Promise.resolve({ specVersion: '1.0' as const, mode, vaultKind: 'system_vault' as const })) });

async function checked(port: DesktopUpdatePort) {
  const controller = new DesktopUpdateController(port);
  controller.attach();
  await vi.waitFor(() => expect(controller.getState().card.status).not.toBe('checking'));
  return controller;
}

describe('desktop update controller', () => {
  it.each([
    ['an offer', () => Promise.resolve(OFFER), { status: 'ready', availability: OFFER }],
    ['an installed update', () => Promise.resolve({ ...OFFER, restartRequired: true }), { status: 'restart_ready' }],
    ['a refused check', () => Promise.reject(new DesktopUpdateError('verification_failed')), { status: 'error', code: 'verification_failed', previous: null }],
    ['a failed check', () => Promise.reject(new Error('offline')), { status: 'error', code: 'check_failed', previous: null }],
  ])('shows %s after the first check', async (_case, check, card) => {
    const controller = await checked(updatePort({ check }));
    expect(controller.getState().card).toMatchObject(card);
  });

  it('runs one check at a time and changes nothing after it was detached', async () => {
    const answer = deferred<DesktopUpdateAvailability>();
    const port = updatePort({ check: vi.fn(() => answer.promise) });
    const controller = new DesktopUpdateController(port);
    const detach = controller.attach();
    controller.runCheck();
    expect(port.check).toHaveBeenCalledOnce();
    detach();
    answer.resolve(OFFER);
    await settled();
    expect(controller.getState().card).toEqual({ status: 'checking' });
  });

  it('installs only after a session-only history loss was accepted, with its progress, then restarts', async () => {
    const port = updatePort({
      install: vi.fn<DesktopUpdatePort['install']>((onProgress) => {
        onProgress({ phase: 'verification', downloadedBytes: 10, totalBytes: 10 });
        return Promise.resolve();
      }),
    });
    const controller = await checked(port);
    const sessionOnly = storage('session_only');
    const seen: string[] = [];
    controller.subscribe(() => seen.push(`${controller.getState().card.status}/${controller.getState().gate.status}`));

    await controller.runGated('install', 'not_accepted', sessionOnly);
    expect(controller.getState().gate).toEqual({ status: 'confirmation', action: 'install' });
    expect(port.install).not.toHaveBeenCalled();
    await controller.runGated('install', 'accepted', sessionOnly);
    expect(controller.getState().card).toEqual({ status: 'restart_ready', availability: OFFER });
    expect(seen).toEqual(['ready/checking', 'ready/confirmation', 'ready/checking', 'ready/idle', 'installing/idle', 'installing/idle', 'restart_ready/idle']);

    await controller.runGated('install', 'accepted', sessionOnly);
    expect(port.install).toHaveBeenCalledOnce();
    await controller.runGated('relaunch', 'not_accepted', storage('system_vault'));
    expect(port.relaunch).toHaveBeenCalledOnce();
    expect(sessionOnly.get).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['an unresolved storage switch', new CallJournalStoragePreferenceError('migration_rollback_failed'), 'recovery_required'],
    ['an unreadable storage mode', new CallJournalStoragePreferenceError('preference_unavailable'), 'unavailable'],
    ['a failure without a code', new Error('gone'), 'unavailable'],
  ])('holds the install for %s', async (_case, failure, gate) => {
    const port = updatePort();
    const controller = await checked(port);
    await controller.runGated('install', 'accepted', { get: () => Promise.reject(failure) });
    expect(controller.getState().gate).toEqual({ status: gate, action: 'install' });
    expect(port.install).not.toHaveBeenCalled();
    controller.cancelGate();
    expect(controller.getState().gate).toEqual({ status: 'idle' });
  });

  it('keeps the offer in view after a failed install and says so after a failed restart', async () => {
    const failing = await checked(updatePort({ install: () => Promise.reject(new Error('disk full')) }));
    await failing.runGated('install', 'not_accepted', storage('system_vault'));
    expect(failing.getState().card).toEqual({ status: 'error', code: 'installation_failed', previous: OFFER });

    const restarting = await checked(updatePort({ check: () => Promise.resolve({ ...OFFER, restartRequired: true }), relaunch: () => Promise.reject(new Error('exec')) }));
    await restarting.runGated('relaunch', 'not_accepted', storage('system_vault'));
    expect(restarting.getState().gate).toEqual({ status: 'relaunch_failed', action: 'relaunch' });
  });

  it('refuses a restart before an install and an install while the gate reads the storage mode', async () => {
    const port = updatePort();
    const controller = await checked(port);
    const held = deferred<never>();
    const gated = controller.runGated('install', 'accepted', { get: () => held.promise });
    await controller.runGated('install', 'accepted', storage('system_vault'));
    await controller.runGated('relaunch', 'accepted', storage('system_vault'));
    held.reject(new CallJournalStoragePreferenceError('preference_unavailable'));
    await gated;
    expect(port.install).not.toHaveBeenCalled();
    expect(port.relaunch).not.toHaveBeenCalled();
  });
});
