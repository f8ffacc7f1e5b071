import { errorCode } from '@rir-cti/contracts/failureCode';
import { matchCode, type CodeRule } from '../errors/codeTexts';
import { getInstallationId } from '../installation/installationId';
import { invoke } from '../shell/shellClient';
import { ActiveDesktopSessionSchema, type ActiveDesktopSession } from './activeSession';

// The native half of a session restore, apart from the session port and its imports, so that the
// restore begun by the entry module reads no more than this.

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

// Inside the shell only: the native refresh once the installation id has come; null when no session is stored.
export async function refreshNativeSession(
  identityBaseUrl: string,
  installationId: Promise<string> = getInstallationId(),
): Promise<ActiveDesktopSession | null> {
  try {
    const deviceInstallationId = await installationId;
    // The native check compares the full base URL, which ends in "/".
    const reply = await invoke<unknown>('refresh_identity_session', {
      identityBaseUrl: `${identityBaseUrl}/`,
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
