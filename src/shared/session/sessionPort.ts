import { AuthSessionSchema, rendererSession, type AuthSession } from '@rir-cti/contracts/identity';
import { publicServiceOrigins } from '../config/serviceOrigins';
import { telephonyDialer } from '../dialer/telephonyDialer';
import { errorCode, matchCode, type CodeRule } from '../errors/codeTexts';
import { getInstallationId } from '../installation/installationId';
import { authorizationRenewals } from '../provider-connections/authorizationRenewals';
import { businessConnectorRuntime } from '../provider-connections/businessConnectorRuntime';
import { invoke, isInsideDesktopShell } from '../shell/shellClient';
import { ActiveDesktopSessionSchema, type ActiveDesktopSession } from './activeSession';
import { currentDeviceSignOutClient } from './currentDeviceSignOutClient';
import { SessionRefreshClient, SessionRefreshError } from './sessionRefreshClient';

export type SessionFailureCode =
  | 'AUTH_INVALID'
  | 'AUTH_REVOKED'
  | 'VAULT_ERROR'
  | 'LOCAL_HISTORY_RECOVERY_REQUIRED'
  | 'LOCAL_ACCOUNT_DATA_ERROR'
  | 'NETWORK_ERROR';

export class IdentitySessionNativeError extends Error {
  readonly code: SessionFailureCode;
  constructor(code: SessionFailureCode) {
    super('Identity session operation failed');
    this.name = 'IdentitySessionNativeError';
    this.code = code;
  }
}

const NATIVE_FAILURES: readonly CodeRule<SessionFailureCode>[] = [
  { exact: 'AUTH_INVALID', value: 'AUTH_INVALID' },
  { exact: 'AUTH_REVOKED', value: 'AUTH_REVOKED' },
  { prefix: 'IDENTITY_SESSION_VAULT_', value: 'VAULT_ERROR' },
  { exact: 'LOCAL_ACCOUNT_SCOPE_MIGRATION_FAILED', value: 'VAULT_ERROR' },
  { exact: 'LOCAL_ACCOUNT_SCOPE_RECOVERY_REQUIRED', value: 'LOCAL_HISTORY_RECOVERY_REQUIRED' },
  ...['BUSINESS_CONNECTOR_', 'BUSINESS_OAUTH_', 'CALL_JOURNAL_', 'LOCAL_ACCOUNT_SCOPE_', 'LOCAL_CONTACT_', 'CONTACT_DESTINATION_', 'LOCAL_TABULAR_', 'POPUP_LAYOUT_'].map(
    (prefix) => ({ prefix, value: 'LOCAL_ACCOUNT_DATA_ERROR' as const }),
  ),
];

export function nativeSessionFailure(error: unknown): IdentitySessionNativeError {
  if (error instanceof IdentitySessionNativeError) return error;
  return new IdentitySessionNativeError(matchCode(errorCode(error), NATIVE_FAILURES, 'NETWORK_ERROR'));
}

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
    try {
      const deviceInstallationId = await getInstallationId();
      // The native check compares the full base URL, which ends in "/".
      const reply = await invoke<unknown>('refresh_identity_session', {
        identityBaseUrl: `${this.identityBaseUrl}/`,
        deviceInstallationId,
      });
      if (reply === null) return null;
      const parsed = ActiveDesktopSessionSchema.safeParse(reply);
      if (!parsed.success) throw new IdentitySessionNativeError('NETWORK_ERROR');
      return parsed.data;
    } catch (error) {
      throw nativeSessionFailure(error);
    }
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
  restore: () => identitySessionNativePort.restore(),
  renew: () => identitySessionNativePort.rotate(),
  store: (issuedSession) => identitySessionNativePort.install(issuedSession),
  clear: () => identitySessionNativePort.clear(),
  signOutCurrentDevice: (accessToken) => currentDeviceSignOutClient.signOut(accessToken),
};
