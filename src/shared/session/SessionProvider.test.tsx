import { act, render } from '@testing-library/react';
import { CurrentDeviceSignOutError } from './currentDeviceSignOutClient';
import { SessionProvider, useSession, type SessionContextValue } from './SessionProvider';
import { IdentitySessionNativeError, type SessionPort } from './sessionPort';
import { issuedSession, testSession } from './testing/sessionFixtures';

function port(overrides: Partial<SessionPort> = {}): SessionPort {
  return {
    restore: vi.fn(() => Promise.resolve(testSession())),
    renew: vi.fn(() => Promise.resolve(testSession('n'.repeat(43)))),
    store: vi.fn(() => Promise.resolve(testSession('s'.repeat(43)))),
    clear: vi.fn(() => Promise.resolve()),
    signOutCurrentDevice: vi.fn(() => Promise.resolve()),
    ...overrides,
  };
}

async function mount(sessionPort: SessionPort): Promise<{ current: () => SessionContextValue }> {
  let value: SessionContextValue | null = null;
  function Probe() {
    value = useSession();
    return null;
  }
  await act(async () => {
    render(
      <SessionProvider port={sessionPort}>
        <Probe />
      </SessionProvider>,
    );
  });
  return {
    current: () => {
      if (!value) throw new Error('not rendered');
      return value;
    },
  };
}

async function settled(session: { current: () => SessionContextValue }, status: string) {
  await vi.waitFor(() => expect(session.current().state.status).toBe(status));
}

const failure = (code: ConstructorParameters<typeof IdentitySessionNativeError>[0]) => () => Promise.reject(new IdentitySessionNativeError(code));

