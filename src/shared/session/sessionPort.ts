import { AuthSessionSchema, rendererSession, type AuthSession } from '@rir-cti/contracts/identity';
import { publicServiceOrigins } from '../config/serviceOrigins';
import { telephonyDialer } from '../dialer/telephonyDialer';
import { getInstallationId } from '../installation/installationId';
import { authorizationRenewals } from '../provider-connections/authorizationRenewals';
import { businessConnectorRuntime } from '../provider-connections/businessConnectorRuntime';
import { invoke, isInsideDesktopShell } from '../shell/shellClient';
import type { ActiveDesktopSession } from './activeSession';
import { currentDeviceSignOutClient } from './currentDeviceSignOutClient';
import { IdentitySessionNativeError, nativeSessionFailure, refreshNativeSession } from './nativeSessionRefresh';
import { takeSessionRestoreBegunAtStart } from './sessionRestoreAtStart';
import { SessionRefreshClient, SessionRefreshError } from './sessionRefreshClient';

export { IdentitySessionNativeError, nativeSessionFailure, type SessionFailureCode } from './nativeSessionRefresh';

// Before anything is awaited: a late connector answer or a dial must never run with the next account,
// nor its failed renewals show on the next account's cards.
function resetForAccountChange(): void {
  businessConnectorRuntime.resetForAccountChange();
  authorizationRenewals.clear();
  telephonyDialer.configure(null);
}

function parseIssuedSession(issuedSession: unknown): AuthSession {
  const parsed = AuthSessionSchema.safeParse(issuedSession);
  if (!parsed.success) throw new Error('Issued session is invalid');
  return parsed.data;
}

// The durable half of the session. Inside the shell the refresh token lives only natively;
// in a plain browser (preview) it stays in this module's memory and is renewed over HTTP.
export class IdentitySessionBridge {
  private previewRefreshToken: string | null = null;
  private previewRefreshClient: SessionRefreshClient | null = null;

  constructor(private readonly identityBaseUrl: string) {}

  async install(issuedSession: unknown): Promise<ActiveDesktopSession> {
    const issued = parseIssuedSession(issuedSession);
    resetForAccountChange();
    if (!isInsideDesktopShell()) {
      this.previewRefreshToken = issued.refreshToken;
      return rendererSession(issued);
    }
    try {
      await invoke('install_identity_refresh_token', { refreshToken: issued.refreshToken, tenantId: issued.user.tenantId });
    } catch (error) {
      throw nativeSessionFailure(error);
    }
    return rendererSession(issued);
  }

  restore(): Promise<ActiveDesktopSession | null> {
    return this.rotate();
  }

  rotate(): Promise<ActiveDesktopSession | null> {
    return isInsideDesktopShell() ? this.rotateInShell() : this.rotateInPreview();
  }

  async clear(): Promise<void> {
    resetForAccountChange();
    if (!isInsideDesktopShell()) {
      this.previewRefreshToken = null;
      return;
    }
    try {
      await invoke('clear_identity_refresh_token');
    } catch (error) {
      throw nativeSessionFailure(error);
    }
  }

  private async rotateInShell(): Promise<ActiveDesktopSession | null> {
    const session = await refreshNativeSession(this.identityBaseUrl);
    // A renewal that found another account replaced the operation scope and purged that account's
    // data: the contact books kept for caller lookups under the old scope go as well.
    void businessConnectorRuntime.dropCallerBooksOfOtherScopes();
    return session;
  }

  private async rotateInPreview(): Promise<ActiveDesktopSession | null> {
    const token = this.previewRefreshToken;
    if (token === null) return null;
    try {
      this.previewRefreshClient ??= new SessionRefreshClient(this.identityBaseUrl);
      const issued = await this.previewRefreshClient.refresh(token, await getInstallationId());
      this.previewRefreshToken = issued.refreshToken;
      return rendererSession(issued);
    } catch (error) {
      if (error instanceof SessionRefreshError && (error.code === 'AUTH_INVALID' || error.code === 'AUTH_REVOKED')) {
        this.previewRefreshToken = null;
        throw new IdentitySessionNativeError(error.code);
      }
      throw new IdentitySessionNativeError('NETWORK_ERROR');
    }
  }
}

export const identitySessionNativePort = new IdentitySessionBridge(publicServiceOrigins.identity);

// What the session provider needs of the outside world: the native port and the sign-out request.
export type SessionPort = {
  restore(): Promise<ActiveDesktopSession | null>;
  renew(): Promise<ActiveDesktopSession | null>;
  store(issuedSession: unknown): Promise<ActiveDesktopSession>;
  clear(): Promise<void>;
  signOutCurrentDevice(accessToken: string): Promise<void>;
};

export const desktopSessionPort: SessionPort = {
  // The first restore is the one the entry module began, if it began one.
  restore: () => takeSessionRestoreBegunAtStart() ?? identitySessionNativePort.restore(),
  renew: () => identitySessionNativePort.rotate(),
  store: (issuedSession) => identitySessionNativePort.install(issuedSession),
  clear: () => identitySessionNativePort.clear(),
  signOutCurrentDevice: (accessToken) => currentDeviceSignOutClient.signOut(accessToken),
};
