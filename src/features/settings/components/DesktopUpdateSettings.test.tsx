import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { readAppVersion, restartProcess } from '../../../shared/shell/appOperations';
import { isInsideDesktopShell } from '../../../shared/shell/shellClient';
import { installFakeShell } from '../../../shared/shell/testing/fakeShell';
import { UPDATER_DOWNLOAD_EVENT } from '../../../shared/shell/updaterOperations';
import { deferred } from '@rir-cti/contracts/testing/deferred';
import { CallJournalStoragePreferenceError, type CallJournalStorageMode } from '../api/callJournalStoragePreference';
import type { DesktopUpdatePort } from '../api/desktopUpdate';
import { DesktopUpdateError, NativeDesktopUpdatePort, updaterPlugin } from '../api/desktopUpdate';
import { DesktopUpdateSettings } from './DesktopUpdateSettings';

function updatePort(overrides: Partial<DesktopUpdatePort> = {}): DesktopUpdatePort {
  return {
    check: vi.fn(() => Promise.resolve({ currentVersion: '0.1.13', nextVersion: '0.2.0', releaseNotes: 'Zeile 1\nZeile 2' })),
    install: vi.fn(() => Promise.resolve()),
    relaunch: vi.fn(() => Promise.resolve()),
    ...overrides,
  };
}

const storage = (mode: CallJournalStorageMode) => ({ get: vi.fn(() => Promise.resolve({ specVersion: '1.0' as const, mode, vaultKind: 'system_vault' as const })) });

