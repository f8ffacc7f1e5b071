import { afterEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../shell/testing/fakeShell';
import { callJournalStorageStatus } from './callJournalStorageStatus';

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
});

describe('callJournalStorageStatus', () => {
  it('answers the preview record outside the shell', async () => {
    await expect(callJournalStorageStatus.get()).resolves.toEqual({ specVersion: '1.0', mode: 'session_only', vaultKind: 'system_vault' });
  });

  it('reads the native record', async () => {
    const record = { specVersion: '1.0', mode: 'system_vault', vaultKind: 'macos_keychain' };
    shell = installFakeShell({ answers: { get_call_journal_storage_preference: () => record } });
    await expect(callJournalStorageStatus.get()).resolves.toEqual(record);
  });

  it.each([
    ['the unresolved switch', 'CALL_JOURNAL_MIGRATION_ROLLBACK_FAILED', null, 'migration_rollback_failed'],
    ['another code', 'CALL_JOURNAL_UNAVAILABLE', null, 'unavailable'],
    ['a reply of another version', null, { specVersion: '1.1', mode: 'system_vault', vaultKind: 'macos_keychain' }, 'unavailable'],
    ['a reply with an unknown key', null, { specVersion: '1.0', mode: 'system_vault', vaultKind: 'macos_keychain', x: 1 }, 'unavailable'],
  ])('turns %s into %s', async (_name, refusal, reply, code) => {
    shell = installFakeShell({
      answers: {
        get_call_journal_storage_preference: () => {
          if (refusal) throw refusal;
          return reply;
        },
      },
    });
    await expect(callJournalStorageStatus.get()).rejects.toMatchObject({ name: 'CallJournalStorageStatusError', code });
  });
});
