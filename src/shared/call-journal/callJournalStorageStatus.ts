import { z } from 'zod/mini';
import { errorCode } from '@rir-cti/contracts/failureCode';
import * as shellClient from '../shell/shellClient';

export type CallJournalStorageMode = 'system_vault' | 'session_only';

export const CallJournalStorageProjectionSchema = z.strictObject({
  specVersion: z.literal('1.0'),
  mode: z.enum(['system_vault', 'session_only']),
  vaultKind: z.enum(['macos_keychain', 'windows_credential_manager', 'system_vault']),
});
export type CallJournalStorageProjection = z.infer<typeof CallJournalStorageProjectionSchema>;
export type VaultKind = CallJournalStorageProjection['vaultKind'];

export const MIGRATION_ROLLBACK_FAILED = 'CALL_JOURNAL_MIGRATION_ROLLBACK_FAILED';

export type CallJournalStorageStatusCode = 'migration_rollback_failed' | 'unavailable';

export class CallJournalStorageStatusError extends Error {
  readonly code: CallJournalStorageStatusCode;
  constructor(code: CallJournalStorageStatusCode) {
    super(code === 'migration_rollback_failed' ? MIGRATION_ROLLBACK_FAILED : 'CALL_JOURNAL_STORAGE_STATUS_UNAVAILABLE');
    this.name = 'CallJournalStorageStatusError';
    this.code = code;
  }
}

export type CallJournalStorageStatusPort = {
  get(): Promise<CallJournalStorageProjection>;
};

export type StorageStatusShell = Pick<typeof shellClient, 'invoke' | 'isInsideDesktopShell'>;

const PREVIEW_PROJECTION: CallJournalStorageProjection = { specVersion: '1.0', mode: 'session_only', vaultKind: 'system_vault' };

// Read-only: where the journal lives now. Only the unresolved storage switch is told apart; no
// native text goes further.
export function createCallJournalStorageStatus(shell: StorageStatusShell = shellClient): CallJournalStorageStatusPort {
  return {
    async get() {
      if (!shell.isInsideDesktopShell()) return { ...PREVIEW_PROJECTION };
      let reply: unknown;
      try {
        reply = await shell.invoke('get_call_journal_storage_preference');
      } catch (error) {
        throw new CallJournalStorageStatusError(errorCode(error) === MIGRATION_ROLLBACK_FAILED ? 'migration_rollback_failed' : 'unavailable');
      }
      const parsed = CallJournalStorageProjectionSchema.safeParse(reply);
      if (!parsed.success) throw new CallJournalStorageStatusError('unavailable');
      return parsed.data;
    },
  };
}

export const callJournalStorageStatus: CallJournalStorageStatusPort = createCallJournalStorageStatus();
