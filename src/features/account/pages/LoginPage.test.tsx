import { rendererSession } from '@rir-cti/contracts/identity';
import { act, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { IdentityDouble } from '../../../../tools/service-doubles/src/identity';
import { startDouble, type StartedDouble } from '../../../../tools/service-doubles/src/server';
import { IdentitySessionNativeError, type SessionPort } from '../../../shared/session/sessionPort';
import { issuedSession } from '../../../shared/session/testing/sessionFixtures';
import { IdentityApiClient, IdentityApiError } from '../api/identityApiClient';
import { renderWithRouter } from '../testing/renderWithRouter';
import LoginPage from './LoginPage';

function sessionPort(overrides: Partial<SessionPort> = {}): SessionPort {
  return {
    restore: () => Promise.resolve(null),
    renew: () => Promise.resolve(null),
    store: vi.fn((issued: unknown) => Promise.resolve(rendererSession(issued as ReturnType<typeof issuedSession>))),
    clear: () => Promise.resolve(),
    signOutCurrentDevice: () => Promise.resolve(),
    ...overrides,
  };
}

function renderLogin(client: IdentityApiClient, port = sessionPort()) {
  return { ...renderWithRouter('/login', () => <LoginPage client={client} />, port), port };
}

async function typeEmail(address: string) {
  await userEvent.type(await screen.findByLabelText('E-Mail'), address);
  await userEvent.click(screen.getByRole('button', { name: 'Weiter' }));
  await screen.findByLabelText('Code');
}

describe('sign-in page against the identity service double', () => {
  let double: IdentityDouble;
  let started: StartedDouble;
  let requests: string[];
  let client: IdentityApiClient;

  beforeEach(async () => {
    double = new IdentityDouble();
    started = await startDouble(0, double.routes());
    requests = [];
    client = new IdentityApiClient(started.url, (input, init) => {
      requests.push(new URL(input).pathname);
      return fetch(input, init);
    });
  });
  afterEach(() => started.close());

  it('sends the address trimmed and in lower case, signs in with the code and goes to /', async () => {
    double.addUser('anna@example.com');
    const { port, router } = renderLogin(client);
    expect(await screen.findByRole('heading', { name: 'Willkommen zurück' })).toBeTruthy();
    await typeEmail('  Anna@Example.COM ');
    expect(screen.getByPlaceholderText('Code aus der E-Mail eingeben').getAttribute('autocomplete')).toBe('one-time-code');
    await userEvent.type(screen.getByLabelText('Code'), double.lastCode('anna@example.com') ?? '');
    await userEvent.click(screen.getByRole('button', { name: 'Anmelden' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/'));
    expect(port.store).toHaveBeenCalledWith(expect.objectContaining({ tokenType: 'Bearer', refreshToken: expect.any(String) }));
    expect(double.deviceList()).toMatchObject([{ platform: 'macos', status: 'active' }]);
  });

  it.each(['12345', '12a456'])('refuses the code %s locally', async (code) => {
    renderLogin(client);
    await typeEmail('anna@example.com');
    await userEvent.type(screen.getByLabelText('Code'), code);
    await userEvent.click(screen.getByRole('button', { name: 'Anmelden' }));
    expect((await screen.findByRole('alert')).textContent).toBe('6-stelligen Code eingeben');
    expect(requests).toEqual(['/v1/auth/otp/send']);
  });

  it('asks for a code before signing out all devices', async () => {
    renderLogin(client);
    await typeEmail('anna@example.com');
    await userEvent.click(screen.getByRole('button', { name: 'Von allen Geräten abmelden' }));
    expect((await screen.findByRole('alert')).textContent).toBe('6-stelligen Code eingeben');
    expect(screen.queryByRole('group', { name: 'Abmeldung bestätigen' })).toBeNull();
    expect(requests).toEqual(['/v1/auth/otp/send']);
  });

  it('signs out all devices with the code and sends a new one', async () => {
    double.addUser('anna@example.com');
    renderLogin(client);
    await typeEmail('anna@example.com');
    const firstCode = double.lastCode('anna@example.com') ?? '';
    await userEvent.type(screen.getByLabelText('Code'), firstCode);
    await userEvent.click(screen.getByRole('button', { name: 'Von allen Geräten abmelden' }));
    const group = await screen.findByRole('group', { name: 'Abmeldung bestätigen' });
    expect(group.textContent).toContain('Alle aktiven Sitzungen werden beendet. Lokale Anrufhistorien bleiben erhalten.');
    await userEvent.click(screen.getByRole('button', { name: 'Alle abmelden' }));
    expect((await screen.findByRole('status')).textContent).toBe('Alle Geräte abgemeldet. Neuer Login-Code gesendet.');
    expect((screen.getByLabelText('Code') as HTMLInputElement).value).toBe('');
    expect(requests).toEqual(['/v1/auth/otp/send', '/v1/auth/otp/devices/sign-out-all', '/v1/auth/otp/send']);
  });

  it('leads a new address to create a workspace, refusing an empty or too long name', async () => {
    const { port, router } = renderLogin(client);
    await typeEmail('neu@example.com');
    await userEvent.type(screen.getByLabelText('Code'), double.lastCode('neu@example.com') ?? '');
    await userEvent.click(screen.getByRole('button', { name: 'Anmelden' }));
    expect(await screen.findByRole('heading', { name: 'Workspace einrichten' })).toBeTruthy();
    expect(screen.getByText('Lege ein Unternehmen an oder tritt über eine Einladung bei.')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: /Workspace anlegen/u }));

    const field = await screen.findByLabelText('Unternehmen / Workspace');
    for (const name of ['   ', 'x'.repeat(121)]) {
      await userEvent.clear(field);
      await userEvent.type(field, name);
      await userEvent.click(screen.getByRole('button', { name: 'Workspace anlegen' }));
      expect((await screen.findByRole('alert')).textContent).toBe('Namen eingeben');
    }
    expect(requests).not.toContain('/v1/onboarding/workspaces');
    await userEvent.clear(field);
    await userEvent.type(field, '  Neu GmbH ');
    await userEvent.click(screen.getByRole('button', { name: 'Workspace anlegen' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/'));
    expect(port.store).toHaveBeenCalledTimes(1);
  });

  it('opens an available invitation at once and joins after the confirmation', async () => {
    double.addInvitation('ben@example.com', { workspaceName: 'Nordlicht GmbH', role: 'supervisor' });
    const { router } = renderLogin(client);
    await typeEmail('ben@example.com');
    await userEvent.type(screen.getByLabelText('Code'), double.lastCode('ben@example.com') ?? '');
    await userEvent.click(screen.getByRole('button', { name: 'Anmelden' }));
    expect(await screen.findByRole('heading', { name: 'Einladung annehmen' })).toBeTruthy();
    expect(await screen.findByText('Nordlicht GmbH')).toBeTruthy();
    expect(screen.getByText('Du wurdest als Supervisor eingeladen.')).toBeTruthy();
    expect(requests).not.toContain('/v1/onboarding/invitations/accept');
    await userEvent.click(screen.getByRole('button', { name: 'Einladung annehmen' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/'));
  });

});

// A client whose answers a test sets one by one.
function scriptedClient(overrides: Partial<IdentityApiClient>): IdentityApiClient {
  const client = new IdentityApiClient('http://127.0.0.1:3101', () => Promise.reject(new TypeError('offline')));
  return Object.assign(client, { requestOtp: vi.fn(() => Promise.resolve()), ...overrides });
}

const onboardingAnswer = (invitationAvailable: boolean) =>
  Promise.resolve({
    specVersion: '1.0' as const,
    status: 'onboarding_required' as const,
    onboardingToken: 'o'.repeat(43),
    onboardingExpiresAt: '2030-01-01T00:00:00Z',
    invitationAvailable,
  });

describe('sign-in page texts', () => {
  it.each([
    ['a wrong code', new IdentityApiError('AUTH_INVALID'), 'Code prüfen'],
    ['too many requests', new IdentityApiError('RATE_LIMITED'), 'Zu viele Code-Anfragen. Bitte in 15 Minuten erneut versuchen.'],
    ['a device of another account', new IdentityApiError('CONFLICT'), 'Dieses Gerät ist noch mit einem anderen Konto verbunden. Andere E-Mail wählen und erneut anmelden.'],
    ['a time-out', new IdentityApiError('NETWORK_ERROR'), 'Dienst nicht erreichbar'],
    ['a service error', new IdentityApiError('INTERNAL_ERROR'), 'Dienst nicht erreichbar'],
  ])('shows %s as its text', async (_case, failure, text) => {
    renderLogin(scriptedClient({ verifyOtp: () => Promise.reject(failure) }));
    await typeEmail('anna@example.com');
    await userEvent.type(screen.getByLabelText('Code'), '123456');
    await userEvent.click(screen.getByRole('button', { name: 'Anmelden' }));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
  });

  it.each([
    ['VAULT_ERROR', 'Der macOS-Anmeldeschlüsselbund ist nicht verfügbar. Vir-Evazove vollständig beenden, den Mac neu starten und erneut anmelden.'],
    [
      'LOCAL_HISTORY_RECOVERY_REQUIRED',
      'Die vorhandene Anrufhistorie konnte deinem Konto nicht sicher zugeordnet werden. Sie wurde nicht gelöscht. Bitte wende dich an den Support, bevor du lokale App-Daten entfernst.',
    ],
    ['LOCAL_ACCOUNT_DATA_ERROR', 'Lokale Kontodaten konnten nicht sicher gewechselt werden. App neu starten und erneut anmelden.'],
  ] as const)('stays on the page when the hand-over fails with %s', async (code, text) => {
    const port = sessionPort({ store: () => Promise.reject(new IdentitySessionNativeError(code)) });
    const { router } = renderLogin(scriptedClient({ verifyOtp: () => Promise.resolve(issuedSession()) }), port);
    await typeEmail('anna@example.com');
    await userEvent.type(screen.getByLabelText('Code'), '123456');
    await userEvent.click(screen.getByRole('button', { name: 'Anmelden' }));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(router.state.location.pathname).toBe('/login');
  });

  it('after signing out everywhere without a new code offers only the recovery code request', async () => {
    const requestOtp = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new IdentityApiError('RATE_LIMITED')).mockResolvedValue(undefined);
    renderLogin(scriptedClient({ requestOtp, signOutAllDevicesWithOtp: () => Promise.resolve() }));
    await typeEmail('anna@example.com');
    await userEvent.type(screen.getByLabelText('Code'), '123456');
    await userEvent.click(screen.getByRole('button', { name: 'Von allen Geräten abmelden' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Alle abmelden' }));
    expect((await screen.findByRole('status')).textContent).toBe('Alle Geräte abgemeldet. Für den Login neuen Code anfordern.');
    expect(screen.queryByRole('button', { name: 'Von allen Geräten abmelden' })).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Neuen Code zum Abmelden anfordern' }));
    expect((await screen.findByRole('status')).textContent).toBe('Code aus der E-Mail eingeben und Abmeldung bestätigen.');
    expect(screen.getByRole('button', { name: 'Von allen Geräten abmelden' })).toBeTruthy();
  });

  it('a failed sign-out of all devices shows its text and returns to the code step', async () => {
    renderLogin(scriptedClient({ signOutAllDevicesWithOtp: () => Promise.reject(new IdentityApiError('AUTH_INVALID')) }));
    await typeEmail('anna@example.com');
    await userEvent.type(screen.getByLabelText('Code'), '123456');
    await userEvent.click(screen.getByRole('button', { name: 'Von allen Geräten abmelden' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Alle abmelden' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Code prüfen');
    expect(screen.getByRole('button', { name: 'Von allen Geräten abmelden' })).toBeTruthy();
  });

  it.each([
    ['AUTH_INVALID', 'create', 'Anmeldung abgelaufen. Bitte erneut mit deiner E-Mail-Adresse anmelden.'],
    ['CONFLICT', 'create', 'Dieser Workspace konnte nicht angelegt werden.'],
    ['NOT_FOUND', 'create', 'Einrichtung konnte nicht abgeschlossen werden.'],
  ] as const)('shows a workspace creation refused with %s as its text', async (code, _action, text) => {
    renderLogin(scriptedClient({ verifyOtp: () => onboardingAnswer(false), createWorkspace: () => Promise.reject(new IdentityApiError(code)) }));
    await typeEmail('neu@example.com');
    await userEvent.type(screen.getByLabelText('Code'), '123456');
    await userEvent.click(screen.getByRole('button', { name: 'Anmelden' }));
    await userEvent.click(await screen.findByRole('button', { name: /Workspace anlegen/u }));
    await userEvent.type(await screen.findByLabelText('Unternehmen / Workspace'), 'Neu GmbH');
    await userEvent.click(screen.getByRole('button', { name: 'Workspace anlegen' }));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(screen.getByRole('button', { name: 'Workspace anlegen' })).toHaveProperty('disabled', false);
  });

  it('never repeats an acceptance whose answer was lost; "Erneut prüfen" checks again first', async () => {
    const invitation = { id: '3e9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e', workspaceName: 'Nordlicht GmbH', role: 'member' as const, expiresAt: '2099-01-01T00:00:00Z' };
    const previewWorkspaceInvitation = vi.fn(() => Promise.resolve({ specVersion: '1.0' as const, invitation }));
    const acceptWorkspaceInvitation = vi.fn(() => Promise.reject(new IdentityApiError('NETWORK_ERROR')));
    renderLogin(scriptedClient({ verifyOtp: () => onboardingAnswer(true), previewWorkspaceInvitation, acceptWorkspaceInvitation }));
    await typeEmail('ben@example.com');
    await userEvent.type(screen.getByLabelText('Code'), '123456');
    await userEvent.click(screen.getByRole('button', { name: 'Anmelden' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Einladung annehmen' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Einrichtung konnte nicht abgeschlossen werden.');
    expect(screen.getByText('Die Einladung konnte nicht bestätigt werden. Bitte erneut prüfen.')).toBeTruthy();
    expect(acceptWorkspaceInvitation).toHaveBeenCalledTimes(1);

    await userEvent.click(screen.getByRole('button', { name: 'Erneut prüfen' }));
    await userEvent.click(await screen.findByRole('button', { name: 'Einladung annehmen' }));
    await waitFor(() => expect(acceptWorkspaceInvitation).toHaveBeenCalledTimes(2));
    expect(previewWorkspaceInvitation).toHaveBeenCalledTimes(2);
  });

  it('shows an invitation whose expiry equals the current time as missing', async () => {
    const now = Date.parse('2031-05-01T10:00:00Z');
    vi.spyOn(Date, 'now').mockReturnValue(now);
    try {
      renderLogin(
        scriptedClient({
          verifyOtp: () => onboardingAnswer(true),
          previewWorkspaceInvitation: () =>
            Promise.resolve({ specVersion: '1.0', invitation: { id: '3e9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e', workspaceName: 'Nordlicht GmbH', role: 'admin', expiresAt: new Date(now).toISOString() } }),
        }),
      );
      await typeEmail('ben@example.com');
      await userEvent.type(screen.getByLabelText('Code'), '123456');
      await userEvent.click(screen.getByRole('button', { name: 'Anmelden' }));
      expect(await screen.findByText('Keine gültige Einladung')).toBeTruthy();
      expect(screen.getByText('Die Einladung fehlt, ist abgelaufen oder wurde zurückgezogen. Bitte deinen Admin fragen.')).toBeTruthy();
    } finally {
      vi.restoreAllMocks();
    }
  });

  it('turns an invitation that expired while shown into "missing" without a request', async () => {
    const expiresAt = new Date(Date.now() + 60_000).toISOString();
    const acceptWorkspaceInvitation = vi.fn();
    renderLogin(
      scriptedClient({
        verifyOtp: () => onboardingAnswer(true),
        previewWorkspaceInvitation: () => Promise.resolve({ specVersion: '1.0', invitation: { id: '3e9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e', workspaceName: 'Nordlicht GmbH', role: 'admin', expiresAt } }),
        acceptWorkspaceInvitation,
      }),
    );
    await typeEmail('ben@example.com');
    await userEvent.type(screen.getByLabelText('Code'), '123456');
    await userEvent.click(screen.getByRole('button', { name: 'Anmelden' }));
    expect(await screen.findByText('Du wurdest als Administrator eingeladen.')).toBeTruthy();
    const later = Date.now() + 60_000;
    vi.spyOn(Date, 'now').mockReturnValue(later);
    await act(() => userEvent.click(screen.getByRole('button', { name: 'Einladung annehmen' })));
    expect(await screen.findByText('Keine gültige Einladung')).toBeTruthy();
    expect(acceptWorkspaceInvitation).not.toHaveBeenCalled();
    vi.restoreAllMocks();
  });
});
