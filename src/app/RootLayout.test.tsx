import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { CurrentDeviceSignOutError } from '../shared/session/currentDeviceSignOutClient';
import { IdentitySessionNativeError } from '../shared/session/sessionPort';
import { renderFrame, sessionPort } from './testing/renderFrame';
import { testSession } from '../shared/session/testing/sessionFixtures';

const never = () => new Promise<never>(() => undefined);

describe('session gates', () => {
  it.each(['AUTH_INVALID', 'AUTH_REVOKED'] as const)('sends a visitor whose restore answers %s to /login without a history entry', async (code) => {
    const { router } = renderFrame({ path: '/settings', port: sessionPort({ restore: () => Promise.reject(new IdentitySessionNativeError(code)) }) });
    expect(await screen.findByText('Seite Anmeldung')).toBeTruthy();
    expect(router.state.location.pathname).toBe('/login');
    expect(router.history.length).toBe(1);
    expect(screen.queryByRole('navigation', { name: 'Hauptnavigation' })).toBeNull();
  });

  it('shows the network gate with both actions when the service is unreachable', async () => {
    const restore = vi.fn(() => Promise.reject(new IdentitySessionNativeError('NETWORK_ERROR')));
    renderFrame({ path: '/', port: sessionPort({ restore }) });
    expect(await screen.findByRole('heading', { name: 'Anmeldung wird wiederhergestellt' })).toBeTruthy();
    expect(screen.getByText('Der Dienst ist gerade nicht erreichbar. Deine gespeicherte Anmeldung bleibt erhalten.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Andere E-Mail verwenden' })).toBeTruthy();

    restore.mockImplementationOnce(() => Promise.resolve(testSession()) as never);
    fireEvent.click(screen.getByRole('button', { name: 'Erneut versuchen' }));
    expect(await screen.findByText('Seite Dashboard')).toBeTruthy();
    expect(restore).toHaveBeenCalledTimes(2);
  });

  it('offers only the retry for a keychain failure', async () => {
    renderFrame({ path: '/', port: sessionPort({ restore: () => Promise.reject(new IdentitySessionNativeError('VAULT_ERROR')) }) });
    expect(
      await screen.findByText(
        'Der macOS-Anmeldeschlüsselbund ist nicht verfügbar. Beende Vir-Evazove vollständig und starte deinen Mac neu. Deine gespeicherte Anmeldung bleibt erhalten.',
      ),
    ).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Erneut versuchen' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Andere E-Mail verwenden' })).toBeNull();
  });

  it('shows the gate when the restore has not answered after 12,000 ms, and ignores its late answer', async () => {
    vi.useFakeTimers();
    try {
      let answer: (session: ReturnType<typeof testSession>) => void = () => undefined;
      const restore = vi.fn(() => new Promise<ReturnType<typeof testSession>>((resolve) => (answer = resolve)));
      renderFrame({ path: '/', port: sessionPort({ restore }) });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(11_999);
      });
      expect(screen.getByRole('status', { name: 'Sitzung wird wiederhergestellt' })).toBeTruthy();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1);
      });
      expect(screen.getByRole('heading', { name: 'Anmeldung wird wiederhergestellt' })).toBeTruthy();
      await act(async () => {
        answer(testSession());
        await vi.advanceTimersByTimeAsync(10);
      });
      expect(screen.getByRole('heading', { name: 'Anmeldung wird wiederhergestellt' })).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows "Aktion fehlgeschlagen" when the sign-out from the gate fails, and keeps the gate usable', async () => {
    renderFrame({
      path: '/',
      port: sessionPort({
        restore: () => Promise.reject(new IdentitySessionNativeError('NETWORK_ERROR')),
        clear: () => Promise.reject(new IdentitySessionNativeError('VAULT_ERROR')),
      }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Andere E-Mail verwenden' }));
    expect(await screen.findByText('Aktion fehlgeschlagen')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Erneut versuchen' })).toHaveProperty('disabled', false);
  });

  it('shows the spinner, not the sign-in page, while the restore runs on /login', async () => {
    renderFrame({ path: '/login', port: sessionPort({ restore: never }) });
    expect(await screen.findByRole('status', { name: 'Sitzung wird wiederhergestellt' })).toBeTruthy();
    expect(screen.queryByText('Seite Anmeldung')).toBeNull();
  });

  it('moves a signed-in user from /login to /', async () => {
    const { router } = renderFrame({ path: '/login', port: sessionPort({ restore: () => Promise.resolve(testSession()) }) });
    expect(await screen.findByText('Seite Dashboard')).toBeTruthy();
    expect(router.state.location.pathname).toBe('/');
  });

  it('renders a detached page alone in every session state', async () => {
    renderFrame({ path: '/call-popup', port: sessionPort({ restore: never }) });
    expect(await screen.findByText('Seite Anruf')).toBeTruthy();
    expect(screen.queryByRole('status', { name: /TESTVERSION/u })).toBeNull();
    expect(screen.queryByRole('status', { name: 'Sitzung wird wiederhergestellt' })).toBeNull();
  });

  it('shows an unknown path in the sidebar frame with the not-found content, even when signed out', async () => {
    const { router } = renderFrame({ path: '/nirgendwo', port: sessionPort() });
    expect(await screen.findByRole('navigation', { name: 'Hauptnavigation' })).toBeTruthy();
    expect(router.state.location.pathname).toBe('/nirgendwo');
  });

  it('never shows a protected page under a loosely matching path', async () => {
    const { router } = renderFrame({ path: '/settings/', port: sessionPort() });
    expect(await screen.findByText('Seite Anmeldung')).toBeTruthy();
    expect(router.state.location.pathname).toBe('/login');
  });

  it('marks the active link and the test build', async () => {
    renderFrame({ path: '/settings', port: sessionPort({ restore: () => Promise.resolve(testSession()) }) });
    expect(await screen.findByText('Seite Einstellungen')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Einstellungen' }).getAttribute('aria-current')).toBe('page');
    expect(screen.getByRole('link', { name: 'Dashboard' }).getAttribute('aria-current')).toBeNull();
    expect(screen.getByRole('status', { name: 'TESTVERSION – nicht für Produktivbetrieb' })).toBeTruthy();
  });

  it('keeps the session and says "Abmelden nicht möglich" when the sign-out fails, then succeeds on a second try', async () => {
    const signOutCurrentDevice = vi.fn(() => Promise.reject(new CurrentDeviceSignOutError('NETWORK_ERROR')));
    const { router } = renderFrame({ path: '/', port: sessionPort({ restore: () => Promise.resolve(testSession()), signOutCurrentDevice }) });
    fireEvent.click(await screen.findByRole('button', { name: 'Abmelden' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Abmelden nicht möglich');
    expect(screen.getByText('Seite Dashboard')).toBeTruthy();

    signOutCurrentDevice.mockImplementationOnce(() => Promise.resolve() as never);
    fireEvent.click(screen.getByRole('button', { name: 'Abmelden' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/login'));
  });
});
