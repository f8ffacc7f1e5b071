import { IdentitySessionNativeError } from '../../../shared/session/sessionPort';
import { issuedSession, TEST_INSTALLATION_ID } from '../../../shared/session/testing/sessionFixtures';
import { IdentityApiError } from '../api/identityApiClient';
import { LoginController, type LoginPorts } from './loginController';

const onboardingAnswer = (invitationAvailable: boolean) => ({
  specVersion: '1.0' as const,
  status: 'onboarding_required' as const,
  onboardingToken: 'o'.repeat(43),
  onboardingExpiresAt: '2030-01-01T00:00:00Z',
  invitationAvailable,
});

function login(client: Partial<LoginPorts['client']> = {}, installationId: () => Promise<string> = () => Promise.resolve(TEST_INSTALLATION_ID)) {
  const steps: string[] = [];
  const ports = {
    client: {
      requestOtp: vi.fn(() => Promise.resolve()),
      verifyOtp: vi.fn<LoginPorts['client']['verifyOtp']>(() => Promise.resolve(issuedSession())),
      signOutAllDevicesWithOtp: vi.fn(() => Promise.resolve()),
      createWorkspace: vi.fn<LoginPorts['client']['createWorkspace']>(() => Promise.resolve(issuedSession())),
      acceptWorkspaceInvitation: vi.fn<LoginPorts['client']['acceptWorkspaceInvitation']>(() => Promise.resolve(issuedSession())),
      ...client,
    },
    store: vi.fn(async () => void steps.push('store')),
    home: vi.fn(async () => void steps.push('home')),
    installationId: vi.fn(installationId),
    forgetInstallationId: vi.fn(() => void steps.push('forget installation')),
    clearCode: vi.fn(() => void steps.push('clear code')),
    clearWorkspaceName: vi.fn(() => void steps.push('clear name')),
  };
  return { controller: new LoginController(ports), ports, steps };
}

async function onboarding(invitationAvailable: boolean, client: Partial<LoginPorts['client']> = {}) {
  const started = login({ verifyOtp: () => Promise.resolve(onboardingAnswer(invitationAvailable)), ...client });
  await started.controller.requestCode('neu@example.com');
  await started.controller.signIn('123456');
  return started;
}