describe('update card', () => {
  it('asks to confirm the loss of a session-only history for the install and again for the restart', async () => {
    const port = updatePort();
    render(<DesktopUpdateSettings port={port} storagePreferencePort={storage('session_only')} storageMode="session_only" />);
    fireEvent.click(await screen.findByRole('button', { name: 'Update installieren' }));
    expect(await screen.findByText('Anruf-Historie nur für diese Sitzung')).toBeTruthy();
    expect(port.install).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Trotzdem installieren' }));
    fireEvent.click(await screen.findByRole('button', { name: 'App neu starten' }));
    expect(await screen.findByRole('button', { name: 'Trotzdem neu starten' })).toBeTruthy();
    expect(port.relaunch).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Trotzdem neu starten' }));
    await waitFor(() => expect(port.relaunch).toHaveBeenCalledOnce());
    expect(screen.getByText('Die Anruf-Historie wird nur bis zum nächsten App-Neustart gespeichert.')).toBeTruthy();
  });

  it.each([
    ['an unresolved storage change', 'migration_rollback_failed', 'Update wegen unvollständiger Speicherung angehalten'],
    ['an unreadable storage mode', 'preference_unavailable', 'Speicherung der Anruf-Historie konnte nicht geprüft werden'],
  ] as const)('holds the install for %s', async (_case, code, text) => {
    const port = updatePort();
    const storagePort = { get: () => Promise.reject(new CallJournalStoragePreferenceError(code)) };
    render(<DesktopUpdateSettings port={port} storagePreferencePort={storagePort} storageMode={null} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Update installieren' }));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(port.install).not.toHaveBeenCalled();
  });

  it('shows a failed download with its texts and keeps the release notes in view', async () => {
    const port = updatePort({ install: () => Promise.reject(new DesktopUpdateError('download_failed')) });
    render(<DesktopUpdateSettings port={port} storagePreferencePort={storage('system_vault')} storageMode="system_vault" />);
    fireEvent.click(await screen.findByRole('button', { name: 'Update installieren' }));
    expect(await screen.findByText('Update konnte nicht heruntergeladen werden')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe(
      'Der Download wurde unterbrochen. Versuche es erneut, sobald die Verbindung verfügbar ist.',
    );
    expect(screen.getByText(/Zeile 1/u).textContent).toBe('Zeile 1\nZeile 2');
  });

  it('shows download progress without a known size as "Wird geladen"', async () => {
    const port = updatePort({
      install: (onProgress) => {
        onProgress({ phase: 'download', downloadedBytes: 10, totalBytes: null });
        return new Promise<void>(() => undefined);
      },
    });
    render(<DesktopUpdateSettings port={port} storagePreferencePort={storage('system_vault')} storageMode="system_vault" />);
    fireEvent.click(await screen.findByRole('button', { name: 'Update installieren' }));
    expect(await screen.findByText('Version 0.2.0 wird heruntergeladen')).toBeTruthy();
    expect(screen.getByText('Wird geladen')).toBeTruthy();
  });

  it('walks from the check through download, verification and installation to the restart over the shell', async () => {
    const shell = installFakeShell();
    const check = deferred<unknown>();
    const download = deferred<null>();
    const install = deferred<null>();
    let channel = 0;
    shell.answer('plugin:app|version', () => '0.1.13');
    shell.answer('plugin:updater|check', () => check.promise);
    shell.answer('plugin:updater|download', (args) => {
      channel = args.onEvent as number;
      return download.promise;
    });
    shell.answer('plugin:updater|install', () => install.promise);
    shell.answer('plugin:process|restart', () => null);
    const port = new NativeDesktopUpdatePort({ insideShell: isInsideDesktopShell, plugin: updaterPlugin, readVersion: readAppVersion, restart: restartProcess });
    const send = (event: Record<string, unknown>) => act(() => shell.dispatch(UPDATER_DOWNLOAD_EVENT, { channel, ...event }));
    try {
      render(<DesktopUpdateSettings port={port} storagePreferencePort={storage('system_vault')} storageMode="system_vault" />);
      expect(screen.getByText('Suche nach Updates')).toBeTruthy();
      expect(screen.queryByRole('button')).toBeNull();

      check.resolve({ rid: 3, currentVersion: '0.1.13', version: '0.2.0', notes: ' Neu\nSchneller ', date: null });
      const installButton = await screen.findByRole('button', { name: 'Update installieren' });
      expect(screen.getByText('Version 0.2.0 ist verfügbar')).toBeTruthy();
      expect(screen.getByText(/Neu/u).textContent).toBe('Neu\nSchneller');
      fireEvent.click(installButton);

      await screen.findByText('Version 0.2.0 wird heruntergeladen');
      await waitFor(() => expect(channel).not.toBe(0));
      send({ event: 'Started', contentLength: 200 });
      send({ event: 'Progress', chunkLength: 51 });
      expect(screen.getByText('26 %')).toBeTruthy();
      expect(screen.getByRole('progressbar').getAttribute('value')).toBe('26');
      expect(screen.queryByRole('button')).toBeNull();
      send({ event: 'Progress', chunkLength: 149 });
      expect(screen.getByText('100 %')).toBeTruthy();

      send({ event: 'Finished' });
      expect(screen.getByText('Version 0.2.0 wird sicher geprüft')).toBeTruthy();
      expect(screen.getByText('Sicherheitsprüfung läuft')).toBeTruthy();

      download.resolve(null);
      expect(await screen.findByText('Version 0.2.0 wird installiert')).toBeTruthy();
      expect(screen.getByText('Installation läuft')).toBeTruthy();
      expect(shell.invocations.at(-1)).toEqual({ command: 'plugin:updater|install', args: { rid: 3 } });

      install.resolve(null);
      fireEvent.click(await screen.findByRole('button', { name: 'App neu starten' }));
      expect(screen.getByText('Version 0.2.0 ist bereit')).toBeTruthy();
      expect(screen.getByText('Konten, Verbindungen und Einstellungen bleiben erhalten.')).toBeTruthy();
      await waitFor(() => expect(shell.commands()).toContain('plugin:process|restart'));
      expect(shell.commands().filter((command) => command === 'plugin:updater|check')).toHaveLength(1);
    } finally {
      shell.uninstall();
    }
  });

  it('reads the storage mode anew before the install and again before the restart', async () => {
    const port = updatePort();
    const get = vi
      .fn<() => Promise<{ specVersion: '1.0'; mode: CallJournalStorageMode; vaultKind: 'system_vault' }>>()
      .mockResolvedValueOnce({ specVersion: '1.0', mode: 'session_only', vaultKind: 'system_vault' })
      .mockResolvedValueOnce({ specVersion: '1.0', mode: 'session_only', vaultKind: 'system_vault' })
      .mockRejectedValueOnce(new CallJournalStoragePreferenceError('preference_unavailable'))
      .mockResolvedValue({ specVersion: '1.0', mode: 'system_vault', vaultKind: 'system_vault' });
    // The card was shown with the durable mode; the gate must still catch the switch to this session only.
    render(<DesktopUpdateSettings port={port} storagePreferencePort={{ get }} storageMode="system_vault" />);
    fireEvent.click(await screen.findByRole('button', { name: 'Update installieren' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Trotzdem installieren' }));
    await waitFor(() => expect(port.install).toHaveBeenCalledOnce());

    fireEvent.click(await screen.findByRole('button', { name: 'App neu starten' }));
    expect(await screen.findByText('Speicherung der Anruf-Historie konnte nicht geprüft werden')).toBeTruthy();
    expect(screen.getByText('Das Update bleibt angehalten, damit keine Anruf-Historie unbemerkt verloren geht.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'App neu starten' }) as HTMLButtonElement).disabled).toBe(true);
    expect(port.relaunch).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole('button', { name: 'Erneut versuchen' }));
    await waitFor(() => expect(port.relaunch).toHaveBeenCalledOnce());
    expect(get).toHaveBeenCalledTimes(4);
  });

  it('says so when the restart fails and lets it be tried again', async () => {
    const port = updatePort({
      check: () => Promise.resolve({ currentVersion: '0.1.13', nextVersion: '0.2.0', releaseNotes: null, restartRequired: true }),
      relaunch: vi.fn<() => Promise<void>>().mockRejectedValueOnce(new Error('exec failed')).mockResolvedValue(),
    });
    render(<DesktopUpdateSettings port={port} storagePreferencePort={storage('system_vault')} storageMode={null} />);
    fireEvent.click(await screen.findByRole('button', { name: 'App neu starten' }));
    expect(await screen.findByText('App konnte nicht neu gestartet werden')).toBeTruthy();
    expect(screen.getByText('Die App bleibt geöffnet. Versuche den Neustart erneut.')).toBeTruthy();
    expect(screen.getByText('Die Speicherart der Anruf-Historie wird vor Installation und Neustart geprüft.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Erneut versuchen' }));
    await waitFor(() => expect(port.relaunch).toHaveBeenCalledTimes(2));
  });
});
