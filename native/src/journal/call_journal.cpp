#include "journal/call_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include "identity/local_account_scope.h"
#include "platform/crypto.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/keychain.h"
#include "shell/application.h"

namespace vir {

namespace fs = std::filesystem;
using platform::SecretBytes;
using platform::SqliteDatabase;
using platform::SqliteStep;

namespace {

constexpr std::string_view kPersistentJournalName = "call-journal-v1.sqlite3";
constexpr std::string_view kQuarantineMarkName = "call-journal-key-quarantine-v1";
constexpr std::string_view kSessionJournalsDirectory = "vir-evazove-journal-v2";
// Fixed for the life of every stored journal: it decides the record key of each call.
constexpr std::string_view kRecordKeyLabel = "vir-journal-key";
static_assert(kRecordKeyLabel.size() == 15);
constexpr std::size_t kListLimit = 1000;
using platform::kUnbounded;
// Far above any valid payload (numbers, ids and a 128-byte call id); a larger plaintext is not ours.
constexpr std::size_t kPayloadMaxBytes = 16 * 1024;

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
constexpr std::string_view kSelectList =
    "SELECT call_key_hash, nonce, ciphertext FROM call_journal\n"
    "             WHERE (?1 IS NULL OR ended_at >= ?1) AND (?2 IS NULL OR ended_at <= ?2)\n"
    "             ORDER BY ended_at DESC LIMIT 1000";
constexpr std::string_view kSelectCount =
    "SELECT COUNT(*) FROM call_journal\n"
    "             WHERE (?1 IS NULL OR ended_at >= ?1) AND (?2 IS NULL OR ended_at <= ?2)";
constexpr std::string_view kSelectExistingId = "SELECT journal_id FROM call_journal WHERE call_key_hash = ?1";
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

#if VIR_TEST_FLAVOUR
std::optional<std::int64_t> clock_override;
#endif

bool is_international_number(std::string_view number) {
  if (number.size() < 8 || number.size() > 16 || number[0] != '+' || number[1] < '1' || number[1] > '9')
    return false;
  for (char c : number.substr(2))
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_provider_key(std::string_view key) {
  if (key.empty() || key.size() > 80) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The entry's fields from a reader, in key order; `journalId` must be a UUID.
CallJournalEntry read_entry_fields(platform::JsonRecordReader& reader, bool& valid) {
  CallJournalEntry entry;
  const auto journal_id = reader.required_string("journalId", 64);
  entry.provider_key = reader.required_string("providerKey", kUnbounded);
  entry.direction = reader.required_string("direction", kUnbounded);
  entry.status = reader.required_string("status", kUnbounded);
  entry.remote_number = reader.required_string("remoteNumber", kUnbounded);
  entry.local_number = reader.optional_string("localNumber", kUnbounded);
  entry.started_at_epoch_ms = reader.required_int("startedAtEpochMs");
  entry.ended_at_epoch_ms = reader.required_int("endedAtEpochMs");
  entry.duration_seconds = static_cast<std::uint32_t>(
      reader.required_uint("durationSeconds", std::numeric_limits<std::uint32_t>::max()));
  auto uuid = platform::parse_uuid(journal_id);
  if (uuid) entry.journal_id = *uuid;
  valid = uuid.has_value();
  return entry;
}

std::optional<EncryptedCallJournalPayload> parse_payload_strictly(std::string_view text) {
  auto json = platform::parse_json(text, kPayloadMaxBytes);
  if (!json) return std::nullopt;
  EncryptedCallJournalPayload payload;
  bool valid_id = false;
  platform::JsonRecordReader reader(*json);
  payload.call_id = reader.required_string("callId", kUnbounded);
  reader.required_record("entry", [&](platform::JsonRecordReader& inner) {
    payload.entry = read_entry_fields(inner, valid_id);
  });
  if (!reader.finish() || !valid_id) return std::nullopt;
  return payload;
}

nlohmann::ordered_json payload_json(const EncryptedCallJournalPayload& payload) {
  nlohmann::ordered_json json;
  json["callId"] = payload.call_id;
  json["entry"] = entry_json(payload.entry);
  return json;
}

// Text that goes into JSON as it stands: printable ASCII without a quote or a backslash. Every field
// but the call id is so by the write rules.
bool is_plain_json_text(std::string_view text) {
  for (const char c : text)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

// The payload's plaintext, byte for byte what nlohmann's compact dump of payload_json gives (the
// form every stored record has), written straight into `out`, whose earlier text is wiped. A call id
// that would need escaping takes the library's writer.
std::expected<void, Code> write_payload(const EncryptedCallJournalPayload& payload,
                                        platform::SecretString& out) {
  out.wipe();
  const CallJournalEntry& entry = payload.entry;
  const std::string_view local_number = entry.local_number ? std::string_view(*entry.local_number) : "";
  const std::string_view texts[] = {payload.call_id, entry.provider_key,  entry.direction,
                                    entry.status,    entry.remote_number, local_number};
  // Keys, punctuation, the journal id and three numbers of at most 20 characters stay under this.
  std::size_t size = 512;
  for (std::string_view text : texts) {
    if (!is_plain_json_text(text)) {
      auto written = platform::write_json_wiping(payload_json(payload));
      if (!written) return std::unexpected(kCallJournalEncryptFailed);
      out = std::move(*written);
      return {};
    }
    size += text.size();
  }
  std::string& text = out.mutable_value();
  // Sized once for the longest form and cut to the written length after, so the buffer never moves
  // and leaves no unwiped copy behind.
  text.resize(size);
  char* at = text.data();
  auto put = [&](std::string_view piece) { at = std::ranges::copy(piece, at).out; };
  auto put_number = [&](auto value) { at = std::to_chars(at, at + 24, value).ptr; };
  put(R"({"callId":")");
  put(payload.call_id);
  put(R"(","entry":{"journalId":")");
  put(platform::format_uuid(entry.journal_id));
  put(R"(","providerKey":")");
  put(entry.provider_key);
  put(R"(","direction":")");
  put(entry.direction);
  put(R"(","status":")");
  put(entry.status);
  put(R"(","remoteNumber":")");
  put(entry.remote_number);
  if (entry.local_number) {
    put(R"(","localNumber":")");
    put(*entry.local_number);
  }
  put(R"(","startedAtEpochMs":)");
  put_number(entry.started_at_epoch_ms);
  put(R"(,"endedAtEpochMs":)");
  put_number(entry.ended_at_epoch_ms);
  put(R"(,"durationSeconds":)");
  put_number(entry.duration_seconds);
  put("}}");
  text.resize(static_cast<std::size_t>(at - text.data()));
  return {};
}

// Reads a plaintext laid out exactly as write_payload writes it, without building a JSON tree.
// It accepts nothing the strict reader refuses and reads the same values; anything else (white
// space, another key order, escapes, non-ASCII text, a null) is not taken here but left to the
// strict reader, which decides.
class CanonicalPayloadReader {
 public:
  explicit CanonicalPayloadReader(std::string_view text) : rest_(text) {}

  // Into `entry`, which a list reads in place; the call id stays a view into the text. On false
  // `entry` may hold part of the fields.
  bool read(std::string_view& call_id, CallJournalEntry& entry) {
    std::string_view journal_id;
    std::int64_t duration = 0;
    if (!literal("{") || !view_field("callId", call_id) || !literal(",\"entry\":{") ||
        !view_field("journalId", journal_id) || journal_id.size() > 64 || !literal(",") ||
        !string_field("providerKey", entry.provider_key) || !literal(",") ||
        !string_field("direction", entry.direction) || !literal(",") ||
        !string_field("status", entry.status) || !literal(",") ||
        !string_field("remoteNumber", entry.remote_number) || !literal(","))
      return false;
    if (rest_.starts_with("\"localNumber\":")) {
      if (!string_field("localNumber", entry.local_number.emplace()) || !literal(",")) return false;
    } else {
      entry.local_number.reset();
    }
    if (!integer_field("startedAtEpochMs", entry.started_at_epoch_ms) || !literal(",") ||
        !integer_field("endedAtEpochMs", entry.ended_at_epoch_ms) || !literal(",") ||
        !integer_field("durationSeconds", duration) || duration < 0 ||
        duration > std::numeric_limits<std::uint32_t>::max() || !literal("}}") || !rest_.empty())
      return false;
    entry.duration_seconds = static_cast<std::uint32_t>(duration);
    auto uuid = platform::parse_uuid(journal_id);
    if (!uuid) return false;
    entry.journal_id = *uuid;
    return true;
  }

 private:
  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  bool key(std::string_view name) {
    return rest_.size() > name.size() + 3 && rest_[0] == '"' && rest_.substr(1, name.size()) == name &&
           rest_.substr(1 + name.size(), 2) == "\":" && (rest_.remove_prefix(name.size() + 3), true);
  }
  bool view_field(std::string_view name, std::string_view& value) {
    if (!key(name) || !literal("\"")) return false;
    std::size_t end = 0;
    while (end < rest_.size() && rest_[end] != '"') {
      const char c = rest_[end];
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++end;
    }
    if (end == rest_.size()) return false;
    value = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return true;
  }
  bool string_field(std::string_view name, std::string& value) {
    std::string_view view;
    if (!view_field(name, view)) return false;
    value.assign(view);
    return true;
  }
  // JSON's integer form only: no sign but "-", no leading zero, no "-0", within 64 bits.
  bool integer_field(std::string_view name, std::int64_t& value) {
    if (!key(name) || rest_.empty()) return false;
    const std::size_t digits_at = rest_[0] == '-' ? 1 : 0;
    if (rest_.size() <= digits_at || rest_[digits_at] < '0' || rest_[digits_at] > '9') return false;
    if (rest_[digits_at] == '0' &&
        (digits_at == 1 || (rest_.size() > 1 && rest_[1] >= '0' && rest_[1] <= '9')))
      return false;
    const auto [end, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
    if (error != std::errc{}) return false;
    rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()));
    return true;
  }

  std::string_view rest_;
};

// The entry of a plaintext into `entry`: the written form read where it lies, anything else by the
// strict reader.
bool parse_entry(std::string_view text, CallJournalEntry& entry) {
  if (text.size() > kPayloadMaxBytes) return false;
  std::string_view call_id;
  if (CanonicalPayloadReader(text).read(call_id, entry)) return true;
  auto payload = parse_payload_strictly(text);
  if (!payload) return false;
  entry = std::move(payload->entry);
  return true;
}

std::optional<EncryptedCallJournalPayload> parse_payload(std::string_view text) {
  if (text.size() > kPayloadMaxBytes) return std::nullopt;
  std::optional<EncryptedCallJournalPayload> payload(std::in_place);
  std::string_view call_id;
  if (CanonicalPayloadReader(text).read(call_id, payload->entry)) {
    payload->call_id.assign(call_id);
    return payload;
  }
  return parse_payload_strictly(text);
}

std::expected<void, Code> bind_filter(platform::SqliteStatement& statement, const CallJournalFilter& filter) {
  if (!statement.bind_optional_int64(1, filter.from_epoch_ms) ||
      !statement.bind_optional_int64(2, filter.to_epoch_ms))
    return std::unexpected(kCallJournalReadFailed);
  return {};
}

std::expected<void, Code> check_key(const SecretBytes& key) {
  if (key.size() != platform::kAesGcmKeyBytes) return std::unexpected(kCallJournalKeyInvalid);
  return {};
}

// A read-only connection: a URI with mode=ro, the path's special characters percent-encoded.
std::expected<SqliteDatabase, platform::SqliteError> open_read_only(const fs::path& path) {
  std::string uri = "file:";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path.native()) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xf]);
    } else {
      uri.push_back(static_cast<char>(c));
    }
  }
  uri += "?mode=ro";
  return SqliteDatabase::open(uri, SqliteDatabase::Create::No);
}

