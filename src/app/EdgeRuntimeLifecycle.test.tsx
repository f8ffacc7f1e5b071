import { act, render } from '@testing-library/react';
import type { CallDeliveryRuntimeFactory, RelayStatusListener } from '../shared/call-delivery/callDeliveryRuntime';
import type { BusinessAuthorizationCheck } from '../shared/provider-connections/refreshDueBusinessAuthorizations';
import type { ActiveDesktopSession } from '../shared/session/activeSession';
import { SessionProvider, useSession, type SessionContextValue } from '../shared/session/SessionProvider';
import { BUSINESS_AUTHORIZATION_CHECK_MILLISECONDS, defaultEdgeRuntimePorts, EdgeRuntimeLifecycle, EdgeRuntimePortsContext, type EdgeRuntimePorts } from './EdgeRuntimeLifecycle';
import { installFakeShell } from '../shared/shell/testing/fakeShell';
import { sessionPort } from './testing/renderFrame';
import { testSession } from '../shared/session/testing/sessionFixtures';

type Harness = {
  log: string[];
  statusListeners: RelayStatusListener[];
  checks: { resolve: () => void }[];
  session: () => SessionContextValue;
};

function setup({ inside = true, label = 'main', renew }: { inside?: boolean; label?: string; renew?: () => Promise<ActiveDesktopSession | null> } = {}) {
  const log: string[] = [];
  const statusListeners: RelayStatusListener[] = [];
  const checks: { resolve: () => void }[] = [];
  const createCallDeliveryRuntime: CallDeliveryRuntimeFactory = (listener) => {
    statusListeners.push(listener);
    const run = statusListeners.length;
    return {
      start: async ({ accessToken }) => {
        log.push(`start delivery ${run} ${accessToken.slice(0, 1)}`);
      },
      stop: async () => {
        log.push(`stop delivery ${run}`);
      },
    };
  };
  const refreshDueBusinessAuthorizations: BusinessAuthorizationCheck = ({ session }) => {
    log.push(`check ${session.accessToken.slice(0, 1)}`);
    return new Promise<void>((resolve) => checks.push({ resolve }));
  };
  const ports: EdgeRuntimePorts = {
    telephonyDialer: { configure: (configuration) => log.push(configuration ? `dialer ${configuration.relayBaseUrl} ${configuration.accessToken.slice(0, 1)}` : 'dialer null') },
    createCallDeliveryRuntime,
    refreshDueBusinessAuthorizations,
    relayBaseUrl: 'http://127.0.0.1:3102',
    isInsideDesktopShell: () => inside,
    currentWindowLabel: () => label,
  };
  let value: SessionContextValue | null = null;
  function Probe() {
    value = useSession();
    return null;
  }
  const port = sessionPort({
    restore: () => Promise.resolve(testSession('a'.repeat(43))),
    renew: vi.fn(renew ?? (() => Promise.resolve(testSession('b'.repeat(43))))),
  });
  render(
    <EdgeRuntimePortsContext.Provider value={ports}>
      <SessionProvider port={port}>
        <Probe />
        <EdgeRuntimeLifecycle />
      </SessionProvider>
    </EdgeRuntimePortsContext.Provider>,
  );
  const harness: Harness = { log, statusListeners, checks, session: () => value as unknown as SessionContextValue };
  return { ...harness, port };
}

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

