// The journal's IPC commands as the dispatcher's table holds them: name, way, and the parameters in
// the order each command declares them.

#include "identity/local_account_scope.h"
#include "ipc/ipc_dispatcher.h"
#include "journal/call_journal.h"
#include "journal/call_journal_storage.h"

namespace vir {

void call_journal::add_call_journal_commands(IpcDispatcher& dispatcher) {
  const auto key_state = state_parameter<CallJournalKeyState>("keyState");
  const auto storage_preference = state_parameter<CallJournalStoragePreference>("storagePreference");
  const auto account_scope = state_parameter<LocalAccountScope>("accountScope");
  dispatcher.add("list_call_journal", CommandMode::Sync, &call_journal::list_call_journal, app_parameter,
                 caller_parameter, key_state, storage_preference, account_scope,
                 argument<CallJournalFilter>("filter"));
  dispatcher.add("count_call_journal", CommandMode::Sync, &call_journal::count_call_journal, app_parameter,
                 caller_parameter, key_state, storage_preference, account_scope,
                 argument<CallJournalFilter>("filter"));
  dispatcher.add("read_call_journal_entry", CommandMode::Sync, &call_journal::read_call_journal_entry,
                 app_parameter, caller_parameter, key_state, storage_preference, account_scope,
                 argument<platform::Uuid>("journalId"), argument<platform::Uuid>("expectedAccountScope"));
  dispatcher.add("upsert_call_journal", CommandMode::Sync, &call_journal::upsert_call_journal, app_parameter,
                 caller_parameter, key_state, storage_preference, account_scope,
                 argument<CallJournalWrite>("record"));
  dispatcher.add("delete_call_journal", CommandMode::Sync, &call_journal::delete_call_journal, app_parameter,
                 caller_parameter, key_state, storage_preference, account_scope);
}

void call_journal_storage::add_call_journal_storage_commands(IpcDispatcher& dispatcher) {
  const auto preference = state_parameter<CallJournalStoragePreference>("preference");
  const auto key_state = state_parameter<CallJournalKeyState>("keyState");
  const auto account_scope = state_parameter<LocalAccountScope>("accountScope");
  dispatcher.add("get_call_journal_storage_preference", CommandMode::Sync,
                 &call_journal_storage::get_call_journal_storage_preference, caller_parameter, preference,
                 key_state, account_scope);
  dispatcher.add("set_call_journal_storage_preference", CommandMode::Sync,
                 &call_journal_storage::set_call_journal_storage_preference, app_parameter, caller_parameter,
                 preference, key_state, account_scope, argument<CallJournalStorageMode>("mode"));
  dispatcher.add("open_system_vault_management", CommandMode::Sync,
                 &call_journal_storage::open_system_vault_management, caller_parameter);
}

}  // namespace vir
