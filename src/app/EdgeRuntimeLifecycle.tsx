import { createContext, useContext, useEffect } from 'react';
import { createCallDeliveryRuntime, type CallDeliveryRuntimeFactory } from '../shared/call-delivery/callDeliveryRuntime';
import { publicServiceOrigins } from '../shared/config/serviceOrigins';
import { telephonyDialer, type TelephonyDialer } from '../shared/dialer/telephonyDialer';
import {
  refreshDueBusinessAuthorizations,
  type BusinessAuthorizationCheck,
} from '../shared/provider-connections/refreshDueBusinessAuthorizations';
import { useSession } from '../shared/session/SessionProvider';
import { currentWindowLabel, isInsideDesktopShell } from '../shared/shell/shellClient';

export const BUSINESS_AUTHORIZATION_CHECK_MILLISECONDS = 300_000;

export type EdgeRuntimePorts = {
  telephonyDialer: TelephonyDialer;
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

  useEffect(() => {
    ports.telephonyDialer.configure(session ? { relayBaseUrl: ports.relayBaseUrl, accessToken: session.accessToken } : null);
    return () => ports.telephonyDialer.configure(null);
  }, [ports, session]);

  useEffect(() => {
    if (!runsHere || !session) return undefined;
    let undone = false;
    const runtime = ports.createCallDeliveryRuntime(({ status }) => {
      if (status === 'reauthorization_required' && !undone) void refresh().catch(() => undefined);
    });
    // The runtime reports its connection state itself; a failed start needs no message here.
    runtime.start({ relayBaseUrl: ports.relayBaseUrl, accessToken: session.accessToken }).catch(() => undefined);
    return () => {
      undone = true;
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
