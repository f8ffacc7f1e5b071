import { createMemoryHistory, createRootRoute, createRouter, RouterProvider, Outlet } from '@tanstack/react-router';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ReactElement } from 'react';
import type { AppVersionPort } from '../api/appVersion';
import {
  CallJournalStoragePreferenceError,
  type CallJournalStorageMode,
  type CallJournalStoragePreferencePort,
  type CallJournalStorageProjection,
} from '../api/callJournalStoragePreference';
import type { DesktopUpdatePort } from '../api/desktopUpdate';
import { sessionOnlyAttention } from '../sessionOnlyAttention';
import { AppVersionFooter } from './AppVersionFooter';
import { SettingsContent } from './SettingsContent';

const record = (mode: CallJournalStorageMode): CallJournalStorageProjection => ({ specVersion: '1.0', mode, vaultKind: 'macos_keychain' });

function preferencePort(initial: CallJournalStorageMode, set?: (mode: CallJournalStorageMode) => Promise<CallJournalStorageProjection>) {
  let mode = initial;
  const listeners = new Set<() => void>();
  const port: CallJournalStoragePreferencePort = {
    get: vi.fn(() => Promise.resolve(record(mode))),
    set: vi.fn(
      set ??
        ((next: CallJournalStorageMode) => {
          mode = next;
          listeners.forEach((listener) => listener());
          return Promise.resolve(record(next));
        }),
    ),
    openVaultManagement: vi.fn(() => Promise.reject(new CallJournalStoragePreferenceError('vault_unavailable'))),
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return port;
}

const updates: DesktopUpdatePort = {
  check: () => Promise.resolve({ currentVersion: '0.1.13', nextVersion: null, releaseNotes: null }),
  install: () => Promise.resolve(),
  relaunch: () => Promise.resolve(),
};
const version: AppVersionPort = { get: () => Promise.resolve('0.1.13') };

// Links need a router around them; the page itself needs nothing else.
function renderInRouter(element: ReactElement) {
  const rootRoute = createRootRoute({ component: () => <>{element}<Outlet /></>, notFoundComponent: () => null });
  const router = createRouter({ routeTree: rootRoute, history: createMemoryHistory({ initialEntries: ['/'] }) });
  return render(<RouterProvider router={router} />);
}

function renderSettings(port: CallJournalStoragePreferencePort, telephonySetupLink?: { to: string; label: string }) {
  return renderInRouter(
    <SettingsContent preferencePort={port} desktopUpdatePort={updates} appVersionPort={version} telephonySetupLink={telephonySetupLink} />,
  );
}

const STORAGE_SWITCH = { name: 'System-Tresor für die Anruf-Historie verwenden' };
const storageSwitch = () => screen.getByRole('switch', STORAGE_SWITCH);

describe('settings page', () => {
  it('switches to session-only storage and the sidebar indicator follows without a reload', async () => {
    const port = preferencePort('system_vault');
    const attention = sessionOnlyAttention(port);
    const notified = vi.fn();
    attention.subscribe(notified);
    renderSettings(port);
    expect(await screen.findByText('Dauerhaft verschlüsselt')).toBeTruthy();
    expect(storageSwitch().getAttribute('aria-checked')).toBe('true');
    await expect(attention.load()).resolves.toBe(false);

    fireEvent.click(storageSwitch());
    expect(await screen.findByText('Nur diese Sitzung')).toBeTruthy();
    expect(screen.getByText('Dauerhafte Speicherung deaktiviert')).toBeTruthy();
    expect(port.set).toHaveBeenCalledWith('session_only');
    expect(notified).toHaveBeenCalledTimes(1);
    await expect(attention.load()).resolves.toBe(true);
    expect(attention.label).toBe('Anruf-Historie nicht dauerhaft gespeichert');
  });

  it('offers the keychain after a keychain failure, and retries the mode the user asked for', async () => {
    const port = preferencePort('system_vault', () => Promise.reject(new CallJournalStoragePreferenceError('vault_unavailable')));
    renderSettings(port);
    fireEvent.click(await screen.findByRole('switch', STORAGE_SWITCH));
    expect(await screen.findByText('macOS-Schlüsselbund konnte nicht verwendet werden')).toBeTruthy();
    expect(screen.getByText('Dauerhaft verschlüsselt')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Schlüsselbund anzeigen' }));
    expect(await screen.findByText('System-Tresor konnte nicht geöffnet werden')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Erneut versuchen' }));
    await waitFor(() => expect(port.set).toHaveBeenCalledTimes(2));
    expect(port.set).toHaveBeenNthCalledWith(1, 'session_only');
    expect(port.set).toHaveBeenNthCalledWith(2, 'session_only');
  });

  it('replaces the storage card with the recovery card when the change cannot be rolled back', async () => {
    const port = preferencePort('system_vault', () => Promise.reject(new CallJournalStoragePreferenceError('migration_rollback_failed')));
    renderSettings(port);
    fireEvent.click(await screen.findByRole('switch', STORAGE_SWITCH));
    expect(await screen.findByText('Speicherwechsel muss geprüft werden')).toBeTruthy();
    expect(screen.queryByRole('switch', STORAGE_SWITCH)).toBeNull();
  });

  it('shows the load failure and still the other cards', async () => {
    const port = preferencePort('system_vault');
    port.get = () => Promise.reject(new CallJournalStoragePreferenceError('preference_unavailable'));
    renderSettings(port);
    expect(await screen.findByText('Einstellung konnte nicht geladen werden')).toBeTruthy();
    expect(await screen.findByText('Version 0.1.13 ist aktuell')).toBeTruthy();
    expect(screen.getByLabelText('App-Version').textContent).toBe('Vir-Evazove · Version 0.1.13');
  });

  it('shows the phone-link card only with the dialer route', async () => {
    const { unmount } = renderSettings(preferencePort('system_vault'));
    expect(await screen.findByText('Dauerhaft verschlüsselt')).toBeTruthy();
    expect(screen.queryByText('Telefonnummern-Links')).toBeNull();
    unmount();
    renderSettings(preferencePort('system_vault'), { to: '/dial', label: 'Telefonie einrichten' });
    expect(await screen.findByRole('link', { name: 'Telefonie einrichten' })).toBeTruthy();
  });
});

describe('version footer', () => {
  it.each([
    ['a version', () => Promise.resolve('0.1.13'), 'Vir-Evazove · Version 0.1.13'],
    ['a failure', () => Promise.reject(new Error('APP_VERSION_INVALID')), 'Vir-Evazove · Version nicht verfügbar'],
  ])('with %s reads its text', async (_case, get, text) => {
    render(<AppVersionFooter port={{ get }} />);
    expect(screen.getByLabelText('App-Version').textContent).toBe('Vir-Evazove · Version wird geladen');
    await waitFor(() => expect(screen.getByLabelText('App-Version').textContent).toBe(text));
  });
});
