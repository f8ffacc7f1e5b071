import type { ActiveDesktopSession } from '../session/activeSession';
import { isExpiredSessionFailure, ProviderConnectionApiError } from './providerErrors';

// What the cloud calls of the integrations need of the session: the signed-in session now (null
// when signed out) and its shared renewal, which yields null once the user is signed out.
export type SessionAccess = {
  current(): ActiveDesktopSession | null;
  refresh(): Promise<ActiveDesktopSession | null>;
};

export type SessionRetryResult<T> = { result: T; accessToken: string };

// Runs a cloud call with the current access token; an expired or revoked token is renewed once
// and the call repeated once with the new token.
export async function withSessionRefresh<T>(
  session: SessionAccess,
  operation: (accessToken: string) => Promise<T>,
): Promise<SessionRetryResult<T>> {
  const signedIn = session.current();
  if (signedIn === null) throw new ProviderConnectionApiError('AUTH_INVALID');
  try {
    return { result: await operation(signedIn.accessToken), accessToken: signedIn.accessToken };
  } catch (error) {
    if (!isExpiredSessionFailure(error)) throw error;
  }
  let renewed: ActiveDesktopSession | null;
  try {
    renewed = await session.refresh();
  } catch {
    throw new ProviderConnectionApiError('NETWORK_ERROR');
  }
  if (renewed === null) throw new ProviderConnectionApiError('AUTH_INVALID');
  return { result: await operation(renewed.accessToken), accessToken: renewed.accessToken };
}
