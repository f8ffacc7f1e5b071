import { errorCode } from '@rir-cti/contracts/failureCode';
import { matchCode, type CodeRule } from '../../../shared/errors/codeTexts';
import {
  CallJournalStorageProjectionSchema,
  CallJournalStorageStatusError,
  createCallJournalStorageStatus,
  MIGRATION_ROLLBACK_FAILED,
  type CallJournalStorageMode,
  type CallJournalStorageProjection,
  type CallJournalStorageStatusPort,
  type VaultKind,
} from '../../../shared/call-journal/callJournalStorageStatus';
import { invoke, isInsideDesktopShell } from '../../../shared/shell/shellClient';

export type { CallJournalStorageMode, CallJournalStorageProjection, VaultKind };

export type CallJournalStoragePreferenceCode = 'vault_unavailable' | 'preference_unavailable' | 'migration_rollback_failed' | 'unknown';

export class CallJournalStoragePreferenceError extends Error {
  readonly code: CallJournalStoragePreferenceCode;
  constructor(code: CallJournalStoragePreferenceCode) {
    super('Call journal storage preference operation failed');
    this.name = 'CallJournalStoragePreferenceError';
    this.code = code;
  }
}

export type CallJournalStoragePreferencePort = CallJournalStorageStatusPort & {
  set(mode: CallJournalStorageMode): Promise<CallJournalStorageProjection>;
  openVaultManagement(): Promise<void>;
  subscribe(listener: () => void): () => void;
};

const READ_FAILURES: readonly CodeRule<CallJournalStoragePreferenceCode>[] = [
  { exact: MIGRATION_ROLLBACK_FAILED, value: 'migration_rollback_failed' },
];

const WRITE_FAILURES: readonly CodeRule<CallJournalStoragePreferenceCode>[] = [
  { exact: MIGRATION_ROLLBACK_FAILED, value: 'migration_rollback_failed' },
  { prefix: 'CALL_JOURNAL_VAULT_', value: 'vault_unavailable' },
  { prefix: 'CALL_JOURNAL_PREFERENCE_', value: 'preference_unavailable' },
];

export function storageReadFailure(error: unknown): CallJournalStoragePreferenceError {
  return new CallJournalStoragePreferenceError(matchCode(errorCode(error), READ_FAILURES, 'preference_unavailable'));
}

export function storageWriteFailure(error: unknown): CallJournalStoragePreferenceError {
  return new CallJournalStoragePreferenceError(matchCode(errorCode(error), WRITE_FAILURES, 'unknown'));
}

function previewVaultKind(): VaultKind {
  const platform = typeof navigator === 'undefined' ? '' : navigator.platform.toLowerCase();
  if (platform.includes('mac')) return 'macos_keychain';
  if (platform.includes('win')) return 'windows_credential_manager';
  return 'system_vault';
}

export function createCallJournalStoragePreference(
  insideShell: () => boolean = isInsideDesktopShell,
  status: CallJournalStorageStatusPort = createCallJournalStorageStatus({ invoke, isInsideDesktopShell: insideShell }),
): CallJournalStoragePreferencePort {
  const listeners = new Set<() => void>();
  let previewMode: CallJournalStorageMode = 'session_only';
  const notify = () => {
    for (const listener of [...listeners]) listener();
  };

  return {
    async get() {
      if (!insideShell()) return { specVersion: '1.0', mode: previewMode, vaultKind: previewVaultKind() };
      try {
        return await status.get();
      } catch (error) {
        const rollbackFailed = error instanceof CallJournalStorageStatusError && error.code === 'migration_rollback_failed';
        throw new CallJournalStoragePreferenceError(rollbackFailed ? 'migration_rollback_failed' : 'preference_unavailable');
      }
    },
    async set(mode) {
      if (!insideShell()) {
        previewMode = mode;
        notify();
        return { specVersion: '1.0', mode, vaultKind: previewVaultKind() };
      }
      let reply: unknown;
      try {
        reply = await invoke('set_call_journal_storage_preference', { mode });
      } catch (error) {
        throw storageWriteFailure(error);
      }
      const parsed = CallJournalStorageProjectionSchema.safeParse(reply);
      if (!parsed.success) throw new CallJournalStoragePreferenceError('unknown');
      notify();
      return parsed.data;
    },
    async openVaultManagement() {
      if (!insideShell()) return;
      try {
        await invoke('open_system_vault_management');
      } catch {
        throw new CallJournalStoragePreferenceError('vault_unavailable');
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

export const callJournalStoragePreference: CallJournalStoragePreferencePort = createCallJournalStoragePreference();
