import { publicServiceOrigins } from '../config/serviceOrigins';
import { errorCode, matchCode, type CodeRule } from '../errors/codeTexts';
import { invoke, isInsideDesktopShell } from '../shell/shellClient';
import { ActiveDesktopSessionSchema, type ActiveDesktopSession } from './activeSession';

export type SessionFailureCode =
  | 'AUTH_INVALID'
  | 'AUTH_REVOKED'
  | 'VAULT_ERROR'
  | 'LOCAL_HISTORY_RECOVERY_REQUIRED'
  | 'LOCAL_ACCOUNT_DATA_ERROR'
  | 'NETWORK_ERROR';

export class SessionPortError extends Error {
  readonly code: SessionFailureCode;
  constructor(code: SessionFailureCode) {
    super('Identity session operation failed');
    this.name = 'SessionPortError';
    this.code = code;
  }
}

// The durable side of the session: the identity subsystem fills in sign-in hand-over and
// sign-out; restore and renewal over the native session commands are here already.
export type SessionPort = {
  restore(): Promise<ActiveDesktopSession | null>;
  renew(): Promise<ActiveDesktopSession | null>;
  store(issuedSession: unknown): Promise<ActiveDesktopSession>;
  signOut(current: ActiveDesktopSession | null): Promise<void>;
};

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

export function nativeSessionFailure(error: unknown): SessionPortError {
  if (error instanceof SessionPortError) return error;
  return new SessionPortError(matchCode(errorCode(error), NATIVE_FAILURES, 'NETWORK_ERROR'));
}

async function rotateInShell(): Promise<ActiveDesktopSession | null> {
  try {
    const installationId = await invoke<unknown>('get_or_create_installation_id');
    if (typeof installationId !== 'string') throw new SessionPortError('NETWORK_ERROR');
    // The native check compares the full base URL, which ends in "/".
    const reply = await invoke<unknown>('refresh_identity_session', {
      identityBaseUrl: `${publicServiceOrigins.identity}/`,
      deviceInstallationId: installationId,
    });
    if (reply === null) return null;
    const parsed = ActiveDesktopSessionSchema.safeParse(reply);
    if (!parsed.success) throw new SessionPortError('NETWORK_ERROR');
    return parsed.data;
  } catch (error) {
    throw nativeSessionFailure(error);
  }
}

// Sign-in hand-over and sign-out belong to the identity subsystem; until it is there they fail
// honestly, so the UI shows its failure texts rather than pretending.
export const desktopSessionPort: SessionPort = {
  restore: () => (isInsideDesktopShell() ? rotateInShell() : Promise.resolve(null)),
  renew: () => (isInsideDesktopShell() ? rotateInShell() : Promise.resolve(null)),
  store: () => Promise.reject(new SessionPortError('NETWORK_ERROR')),
  signOut: () => Promise.reject(new SessionPortError('NETWORK_ERROR')),
};
