#pragma once

// The switch between the journal's two storage modes. A switch to the session journal only records
// the choice and forgets the in-memory key and session journal. A switch to the persistent journal
// copies every unexpired session record into it, re-sealed under the keychain key, in one SQLite
// transaction, after checking that every unexpired persistent record opens with that key. The
// transition marker is written before the copy and removed after the mode file says `SystemVault`;
// a failure that cannot be undone with certainty leaves the marker, which then blocks the journal.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ipc/code.h"
#include "journal/call_journal.h"
#include "journal/call_journal_storage.h"

namespace vir::call_journal {

namespace migration {

// One row of a journal as stored, without its record key.
struct EncryptedRow {
  std::string journal_id;
  std::int64_t ended_at = 0;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;
  std::int64_t updated_at = 0;

  friend bool operator==(const EncryptedRow&, const EncryptedRow&) = default;
};

// One row the migration wrote: as it was before (none: new) and as read back right after.
struct MigrationChange {
  std::string call_key_hash;
  std::optional<EncryptedRow> before;
  EncryptedRow after;
};

// The rows the migration wrote, in write order, so a committed migration can be undone exactly.
class JournalMigrationRollback {
 public:
  // Writes one session record into the persistent journal, updated at `now`, and records the change.
  std::expected<void, Code> store(platform::SqliteDatabase& db, const platform::SecretBytes& key,
                                  EncryptedCallJournalPayload payload, std::int64_t now);
  // Puts every changed row back as it was, byte for byte, in one transaction; refuses when a row
  // was written by someone else since. "CALL_JOURNAL_MIGRATION_ROLLBACK_FAILED" on any failure.
  std::expected<void, Code> restore(platform::SqliteDatabase& db) const;

  const std::vector<MigrationChange>& changes() const { return changes_; }

 private:
  std::vector<MigrationChange> changes_;
};

// The row with that record key, none, or "CALL_JOURNAL_READ_FAILED".
std::expected<std::optional<EncryptedRow>, Code> read_row(platform::SqliteDatabase& db,
                                                          std::string_view call_key_hash);

}  // namespace migration

// How a migration failed: rolled back with a code, or undecided (COMMIT or ROLLBACK failed, so the
// transaction's outcome is not known).
struct MigrationFailure {
  std::optional<Code> rolled_back;
};

// The records unexpired at `now` (milliseconds since the epoch) are checked and copied.
std::expected<migration::JournalMigrationRollback, MigrationFailure> migrate_session_records(
    platform::SqliteDatabase& persistent, const platform::SecretBytes& keychain_key,
    const SessionJournal* session, const CachedCallJournalKey* cached_key, std::int64_t now);

// Switches to `target` at `now`; takes the journal operation lock itself. The caller holds the scope
// lock.
std::expected<void, Code> change_storage_mode(shell::Application& app, CallJournalKeyState& key_state,
                                              CallJournalStoragePreference& preference,
                                              CallJournalStorageMode target, std::int64_t now);

#if VIR_TEST_FLAVOUR
namespace testing {
// Points of a switch to the persistent journal where a test may stop the process or inject a failure.
enum class SwitchPoint {
  KeychainKeyReady,
  MarkerDirectorySync,  // a failure: the directory sync after the marker's link failed
  MarkerWritten,
  JournalOpened,
  SessionRowStored,
  MigrationCommit,  // a failure: COMMIT failed (the outcome is undecided)
  MigrationCommitted,
  ModeFileWrite,  // a failure: the mode file could not be written
  ModeFileWritten,
  MarkerRemoved,
};
// Called at every point; answering true injects the failure where the point has one.
void set_switch_hook(std::function<bool(SwitchPoint)> hook);
bool fail_at(SwitchPoint point);
}  // namespace testing
#endif

}  // namespace vir::call_journal
