import { telephonyDialer } from '../dialer/telephonyDialer';
import { businessConnectorRuntime } from '../provider-connections/businessConnectorRuntime';
import { installFakeShell, type FakeShell } from '../shell/testing/fakeShell';
import { identitySessionNativePort, IdentitySessionBridge, nativeSessionFailure } from './sessionPort';
import { apiErrorResponse, issuedSession, jsonResponse, TEST_INSTALLATION_ID, testSession } from './testing/sessionFixtures';

describe('native session failures', () => {
  it.each([
    ['AUTH_INVALID', 'AUTH_INVALID'],
    ['AUTH_REVOKED', 'AUTH_REVOKED'],
    ['IDENTITY_SESSION_VAULT_READ_FAILED', 'VAULT_ERROR'],
    ['IDENTITY_SESSION_VAULT_WRITE_FAILED', 'VAULT_ERROR'],
    ['LOCAL_ACCOUNT_SCOPE_MIGRATION_FAILED', 'VAULT_ERROR'],
    ['LOCAL_ACCOUNT_SCOPE_RECOVERY_REQUIRED', 'LOCAL_HISTORY_RECOVERY_REQUIRED'],
    ['LOCAL_ACCOUNT_SCOPE_INVALID', 'LOCAL_ACCOUNT_DATA_ERROR'],
    ['BUSINESS_CONNECTOR_ACCOUNT_CHANGED', 'LOCAL_ACCOUNT_DATA_ERROR'],
    ['BUSINESS_OAUTH_STATE_UNAVAILABLE', 'LOCAL_ACCOUNT_DATA_ERROR'],
    ['CALL_JOURNAL_DELETE_FAILED', 'LOCAL_ACCOUNT_DATA_ERROR'],
    ['LOCAL_CONTACT_DELETE_FAILED', 'LOCAL_ACCOUNT_DATA_ERROR'],
    ['CONTACT_DESTINATION_DELETE_FAILED', 'LOCAL_ACCOUNT_DATA_ERROR'],
    ['LOCAL_TABULAR_DELETE_FAILED', 'LOCAL_ACCOUNT_DATA_ERROR'],
    ['POPUP_LAYOUT_WRITE_FAILED', 'LOCAL_ACCOUNT_DATA_ERROR'],
    ['IDENTITY_SESSION_NETWORK_ERROR', 'NETWORK_ERROR'],
    ['IDENTITY_SESSION_TOKEN_INVALID', 'NETWORK_ERROR'],
    ['IDENTITY_SESSION_CALLER_FORBIDDEN', 'NETWORK_ERROR'],
    ['INSTALLATION_IDENTITY_INVALID', 'NETWORK_ERROR'],
    ['auth_invalid', 'NETWORK_ERROR'],
    [{ not: 'text' }, 'NETWORK_ERROR'],
  ])('%j becomes %s', (answer, code) => {
    expect(nativeSessionFailure({ code: typeof answer === 'string' ? answer : null }).code).toBe(code);
  });
});

