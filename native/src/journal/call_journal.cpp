/*
 * Stores a call history as sealed records in a SQLite file, either a persistent one in the data
 * directory or a session one in the runtime directory, depending on the storage mode that comes
 * with the key. The full path to an entry takes the operation guard, loads or creates the key,
 * opens the journal for that key's mode, drops expired rows and then unseals what is asked for. A
 * hash of the provider key and call id identifies a call, so storing it again replaces its row.
 * The account purge works under the same guard, removing files, cached key, session journal and
 * vault key in that order. Failures travel upwards as a Code.
 */
#include "journal/call_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "identity/local_account_scope.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "shell/application.h"

namespace vir {

namespace fs = std::filesystem;
using platform::SecretBytes;
using platform::SqliteDatabase;
using platform::SqliteStep;

namespace {

constexpr std::string_view kPersistentJournalName = "call-journal-v1.sqlite3";
constexpr std::string_view kSessionJournalsDirectory = "vir-evazove-journal-v2";
// Has to agree with the LIMIT 1000 written into kSelectList: the list loop stops at whichever of
// the two is smaller, and the reserve is sized by this one.
constexpr std::size_t kListLimit = 1000;

// Run on each open, so the statements have to tolerate an existing journal. secure_delete, which
// overwrites deleted content with zeros, is a setting of the connection and has to be set again
// each time. ended_at stands outside the ciphertext so that filtering, ordering and expiry work in
// SQL without the key. The UNIQUE on call_key_hash is what the upsert's ON CONFLICT clause needs;
// without it that statement does not prepare.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "             PRAGMA secure_delete = ON;\n"
    "             CREATE TABLE IF NOT EXISTS call_journal (\n"
    "               journal_id TEXT PRIMARY KEY NOT NULL,\n"
    "               call_key_hash TEXT UNIQUE NOT NULL,\n"
    "               ended_at INTEGER NOT NULL,\n"
    "               nonce BLOB NOT NULL,\n"
    "               ciphertext BLOB NOT NULL,\n"
    "               updated_at INTEGER NOT NULL\n"
    "             );\n"
    "             CREATE INDEX IF NOT EXISTS call_journal_ended_at_idx ON call_journal(ended_at DESC);";
constexpr std::string_view kSelectById =
    "SELECT call_key_hash, nonce, ciphertext FROM call_journal WHERE journal_id = ?1";
// A null bound leaves its side open, and both bounds are inclusive: from 100 to 200 matches
// records that ended at 100 and at 200. When more than 1000 match, the newest are kept.
constexpr std::string_view kSelectList =
    "SELECT call_key_hash, nonce, ciphertext FROM call_journal\n"
    "             WHERE (?1 IS NULL OR ended_at >= ?1) AND (?2 IS NULL OR ended_at <= ?2)\n"
    "             ORDER BY ended_at DESC LIMIT 1000";
// Uses the same filter as the list but has no limit, so the count can exceed the number of entries
// a list returns.
constexpr std::string_view kSelectCount =
    "SELECT COUNT(*) FROM call_journal\n"
    "             WHERE (?1 IS NULL OR ended_at >= ?1) AND (?2 IS NULL OR ended_at <= ?2)";
constexpr std::string_view kSelectExistingId = "SELECT journal_id FROM call_journal WHERE call_key_hash = ?1";
// A conflict leaves journal_id out of the update, so a call keeps the id it was first stored
// under. The sealed payload carries the id too, which is why store_payload looks up the existing
// one before sealing.
constexpr std::string_view kUpsert =
    "INSERT INTO call_journal (journal_id, call_key_hash, ended_at, nonce, ciphertext, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "             ON CONFLICT(call_key_hash) DO UPDATE SET\n"
    "               ended_at = excluded.ended_at,\n"
    "               nonce = excluded.nonce,\n"
    "               ciphertext = excluded.ciphertext,\n"
    "               updated_at = excluded.updated_at";
constexpr std::string_view kDeleteExpired = "DELETE FROM call_journal WHERE ended_at < ?1";
constexpr std::string_view kHasRecords = "SELECT EXISTS(SELECT 1 FROM call_journal LIMIT 1)";

// Serves both the list and the count, which therefore have to keep the lower bound as ?1 and the
// upper as ?2. The bounds are not compared with each other; a lower bound above the upper one
// simply matches no row.
std::expected<void, Code> bind_filter(platform::SqliteStatement& statement, const CallJournalFilter& filter) {
  if (!statement.bind_optional_int64(1, filter.from_epoch_ms) ||
      !statement.bind_optional_int64(2, filter.to_epoch_ms))
    return std::unexpected(kCallJournalReadFailed);
  return {};
}

// A read-only connection: a URI with mode=ro, the path's special characters percent-encoded.
std::expected<SqliteDatabase, platform::SqliteError> open_read_only(const fs::path& path) {
  std::string uri = "file:";
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The byte has to be unsigned: as a signed char, a value from 0x80 up would be negative, fail
  // the range test and index kHex out of bounds.
  for (unsigned char c : path.native()) {
    // A bare '%' would be read as the start of an escape, '?' as the start of the query and '#' as
    // the start of a fragment, each cutting or changing the path. A space (0x20) passes unchanged.
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
      uri.push_back('%');
      // High half first, then low: '#' is 0x23 and becomes "%23"; the UTF-8 bytes C3 A9 become
      // "%C3%A9".
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xf]);
    } else {
      uri.push_back(static_cast<char>(c));
    }
  }
  uri += "?mode=ro";
  return SqliteDatabase::open(uri, SqliteDatabase::Create::No);
}

}  // namespace

