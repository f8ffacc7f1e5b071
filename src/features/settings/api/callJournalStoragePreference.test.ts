import { installFakeShell, type FakeShell } from '../../../shared/shell/testing/fakeShell';
import { saveErrorPresentation } from '../model/storageTexts';
import { createCallJournalStoragePreference, storageReadFailure, storageWriteFailure } from './callJournalStoragePreference';

const PERSISTENT = { specVersion: '1.0', mode: 'system_vault', vaultKind: 'macos_keychain' } as const;

describe('storage change failures shown to the user', () => {
  it.each([
    ['CALL_JOURNAL_VAULT_KEY_MISSING', 'macos_keychain', 'macOS-Schlüsselbund konnte nicht verwendet werden'],
    ['CALL_JOURNAL_VAULT_UNAVAILABLE', 'system_vault', 'System-Tresor ist gesperrt oder nicht verfügbar'],
    ['CALL_JOURNAL_VAULT_READ_FAILED', 'windows_credential_manager', 'System-Tresor ist gesperrt oder nicht verfügbar'],
    ['CALL_JOURNAL_PREFERENCE_WRITE_FAILED', 'macos_keychain', 'Einstellung konnte nicht gespeichert werden'],
    ['CALL_JOURNAL_MIGRATION_ROLLBACK_FAILED', 'macos_keychain', 'Speicherwechsel muss geprüft werden'],
    ['CALL_JOURNAL_DATABASE_FAILED', 'macos_keychain', 'Einstellung konnte nicht gespeichert werden'],
    ['IPC_UNAVAILABLE', 'macos_keychain', 'Einstellung konnte nicht gespeichert werden'],
    [null, 'macos_keychain', 'Einstellung konnte nicht gespeichert werden'],
  ] as const)('%s with %s reads "%s"', (code, vaultKind, title) => {
    const presentation = saveErrorPresentation(storageWriteFailure({ code }).code, vaultKind);
    expect(presentation.title).toBe(title);
    expect(presentation.text).not.toMatch(/[A-Z]{2,}_[A-Z_]+/u);
  });

  it.each([
    ['CALL_JOURNAL_MIGRATION_ROLLBACK_FAILED', 'migration_rollback_failed'],
    ['CALL_JOURNAL_VAULT_KEY_MISSING', 'preference_unavailable'],
    ['CALL_JOURNAL_MIGRATION_ROLLBACK_FAILED_X', 'preference_unavailable'],
  ])('a failed read of %s is %s', (code, expected) => {
    expect(storageReadFailure({ code }).code).toBe(expected);
  });

  it('names the failed operation in its name and message', () => {
    for (const failure of [storageReadFailure({ code: 'CALL_JOURNAL_VAULT_UNAVAILABLE' }), storageWriteFailure(null)]) {
      expect(failure).toBeInstanceOf(Error);
      expect(failure.name).toBe('CallJournalStoragePreferenceError');
      expect(failure.message).toBe('Call journal storage preference operation failed');
    }
  });
});

describe('journal storage preference port', () => {
  let shell: FakeShell | null = null;
  afterEach(() => shell?.uninstall());

  it('in a plain browser starts session-only and remembers the last mode set', async () => {
    const port = createCallJournalStoragePreference(() => false);
    const listener = vi.fn();
    port.subscribe(listener);
    await expect(port.get()).resolves.toMatchObject({ specVersion: '1.0', mode: 'session_only' });
    await port.set('system_vault');
    await expect(port.get()).resolves.toMatchObject({ mode: 'system_vault' });
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it('notifies only after a successful change and refuses an unreadable reply', async () => {
    shell = installFakeShell({ answers: { set_call_journal_storage_preference: ({ mode }) => ({ ...PERSISTENT, mode }) } });
    const port = createCallJournalStoragePreference();
    const listener = vi.fn();
    port.subscribe(listener);
    await expect(port.set('session_only')).resolves.toMatchObject({ mode: 'session_only' });
    expect(shell.invocations.at(-1)).toEqual({ command: 'set_call_journal_storage_preference', args: { mode: 'session_only' } });
    shell.answer('set_call_journal_storage_preference', () => ({ mode: 'session_only' }));
    await expect(port.set('session_only')).rejects.toMatchObject({ code: 'unknown' });
    expect(listener).toHaveBeenCalledTimes(1);
  });
});