describe('signed-in runtime', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('configures the dialer, starts delivery and checks authorizations in that order, and undoes them on sign-out', async () => {
    const harness = setup();
    await flush();
    expect(harness.log).toEqual(['dialer null', 'dialer null', 'dialer http://127.0.0.1:3102 a', 'start delivery 1 a', 'check a']);

    harness.log.length = 0;
    harness.checks[0]?.resolve();
    await act(async () => {
      await harness.session().clear();
    });
    expect(harness.log).toEqual(['dialer null', 'stop delivery 1', 'dialer null']);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(BUSINESS_AUTHORIZATION_CHECK_MILLISECONDS * 2);
    });
    expect(harness.log).not.toContain('check a');
  });

  it('tears down and restarts everything with the new token after a renewal asked for by the relay', async () => {
    const harness = setup();
    await flush();
    harness.log.length = 0;
    await act(async () => {
      harness.statusListeners[0]?.({ status: 'connected' });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(harness.log).toEqual([]);
    await act(async () => {
      harness.statusListeners[0]?.({ status: 'reauthorization_required' });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(harness.log).toEqual(['dialer null', 'stop delivery 1', 'dialer http://127.0.0.1:3102 b', 'start delivery 2 b', 'check b']);

    // A late status of the undone run never renews again.
    harness.log.length = 0;
    await act(async () => {
      harness.statusListeners[0]?.({ status: 'reauthorization_required' });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(harness.log).toEqual([]);
    expect(harness.port.renew).toHaveBeenCalledTimes(1);
  });

  it('spaces out renewals while the relay keeps refusing, and retries a failed renewal', async () => {
    let token = 'b';
    const renew = vi.fn<() => Promise<ActiveDesktopSession | null>>(() => {
      const next = testSession(token.repeat(43));
      token = String.fromCharCode(token.charCodeAt(0) + 1);
      return Promise.resolve(next);
    });
    const harness = setup({ renew });
    await flush();
    const refuse = async (run: number) => {
      await act(async () => {
        harness.statusListeners[run - 1]?.({ status: 'reauthorization_required' });
        await vi.advanceTimersByTimeAsync(0);
      });
    };
    await refuse(1);
    expect(renew).toHaveBeenCalledTimes(1);
    await refuse(2);
    expect(renew).toHaveBeenCalledTimes(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(renew).toHaveBeenCalledTimes(2);

    // A connection in between starts the count again; a failing renewal is tried again later.
    renew.mockRejectedValueOnce(new Error('identity service unreachable'));
    await act(async () => {
      harness.statusListeners[2]?.({ status: 'connected' });
    });
    await refuse(3);
    expect(renew).toHaveBeenCalledTimes(3);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(renew).toHaveBeenCalledTimes(4);
    expect(harness.statusListeners).toHaveLength(4);
  });

  it('never runs two authorization checks at once: a tick during a running check is skipped', async () => {
    const harness = setup();
    await flush();
    expect(harness.checks).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(BUSINESS_AUTHORIZATION_CHECK_MILLISECONDS);
    });
    expect(harness.checks).toHaveLength(1);
    await act(async () => {
      harness.checks[0]?.resolve();
      await vi.advanceTimersByTimeAsync(BUSINESS_AUTHORIZATION_CHECK_MILLISECONDS);
    });
    expect(harness.checks).toHaveLength(2);
  });

  it.each([
    ['outside the shell', { inside: false }],
    ['in the call pop-up window', { label: 'call-popup' }],
  ])('only configures the dialer %s', async (_case, options) => {
    const harness = setup(options);
    await flush();
    expect(harness.log).toEqual(['dialer null', 'dialer null', 'dialer http://127.0.0.1:3102 a']);
  });

  it('with the real delivery runtime, a renewal leaves the native delivery running with the new token only', async () => {
    const shell = installFakeShell({ answers: { start_call_delivery: () => null, stop_call_delivery: () => null } });
    try {
      const ports: EdgeRuntimePorts = {
        ...defaultEdgeRuntimePorts,
        refreshDueBusinessAuthorizations: () => Promise.resolve(),
        relayBaseUrl: 'http://127.0.0.1:3102',
      };
      const port = sessionPort({
        restore: () => Promise.resolve(testSession('a'.repeat(43))),
        renew: vi.fn(() => Promise.resolve(testSession('b'.repeat(43)))),
      });
      render(
        <EdgeRuntimePortsContext.Provider value={ports}>
          <SessionProvider port={port}>
            <EdgeRuntimeLifecycle />
          </SessionProvider>
        </EdgeRuntimePortsContext.Provider>,
      );
      await flush();
      const delivery = () => shell.invocations.filter((call) => call.command.endsWith('_call_delivery'));
      expect(delivery().map((call) => call.command)).toEqual(['stop_call_delivery', 'start_call_delivery']);
      await act(async () => {
        shell.dispatch('rir://relay/status', { status: 'reauthorization_required' });
        await vi.advanceTimersByTimeAsync(0);
      });
      await flush();
      const last = delivery().at(-1);
      expect(last?.command).toBe('start_call_delivery');
      expect(last?.args).toEqual({ relayBaseUrl: 'http://127.0.0.1:3102', accessToken: 'b'.repeat(43) });
      expect(shell.listenerCount('rir://relay/message')).toBe(1);
      expect(shell.listenerCount('rir://relay/status')).toBe(1);
    } finally {
      shell.uninstall();
    }
  });
});