namespace call_journal {

// ---------------------------------------------------------------------------------------------------
// Clock, paths and files.

std::expected<std::int64_t, Code> current_epoch_milliseconds(const platform::WallClock& clock) {
  auto milliseconds = platform::epoch_milliseconds(clock);
  if (!milliseconds) return std::unexpected(kCallJournalClockInvalid);
  return *milliseconds;
}

// Subtracts the retention period but stops at the smallest value, because signed overflow is
// undefined. For a time of kMin + 5 the result is kMin, and since no ended_at is below that,
// nothing expires.
std::int64_t retention_cutoff(std::int64_t now) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  return now < kMin + kRetentionMilliseconds ? kMin : now - kRetentionMilliseconds;
}

std::expected<fs::path, Code> persistent_journal_path(shell::Application& app) {
  auto directory = platform::data_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kCallJournalPathUnavailable);
  return *directory / kPersistentJournalName;
}

// Each keychain service name gets its own directory, so journals of different services do not
// share one.
std::expected<fs::path, Code> session_journal_directory(const CallJournalKeyState& key_state) {
  auto base = platform::runtime_dir();
  if (!base) return std::unexpected(kCallJournalPathUnavailable);
  return *base / kSessionJournalsDirectory / key_state.keychain_service();
}

// Appends to the file name itself; the path operator "/" would make the suffix a child of the
// file. "a.sqlite3" with "-wal" gives "a.sqlite3-wal", the name SQLite uses.
fs::path journal_sidecar(const fs::path& path, std::string_view suffix) {
  fs::path sidecar = path;
  sidecar += std::string(suffix);
  return sidecar;
}

std::expected<void, Code> restrict_file_permissions(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(kCallJournalPermissionsFailed);
  return {};
}

// A file that is already missing counts as deleted, so the call can be repeated after it failed
// partway. The first other error ends the loop and leaves the remaining files in place.
std::expected<void, Code> delete_journal_files(const fs::path& path) {
  for (const fs::path& file : {path, journal_sidecar(path, "-wal"), journal_sidecar(path, "-shm")})
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(kCallJournalDeleteFailed);
  return {};
}

std::expected<SqliteDatabase, Code> open_journal_path(const fs::path& path) {
  if (path.has_parent_path() && !platform::create_owner_only_directories(path.parent_path()))
    return std::unexpected(kCallJournalPathUnavailable);
  // A new journal file is made 0600 before SQLite sees it; SQLite gives its "-wal" and "-shm" files
  // the mode of the database file, so no journal byte is ever readable by others.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  auto db = SqliteDatabase::open(path, SqliteDatabase::Create::Yes);
  if (!db) return std::unexpected(kCallJournalOpenFailed);
  if (!db->execute(kSchema)) return std::unexpected(kCallJournalOpenFailed);
  // The mode passed to open applies just to a file it creates; this brings a journal that already
  // existed to 0600 as well.
  if (auto restricted = restrict_file_permissions(path); !restricted)
    return std::unexpected(restricted.error());
  return std::move(*db);
}

