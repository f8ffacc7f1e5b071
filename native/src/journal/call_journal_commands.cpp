// The journal's IPC commands, and the dispatcher's table of them: name, way, and the parameters in
// the order each command declares them.

#include "identity/local_account_scope.h"
#include "ipc/exceptions_as_code.h"
#include "ipc/ipc_dispatcher.h"
#include "journal/call_journal.h"
#include "journal/call_journal_storage.h"
#include "shell/application.h"

namespace vir {

namespace call_journal {

namespace {

// The journal of the current mode, for the commands that read no record's body and so need no key;
// the operation right is held for as long as this lives.
struct UnkeyedJournal {
  // Declared before the connection so that it is destroyed after it: the database closes while the
  // operation right is still held.
  CallJournalKeyState::OperationGuard operation;
  platform::SqliteDatabase db;
};

std::expected<UnkeyedJournal, Code> open_unkeyed_journal(shell::Application& app,
                                                         CallJournalKeyState& key_state,
                                                         CallJournalStoragePreference& preference) {
  // Taken before the mode is read. A mode switch holds this lock too, so the mode cannot change
  // between reading it and opening the journal it selects.
  auto operation = key_state.guard_operation();
  if (!operation) return std::unexpected(operation.error());
  auto mode = preference.current();
  if (!mode) return std::unexpected(mode.error());
  auto db = open_journal(app, key_state, *mode);
  if (!db) return std::unexpected(db.error());
  // Hands the operation right to the caller; on the failure returns above, the local guard gives
  // it up.
  return UnkeyedJournal{std::move(*operation), std::move(*db)};
}

}  // namespace

CommandResult<std::vector<CallJournalEntry>> list_call_journal(
    shell::Application& app, CallJournalKeyState& key_state, CallJournalStoragePreference& preference,
    LocalAccountScope& account_scope, CallJournalFilter filter, const platform::WallClock& clock) {
  // Checked before any lock is taken, so an invalid filter is refused without waiting or touching
  // the journal.
  if (!is_valid_filter(filter)) return std::unexpected(kCallJournalFilterInvalid);
  // An exception thrown inside comes back as CALL_JOURNAL_UNAVAILABLE. The lambda spells out its
  // return type because its returns differ: an unexpected code on failure, a result on success.
  return exceptions_as_code(kCallJournalUnavailable, [&]() -> CommandResult<std::vector<CallJournalEntry>> {
    // The outermost lock, so it comes before the journal's operation lock. As the first local it
    // is also released last, after the journal has closed.
    auto scope = account_scope.guard_operation(std::nullopt, ScopeExpectation::Optional);
    if (!scope) return std::unexpected(scope.error());
    // Read once the lock is held, so time spent waiting for it does not make the retention cutoff
    // stale.
    auto now = current_epoch_milliseconds(clock);
    if (!now) return std::unexpected(now.error());
    // Opening with the key also removes the expired records, so the list needs no expiry step of
    // its own.
    auto journal = open_keyed_journal(app, key_state, preference, *now);
    if (!journal) return std::unexpected(journal.error());
    return list_records(journal->db, journal->key.key, filter);
  });
}

// Counts rows without decrypting them, so a row whose contents cannot be opened, which would fail
// list_call_journal, still counts here if it matches the filter.
CommandResult<std::uint64_t> count_call_journal(shell::Application& app, CallJournalKeyState& key_state,
                                                CallJournalStoragePreference& preference,
                                                LocalAccountScope& account_scope, CallJournalFilter filter,
                                                const platform::WallClock& clock) {
  if (!is_valid_filter(filter)) return std::unexpected(kCallJournalFilterInvalid);
  return exceptions_as_code(kCallJournalUnavailable, [&]() -> CommandResult<std::uint64_t> {
    auto scope = account_scope.guard_operation(std::nullopt, ScopeExpectation::Optional);
    if (!scope) return std::unexpected(scope.error());
    auto now = current_epoch_milliseconds(clock);
    if (!now) return std::unexpected(now.error());
    auto journal = open_unkeyed_journal(app, key_state, preference);
    if (!journal) return std::unexpected(journal.error());
    // The unkeyed opening expires nothing, so it is done here, before counting. With now at
    // 10,000,000,000 the cutoff is 2,224,000,000: a call that ended at 2,223,999,999 is deleted
    // and not counted, one that ended at the cutoff stays.
    if (auto expired = delete_expired(journal->db, *now); !expired) return std::unexpected(expired.error());
    return count_records(journal->db, filter);
  });
}

CommandResult<CallJournalEntry> read_call_journal_entry(
    shell::Application& app, CallJournalKeyState& key_state, CallJournalStoragePreference& preference,
    LocalAccountScope& account_scope, platform::Uuid journal_id, platform::Uuid expected_account_scope,
    const platform::WallClock& clock) {
  return exceptions_as_code(kCallJournalUnavailable, [&]() -> CommandResult<CallJournalEntry> {
    // Unlike the other journal commands, this one passes on the account scope the page expects,
    // and a refusal ends it before the clock or the journal is touched.
    auto scope = account_scope.guard_operation(expected_account_scope, ScopeExpectation::Required);
    if (!scope) return std::unexpected(scope.error());
    auto now = current_epoch_milliseconds(clock);
    if (!now) return std::unexpected(now.error());
    // No journal is opened here because read_entry takes the operation lock itself; holding it
    // already would mean asking for it twice on one thread.
    return read_entry(app, key_state, preference, journal_id, *now);
  });
}

CommandResult<void> upsert_call_journal(shell::Application& app, CallJournalKeyState& key_state,
                                        CallJournalStoragePreference& preference,
                                        LocalAccountScope& account_scope, CallJournalWrite record,
                                        const platform::WallClock& clock) {
  // Refused before any lock or key is involved, so an invalid record leaves the journal as it was,
  // expired rows included.
  if (!is_valid_write(record)) return std::unexpected(kCallJournalRecordInvalid);
  return exceptions_as_code(kCallJournalUnavailable, [&]() -> CommandResult<void> {
    auto scope = account_scope.guard_operation(std::nullopt, ScopeExpectation::Optional);
    if (!scope) return std::unexpected(scope.error());
    auto now = current_epoch_milliseconds(clock);
    if (!now) return std::unexpected(now.error());
    auto journal = open_keyed_journal(app, key_state, preference, *now);
    if (!journal) return std::unexpected(journal.error());
    // The same moment that decided which rows expired is stored as the record's update time;
    // expiry has already run by now.
    return upsert_record(journal->db, journal->key.key, record, *now);
  });
}

// Needs neither clock nor key: the rows go whatever their age, and none is decrypted. Only the
// journal of the current mode is emptied; the other mode's journal is not touched.
CommandResult<void> delete_call_journal(shell::Application& app, CallJournalKeyState& key_state,
                                        CallJournalStoragePreference& preference,
                                        LocalAccountScope& account_scope) {
  return exceptions_as_code(kCallJournalUnavailable, [&]() -> CommandResult<void> {
    auto scope = account_scope.guard_operation(std::nullopt, ScopeExpectation::Optional);
    if (!scope) return std::unexpected(scope.error());
    auto journal = open_unkeyed_journal(app, key_state, preference);
    if (!journal) return std::unexpected(journal.error());
    return delete_all_records(journal->db);
  });
}

}  // namespace call_journal

// The descriptors after each function must follow its C++ parameters one for one: the application,
// the shared states, then the arguments taken by name from the page's call.
void call_journal::add_call_journal_commands(IpcDispatcher& dispatcher, platform::WallClock clock) {
  const WindowRule windows = main_window_only(kCallJournalCallerForbidden);
  const auto key_state = state_parameter<CallJournalKeyState>("keyState");
  const auto storage_preference = state_parameter<CallJournalStoragePreference>("storagePreference");
  const auto account_scope = state_parameter<LocalAccountScope>("accountScope");
  using platform::with_clock;
  // The clock is the command's last parameter and is supplied by with_clock, so it has no
  // descriptor in the list.
  dispatcher.add("list_call_journal", CommandMode::Sync, windows,
                 with_clock(&call_journal::list_call_journal, clock), app_parameter, key_state,
                 storage_preference, account_scope, argument<CallJournalFilter>("filter"));
  dispatcher.add("count_call_journal", CommandMode::Sync, windows,
                 with_clock(&call_journal::count_call_journal, clock), app_parameter, key_state,
                 storage_preference, account_scope, argument<CallJournalFilter>("filter"));
  // Both page arguments are Uuids, so swapping them would still compile; their order has to match
  // read_call_journal_entry.
  dispatcher.add("read_call_journal_entry", CommandMode::Sync, windows,
                 with_clock(&call_journal::read_call_journal_entry, clock), app_parameter, key_state,
                 storage_preference, account_scope, argument<platform::Uuid>("journalId"),
                 argument<platform::Uuid>("expectedAccountScope"));
  dispatcher.add("upsert_call_journal", CommandMode::Sync, windows,
                 with_clock(&call_journal::upsert_call_journal, clock), app_parameter, key_state,
                 storage_preference, account_scope, argument<CallJournalWrite>("record"));
  // Registered without with_clock because the command takes no clock.
  dispatcher.add("delete_call_journal", CommandMode::Sync, windows, &call_journal::delete_call_journal,
                 app_parameter, key_state, storage_preference, account_scope);
}

// Here the preference comes before the key state, the reverse of the journal commands above, and
// calls from other windows are refused with the preference's own code.
void call_journal_storage::add_call_journal_storage_commands(IpcDispatcher& dispatcher,
                                                             platform::WallClock clock) {
  const WindowRule windows = main_window_only(kCallJournalPreferenceCallerForbidden);
  const auto preference = state_parameter<CallJournalStoragePreference>("preference");
  const auto key_state = state_parameter<CallJournalKeyState>("keyState");
  const auto account_scope = state_parameter<LocalAccountScope>("accountScope");
  dispatcher.add("get_call_journal_storage_preference", CommandMode::Sync, windows,
                 &call_journal_storage::get_call_journal_storage_preference, preference, key_state,
                 account_scope);
  // The clock can be moved because this is the one command here that takes it; the function above
  // hands its clock to four commands and so must keep it.
  dispatcher.add(
      "set_call_journal_storage_preference", CommandMode::Sync, windows,
      platform::with_clock(&call_journal_storage::set_call_journal_storage_preference, std::move(clock)),
      app_parameter, preference, key_state, account_scope, argument<CallJournalStorageMode>("mode"));
  // Takes no parameters, so only the window rule stands between the page and the call.
  dispatcher.add("open_system_vault_management", CommandMode::Sync, windows,
                 &call_journal_storage::open_system_vault_management);
}

}  // namespace vir
