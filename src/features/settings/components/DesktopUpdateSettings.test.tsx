import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { CallJournalStoragePreferenceError, type CallJournalStorageMode } from '../infrastructure/callJournalStoragePreference';
import type { DesktopUpdatePort } from '../infrastructure/desktopUpdate';
import { DesktopUpdateError } from '../infrastructure/desktopUpdate';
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
});
