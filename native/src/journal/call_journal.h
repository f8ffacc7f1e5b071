#pragma once

// The encrypted call journal: one SQLite row per ended or failed call, kept for 90 days. Two journals
// share the schema and the code: the persistent journal in the data directory, sealed with a key kept
// in the keychain, and the session journal of this process in the runtime directory, sealed with a
// key that lives only in memory. The storage mode (call_journal_storage.h) decides which one a
// command uses; how a row is sealed is call_journal_cipher.h, the key and what the process holds of
// the journal call_journal_key.h.
//
// Lock order, outer to inner: the account scope lock, the journal operation lock, then the cached
// key, the session-journal slot and the quarantine flag (the last three are each taken inside the
// operation lock; the mode switch holds the first two together).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ipc/code.h"
#include "journal/call_journal_cipher.h"
#include "journal/call_journal_key.h"
#include "journal/call_journal_record.h"
#include "journal/call_journal_session.h"
#include "journal/call_journal_storage.h"
#include "platform/codec.h"
#include "platform/secret.h"
#include "platform/sqlite.h"
#include "platform/wall_clock.h"

namespace vir {

class IpcDispatcher;

// The pages reload what they show of the journal when it arrives. The main page sends it after its
// own writes; the program sends it to every page once an account purge has removed the journal.
inline constexpr std::string_view kCallJournalUpdatedEvent = "rir://call-journal/updated";

inline constexpr Code kCallJournalCallerForbidden{"CALL_JOURNAL_CALLER_FORBIDDEN"};
inline constexpr Code kCallJournalFilterInvalid{"CALL_JOURNAL_FILTER_INVALID"};
inline constexpr Code kCallJournalRecordInvalid{"CALL_JOURNAL_RECORD_INVALID"};
inline constexpr Code kCallJournalUnavailable{"CALL_JOURNAL_UNAVAILABLE"};
inline constexpr Code kCallJournalPathUnavailable{"CALL_JOURNAL_PATH_UNAVAILABLE"};
inline constexpr Code kCallJournalOpenFailed{"CALL_JOURNAL_OPEN_FAILED"};
inline constexpr Code kCallJournalPermissionsFailed{"CALL_JOURNAL_PERMISSIONS_FAILED"};
inline constexpr Code kCallJournalClockInvalid{"CALL_JOURNAL_CLOCK_INVALID"};
inline constexpr Code kCallJournalRetentionFailed{"CALL_JOURNAL_RETENTION_FAILED"};
inline constexpr Code kCallJournalReadFailed{"CALL_JOURNAL_READ_FAILED"};
inline constexpr Code kCallJournalRecordUnavailable{"CALL_JOURNAL_RECORD_UNAVAILABLE"};
inline constexpr Code kCallJournalIntegrityFailed{"CALL_JOURNAL_INTEGRITY_FAILED"};
inline constexpr Code kCallJournalKeyInvalid{"CALL_JOURNAL_KEY_INVALID"};
inline constexpr Code kCallJournalEncryptFailed{"CALL_JOURNAL_ENCRYPT_FAILED"};
inline constexpr Code kCallJournalWriteFailed{"CALL_JOURNAL_WRITE_FAILED"};
inline constexpr Code kCallJournalDeleteFailed{"CALL_JOURNAL_DELETE_FAILED"};
inline constexpr Code kCallJournalVaultQuarantined{"CALL_JOURNAL_VAULT_QUARANTINED"};
inline constexpr Code kCallJournalVaultKeyMissing{"CALL_JOURNAL_VAULT_KEY_MISSING"};
inline constexpr Code kCallJournalVaultUnavailable{"CALL_JOURNAL_VAULT_UNAVAILABLE"};
inline constexpr Code kCallJournalVaultReadFailed{"CALL_JOURNAL_VAULT_READ_FAILED"};
inline constexpr Code kCallJournalVaultWriteFailed{"CALL_JOURNAL_VAULT_WRITE_FAILED"};
inline constexpr Code kCallJournalSessionLeaseUnavailable{"CALL_JOURNAL_SESSION_LEASE_UNAVAILABLE"};

namespace call_journal {

inline constexpr std::int64_t kRetentionMilliseconds = 7'776'000'000;  // 90 days

// The clock in milliseconds since the epoch; "CALL_JOURNAL_CLOCK_INVALID" before the epoch.
std::expected<std::int64_t, Code> current_epoch_milliseconds(const platform::WallClock& clock);
// now − 90 days, saturating at the smallest 64-bit value.
std::int64_t retention_cutoff(std::int64_t now);

// "call-journal-v1.sqlite3" in the application data directory.
std::expected<std::filesystem::path, Code> persistent_journal_path(shell::Application& app);
// The runtime directory, "vir-evazove-journal-v2", then the bundle identifier.
std::expected<std::filesystem::path, Code> session_journal_directory(const CallJournalKeyState& key_state);

// A connection to the journal file at `path`: its directory created, the schema applied, the file
// restricted to 0600 (a new file, and so its "-wal" and "-shm" files, is 0600 from the first byte).
std::expected<platform::SqliteDatabase, Code> open_journal_path(const std::filesystem::path& path);
// The persistent journal, or this process's session journal (created on first use).
std::expected<platform::SqliteDatabase, Code> open_journal(shell::Application& app,
                                                           CallJournalKeyState& key_state,
                                                           CallJournalStorageMode mode);

// Whether the journal file holds a row, opened read-only; never true without opening it.
std::expected<bool, Code> journal_has_records(const std::filesystem::path& path);
// The answer for a missing or empty journal file: false, or a failure when a "-wal" file may hold rows.
std::expected<bool, Code> empty_base_without_wal(const std::filesystem::path& path);
// journal_has_records of the persistent journal; takes no journal lock and uses no key.
std::expected<bool, Code> persistent_journal_has_records(shell::Application& app);

// Writes one record under its record key, updated at `now`; an existing row for the same call keeps
// its journal id.
std::expected<void, Code> store_payload(platform::SqliteDatabase& db, const platform::SecretBytes& key,
                                        EncryptedCallJournalPayload payload, std::int64_t now);
std::expected<void, Code> store_payload(platform::SqliteDatabase& db, RecordCipher& cipher,
                                        EncryptedCallJournalPayload payload, std::int64_t now);
// store_payload of the record with a fresh journal id.
std::expected<void, Code> upsert_record(platform::SqliteDatabase& db, const platform::SecretBytes& key,
                                        const CallJournalWrite& record, std::int64_t now);
// At most 1,000 entries, latest end first; one unreadable row fails the whole list.
std::expected<std::vector<CallJournalEntry>, Code> list_records(platform::SqliteDatabase& db,
                                                                const platform::SecretBytes& key,
                                                                const CallJournalFilter& filter);
std::expected<std::uint64_t, Code> count_records(platform::SqliteDatabase& db,
                                                 const CallJournalFilter& filter);
// Deletes the rows that ended more than 90 days before `now`.
std::expected<void, Code> delete_expired(platform::SqliteDatabase& db, std::int64_t now);
// Deletes every row, then compacts the file.
std::expected<void, Code> delete_all_records(platform::SqliteDatabase& db);

// The journal of the current mode opened with its key, the records expired at `now` gone; the
// operation right is held for as long as this lives.
struct OpenedJournal {
  CallJournalKeyState::OperationGuard operation;
  JournalKey key;
  platform::SqliteDatabase db;
};

std::expected<OpenedJournal, Code> open_keyed_journal(shell::Application& app, CallJournalKeyState& key_state,
                                                      CallJournalStoragePreference& preference,
                                                      std::int64_t now);

// The entry with that id from the journal of the current mode. Takes the journal operation lock; the
// caller holds the account scope lock.
std::expected<CallJournalEntry, Code> read_entry(shell::Application& app, CallJournalKeyState& key_state,
                                                 CallJournalStoragePreference& preference,
                                                 const platform::Uuid& journal_id, std::int64_t now);

// The journal's share of the account purge: the persistent journal's files, the cached key, the
// session journal, the transition marker, then the keychain key (quarantined when it cannot go).
std::expected<void, Code> purge_account_journal(shell::Application& app, CallJournalKeyState& key_state);

// Registers the journal's part of an account change with the scope: its purge step, and the two
// checks a sign-in without a known tenant asks first (a pending storage switch, persistent records).
// At start-up, once CallJournalKeyState and CallJournalStoragePreference are registered.
void register_account_change(LocalAccountScope& scope);

// The path with "-wal" or "-shm" appended to its file name.
std::filesystem::path journal_sidecar(const std::filesystem::path& path, std::string_view suffix);
std::expected<void, Code> restrict_file_permissions(const std::filesystem::path& path);
// Removes the journal file, then its "-wal", then its "-shm" file; a missing file counts as removed.
std::expected<void, Code> delete_journal_files(const std::filesystem::path& path);

// IPC commands (main thread). Those that expire or write records read `clock` once, under the account
// scope lock.
CommandResult<std::vector<CallJournalEntry>> list_call_journal(
    shell::Application& app, CallJournalKeyState& key_state, CallJournalStoragePreference& preference,
    LocalAccountScope& account_scope, CallJournalFilter filter, const platform::WallClock& clock);
CommandResult<std::uint64_t> count_call_journal(shell::Application& app, CallJournalKeyState& key_state,
                                                CallJournalStoragePreference& preference,
                                                LocalAccountScope& account_scope, CallJournalFilter filter,
                                                const platform::WallClock& clock);
CommandResult<CallJournalEntry> read_call_journal_entry(
    shell::Application& app, CallJournalKeyState& key_state, CallJournalStoragePreference& preference,
    LocalAccountScope& account_scope, platform::Uuid journal_id, platform::Uuid expected_account_scope,
    const platform::WallClock& clock);
CommandResult<void> upsert_call_journal(shell::Application& app, CallJournalKeyState& key_state,
                                        CallJournalStoragePreference& preference,
                                        LocalAccountScope& account_scope, CallJournalWrite record,
                                        const platform::WallClock& clock);
CommandResult<void> delete_call_journal(shell::Application& app, CallJournalKeyState& key_state,
                                        CallJournalStoragePreference& preference,
                                        LocalAccountScope& account_scope);

// Adds list_call_journal, count_call_journal, read_call_journal_entry, upsert_call_journal and
// delete_call_journal to the IPC command table; they read the time from `clock`.
void add_call_journal_commands(IpcDispatcher& dispatcher,
                               platform::WallClock clock = platform::system_wall_clock());

}  // namespace call_journal

}  // namespace vir
