import { createContext, useContext, useEffect, useRef } from 'react';
import { createCallDeliveryRuntime, type CallDeliveryRuntimeFactory } from '../shared/call-delivery/callDeliveryRuntime';
import { publicServiceOrigins } from '../shared/config/serviceOrigins';
import { telephonyDialer, type DialerConfigurationPort } from '../shared/dialer/telephonyDialer';
import {
  refreshDueBusinessAuthorizations,
  type BusinessAuthorizationCheck,
} from '../shared/provider-connections/refreshDueBusinessAuthorizations';
import { useSession } from '../shared/session/SessionProvider';
import { currentWindowLabel, isInsideDesktopShell } from '../shared/shell/shellClient';

export const BUSINESS_AUTHORIZATION_CHECK_MILLISECONDS = 300_000;

// Renewals the relay asks for: the first at once, then spaced out while the relay keeps refusing
// (no "connected" in between) or the renewal itself fails, so neither loops tightly nor gives up.
export const RELAY_RENEWAL_BACKOFF_MILLISECONDS = [0, 1_000, 2_000, 5_000, 10_000, 30_000, 60_000] as const;

export function relayRenewalDelay(attempt: number): number {
  return RELAY_RENEWAL_BACKOFF_MILLISECONDS[Math.min(attempt, RELAY_RENEWAL_BACKOFF_MILLISECONDS.length - 1)] ?? 60_000;
}

export type EdgeRuntimePorts = {
  telephonyDialer: DialerConfigurationPort;
  createCallDeliveryRuntime: CallDeliveryRuntimeFactory;
  refreshDueBusinessAuthorizations: BusinessAuthorizationCheck;
  relayBaseUrl: string;
  isInsideDesktopShell: () => boolean;
  currentWindowLabel: () => string | null;
};

export const defaultEdgeRuntimePorts: EdgeRuntimePorts = {
  telephonyDialer,
  createCallDeliveryRuntime,
  refreshDueBusinessAuthorizations,
  relayBaseUrl: publicServiceOrigins.relay,
  isInsideDesktopShell,
  currentWindowLabel,
};

export const EdgeRuntimePortsContext = createContext<EdgeRuntimePorts>(defaultEdgeRuntimePorts);

// Everything the signed-in main window runs. Each effect undoes its previous run first, so a new
// session object (sign-in, every renewal) tears the runtime down and starts it again in order.
export function EdgeRuntimeLifecycle() {
  const ports = useContext(EdgeRuntimePortsContext);
  const { state, refresh } = useSession();
  const session = state.status === 'authenticated' ? state.session : null;
  const runsHere = session !== null && ports.isInsideDesktopShell() && ports.currentWindowLabel() === 'main';
  // Outlives each run: a renewal yields a new session and a new run, which must keep the count.
  const renewalAttempts = useRef(0);

  useEffect(() => {
    ports.telephonyDialer.configure(session ? { relayBaseUrl: ports.relayBaseUrl, accessToken: session.accessToken } : null);
    return () => ports.telephonyDialer.configure(null);
  }, [ports, session]);

  useEffect(() => {
    if (!runsHere || !session) return undefined;
    let undone = false;
    let renewalTimer: ReturnType<typeof setTimeout> | undefined;
    const renew = () => {
      if (undone) return;
      const delay = relayRenewalDelay(renewalAttempts.current);
      renewalAttempts.current += 1;
      clearTimeout(renewalTimer);
      renewalTimer = setTimeout(() => {
        if (undone) return;
        refresh().catch(() => renew());
      }, delay);
    };
    const runtime = ports.createCallDeliveryRuntime(({ status }) => {
      if (undone) return;
      if (status === 'connected') renewalAttempts.current = 0;
      if (status === 'reauthorization_required') renew();
    });
    // The runtime reports its connection state itself; a failed start needs no message here.
    runtime.start({ relayBaseUrl: ports.relayBaseUrl, accessToken: session.accessToken }).catch(() => undefined);
    return () => {
      undone = true;
      clearTimeout(renewalTimer);
      void runtime.stop().catch(() => undefined);
    };
  }, [ports, session, runsHere, refresh]);

  useEffect(() => {
    if (!runsHere || !session) return undefined;
    let undone = false;
    let running = false;
    const check = () => {
      if (undone || running) return;
      running = true;
      ports
        .refreshDueBusinessAuthorizations({ session, refreshSession: refresh })
        .catch(() => undefined)
        .finally(() => {
          running = false;
        });
    };
    check();
    const timer = setInterval(check, BUSINESS_AUTHORIZATION_CHECK_MILLISECONDS);
    return () => {
      undone = true;
      clearInterval(timer);
    };
  }, [ports, session, runsHere, refresh]);

  return null;
}
