/*
 * Switches the journal between storage modes, with an undo path for rows that are already
 * committed. change_storage_mode takes the locks, loads the keychain key, writes the marker and
 * calls migrate_session_records, which checks the rows of both journals and writes through a
 * JournalMigrationRollback. That object is handed back after COMMIT because the mode file is
 * written later, outside the SQLite transaction; if that write fails, restore reverses the rows in
 * a second transaction. The order of key, marker, rows, mode file and marker removal matters,
 * since the handling of each failure relies on what has already been done.
 */
#include "journal/call_journal_migration.h"

#include <algorithm>
#include <utility>

#include "platform/codec.h"
#include "platform/keychain.h"

// Test builds can stop or fail a switch at named points; production builds compile the checks away.
#if VIR_TEST_FLAVOUR
#define VIR_SWITCH_POINT(point) \
  ::vir::call_journal::testing::fail_at(::vir::call_journal::testing::SwitchPoint::point)
#else
#define VIR_SWITCH_POINT(point) false
#endif

namespace vir::call_journal {

namespace fs = std::filesystem;
using migration::EncryptedRow;
using migration::JournalMigrationRollback;
using platform::SecretBytes;
using platform::SqliteDatabase;
using platform::SqliteStep;

namespace {

// check_row reads these columns by position, so their order must match its indexes 0 to 3. A row
// whose ended_at equals the cutoff is still selected, and journal_id settles the order of rows
// that ended at the same time.
constexpr std::string_view kMigrationSelect =
    "SELECT journal_id, call_key_hash, nonce, ciphertext FROM call_journal WHERE ended_at >= ?1 ORDER BY "
    "ended_at, "
    "journal_id";
constexpr std::string_view kRowByRecordKey =
    "SELECT journal_id,ended_at,nonce,ciphertext,updated_at FROM call_journal WHERE call_key_hash=?1";
constexpr std::string_view kRestoreDelete = "DELETE FROM call_journal WHERE call_key_hash=?1";
constexpr std::string_view kRestoreInsert =
    "INSERT INTO call_journal (journal_id,call_key_hash,ended_at,nonce,ciphertext,updated_at) VALUES "
    "(?1,?2,?3,?4,?5,?6)";

#if VIR_TEST_FLAVOUR
std::function<bool(testing::SwitchPoint)> switch_hook;
#endif

// One selected row of either journal, checked with that journal's key: it must open, name the same
// journal id, and sit under the record key its own content gives.
std::expected<EncryptedCallJournalPayload, Code> check_row(platform::SqliteStatement& row,
                                                           const SecretBytes& key) {
  auto journal_id = row.column_text(0);
  auto hash = row.column_text(1);
  auto nonce = row.column_blob(2);
  auto ciphertext = row.column_blob(3);
  if (!journal_id || !hash || !nonce || !ciphertext) return std::unexpected(kCallJournalReadFailed);
  auto payload = open_payload(key, *hash, *nonce, *ciphertext);
  if (!payload) return std::unexpected(payload.error());
  // The id column is stored in the clear, so it is compared with the id inside the sealed payload;
  // a mismatch is an integrity failure, not a read failure.
  if (platform::format_uuid(payload->entry.journal_id) != *journal_id)
    return std::unexpected(kCallJournalIntegrityFailed);
  // The record key depends on the journal's own key, so it is recomputed with the key the row was
  // opened with. For a session row that is the session key; store later computes another hash with
  // the keychain key.
  auto expected_hash = call_key_hash(key, payload->entry.provider_key, payload->call_id);
  if (!expected_hash) return std::unexpected(expected_hash.error());
  if (*expected_hash != *hash) return std::unexpected(kCallJournalIntegrityFailed);
  return payload;
}

// Prepares the migration select of unexpired rows, oldest first.
std::expected<platform::SqliteStatement, Code> select_unexpired(SqliteDatabase& db, const SecretBytes& key,
                                                                std::int64_t now) {
  auto statement = db.prepare(kMigrationSelect);
  if (!statement) return std::unexpected(kCallJournalReadFailed);
  if (!statement->bind_int64(1, retention_cutoff(now))) return std::unexpected(kCallJournalReadFailed);
  // Checked here so that a key of the wrong length is refused even when no row is selected and
  // nothing would be opened with it.
  if (key.size() != platform::kAesGcmKeyBytes) return std::unexpected(kCallJournalKeyInvalid);
  return std::move(*statement);
}

// The body of the migration, inside the open transaction; a code means "roll back".
std::expected<void, Code> migrate_in_transaction(SqliteDatabase& persistent, const SecretBytes& keychain_key,
                                                 const SessionJournal* session,
                                                 const CachedCallJournalKey* cached_key,
                                                 JournalMigrationRollback& rollback, std::int64_t now) {
  {
    // Every unexpired persistent row must open with the keychain key before anything is written.
    auto rows = select_unexpired(persistent, keychain_key, now);
    // The enclosing block destroys this select before any row is stored through the same
    // connection.
    if (!rows) return std::unexpected(rows.error());
    for (;;) {
      auto step = rows->step();
      if (!step) return std::unexpected(kCallJournalReadFailed);
      if (*step == SqliteStep::Done) break;
      if (auto checked = check_row(*rows, keychain_key); !checked) return std::unexpected(checked.error());
    }
  }
  if (session == nullptr) return {};
  auto source = open_journal_path(session->journal_path());
  if (!source) return std::unexpected(source.error());
  // Asked before the key is looked at: an empty session journal has nothing to copy, so a missing
  // session key is an error only when there are rows.
  auto has_records = journal_has_records(session->journal_path());
  if (!has_records) return std::unexpected(has_records.error());
  if (!*has_records) return {};
  // A cached key of the other mode cannot stand in for the session key.
  if (cached_key == nullptr || cached_key->mode != CallJournalStorageMode::SessionOnly)
    return std::unexpected(kCallJournalVaultKeyMissing);
  auto rows = select_unexpired(*source, cached_key->key, now);
  if (!rows) return std::unexpected(rows.error());
  for (;;) {
    auto step = rows->step();
    if (!step) return std::unexpected(kCallJournalReadFailed);
    if (*step == SqliteStep::Done) break;
    auto payload = check_row(*rows, cached_key->key);
    if (!payload) return std::unexpected(payload.error());
    // The first failure ends the copy, and the caller rolls back the whole transaction. If the
    // third of five rows fails, the two already stored disappear with it.
    if (auto stored = rollback.store(persistent, keychain_key, std::move(*payload), now); !stored)
      return std::unexpected(stored.error());
    (void)VIR_SWITCH_POINT(SessionRowStored);
  }
  return {};
}

// The answer after the marker has been removed for `code`, or the removal's own failure.
Code finish_with(CallJournalStoragePreference& preference,
                 const call_journal_storage::transition::TransitionTicket& ticket, Code code) {
  // A failed removal replaces `code` in the answer, because the marker may then still be in place.
  auto finished = preference.finish_durable_transition(ticket);
  return finished ? code : finished.error();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

namespace migration {

std::expected<std::optional<EncryptedRow>, Code> read_row(SqliteDatabase& db,
                                                          std::string_view call_key_hash) {
  auto statement = db.prepare(kRowByRecordKey);
  if (!statement || !statement->bind_text(1, call_key_hash)) return std::unexpected(kCallJournalReadFailed);
  auto step = statement->step();
  if (!step) return std::unexpected(kCallJournalReadFailed);
  // No row is a valid answer here, an empty optional; store keeps it as "new row" and restore
  // takes it as a sign that the row has been changed.
  if (*step == SqliteStep::Done) return std::optional<EncryptedRow>{};
  auto journal_id = statement->column_text(0);
  auto ended_at = statement->column_int64(1);
  auto nonce = statement->column_blob(2);
  auto ciphertext = statement->column_blob(3);
  auto updated_at = statement->column_int64(4);
  if (!journal_id || !ended_at || !nonce || !ciphertext || !updated_at)
    return std::unexpected(kCallJournalReadFailed);
  return EncryptedRow{std::move(*journal_id), *ended_at, std::move(*nonce), std::move(*ciphertext),
                      *updated_at};
}

std::expected<void, Code> JournalMigrationRollback::store(SqliteDatabase& db, const SecretBytes& key,
                                                          EncryptedCallJournalPayload payload,
                                                          std::int64_t now) {
  // Computed before the payload is moved into store_payload, and needed for reading the row both
  // before and after the write.
  auto hash = call_key_hash(key, payload.entry.provider_key, payload.call_id);
  if (!hash) return std::unexpected(hash.error());
  auto before = read_row(db, *hash);
  if (!before) return std::unexpected(before.error());
  if (auto stored = store_payload(db, key, std::move(payload), now); !stored)
    return std::unexpected(stored.error());
  // Read back from the database so that restore can later compare the stored columns, nonce and
  // ciphertext included, with exactly what was written.
  auto read_after = read_row(db, *hash);
  if (!read_after) return std::unexpected(read_after.error());
  std::optional<EncryptedRow>& after = *read_after;
  if (!after) return std::unexpected(kCallJournalWriteFailed);
  // Recorded only once the write and both reads have succeeded. When store fails part way, the
  // change is missing from this list and the caller's ROLLBACK has to remove it.
  changes_.push_back(MigrationChange{std::move(*hash), std::move(*before), std::move(*after)});
  return {};
}

std::expected<void, Code> JournalMigrationRollback::restore(SqliteDatabase& db) const {
  // IMMEDIATE takes the write lock at once, so no other connection can change a row between the
  // comparison and the delete.
  if (!db.execute("BEGIN IMMEDIATE")) return std::unexpected(kCallJournalMigrationRollbackFailed);
  auto undo = [&]() -> bool {
    // Newest change first, so that repeated writes to one record key unwind. With changes none to
    // A and then A to B, the first pass finds B and puts A back, and the second finds A and
    // deletes it. In write order the first pass would find B where it expects A and refuse.
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
      // A row that differs from what the migration wrote was written by someone else since.
      auto now = read_row(db, change->call_key_hash);
      if (!now || !*now || **now != change->after) return false;
      auto removed = db.prepare(kRestoreDelete);
      if (!removed || !removed->bind_text(1, change->call_key_hash)) return false;
      if (auto step = removed->step(); !step || *step != SqliteStep::Done) return false;
      // The row did not exist before the migration, so deleting it is the whole undo.
      if (!change->before) continue;
      const EncryptedRow& row = *change->before;
      auto inserted = db.prepare(kRestoreInsert);
      if (!inserted || !inserted->bind_text(1, row.journal_id) ||
          !inserted->bind_text(2, change->call_key_hash) || !inserted->bind_int64(3, row.ended_at) ||
          !inserted->bind_blob(4, row.nonce) || !inserted->bind_blob(5, row.ciphertext) ||
          !inserted->bind_int64(6, row.updated_at))
        return false;
      if (auto step = inserted->step(); !step || *step != SqliteStep::Done) return false;
    }
    return true;
  };
  // COMMIT is tried only when every change was undone; one refusal discards the rows already put
  // back. The statements are local to the lambda, so they are gone before either command runs.
  if (!undo() || !db.execute("COMMIT")) {
    (void)db.execute("ROLLBACK");
    return std::unexpected(kCallJournalMigrationRollbackFailed);
  }
  return {};
}

}  // namespace migration

// ---------------------------------------------------------------------------------------------------

std::expected<JournalMigrationRollback, MigrationFailure> migrate_session_records(
    SqliteDatabase& persistent, const SecretBytes& keychain_key, const SessionJournal* session,
    const CachedCallJournalKey* cached_key, std::int64_t now) {
  // DEFERRED takes no write lock until the first write, so a switch without session rows only
  // reads.
  if (!persistent.execute("BEGIN DEFERRED"))
    return std::unexpected(MigrationFailure{kCallJournalWriteFailed});
  JournalMigrationRollback rollback;
  auto migrated = migrate_in_transaction(persistent, keychain_key, session, cached_key, rollback, now);
  if (!migrated) {
    // A failure without a code means the outcome is unknown, which the caller treats differently
    // from a clean rollback.
    if (!persistent.execute("ROLLBACK")) return std::unexpected(MigrationFailure{});
    return std::unexpected(MigrationFailure{migrated.error()});
  }
  // ROLLBACK is still attempted after a failed COMMIT, but its result is not used: the failure is
  // reported as undecided either way.
  if (VIR_SWITCH_POINT(MigrationCommit) || !persistent.execute("COMMIT")) {
    (void)persistent.execute("ROLLBACK");
    return std::unexpected(MigrationFailure{});
  }
  return rollback;
}

std::expected<void, Code> change_storage_mode(shell::Application& app, CallJournalKeyState& key_state,
                                              CallJournalStoragePreference& preference,
                                              CallJournalStorageMode target, std::int64_t now) {
  auto persistent_path = persistent_journal_path(app);
  if (!persistent_path) return std::unexpected(persistent_path.error());
  auto operation = key_state.guard_operation();
  if (!operation) return std::unexpected(operation.error());
  auto current = preference.current();
  // A mode file that does not parse is no mode at all: the switch writes a good one over it, so a
  // damaged file never locks the user out of both modes.
  if (!current && current.error() != kCallJournalPreferenceInvalid) return std::unexpected(current.error());
  // An unparsable mode file leaves `current` without a value, so it never counts as already being
  // at the target.
  if (current && *current == target) return {};

  // Both locks stay held until return. Code that needs the two together must take them in this
  // order, key before session journal, or it can deadlock with a switch.
  auto cached = key_state.lock_cached_key();
  auto slot = key_state.lock_session_journal();

  if (target == CallJournalStorageMode::SessionOnly) {
    // Saved first, so that a failed write leaves the cached key and the session journal as they
    // were.
    if (auto set = preference.set(CallJournalStorageMode::SessionOnly); !set)
      return std::unexpected(set.error());
    cached->reset();
    // Moved out of the slot and destroyed at the return, while the locks are still held.
    std::optional<SessionJournal> dropped = std::exchange(*slot, std::nullopt);
    return {};
  }

  // Loaded before the marker is written, so a keychain failure has nothing to clean up.
  // load_or_create_key cannot be used here: it would lock the cached key's mutex, which this
  // function already holds.
  auto key = call_journal::load_system_vault_key(key_state, *persistent_path);
  if (!key) return std::unexpected(key.error());
  (void)VIR_SWITCH_POINT(KeychainKeyReady);
  auto ticket = preference.begin_durable_transition();
  if (!ticket) return std::unexpected(ticket.error());
  (void)VIR_SWITCH_POINT(MarkerWritten);

  auto db = open_journal_path(*persistent_path);
  // No row has been written yet, so the marker can be taken away again and the old mode stays in
  // force.
  if (!db) return std::unexpected(finish_with(preference, *ticket, db.error()));
  (void)VIR_SWITCH_POINT(JournalOpened);

  auto rollback =
      migrate_session_records(*db, *key, *slot ? &**slot : nullptr, *cached ? &**cached : nullptr, now);
  if (!rollback) {
    const std::optional<Code>& rolled_back = rollback.error().rolled_back;
    // Returns without finish_with on purpose of the rule above: with an unknown outcome the marker
    // has to stay.
    if (!rolled_back) return std::unexpected(kCallJournalMigrationRollbackFailed);
    return std::unexpected(finish_with(preference, *ticket, *rolled_back));
  }
  (void)VIR_SWITCH_POINT(MigrationCommitted);

  // The rows are committed by now but the mode is not. The marker is removed only if restore puts
  // the rows back; otherwise it remains.
  if (auto committed = preference.commit_durable_transition(*ticket); !committed) {
    if (!rollback->restore(*db)) return std::unexpected(kCallJournalMigrationRollbackFailed);
    return std::unexpected(finish_with(preference, *ticket, committed.error()));
  }
  (void)VIR_SWITCH_POINT(ModeFileWritten);
  // The mode file is already written at this point, so a failure is reported without undoing the
  // copied rows.
  if (auto finished = preference.finish_durable_transition(*ticket); !finished)
    return std::unexpected(finished.error());
  (void)VIR_SWITCH_POINT(MarkerRemoved);

  db = std::unexpected(kCallJournalUnavailable);  // closes the connection
  *cached = CachedCallJournalKey{CallJournalStorageMode::SystemVault, std::move(*key)};
  // Dropped last: until here the session journal is untouched, so the earlier failure returns
  // leave its records available.
  std::optional<SessionJournal> dropped = std::exchange(*slot, std::nullopt);
  return {};
}

#if VIR_TEST_FLAVOUR
namespace testing {
void set_switch_hook(std::function<bool(SwitchPoint)> hook) { switch_hook = std::move(hook); }
// Without a hook, or with an empty one, every point answers false and the switch runs normally.
bool fail_at(SwitchPoint point) { return switch_hook && switch_hook(point); }
}  // namespace testing
#endif

}  // namespace vir::call_journal