describe('session restore', () => {
  it.each([
    ['a session', () => Promise.resolve(testSession()), { status: 'authenticated', session: testSession() }],
    ['nothing stored', () => Promise.resolve(null), { status: 'anonymous' }],
    ['AUTH_INVALID', failure('AUTH_INVALID'), { status: 'anonymous' }],
    ['AUTH_REVOKED', failure('AUTH_REVOKED'), { status: 'anonymous' }],
    ['a keychain failure', failure('VAULT_ERROR'), { status: 'restore_failed', reason: 'vault' }],
    ['a network failure', failure('NETWORK_ERROR'), { status: 'restore_failed', reason: 'network' }],
    ['a local data failure', failure('LOCAL_ACCOUNT_DATA_ERROR'), { status: 'restore_failed', reason: 'network' }],
    ['an unexpected error', () => Promise.reject(new TypeError('boom')), { status: 'restore_failed', reason: 'network' }],
  ])('with %s', async (_case, restore, expected) => {
    const session = await mount(port({ restore }));
    await vi.waitFor(() => expect(session.current().state).toEqual(expected));
  });

  it('gives up after 12,000 ms with the reason network and ignores the late answer', async () => {
    vi.useFakeTimers();
    try {
      let answer: (value: ReturnType<typeof testSession>) => void = () => undefined;
      const restore = vi.fn(() => new Promise<ReturnType<typeof testSession>>((resolve) => (answer = resolve)));
      const session = await mount(port({ restore }));
      await act(() => vi.advanceTimersByTimeAsync(11_999));
      expect(session.current().state.status).toBe('restoring');
      await act(() => vi.advanceTimersByTimeAsync(2));
      expect(session.current().state).toEqual({ status: 'restore_failed', reason: 'network' });
      await act(async () => answer(testSession()));
      expect(session.current().state.status).toBe('restore_failed');
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it('runs one restore at a time and can be retried after a failure', async () => {
    const restore = vi.fn().mockRejectedValueOnce(new IdentitySessionNativeError('NETWORK_ERROR')).mockResolvedValue(testSession());
    const session = await mount(port({ restore }));
    await settled(session, 'restore_failed');
    await act(async () => {
      const first = session.current().retryRestore();
      expect(session.current().retryRestore()).toBe(first);
      await first;
    });
    expect(session.current().state.status).toBe('authenticated');
    expect(restore).toHaveBeenCalledTimes(2);
  });

  it('useSession outside a provider throws', () => {
    function Lost() {
      useSession();
      return null;
    }
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => render(<Lost />)).toThrow('SessionProvider is missing');
  });
});

describe('session renewal', () => {
  it('runs one native renewal for two calls in the same tick and publishes the new session', async () => {
    const renew = vi.fn(() => Promise.resolve(testSession('n'.repeat(43))));
    const session = await mount(port({ renew }));
    await settled(session, 'authenticated');
    let answers: unknown[] = [];
    await act(async () => {
      answers = await Promise.all([session.current().refresh(), session.current().refresh()]);
    });
    expect(renew).toHaveBeenCalledTimes(1);
    expect(answers).toEqual([testSession('n'.repeat(43)), testSession('n'.repeat(43))]);
    expect(session.current().state).toEqual({ status: 'authenticated', session: testSession('n'.repeat(43)) });
  });

  it.each([
    ['null', () => Promise.resolve(null)],
    ['AUTH_REVOKED', failure('AUTH_REVOKED')],
  ])('%s signs out locally and answers null', async (_case, renew) => {
    const session = await mount(port({ renew }));
    await settled(session, 'authenticated');
    await act(async () => expect(await session.current().refresh()).toBeNull());
    expect(session.current().state.status).toBe('anonymous');
  });

  it('rejects a temporary failure and keeps the session; answers null at once when nobody is signed in', async () => {
    const renew = vi.fn(failure('NETWORK_ERROR'));
    const session = await mount(port({ renew }));
    await settled(session, 'authenticated');
    await act(() => expect(session.current().refresh()).rejects.toMatchObject({ code: 'NETWORK_ERROR' }));
    expect(session.current().state).toEqual({ status: 'authenticated', session: testSession() });

    const anonymous = await mount(port({ restore: () => Promise.resolve(null), renew }));
    await settled(anonymous, 'anonymous');
    await expect(anonymous.current().refresh()).resolves.toBeNull();
    expect(renew).toHaveBeenCalledTimes(1);
  });
});

describe('sign-in hand-over', () => {
  it('is signed in with the port\'s answer; a refused hand-over leaves the state alone', async () => {
    const store = vi.fn().mockRejectedValueOnce(new IdentitySessionNativeError('VAULT_ERROR')).mockResolvedValue(testSession('s'.repeat(43)));
    const session = await mount(port({ restore: () => Promise.resolve(null), store }));
    await settled(session, 'anonymous');
    await act(() => expect(session.current().store(issuedSession())).rejects.toMatchObject({ code: 'VAULT_ERROR' }));
    expect(session.current().state.status).toBe('anonymous');
    await act(() => session.current().store(issuedSession()));
    expect(session.current().state).toEqual({ status: 'authenticated', session: testSession('s'.repeat(43)) });
  });
});

describe('sign-out of this device', () => {
  it('tells the service with the access token, then clears natively, then is anonymous', async () => {
    const calls: string[] = [];
    const sessionPort = port({
      signOutCurrentDevice: vi.fn(async (token: string) => void calls.push(`service ${token.slice(0, 1)}`)),
      clear: vi.fn(async () => void calls.push('native')),
    });
    const session = await mount(sessionPort);
    await settled(session, 'authenticated');
    await act(() => session.current().clear());
    expect(calls).toEqual(['service a', 'native']);
    expect(session.current().state.status).toBe('anonymous');
  });

  it.each([
    ['the service is unreachable', { signOutCurrentDevice: () => Promise.reject(new CurrentDeviceSignOutError('NETWORK_ERROR')) }, 'NETWORK_ERROR'],
    ['the service refuses otherwise', { signOutCurrentDevice: () => Promise.reject(new CurrentDeviceSignOutError('INTERNAL_ERROR')) }, 'INTERNAL_ERROR'],
    ['the keychain delete fails', { clear: failure('VAULT_ERROR') }, 'VAULT_ERROR'],
  ])('stays signed in with the session kept when %s', async (_case, overrides, code) => {
    const session = await mount(port(overrides));
    await settled(session, 'authenticated');
    await act(() => expect(session.current().clear()).rejects.toMatchObject({ code }));
    expect(session.current().state).toEqual({ status: 'authenticated', session: testSession() });
  });

  it('renews a stale access token and repeats the sign-out with the new one', async () => {
    const signOutCurrentDevice = vi.fn().mockRejectedValueOnce(new CurrentDeviceSignOutError('AUTH_INVALID')).mockResolvedValue(undefined);
    const sessionPort = port({ signOutCurrentDevice });
    const session = await mount(sessionPort);
    await settled(session, 'authenticated');
    await act(() => session.current().clear());
    expect(signOutCurrentDevice.mock.calls).toEqual([['a'.repeat(43)], ['n'.repeat(43)]]);
    expect(sessionPort.clear).toHaveBeenCalledTimes(1);
    expect(session.current().state.status).toBe('anonymous');
  });

  it('keeps the renewed session when the repeated sign-out fails', async () => {
    const signOutCurrentDevice = vi.fn().mockRejectedValueOnce(new CurrentDeviceSignOutError('AUTH_REVOKED')).mockRejectedValue(new CurrentDeviceSignOutError('NETWORK_ERROR'));
    const sessionPort = port({ signOutCurrentDevice });
    const session = await mount(sessionPort);
    await settled(session, 'authenticated');
    await act(() => expect(session.current().clear()).rejects.toMatchObject({ code: 'NETWORK_ERROR' }));
    expect(sessionPort.clear).not.toHaveBeenCalled();
    expect(session.current().state).toEqual({ status: 'authenticated', session: testSession('n'.repeat(43)) });
  });

  it.each([
    ['answers no session', () => Promise.resolve(null)],
    ['is revoked', failure('AUTH_REVOKED')],
  ])('clears locally when the renewal after a stale token %s', async (_case, renew) => {
    const sessionPort = port({ renew, signOutCurrentDevice: vi.fn(() => Promise.reject(new CurrentDeviceSignOutError('AUTH_INVALID'))) });
    const session = await mount(sessionPort);
    await settled(session, 'authenticated');
    await act(() => session.current().clear());
    expect(sessionPort.signOutCurrentDevice).toHaveBeenCalledTimes(1);
    expect(sessionPort.clear).toHaveBeenCalledTimes(1);
    expect(session.current().state.status).toBe('anonymous');
  });

  it.each([
    ['answers no session', () => Promise.resolve(null)],
    ['is refused', failure('AUTH_INVALID')],
  ])('shows the signed-out view only once the token is gone, also when the renewal of a retry %s', async (_case, renew) => {
    // The service released the device, the keychain delete failed; the retry finds the access token stale.
    const signOutCurrentDevice = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValue(new CurrentDeviceSignOutError('AUTH_INVALID'));
    const clear = vi.fn().mockRejectedValueOnce(new IdentitySessionNativeError('VAULT_ERROR')).mockRejectedValueOnce(new IdentitySessionNativeError('VAULT_ERROR')).mockResolvedValue(undefined);
    const session = await mount(port({ renew, signOutCurrentDevice, clear }));
    await settled(session, 'authenticated');
    const seen: string[] = [];
    const watch = () => seen.push(session.current().state.status);

    for (let attempt = 0; attempt < 2; attempt += 1) {
      await act(() => expect(session.current().clear()).rejects.toMatchObject({ code: 'VAULT_ERROR' }));
      watch();
    }
    expect(seen).toEqual(['authenticated', 'authenticated']);
    expect(session.current().state).toEqual({ status: 'authenticated', session: testSession() });

    await act(() => session.current().clear());
    expect(clear).toHaveBeenCalledTimes(3);
    expect(session.current().state.status).toBe('anonymous');
  });

  it('fails when the renewal after a stale token fails temporarily', async () => {
    const sessionPort = port({ renew: failure('NETWORK_ERROR'), signOutCurrentDevice: () => Promise.reject(new CurrentDeviceSignOutError('AUTH_INVALID')) });
    const session = await mount(sessionPort);
    await settled(session, 'authenticated');
    await act(() => expect(session.current().clear()).rejects.toMatchObject({ code: 'NETWORK_ERROR' }));
    expect(sessionPort.clear).not.toHaveBeenCalled();
    expect(session.current().state.status).toBe('authenticated');
  });

  it('after a failed restore only clears locally', async () => {
    const sessionPort = port({ restore: failure('NETWORK_ERROR') });
    const session = await mount(sessionPort);
    await settled(session, 'restore_failed');
    await act(() => session.current().clear());
    expect(sessionPort.signOutCurrentDevice).not.toHaveBeenCalled();
    expect(sessionPort.clear).toHaveBeenCalledTimes(1);
    expect(session.current().state.status).toBe('anonymous');
  });
});