std::expected<SqliteDatabase, Code> open_journal(shell::Application& app, CallJournalKeyState& key_state,
                                                 CallJournalStorageMode mode) {
  // The mode must be the one that came with the key, since it picks the file whose records that
  // key is meant to open.
  if (mode == CallJournalStorageMode::SystemVault) {
    auto path = persistent_journal_path(app);
    if (!path) return std::unexpected(path.error());
    return open_journal_path(*path);
  }
  fs::path journal_path;
  {
    // The slot is held from the check to the filling, so that the session journal is created once
    // and later calls reuse it. If creation fails the slot stays empty and the next call tries
    // again. The path is copied out so that the slot is released before the database is opened.
    auto slot = key_state.lock_session_journal();
    if (!*slot) {
      auto directory = session_journal_directory(key_state);
      if (!directory) return std::unexpected(directory.error());
      auto created = SessionJournal::create(*directory);
      if (!created) return std::unexpected(created.error());
      slot->emplace(std::move(*created));
    }
    journal_path = (*slot)->journal_path();
  }
  return open_journal_path(journal_path);
}

// Decides what a missing or zero-length database file means. With no "-wal" file, or an empty
// regular one, the answer is false: no records. A "-wal" with content may hold rows that have not
// reached the database file, so 0 bytes gives false but 4096 bytes gives a read error. It does not
// return true. lstat looks at the name itself, so a symbolic link is an error too.
std::expected<bool, Code> empty_base_without_wal(const fs::path& path) {
  struct stat status{};
  const fs::path wal = journal_sidecar(path, "-wal");
  if (::lstat(wal.c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(kCallJournalReadFailed);
  }
  if (S_ISREG(status.st_mode) && status.st_size == 0) return false;
  return std::unexpected(kCallJournalReadFailed);
}

// Answers without the key and without creating a journal, because it counts on plain rows and a
// read-only connection. Anything it cannot determine is an error rather than false, so a caller
// does not take an unreadable journal for an empty one.
std::expected<bool, Code> journal_has_records(const fs::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return empty_base_without_wal(path);
    return std::unexpected(kCallJournalReadFailed);
  }
  // SQLite would accept a zero-length file as a database without tables, and preparing the query
  // would then fail; the case is settled here instead.
  if (status.st_size == 0) return empty_base_without_wal(path);
  auto db = open_read_only(path);
  if (!db) return std::unexpected(kCallJournalReadFailed);
  auto statement = db->prepare(kHasRecords);
  if (!statement) return std::unexpected(kCallJournalReadFailed);
  auto step = statement->step();
  // SELECT EXISTS yields one row whether or not there are records, so anything else is a failure.
  if (!step || *step != SqliteStep::Row) return std::unexpected(kCallJournalReadFailed);
  auto exists = statement->column_int64(0);
  if (!exists) return std::unexpected(kCallJournalReadFailed);
  return *exists != 0;
}

std::expected<bool, Code> persistent_journal_has_records(shell::Application& app) {
  auto path = persistent_journal_path(app);
  if (!path) return std::unexpected(path.error());
  return journal_has_records(*path);
}

// ---------------------------------------------------------------------------------------------------
// Records in a journal.

std::expected<void, Code> store_payload(SqliteDatabase& db, const SecretBytes& key,
                                        EncryptedCallJournalPayload payload, std::int64_t now) {
  // Sets up a cipher for this one record; a caller that stores several can create one and use the
  // other overload.
  auto cipher = RecordCipher::create(key);
  if (!cipher) return std::unexpected(cipher.error());
  return store_payload(db, *cipher, std::move(payload), now);
}