fs::path quarantine_mark_path_for(std::string_view service) {
  auto directory = platform::data_dir(service);
  if (!directory) return {};
  return *directory / kQuarantineMarkName;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Records.

bool is_valid_write(const CallJournalWrite& record) {
  return !record.call_id.empty() && record.call_id.size() <= 128 && is_provider_key(record.provider_key) &&
         (record.direction == "inbound" || record.direction == "outbound") &&
         (record.status == "ended" || record.status == "failed") &&
         is_international_number(record.remote_number) &&
         (!record.local_number || is_international_number(*record.local_number)) &&
         record.started_at_epoch_ms >= 0 && record.ended_at_epoch_ms >= record.started_at_epoch_ms &&
         record.duration_seconds <= 604'800;
}

bool is_valid_filter(const CallJournalFilter& filter) {
  if (filter.from_epoch_ms && *filter.from_epoch_ms < 0) return false;
  if (filter.to_epoch_ms && *filter.to_epoch_ms < 0) return false;
  if (filter.from_epoch_ms && filter.to_epoch_ms && *filter.to_epoch_ms < *filter.from_epoch_ms) return false;
  return true;
}

std::expected<CallJournalWrite, std::string> read_ipc_argument(const nlohmann::json& value,
                                                               std::type_identity<CallJournalWrite>) {
  if (!value.is_object()) return std::unexpected("expected a CallJournalWrite object");
  CallJournalWrite record;
  platform::JsonRecordReader reader(value);
  record.call_id = reader.required_string("callId", kUnbounded);
  record.provider_key = reader.required_string("providerKey", kUnbounded);
  record.direction = reader.required_string("direction", kUnbounded);
  record.status = reader.required_string("status", kUnbounded);
  record.remote_number = reader.required_string("remoteNumber", kUnbounded);
  record.local_number = reader.optional_string("localNumber", kUnbounded);
  record.started_at_epoch_ms = reader.required_int("startedAtEpochMs");
  record.ended_at_epoch_ms = reader.required_int("endedAtEpochMs");
  record.duration_seconds = static_cast<std::uint32_t>(
      reader.required_uint("durationSeconds", std::numeric_limits<std::uint32_t>::max()));
  if (auto done = reader.finish(); !done) return std::unexpected("invalid CallJournalWrite record");
  return record;
}

std::expected<CallJournalFilter, std::string> read_ipc_argument(const nlohmann::json& value,
                                                                std::type_identity<CallJournalFilter>) {
  if (!value.is_object()) return std::unexpected("expected a CallJournalFilter object");
  CallJournalFilter filter;
  platform::JsonRecordReader reader(value);
  filter.from_epoch_ms = reader.optional_int("fromEpochMs");
  filter.to_epoch_ms = reader.optional_int("toEpochMs");
  if (auto done = reader.finish(); !done) return std::unexpected("invalid CallJournalFilter record");
  return filter;
}

nlohmann::ordered_json entry_json(const CallJournalEntry& entry) {
  nlohmann::ordered_json json;
  json["journalId"] = platform::format_uuid(entry.journal_id);
  json["providerKey"] = entry.provider_key;
  json["direction"] = entry.direction;
  json["status"] = entry.status;
  json["remoteNumber"] = entry.remote_number;
  if (entry.local_number) json["localNumber"] = *entry.local_number;
  json["startedAtEpochMs"] = entry.started_at_epoch_ms;
  json["endedAtEpochMs"] = entry.ended_at_epoch_ms;
  json["durationSeconds"] = entry.duration_seconds;
  return json;
}

void to_json(nlohmann::ordered_json& json, const CallJournalEntry& entry) { json = entry_json(entry); }

// ---------------------------------------------------------------------------------------------------
// The key state.

CallJournalKeyState::CallJournalKeyState(std::string_view keychain_service, platform::Keychain* keychain)
    : service_(keychain_service), keychain_(keychain), quarantine_(quarantine_mark_path_for(service_)) {}

platform::Keychain& CallJournalKeyState::keychain() const {
  return keychain_ != nullptr ? *keychain_ : platform::system_keychain();
}

std::expected<CallJournalKeyState::OperationGuard, Code> CallJournalKeyState::guard_operation() {
  return OperationGuard(operation_mutex_);
}

std::expected<bool, Code> CallJournalKeyState::system_vault_quarantined() {
  return quarantine_.is_set(kCallJournalVaultUnavailable);
}

std::expected<void, Code> CallJournalKeyState::set_system_vault_quarantined(bool quarantined) {
  return quarantined ? quarantine_.set(kCallJournalVaultUnavailable)
                     : quarantine_.clear(kCallJournalVaultUnavailable);
}

namespace call_journal {

// ---------------------------------------------------------------------------------------------------
// Clock, paths and files.

std::expected<std::int64_t, Code> current_epoch_milliseconds() {
#if VIR_TEST_FLAVOUR
  if (clock_override) return *clock_override;
#endif
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected(kCallJournalClockInvalid);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (milliseconds < 0 || static_cast<std::uint64_t>(milliseconds) >
                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(kCallJournalClockInvalid);
  return static_cast<std::int64_t>(milliseconds);
}

std::int64_t retention_cutoff(std::int64_t now) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  return now < kMin + kRetentionMilliseconds ? kMin : now - kRetentionMilliseconds;
}

std::expected<fs::path, Code> persistent_journal_path(shell::Application& app) {
  auto directory = platform::data_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kCallJournalPathUnavailable);
  return *directory / kPersistentJournalName;
}

std::expected<fs::path, Code> session_journal_directory(const CallJournalKeyState& key_state) {
  auto base = platform::runtime_dir();
  if (!base) return std::unexpected(kCallJournalPathUnavailable);
  return *base / kSessionJournalsDirectory / key_state.keychain_service();
}

fs::path journal_sidecar(const fs::path& path, std::string_view suffix) {
  fs::path sidecar = path;
  sidecar += std::string(suffix);
  return sidecar;
}

std::expected<void, Code> restrict_file_permissions(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(kCallJournalPermissionsFailed);
  return {};
}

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
  if (auto restricted = restrict_file_permissions(path); !restricted)
    return std::unexpected(restricted.error());
  return std::move(*db);
}