describe('login controller', () => {
  it('asks a code for the normalised address and signs in with it, storing the session before leaving', async () => {
    const { controller, ports, steps } = login();
    await controller.requestCode('  Anna@Example.COM ');
    expect(ports.client.requestOtp).toHaveBeenCalledWith('anna@example.com');
    expect(controller.getState()).toMatchObject({ email: 'anna@example.com', error: null });
    await controller.signIn('123456');
    expect(ports.client.verifyOtp).toHaveBeenCalledWith({
      email: 'anna@example.com',
      otp: '123456',
      device: { installationId: TEST_INSTALLATION_ID, platform: 'macos' },
    });
    expect(steps).toEqual(['store', 'home']);
    expect(ports.installationId).toHaveBeenCalledOnce();
  });

  it.each([
    ['a refused code request', { requestOtp: () => Promise.reject(new IdentityApiError('RATE_LIMITED')) }, 'Zu viele Code-Anfragen. Bitte in 15 Minuten erneut versuchen.', null],
    ['a wrong code', { verifyOtp: () => Promise.reject(new IdentityApiError('AUTH_INVALID')) }, 'Code prüfen', 'anna@example.com'],
  ])('shows %s as its text', async (_case, client, error, email) => {
    const { controller, steps } = login(client);
    await controller.requestCode('anna@example.com');
    await controller.signIn('123456');
    expect(controller.getState()).toMatchObject({ error, email });
    expect(steps).toEqual([]);
  });

  it('shows an installation id that cannot be read as the failure of the sign-in that needs it', async () => {
    const { controller, ports } = login({}, () => Promise.reject(new Error('no id')));
    await controller.requestCode('anna@example.com');
    expect(controller.getState().error).toBeNull();
    await controller.signIn('123456');
    expect(controller.getState().error).toBe('Dienst nicht erreichbar');
    expect(ports.client.verifyOtp).not.toHaveBeenCalled();
  });

  it.each([
    [true, 'join'],
    [false, 'choice'],
  ] as const)('leads a new account with an invitation available: %s to the %s view, emptying the code', async (available, view) => {
    const { controller, steps } = await onboarding(available);
    expect(controller.getState().onboarding).toEqual({ onboardingToken: 'o'.repeat(43), view, pending: false });
    expect(steps).toEqual(['clear code']);
  });

  it.each([
    ['a new code is sent', () => Promise.resolve(), 'Alle Geräte abgemeldet. Neuer Login-Code gesendet.', 'available'],
    ['no new code comes', () => Promise.reject(new IdentityApiError('RATE_LIMITED')), 'Alle Geräte abgemeldet. Für den Login neuen Code anfordern.', 'needs_code'],
  ] as const)('signs out every device with the code when %s', async (_case, secondCode, notice, recovery) => {
    const requestOtp = vi.fn<LoginPorts['client']['requestOtp']>().mockResolvedValueOnce().mockImplementationOnce(secondCode);
    const { controller, ports, steps } = login({ requestOtp });
    await controller.requestCode('anna@example.com');
    controller.askSignOutAll();
    expect(controller.getState().recovery).toBe('confirming');
    const running = controller.confirmSignOutAll('123456');
    expect(controller.getState().recovery).toBe('submitting');
    await running;
    expect(ports.client.signOutAllDevicesWithOtp).toHaveBeenCalledWith('anna@example.com', '123456');
    expect(controller.getState()).toMatchObject({ notice, recovery, error: null });
    expect(steps).toEqual(['clear code']);
  });

  it('keeps the code after a refused sign-out of every device and offers it again', async () => {
    const { controller, steps } = login({ signOutAllDevicesWithOtp: () => Promise.reject(new IdentityApiError('AUTH_INVALID')) });
    await controller.requestCode('anna@example.com');
    controller.askSignOutAll();
    await controller.confirmSignOutAll('123456');
    expect(controller.getState()).toMatchObject({ error: 'Code prüfen', recovery: 'available', notice: null });
    expect(steps).toEqual([]);
  });

  it.each([
    ['is sent', () => Promise.resolve(), { notice: 'Code aus der E-Mail eingeben und Abmeldung bestätigen.', recovery: 'available', error: null }],
    ['is refused', () => Promise.reject(new IdentityApiError('RATE_LIMITED')), { notice: null, recovery: 'needs_code', error: 'Zu viele Code-Anfragen. Bitte in 15 Minuten erneut versuchen.' }],
  ] as const)('a recovery code that %s', async (_case, answer, state) => {
    const requestOtp = vi.fn<LoginPorts['client']['requestOtp']>().mockResolvedValueOnce().mockImplementationOnce(answer);
    const { controller, steps } = login({ requestOtp });
    await controller.requestCode('anna@example.com');
    const running = controller.requestRecoveryCode();
    expect(controller.getState().recovery).toBe('requesting_code');
    await running;
    expect(controller.getState()).toMatchObject(state);
    expect(steps).toEqual(['clear code']);
  });

  it('starts over with a new installation id and nothing of the previous address', async () => {
    const { controller, ports, steps } = await onboarding(false);
    controller.startOver();
    expect(controller.getState()).toEqual({ email: null, error: null, notice: null, recovery: 'available', onboarding: null });
    expect(steps).toEqual(['clear code', 'forget installation', 'clear code', 'clear name']);
    expect(ports.installationId).toHaveBeenCalledTimes(2);
  });

  it('creates a workspace with the trimmed name and stays pending until it is signed in', async () => {
    const { controller, ports, steps } = await onboarding(false);
    controller.showView('create');
    const running = controller.createWorkspace('  Neu GmbH ');
    expect(controller.getState().onboarding).toMatchObject({ view: 'create', pending: true });
    await running;
    expect(ports.client.createWorkspace).toHaveBeenCalledWith({
      onboardingToken: 'o'.repeat(43),
      displayName: 'Neu GmbH',
      device: { installationId: TEST_INSTALLATION_ID, platform: 'macos' },
    });
    expect(steps).toEqual(['clear code', 'store', 'home']);
  });

  it('shows a refused workspace creation and lets it be tried again', async () => {
    const { controller } = await onboarding(false, { createWorkspace: () => Promise.reject(new IdentityApiError('CONFLICT')) });
    controller.showView('create');
    await controller.createWorkspace('Neu GmbH');
    expect(controller.getState()).toMatchObject({ error: 'Dieser Workspace konnte nicht angelegt werden.', onboarding: { pending: false } });
    controller.showView('choice');
    expect(controller.getState().error).toBeNull();
  });

  it.each([
    ['is accepted', () => Promise.resolve(issuedSession()), 'succeeded', null],
    ['meets an expired onboarding', () => Promise.reject(new IdentityApiError('AUTH_INVALID')), 'reauthentication_required', 'Anmeldung abgelaufen. Bitte erneut mit deiner E-Mail-Adresse anmelden.'],
    ['fails to hand the session over', () => Promise.reject(new IdentitySessionNativeError('VAULT_ERROR')), 'reauthentication_required', expect.stringContaining('Anmeldeschlüsselbund')],
    ['loses its answer', () => Promise.reject(new IdentityApiError('NETWORK_ERROR')), 'failed', 'Einrichtung konnte nicht abgeschlossen werden.'],
  ])('an invitation that %s', async (_case, acceptWorkspaceInvitation, outcome, error) => {
    const { controller } = await onboarding(true, { acceptWorkspaceInvitation });
    expect(await controller.acceptInvitation('3e9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e')).toBe(outcome);
    expect(controller.getState().error).toEqual(error);
    controller.dismissError();
    expect(controller.getState().error).toBeNull();
  });

  it('accepts an invitation only from the join view', async () => {
    const { controller, ports } = await onboarding(false);
    expect(await controller.acceptInvitation('3e9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e')).toBe('failed');
    expect(ports.client.acceptWorkspaceInvitation).not.toHaveBeenCalled();
  });
});