std::expected<void, Code> store_payload(SqliteDatabase& db, RecordCipher& cipher,
                                        EncryptedCallJournalPayload payload, std::int64_t now) {
  // The hash decides which row the record lands in: the same provider key and call id give the
  // same row, whatever journal id the payload arrives with.
  auto hash = cipher.call_key_hash(payload.entry.provider_key, payload.call_id);
  if (!hash) return std::unexpected(hash.error());
  {
    // If the call is already stored, its id replaces the payload's before sealing. Say the row has
    // id A and the payload arrives with B: the upsert would keep A in the column, and with B
    // sealed inside, read_entry would refuse the record as failing integrity. The inner scope ends
    // the select, and the text view into its row, before the write.
    auto existing = db.prepare(kSelectExistingId);
    if (!existing || !existing->bind_text(1, *hash)) return std::unexpected(kCallJournalReadFailed);
    auto step = existing->step();
    if (!step) return std::unexpected(kCallJournalReadFailed);
    if (*step == SqliteStep::Row) {
      auto text = existing->column_text_view(0);
      if (!text) return std::unexpected(kCallJournalReadFailed);
      auto id = platform::parse_uuid(*text);
      if (!id) return std::unexpected(kCallJournalIntegrityFailed);
      payload.entry.journal_id = *id;
    }
  }
  // The same hash has to be supplied again when the record is opened, so it is stored beside the
  // nonce and ciphertext in the row.
  auto sealed = cipher.seal(payload, *hash);
  if (!sealed) return std::unexpected(sealed.error());
  auto upsert = db.prepare(kUpsert);
  if (!upsert) return std::unexpected(kCallJournalWriteFailed);
  if (!upsert->bind_text(1, platform::format_uuid(payload.entry.journal_id)) ||
      !upsert->bind_text(2, *hash) || !upsert->bind_int64(3, payload.entry.ended_at_epoch_ms) ||
      !upsert->bind_blob(4, sealed->nonce) || !upsert->bind_blob(5, sealed->ciphertext_and_tag) ||
      !upsert->bind_int64(6, now))
    return std::unexpected(kCallJournalWriteFailed);
  auto step = upsert->step();
  if (!step || *step != SqliteStep::Done) return std::unexpected(kCallJournalWriteFailed);
  return {};
}

std::expected<void, Code> upsert_record(SqliteDatabase& db, const SecretBytes& key,
                                        const CallJournalWrite& record, std::int64_t now) {
  // A provisional id: it is kept for a call not yet stored and replaced in store_payload by the
  // existing id otherwise.
  auto journal_id = platform::make_uuid_v4();
  if (!journal_id) return std::unexpected(kCallJournalEncryptFailed);
  EncryptedCallJournalPayload payload;
  payload.call_id = record.call_id;
  payload.entry = CallJournalEntry{*journal_id,
                                   record.provider_key,
                                   record.direction,
                                   record.status,
                                   record.remote_number,
                                   record.local_number,
                                   record.started_at_epoch_ms,
                                   record.ended_at_epoch_ms,
                                   record.duration_seconds};
  return store_payload(db, key, std::move(payload), now);
}

std::expected<std::vector<CallJournalEntry>, Code> list_records(SqliteDatabase& db, const SecretBytes& key,
                                                                const CallJournalFilter& filter) {
  // Returns entries newest first. A single record that cannot be opened fails the whole list; no
  // partial list is returned.
  auto statement = db.prepare(kSelectList);
  if (!statement) return std::unexpected(kCallJournalReadFailed);
  if (auto bound = bind_filter(*statement, filter); !bound) return std::unexpected(bound.error());
  auto cipher = RecordCipher::create(key);
  if (!cipher) return std::unexpected(cipher.error());
  std::vector<CallJournalEntry> entries;
  // Room for the most a list holds, taken once: growing would move every entry read so far, and a
  // block this size comes as fresh pages each time, of which a short list touches only the first.
  entries.reserve(kListLimit);
  while (entries.size() < kListLimit) {
    auto step = statement->step();
    if (!step) return std::unexpected(kCallJournalReadFailed);
    if (*step == SqliteStep::Done) break;
    // The three views point into the statement's current row, so the record has to be opened
    // before the next step.
    auto hash = statement->column_text_view(0);
    auto nonce = statement->column_blob_view(1);
    auto ciphertext = statement->column_blob_view(2);
    if (!hash || !nonce || !ciphertext) return std::unexpected(kCallJournalReadFailed);
    // Read in place: an entry moved through the layers costs as much as reading it.
    if (auto opened = cipher->open_entry(*hash, *nonce, *ciphertext, entries.emplace_back()); !opened)
      return std::unexpected(opened.error());
  }
  return entries;
}