std::expected<SqliteDatabase, Code> open_journal(shell::Application& app, CallJournalKeyState& key_state,
                                                 CallJournalStorageMode mode) {
  if (mode == CallJournalStorageMode::SystemVault) {
    auto path = persistent_journal_path(app);
    if (!path) return std::unexpected(path.error());
    return open_journal_path(*path);
  }
  fs::path journal_path;
  {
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

std::expected<bool, Code> journal_has_records(const fs::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return empty_base_without_wal(path);
    return std::unexpected(kCallJournalReadFailed);
  }
  if (status.st_size == 0) return empty_base_without_wal(path);
  auto db = open_read_only(path);
  if (!db) return std::unexpected(kCallJournalReadFailed);
  auto statement = db->prepare(kHasRecords);
  if (!statement) return std::unexpected(kCallJournalReadFailed);
  auto step = statement->step();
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

std::expected<platform::SecretString, Code> payload_plaintext(const EncryptedCallJournalPayload& payload) {
  platform::SecretString out;
  if (auto written = write_payload(payload, out); !written) return std::unexpected(written.error());
  return out;
}

std::optional<EncryptedCallJournalPayload> parse_payload_plaintext(std::string_view text) {
  return parse_payload(text);
}

RecordCipher::RecordCipher(platform::HmacSha256Key record_keys, platform::AesGcmKey sealing)
    : record_keys_(std::move(record_keys)), sealing_(std::move(sealing)) {}

std::expected<RecordCipher, Code> RecordCipher::create(const SecretBytes& key) {
  if (auto valid = check_key(key); !valid) return std::unexpected(valid.error());
  auto record_keys = platform::HmacSha256Key::create(key);
  auto sealing = platform::AesGcmKey::create(key);
  if (!record_keys || !sealing) return std::unexpected(kCallJournalKeyInvalid);
  return RecordCipher(std::move(*record_keys), std::move(*sealing));
}

std::expected<std::string, Code> RecordCipher::call_key_hash(std::string_view provider_key,
                                                             std::string_view call_id) {
  static constexpr std::uint8_t kSeparator[] = {0};
  auto digest =
      record_keys_.mac({platform::byte_span(kRecordKeyLabel), kSeparator, platform::byte_span(provider_key),
                        kSeparator, platform::byte_span(call_id)});
  if (!digest) return std::unexpected(kCallJournalKeyInvalid);
  return platform::hex_encode(*digest);
}

std::expected<platform::AesGcmSealed, Code> RecordCipher::seal(const EncryptedCallJournalPayload& payload,
                                                               std::string_view call_key_hash) {
  if (auto written = write_payload(payload, written_); !written) return std::unexpected(written.error());
  auto sealed = sealing_.seal(platform::byte_span(written_.value()), platform::byte_span(call_key_hash));
  written_.wipe();
  if (!sealed) return std::unexpected(kCallJournalEncryptFailed);
  return std::move(*sealed);
}

std::expected<EncryptedCallJournalPayload, Code> RecordCipher::open(
    std::string_view call_key_hash, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> ciphertext) {
  auto text = open_plaintext(call_key_hash, nonce, ciphertext);
  if (!text) return std::unexpected(kCallJournalIntegrityFailed);
  auto payload = parse_payload(*text);
  plaintext_.wipe();
  if (!payload) return std::unexpected(kCallJournalIntegrityFailed);
  return std::move(*payload);
}

std::expected<void, Code> RecordCipher::open_entry(std::string_view call_key_hash,
                                                   std::span<const std::uint8_t> nonce,
                                                   std::span<const std::uint8_t> ciphertext,
                                                   CallJournalEntry& entry) {
  auto text = open_plaintext(call_key_hash, nonce, ciphertext);
  if (!text) return std::unexpected(kCallJournalIntegrityFailed);
  const bool read = parse_entry(*text, entry);
  plaintext_.wipe();
  if (!read) return std::unexpected(kCallJournalIntegrityFailed);
  return {};
}

std::optional<std::string_view> RecordCipher::open_plaintext(std::string_view call_key_hash,
                                                             std::span<const std::uint8_t> nonce,
                                                             std::span<const std::uint8_t> ciphertext) {
  if (nonce.size() != platform::kAesGcmNonceBytes ||
      !sealing_.open(nonce, ciphertext, platform::byte_span(call_key_hash), plaintext_))
    return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(plaintext_.data()), plaintext_.size());
}

std::expected<std::string, Code> call_key_hash(const SecretBytes& key, std::string_view provider_key,
                                               std::string_view call_id) {
  auto cipher = RecordCipher::create(key);
  if (!cipher) return std::unexpected(cipher.error());
  return cipher->call_key_hash(provider_key, call_id);
}

std::expected<EncryptedCallJournalPayload, Code> open_payload(const SecretBytes& key,
                                                              std::string_view call_key_hash,
                                                              std::span<const std::uint8_t> nonce,
                                                              std::span<const std::uint8_t> ciphertext) {
  if (nonce.size() != platform::kAesGcmNonceBytes) return std::unexpected(kCallJournalIntegrityFailed);
  auto cipher = RecordCipher::create(key);
  if (!cipher) return std::unexpected(cipher.error());
  return cipher->open(call_key_hash, nonce, ciphertext);
}

std::expected<void, Code> store_payload(SqliteDatabase& db, const SecretBytes& key,
                                        EncryptedCallJournalPayload payload) {
  auto cipher = RecordCipher::create(key);
  if (!cipher) return std::unexpected(cipher.error());
  return store_payload(db, *cipher, std::move(payload));
}

std::expected<void, Code> store_payload(SqliteDatabase& db, RecordCipher& cipher,
                                        EncryptedCallJournalPayload payload) {
  auto hash = cipher.call_key_hash(payload.entry.provider_key, payload.call_id);
  if (!hash) return std::unexpected(hash.error());
  {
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
  auto sealed = cipher.seal(payload, *hash);
  if (!sealed) return std::unexpected(sealed.error());
  auto updated_at = current_epoch_milliseconds();
  if (!updated_at) return std::unexpected(updated_at.error());
  auto upsert = db.prepare(kUpsert);
  if (!upsert) return std::unexpected(kCallJournalWriteFailed);
  if (!upsert->bind_text(1, platform::format_uuid(payload.entry.journal_id)) ||
      !upsert->bind_text(2, *hash) || !upsert->bind_int64(3, payload.entry.ended_at_epoch_ms) ||
      !upsert->bind_blob(4, sealed->nonce) || !upsert->bind_blob(5, sealed->ciphertext_and_tag) ||
      !upsert->bind_int64(6, *updated_at))
    return std::unexpected(kCallJournalWriteFailed);
  auto step = upsert->step();
  if (!step || *step != SqliteStep::Done) return std::unexpected(kCallJournalWriteFailed);
  return {};
}

std::expected<void, Code> upsert_record(SqliteDatabase& db, const SecretBytes& key,
                                        const CallJournalWrite& record) {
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
  return store_payload(db, key, std::move(payload));
}

std::expected<std::vector<CallJournalEntry>, Code> list_records(SqliteDatabase& db, const SecretBytes& key,
                                                                const CallJournalFilter& filter) {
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
  if (!count || *count < 0) return std::unexpected(kCallJournalReadFailed);
  return static_cast<std::uint64_t>(*count);
}

std::expected<void, Code> delete_expired(SqliteDatabase& db) {
  auto now = current_epoch_milliseconds();
  if (!now) return std::unexpected(now.error());
  auto statement = db.prepare(kDeleteExpired);
  if (!statement || !statement->bind_int64(1, retention_cutoff(*now)))
    return std::unexpected(kCallJournalRetentionFailed);
  auto step = statement->step();
  if (!step || *step != SqliteStep::Done) return std::unexpected(kCallJournalRetentionFailed);
  return {};
}

std::expected<void, Code> delete_all_records(SqliteDatabase& db) {
  if (!db.execute("DELETE FROM call_journal")) return std::unexpected(kCallJournalDeleteFailed);
  if (!db.execute("VACUUM")) return std::unexpected(kCallJournalDeleteFailed);
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Keys.

namespace {

DataKeyItem journal_key_item(const CallJournalKeyState& key_state) {
  return {
      key_state.keychain_service(), kKeychainAccount, platform::Base64Variant::Standard,
      // The journal's rule: an item that is not text is a read failure.
      DataKeyCodes{kCallJournalVaultUnavailable, kCallJournalVaultQuarantined, kCallJournalVaultReadFailed,
                   kCallJournalVaultWriteFailed, kCallJournalKeyInvalid, kCallJournalVaultReadFailed}};
}

}  // namespace

std::expected<SecretBytes, Code> load_system_vault_key(CallJournalKeyState& key_state,
                                                       const fs::path& persistent_path) {
  // Rows under a lost key stay unreadable rather than being mixed with rows under a new key.
  return load_or_create_data_key(
      key_state.keychain(), journal_key_item(key_state), key_state.quarantine(),
      [&] { return journal_has_records(persistent_path); }, kCallJournalVaultKeyMissing);
}

std::expected<JournalKey, Code> load_or_create_key(CallJournalKeyState& key_state,
                                                   CallJournalStoragePreference& preference,
                                                   const fs::path& persistent_path) {
  auto mode = preference.current();
  if (!mode) return std::unexpected(mode.error());
  auto locked_key = key_state.lock_cached_key();
  std::optional<CachedCallJournalKey>& cached = *locked_key;
  if (cached && cached->mode == *mode) return JournalKey{*mode, cached->key};
  if (*mode == CallJournalStorageMode::SessionOnly) {
    SecretBytes key{std::vector<std::uint8_t>(platform::kAesGcmKeyBytes)};
    if (!platform::random_bytes(key.mutable_value())) return std::unexpected(kCallJournalKeyInvalid);
    cached = CachedCallJournalKey{*mode, key};
    return JournalKey{*mode, std::move(key)};
  }
  auto key = load_system_vault_key(key_state, persistent_path);
  if (!key) return std::unexpected(key.error());
  cached = CachedCallJournalKey{*mode, *key};
  return JournalKey{*mode, std::move(*key)};
}

// ---------------------------------------------------------------------------------------------------
// Reading one entry and the account purge.

// The journal of the current mode opened with its key, expired records gone; the operation right
// is held for as long as this lives.
struct OpenedJournal {
  CallJournalKeyState::OperationGuard operation;
  JournalKey key;
  SqliteDatabase db;
};

std::expected<OpenedJournal, Code> open_keyed_journal(shell::Application& app, CallJournalKeyState& key_state,
                                                      CallJournalStoragePreference& preference) {
  auto operation = key_state.guard_operation();
  if (!operation) return std::unexpected(operation.error());
  auto persistent = persistent_journal_path(app);
  if (!persistent) return std::unexpected(persistent.error());
  auto key = load_or_create_key(key_state, preference, *persistent);
  if (!key) return std::unexpected(key.error());
  auto db = open_journal(app, key_state, key->mode);
  if (!db) return std::unexpected(db.error());
  if (auto expired = delete_expired(*db); !expired) return std::unexpected(expired.error());
  return OpenedJournal{std::move(*operation), std::move(*key), std::move(*db)};
}

std::expected<CallJournalEntry, Code> read_entry(shell::Application& app, CallJournalKeyState& key_state,
                                                 CallJournalStoragePreference& preference,
                                                 const platform::Uuid& journal_id) {
  auto journal = open_keyed_journal(app, key_state, preference);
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
  if (payload->entry.journal_id != journal_id) return std::unexpected(kCallJournalIntegrityFailed);
  return std::move(payload->entry);
}

std::expected<void, Code> purge_account_journal(shell::Application& app, CallJournalKeyState& key_state) {
  auto operation = key_state.guard_operation();
  if (!operation) return std::unexpected(operation.error());
  auto persistent = persistent_journal_path(app);
  if (!persistent) return std::unexpected(persistent.error());
  if (auto deleted = delete_journal_files(*persistent); !deleted) return std::unexpected(deleted.error());
  // The entries are gone whatever follows: every page reloads what it shows of the journal, also when
  // the purge came from a renewal rather than from a sign-in on that page.
  struct AnnounceOnExit {
    shell::Application& app;
    ~AnnounceOnExit() { app.emit(kCallJournalUpdatedEvent, "null"); }
  } announce{app};
  key_state.lock_cached_key()->reset();
  std::optional<SessionJournal> session;
  {
    auto slot = key_state.lock_session_journal();
    session = std::exchange(*slot, std::nullopt);
  }
  session.reset();
  auto* preference = app.try_state<CallJournalStoragePreference>();
  if (preference != nullptr) {
    if (auto cleared = preference->clear_transition_after_account_purge(); !cleared)
      return std::unexpected(cleared.error());
    // A damaged mode file would block the next account's journal for good; a valid one stays.
    if (auto removed = preference->remove_invalid_mode_file(); !removed)
      return std::unexpected(removed.error());
  }
  return purge_data_key(key_state.keychain(), journal_key_item(key_state), key_state.quarantine());
}

void register_account_change(LocalAccountScope& scope) {
  scope.register_purge_step(AccountPurgeStep::CallJournal,
                            [](shell::Application& app) -> std::expected<void, Code> {
                              auto* key_state = app.try_state<CallJournalKeyState>();
                              if (key_state == nullptr) return std::unexpected(kCallJournalUnavailable);
                              return purge_account_journal(app, *key_state);
                            });
  scope.register_recovery_check(RecoveryCheck::PendingStorageTransition,
                                [](shell::Application& app) -> std::expected<bool, Code> {
                                  auto* preference = app.try_state<CallJournalStoragePreference>();
                                  if (preference == nullptr)
                                    return std::unexpected(kCallJournalPreferenceUnavailable);
                                  return preference->has_pending_transition();
                                });
  scope.register_recovery_check(RecoveryCheck::PersistentJournalRecords,
                                [](shell::Application& app) { return persistent_journal_has_records(app); });
}

// ---------------------------------------------------------------------------------------------------
// Commands.

namespace {

// Where every journal command takes the account scope lock.
auto take_scope(LocalAccountScope& scope, std::optional<platform::Uuid> expected,
                ScopeExpectation expectation) {
  return scope.guard_operation(expected, expectation);
}

template <typename Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    // Nothing may unwind through a command boundary; a failure inside a critical section is the
    // journal operation lock's code, as a poisoned lock would be.
    return std::unexpected(kCallJournalUnavailable);
  }
}

}  // namespace

CommandResult<std::vector<CallJournalEntry>> list_call_journal(
    shell::Application& app, const shell::Window& caller, CallJournalKeyState& key_state,
    CallJournalStoragePreference& preference, LocalAccountScope& account_scope, CallJournalFilter filter) {
  if (caller.label() != "main") return std::unexpected(kCallJournalCallerForbidden);
  if (!is_valid_filter(filter)) return std::unexpected(kCallJournalFilterInvalid);
  return guarded([&]() -> CommandResult<std::vector<CallJournalEntry>> {
    auto scope = take_scope(account_scope, std::nullopt, ScopeExpectation::Optional);
    if (!scope) return std::unexpected(scope.error());
    auto journal = open_keyed_journal(app, key_state, preference);
    if (!journal) return std::unexpected(journal.error());
    return list_records(journal->db, journal->key.key, filter);
  });
}

CommandResult<std::uint64_t> count_call_journal(shell::Application& app, const shell::Window& caller,
                                                CallJournalKeyState& key_state,
                                                CallJournalStoragePreference& preference,
                                                LocalAccountScope& account_scope, CallJournalFilter filter) {
  if (caller.label() != "main") return std::unexpected(kCallJournalCallerForbidden);
  if (!is_valid_filter(filter)) return std::unexpected(kCallJournalFilterInvalid);
  return guarded([&]() -> CommandResult<std::uint64_t> {
    auto scope = take_scope(account_scope, std::nullopt, ScopeExpectation::Optional);
    if (!scope) return std::unexpected(scope.error());
    auto operation = key_state.guard_operation();
    if (!operation) return std::unexpected(operation.error());
    auto mode = preference.current();
    if (!mode) return std::unexpected(mode.error());
    auto db = open_journal(app, key_state, *mode);
    if (!db) return std::unexpected(db.error());
    if (auto expired = delete_expired(*db); !expired) return std::unexpected(expired.error());
    return count_records(*db, filter);
  });
}

CommandResult<CallJournalEntry> read_call_journal_entry(shell::Application& app, const shell::Window& caller,
                                                        CallJournalKeyState& key_state,
                                                        CallJournalStoragePreference& preference,
                                                        LocalAccountScope& account_scope,
                                                        platform::Uuid journal_id,
                                                        platform::Uuid expected_account_scope) {
  if (caller.label() != "main") return std::unexpected(kCallJournalCallerForbidden);
  return guarded([&]() -> CommandResult<CallJournalEntry> {
    auto scope = take_scope(account_scope, expected_account_scope, ScopeExpectation::Required);
    if (!scope) return std::unexpected(scope.error());
    return read_entry(app, key_state, preference, journal_id);
  });
}

CommandResult<void> upsert_call_journal(shell::Application& app, const shell::Window& caller,
                                        CallJournalKeyState& key_state,
                                        CallJournalStoragePreference& preference,
                                        LocalAccountScope& account_scope, CallJournalWrite record) {
  if (caller.label() != "main") return std::unexpected(kCallJournalCallerForbidden);
  if (!is_valid_write(record)) return std::unexpected(kCallJournalRecordInvalid);
  return guarded([&]() -> CommandResult<void> {
    auto scope = take_scope(account_scope, std::nullopt, ScopeExpectation::Optional);
    if (!scope) return std::unexpected(scope.error());
    auto journal = open_keyed_journal(app, key_state, preference);
    if (!journal) return std::unexpected(journal.error());
    return upsert_record(journal->db, journal->key.key, record);
  });
}

CommandResult<void> delete_call_journal(shell::Application& app, const shell::Window& caller,
                                        CallJournalKeyState& key_state,
                                        CallJournalStoragePreference& preference,
                                        LocalAccountScope& account_scope) {
  if (caller.label() != "main") return std::unexpected(kCallJournalCallerForbidden);
  return guarded([&]() -> CommandResult<void> {
    auto scope = take_scope(account_scope, std::nullopt, ScopeExpectation::Optional);
    if (!scope) return std::unexpected(scope.error());
    auto operation = key_state.guard_operation();
    if (!operation) return std::unexpected(operation.error());
    auto mode = preference.current();
    if (!mode) return std::unexpected(mode.error());
    auto db = open_journal(app, key_state, *mode);
    if (!db) return std::unexpected(db.error());
    return delete_all_records(*db);
  });
}

#if VIR_TEST_FLAVOUR
namespace testing {
void set_epoch_milliseconds(std::optional<std::int64_t> now) { clock_override = now; }
}  // namespace testing
#endif

}  // namespace call_journal

}  // namespace vir
