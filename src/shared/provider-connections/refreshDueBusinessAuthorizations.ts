import type { ActiveDesktopSession } from '../session/activeSession';
import { BusinessConnectorRuntimeUnavailableError } from './businessConnectorRuntime';

export type BusinessAuthorizationCheck = (options: {
  session: ActiveDesktopSession;
  refreshSession: () => Promise<ActiveDesktopSession | null>;
}) => Promise<void>;

// Filled in by the business connector subsystem; the frame only schedules it.
export const refreshDueBusinessAuthorizations: BusinessAuthorizationCheck = () =>
  Promise.reject(new BusinessConnectorRuntimeUnavailableError());