std::expected<std::uint64_t, Code> count_records(SqliteDatabase& db, const CallJournalFilter& filter) {
  auto statement = db.prepare(kSelectCount);
  if (!statement) return std::unexpected(kCallJournalReadFailed);
  if (auto bound = bind_filter(*statement, filter); !bound) return std::unexpected(bound.error());
  auto step = statement->step();
  if (!step || *step != SqliteStep::Row) return std::unexpected(kCallJournalReadFailed);
  auto count = statement->column_int64(0);
  // Ruling out a negative value keeps the cast honest: -1 would turn into the largest 64-bit
  // number.
  if (!count || *count < 0) return std::unexpected(kCallJournalReadFailed);
  return static_cast<std::uint64_t>(*count);
}

// The comparison is strict. If now is the retention period plus 500, the cutoff is 500: a record
// that ended at 499 goes, one that ended at 500 stays.
std::expected<void, Code> delete_expired(SqliteDatabase& db, std::int64_t now) {
  auto statement = db.prepare(kDeleteExpired);
  if (!statement || !statement->bind_int64(1, retention_cutoff(now)))
    return std::unexpected(kCallJournalRetentionFailed);
  auto step = statement->step();
  if (!step || *step != SqliteStep::Done) return std::unexpected(kCallJournalRetentionFailed);
  return {};
}