describe('identity session bridge inside the shell', () => {
  let shell: FakeShell;
  afterEach(() => shell.uninstall());

  it('restores through the installation id and the native refresh with the identity base URL', async () => {
    shell = installFakeShell({
      answers: { get_or_create_installation_id: () => TEST_INSTALLATION_ID, refresh_identity_session: () => testSession() },
    });
    await expect(identitySessionNativePort.restore()).resolves.toEqual(testSession());
    expect(shell.invocations).toEqual([
      { command: 'get_or_create_installation_id', args: {} },
      { command: 'refresh_identity_session', args: { identityBaseUrl: 'http://127.0.0.1:3101/', deviceInstallationId: TEST_INSTALLATION_ID } },
    ]);
  });

  it.each([
    ['no stored session', () => TEST_INSTALLATION_ID, () => null, null],
    ['a refused refresh', () => TEST_INSTALLATION_ID, () => Promise.reject('IDENTITY_SESSION_VAULT_UNAVAILABLE'), 'VAULT_ERROR'],
    ['a revoked token', () => TEST_INSTALLATION_ID, () => Promise.reject('AUTH_REVOKED'), 'AUTH_REVOKED'],
    ['a reply outside the session schema', () => TEST_INSTALLATION_ID, () => ({ ...testSession(), refreshToken: 'r'.repeat(43) }), 'NETWORK_ERROR'],
    ['an installation id in the 32-digit form', () => '6f1c2a4e7b3d4e8f9a0b1c2d3e4f5a6b', () => testSession(), 'NETWORK_ERROR'],
    ['a refused installation id', () => Promise.reject('INSTALLATION_IDENTITY_INVALID'), () => testSession(), 'NETWORK_ERROR'],
  ])('rotating with %s', async (_case, installation, refresh, outcome) => {
    shell = installFakeShell({ answers: { get_or_create_installation_id: installation, refresh_identity_session: refresh } });
    const rotation = identitySessionNativePort.rotate();
    if (outcome === null) await expect(rotation).resolves.toBeNull();
    else await expect(rotation).rejects.toMatchObject({ message: 'Identity session operation failed', code: outcome });
  });

  it('resets the connectors and the dialer before the hand-over is awaited, and keeps the refresh token out of the answer', async () => {
    let release: (value: boolean) => void = () => undefined;
    shell = installFakeShell({ answers: { install_identity_refresh_token: () => new Promise((resolve) => (release = resolve)) } });
    telephonyDialer.configure({ relayBaseUrl: 'http://127.0.0.1:3102', accessToken: 'x'.repeat(43) });
    const generation = businessConnectorRuntime.getAccountGeneration();

    const installing = identitySessionNativePort.install(issuedSession());
    expect(businessConnectorRuntime.getAccountGeneration()).toBe(generation + 1);
    expect(telephonyDialer.configuration()).toBeNull();
    await vi.waitFor(() => expect(shell.commands()).toEqual(['install_identity_refresh_token']));
    release(false);

    await expect(installing).resolves.toEqual(testSession());
    expect(shell.invocations[0]?.args).toEqual({ refreshToken: 'r'.repeat(43), tenantId: testSession().user.tenantId });
  });

  it.each([
    ['LOCAL_CONTACT_DELETE_FAILED', 'LOCAL_ACCOUNT_DATA_ERROR'],
    ['LOCAL_ACCOUNT_SCOPE_RECOVERY_REQUIRED', 'LOCAL_HISTORY_RECOVERY_REQUIRED'],
    ['LOCAL_ACCOUNT_SCOPE_MIGRATION_FAILED', 'VAULT_ERROR'],
  ])('a hand-over refused with %s rejects with %s', async (refusal, code) => {
    shell = installFakeShell({ answers: { install_identity_refresh_token: () => Promise.reject(refusal) } });
    await expect(identitySessionNativePort.install(issuedSession())).rejects.toMatchObject({ code });
  });

  it('refuses an issued session outside the contract without calling the shell', async () => {
    shell = installFakeShell();
    await expect(identitySessionNativePort.install({ ...issuedSession(), extra: true })).rejects.toThrow('Issued session is invalid');
    expect(shell.commands()).toEqual([]);
  });

  it('clears natively after the resets and maps a refused clear', async () => {
    shell = installFakeShell({ answers: { clear_identity_refresh_token: () => null } });
    const generation = businessConnectorRuntime.getAccountGeneration();
    await expect(identitySessionNativePort.clear()).resolves.toBeUndefined();
    expect(businessConnectorRuntime.getAccountGeneration()).toBe(generation + 1);
    shell.answer('clear_identity_refresh_token', () => Promise.reject('IDENTITY_SESSION_VAULT_WRITE_FAILED'));
    await expect(identitySessionNativePort.clear()).rejects.toMatchObject({ code: 'VAULT_ERROR' });
  });
});

