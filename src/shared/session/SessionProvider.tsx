import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { ActiveDesktopSession, DesktopSessionState } from './activeSession';
import { CurrentDeviceSignOutError } from './currentDeviceSignOutClient';
import { desktopSessionPort, IdentitySessionNativeError, type SessionPort } from './sessionPort';

export const SESSION_RESTORE_TIMEOUT_MILLISECONDS = 12_000;

export type SessionContextValue = {
  state: DesktopSessionState;
  store(issuedSession: unknown): Promise<void>;
  clear(): Promise<void>;
  refresh(): Promise<ActiveDesktopSession | null>;
  retryRestore(): Promise<void>;
};

const SessionContext = createContext<SessionContextValue | null>(null);

export class SessionRestoreTimeoutError extends Error {
  constructor() {
    super('SESSION_RESTORE_TIMEOUT');
    this.name = 'SessionRestoreTimeoutError';
  }
}

function isSignedOutAnswer(error: unknown): boolean {
  return error instanceof IdentitySessionNativeError && (error.code === 'AUTH_INVALID' || error.code === 'AUTH_REVOKED');
}

function isStaleAccessToken(error: unknown): boolean {
  return error instanceof CurrentDeviceSignOutError && (error.code === 'AUTH_INVALID' || error.code === 'AUTH_REVOKED');
}

function restoreOutcome(result: ActiveDesktopSession | null): DesktopSessionState {
  return result ? { status: 'authenticated', session: result } : { status: 'anonymous' };
}

function restoreFailure(error: unknown): DesktopSessionState {
  if (isSignedOutAnswer(error)) return { status: 'anonymous' };
  const vault = error instanceof IdentitySessionNativeError && error.code === 'VAULT_ERROR';
  return { status: 'restore_failed', reason: vault ? 'vault' : 'network' };
}

export function SessionProvider({ port = desktopSessionPort, children }: { port?: SessionPort; children?: ReactNode }) {
  const [state, setStateValue] = useState<DesktopSessionState>({ status: 'restoring' });
  // Operations read the newest state before React renders it.
  const stateRef = useRef(state);
  const restoreRef = useRef<Promise<void> | null>(null);
  const renewalRef = useRef<Promise<ActiveDesktopSession | null> | null>(null);
  const mountedRef = useRef(true);

  const setState = useCallback((next: DesktopSessionState) => {
    stateRef.current = next;
    if (mountedRef.current) setStateValue(next);
  }, []);

  const retryRestore = useCallback((): Promise<void> => {
    if (restoreRef.current) return restoreRef.current;
    setState({ status: 'restoring' });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_resolve, reject) => {
      timer = setTimeout(() => reject(new SessionRestoreTimeoutError()), SESSION_RESTORE_TIMEOUT_MILLISECONDS);
    });
    // The native call is not cancelled at the time-out; its late answer is simply dropped.
    const running = Promise.race([port.restore(), timeout])
      .then(
        (result) => setState(restoreOutcome(result)),
        (error: unknown) => setState(restoreFailure(error)),
      )
      .finally(() => {
        clearTimeout(timer);
        restoreRef.current = null;
      });
    restoreRef.current = running;
    return running;
  }, [port, setState]);

  // One native renewal at a time, shared by everyone who asks meanwhile. Its answer is a session, or null
  // when the service says the device is signed out; what that means for the state is the caller's rule.
  const renew = useCallback((): Promise<ActiveDesktopSession | null> => {
    if (renewalRef.current) return renewalRef.current;
    const running = port
      .renew()
      .catch((error: unknown) => {
        if (!isSignedOutAnswer(error)) throw error;
        return null;
      })
      .finally(() => {
        renewalRef.current = null;
      });
    renewalRef.current = running;
    return running;
  }, [port]);

  const refresh = useCallback(async (): Promise<ActiveDesktopSession | null> => {
    if (!renewalRef.current && stateRef.current.status !== 'authenticated') return null;
    const session = await renew();
    setState(restoreOutcome(session));
    return session;
  }, [renew, setState]);

  const store = useCallback(
    async (issuedSession: unknown) => {
      const session = await port.store(issuedSession);
      setState({ status: 'authenticated', session });
    },
    [port, setState],
  );

  // The state turns anonymous only after the service has released the device and the native store
  // is empty, so a network or keychain failure never shows a false sign-out.
  const clear = useCallback(async () => {
    const current = stateRef.current;
    if (current.status === 'authenticated') {
      try {
        await port.signOutCurrentDevice(current.session.accessToken);
      } catch (error) {
        if (!isStaleAccessToken(error)) throw error;
        // A new session is published and signed out in turn; none means the device is gone already. Either
        // way the signed-out view waits for the native clear below: the token may still be stored.
        const renewed = await renew();
        if (renewed) {
          setState({ status: 'authenticated', session: renewed });
          await port.signOutCurrentDevice(renewed.accessToken);
        }
      }
    }
    await port.clear();
    setState({ status: 'anonymous' });
  }, [port, renew, setState]);

  useEffect(() => {
    mountedRef.current = true;
    void retryRestore();
    return () => {
      mountedRef.current = false;
    };
  }, [retryRestore]);

  const value = useMemo(() => ({ state, store, clear, refresh, retryRestore }), [state, store, clear, refresh, retryRestore]);
  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

export function useSession(): SessionContextValue {
  const value = useContext(SessionContext);
  if (!value) throw new Error('SessionProvider is missing');
  return value;
}