std::expected<void, Code> delete_all_records(SqliteDatabase& db) {
  if (!db.execute("DELETE FROM call_journal")) return std::unexpected(kCallJournalDeleteFailed);
  // Rebuilds the file so that it gives up the space of the deleted rows. VACUUM fails inside an
  // open transaction, so the two statements run separately; if this one fails, the error is
  // returned although the rows are already gone.
  if (!db.execute("VACUUM")) return std::unexpected(kCallJournalDeleteFailed);
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Reading one entry and the account purge.

std::expected<OpenedJournal, Code> open_keyed_journal(shell::Application& app, CallJournalKeyState& key_state,
                                                      CallJournalStoragePreference& preference,
                                                      std::int64_t now) {
  // The guard comes first and is moved into the result, so the operation lasts as long as the
  // caller keeps the opened journal. The steps depend on each other: the key lookup needs the
  // persistent path, and the key's mode decides which journal is opened.
  auto operation = key_state.guard_operation();
  if (!operation) return std::unexpected(operation.error());
  auto persistent = persistent_journal_path(app);
  if (!persistent) return std::unexpected(persistent.error());
  auto key = load_or_create_key(key_state, preference, *persistent);
  if (!key) return std::unexpected(key.error());
  auto db = open_journal(app, key_state, key->mode);
  if (!db) return std::unexpected(db.error());
  // Expiry runs before the caller sees the database, so rows past retention are not handed out. If
  // it fails, the journal is not handed out either.
  if (auto expired = delete_expired(*db, now); !expired) return std::unexpected(expired.error());
  return OpenedJournal{std::move(*operation), std::move(*key), std::move(*db)};
}

std::expected<CallJournalEntry, Code> read_entry(shell::Application& app, CallJournalKeyState& key_state,
                                                 CallJournalStoragePreference& preference,
                                                 const platform::Uuid& journal_id, std::int64_t now) {
  // Opening also expires old rows, so the id of a record past retention ends as unavailable, just
  // like an unknown id.
  auto journal = open_keyed_journal(app, key_state, preference, now);
  if (!journal) return std::unexpected(journal.error());
  const std::string id_text = platform::format_uuid(journal_id);
  auto statement = journal->db.prepare(kSelectById);
  if (!statement || !statement->bind_text(1, id_text)) return std::unexpected(kCallJournalRecordUnavailable);
  auto step = statement->step();
  if (!step || *step != SqliteStep::Row) return std::unexpected(kCallJournalRecordUnavailable);
  auto hash = statement->column_text(0);
  auto nonce = statement->column_blob(1);
  auto ciphertext = statement->column_blob(2);
  if (!hash || !nonce || !ciphertext) return std::unexpected(kCallJournalRecordUnavailable);
  auto payload = open_payload(journal->key.key, *hash, *nonce, *ciphertext);
  if (!payload) return std::unexpected(payload.error());
  // The id column is outside the ciphertext, so it is checked against the sealed one: a row found
  // under A whose payload says B is refused.
  if (payload->entry.journal_id != journal_id) return std::unexpected(kCallJournalIntegrityFailed);
  return std::move(payload->entry);
}

std::expected<void, Code> purge_account_journal(shell::Application& app, CallJournalKeyState& key_state) {
  auto operation = key_state.guard_operation();
  if (!operation) return std::unexpected(operation.error());
  auto persistent = persistent_journal_path(app);
  if (!persistent) return std::unexpected(persistent.error());
  // Comes before the announcement is set up: if the files cannot be deleted, the purge ends with
  // no event sent and the keys untouched.
  if (auto deleted = delete_journal_files(*persistent); !deleted) return std::unexpected(deleted.error());
  // The entries are gone whatever follows: every page reloads what it shows of the journal, also when
  // the purge came from a renewal rather than from a sign-in on that page.
  struct AnnounceOnExit {
    shell::Application& app;
    // Runs on each return after this point, once the return value has been computed, so on success
    // the vault key has been dealt with by then. Locals are destroyed in reverse order, so the
    // operation guard is still held while the event is emitted.
    ~AnnounceOnExit() { app.emit(kCallJournalUpdatedEvent, "null"); }
  } announce{app};
  key_state.lock_cached_key()->reset();
  std::optional<SessionJournal> session;
  {
    auto slot = key_state.lock_session_journal();
    // Moving out of an optional would leave it engaged with an emptied value; the exchange leaves
    // it empty, so the next open creates a new session journal. The old one is destroyed after the
    // slot is released, so its cleanup does not hold up users of the slot.
    session = std::exchange(*slot, std::nullopt);
  }
  session.reset();
  auto* preference = app.try_state<CallJournalStoragePreference>();
  // An unregistered preference is passed over here, whereas the recovery check below treats it as
  // an error.
  if (preference != nullptr) {
    if (auto cleared = preference->clear_transition_after_account_purge(); !cleared)
      return std::unexpected(cleared.error());
    // A damaged mode file would block the next account's journal for good; a valid one stays.
    if (auto removed = preference->remove_invalid_mode_file(); !removed)
      return std::unexpected(removed.error());
  }
  // Reached once the steps above have succeeded; an earlier failure returns with the vault key
  // still in place.
  return purge_system_vault_key(key_state);
}

void register_account_change(LocalAccountScope& scope) {
  // The states are looked up when a step runs, not when it is registered, so they may be
  // registered after this call. A missing key state fails the purge instead of passing as nothing
  // to purge.
  scope.register_purge_step(AccountPurgeStep::CallJournal,
                            [](shell::Application& app) -> std::expected<void, Code> {
                              auto* key_state = app.try_state<CallJournalKeyState>();
                              if (key_state == nullptr) return std::unexpected(kCallJournalUnavailable);
                              return purge_account_journal(app, *key_state);
                            });
  scope.register_recovery_check(RecoveryCheck::PendingStorageTransition,
                                [](shell::Application& app) -> std::expected<bool, Code> {
                                  // Without the preference a pending transition cannot be ruled
                                  // out, so the answer is an error and not false.
                                  auto* preference = app.try_state<CallJournalStoragePreference>();
                                  if (preference == nullptr)
                                    return std::unexpected(kCallJournalPreferenceUnavailable);
                                  return preference->has_pending_transition();
                                });
  // Looks at the persistent journal alone; a session journal does not count here.
  scope.register_recovery_check(RecoveryCheck::PersistentJournalRecords,
                                [](shell::Application& app) { return persistent_journal_has_records(app); });
}

}  // namespace call_journal

}  // namespace vir