describe('the contact books kept for caller lookups across an account change', () => {
  const OTHER_SCOPE = '0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0';
  const book = {
    content: [{ id: '313ac9b8-4e2f-4f1c-9a5e-9b4f5a0f1c2d', person: { firstName: 'Inge', lastName: 'Beispiel' }, phoneNumbers: { mobile: ['030 1234567'] } }],
    last: true,
  };
  let shell: FakeShell;
  const SCOPE = '7d9f2c4e-8a1b-4c3d-9e5f-0a1b2c3d4e5f';
  let scope = SCOPE;
  afterEach(() => shell.uninstall());

  const lookUp = () => businessConnectorRuntime.resolveCaller({ providerKey: 'lexware', phoneNumber: '+49301234567', widgetIds: [] });
  const bookReads = () =>
    shell.invocations.filter((call) => call.command === 'execute_business_connector_operation' && (call.args.input as { operationId: string }).operationId === 'lookup-contacts').length;

  // Every way the web UI learns that the account may have changed, the purge of another account's
  // data included.
  it.each<[string, () => Promise<unknown>]>([
    ['a sign-in, which purges the data of another account', () => identitySessionNativePort.install(issuedSession())],
    ['a sign-out', () => identitySessionNativePort.clear()],
    [
      'a session renewal that found another account and purged its data',
      async () => {
        scope = OTHER_SCOPE;
        await identitySessionNativePort.rotate();
        await vi.waitFor(() => expect(shell.commands().at(-1)).toBe('get_business_operation_scope'));
        // The first scope again, so that only a book that went makes the next lookup read.
        scope = SCOPE;
      },
    ],
  ])('goes with %s', async (_, change) => {
    shell = installFakeShell({
      answers: {
        get_business_operation_scope: () => scope,
        hydrate_business_connector: (args) => ({
          providerKey: args.providerKey,
          connected: args.providerKey === 'lexware',
          refreshRequired: false,
          reauthorizationRequired: false,
          discoveryPayload: null,
        }),
        execute_business_connector_operation: () => book,
        install_identity_refresh_token: () => true,
        clear_identity_refresh_token: () => null,
        get_or_create_installation_id: () => TEST_INSTALLATION_ID,
        refresh_identity_session: () => testSession(),
      },
    });
    businessConnectorRuntime.resetForAccountChange();
    await businessConnectorRuntime.refresh();
    await expect(lookUp()).resolves.toMatchObject({ status: 'resolved' });
    await lookUp();
    expect(bookReads()).toBe(1);

    await change();
    await businessConnectorRuntime.refresh();
    await expect(lookUp()).resolves.toMatchObject({ status: 'resolved' });
    expect(bookReads()).toBe(2);
  });
});

describe('identity session bridge in a plain browser', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('keeps the refresh token in memory, renews and rotates it, and forgets it when revoked', async () => {
    const bridge = new IdentitySessionBridge('http://127.0.0.1:3101');
    const fetchMock = vi.fn<(input: string, init?: RequestInit) => Promise<Response>>();
    vi.stubGlobal('fetch', fetchMock);
    await expect(bridge.rotate()).resolves.toBeNull();

    await bridge.install(issuedSession('a'.repeat(43), 'first-'.padEnd(43, '1')));
    fetchMock.mockResolvedValueOnce(jsonResponse(200, issuedSession('b'.repeat(43), 'second-'.padEnd(43, '2'))));
    await expect(bridge.rotate()).resolves.toEqual(testSession('b'.repeat(43)));
    const [url, init] = fetchMock.mock.calls[0] ?? [];
    expect(url).toBe('http://127.0.0.1:3101/v1/auth/refresh');
    expect(init).toMatchObject({ method: 'POST', credentials: 'omit', redirect: 'error' });
    expect(JSON.parse(String(init?.body))).toMatchObject({ refreshToken: 'first-'.padEnd(43, '1') });

    fetchMock.mockResolvedValueOnce(apiErrorResponse(401, 'AUTH_REVOKED'));
    await expect(bridge.rotate()).rejects.toMatchObject({ code: 'AUTH_REVOKED' });
    expect(JSON.parse(String(fetchMock.mock.calls[1]?.[1]?.body))).toMatchObject({ refreshToken: 'second-'.padEnd(43, '2') });
    await expect(bridge.rotate()).resolves.toBeNull();
  });

  it('keeps the token on a temporary failure', async () => {
    const bridge = new IdentitySessionBridge('http://127.0.0.1:3101');
    vi.stubGlobal('fetch', vi.fn().mockResolvedValueOnce(apiErrorResponse(429, 'RATE_LIMITED')).mockResolvedValueOnce(jsonResponse(200, issuedSession())));
    await bridge.install(issuedSession());
    await expect(bridge.rotate()).rejects.toMatchObject({ code: 'NETWORK_ERROR' });
    await expect(bridge.rotate()).resolves.toEqual(testSession());
  });
});
