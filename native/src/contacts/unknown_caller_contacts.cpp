// The local contact book: its key state, its sealed file and the commands on it. One unit, because
// every command takes the book's write lock, key and file in the same order, and the file's format
// changes only together with them.

#include "contacts/unknown_caller_contacts.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "contacts/contact_destination.h"
#include "identity/local_account_scope.h"
#include "ipc/exceptions_as_code.h"
#include "ipc/ipc_dispatcher.h"
#include "journal/call_journal.h"
#include "journal/call_journal_storage.h"
#include "platform/crypto.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/keychain.h"
#include "platform/unicode.h"
#include "shell/application.h"

namespace vir {

namespace fs = std::filesystem;
using platform::SecretBytes;

namespace {

using platform::kUnbounded;
// Upper limit handed to the reader for both version fields, because they are then narrowed to
// eight bits. Without it a version of 257 would narrow to 1 and pass the version check.
constexpr std::uint64_t kMaxUint8 = std::numeric_limits<std::uint8_t>::max();
// Inclusive, and applied after trimming: 160 units pass, 161 do not. A character outside the Basic
// Multilingual Plane takes two units, so 80 of those fill a name.
constexpr std::size_t kMaxNameUnits = 160;

// Borrows the bytes instead of copying them. The view must not be used once the buffer is wiped or
// destroyed, so load_contact_book finishes parsing before it wipes the plaintext.
std::string_view text_of(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What the file system says of a path, without reading it.
enum class Presence { Absent, Present, Unknown };

// Follows symbolic links, so a link whose target is gone counts as Absent. Only ENOENT proves
// absence; a directory that may not be searched, for example, gives Unknown. Lookups treat Unknown
// like an empty book, while writes and key creation refuse it.
Presence presence_of(const fs::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) == 0) return Presence::Present;
  return errno == ENOENT ? Presence::Absent : Presence::Unknown;
}

// Checks the shape of the decrypted book, not its content: phone numbers and names are still
// unchecked when this returns, and load_contact_book validates them afterwards.
std::optional<StoredContactBook> read_book_record(const nlohmann::json& value) {
  platform::JsonRecordReader reader(value, platform::UnknownKeys::Refuse, platform::ArrayForm::Accept);
  StoredContactBook book;
  book.version = static_cast<std::uint8_t>(reader.required_uint("version", kMaxUint8));
  reader.required_records("contacts", kMaxContacts, [&](platform::JsonRecordReader& contact) {
    StoredContact stored;
    stored.phone_number = contact.required_string("phoneNumber", kUnbounded);
    stored.display_name = contact.required_string("displayName", kUnbounded);
    stored.updated_at_epoch_ms = contact.required_int("updatedAtEpochMs");
    book.contacts.push_back(std::move(stored));
  });
  // The reader's verdict comes only here, so no field filled above may be used before finish() has
  // accepted the record. Unknown keys are refused too, which means a new field in the format also
  // needs a change in this reader.
  if (!reader.finish() || book.version != 1) return std::nullopt;
  return book;
}

// Reads the outer layer of the file. The nonce and ciphertext stay base64 text here;
// load_contact_book decodes them and checks the nonce length.
std::optional<EncryptedEnvelope> read_envelope(std::string_view text) {
  auto value = platform::parse_json(text, kUnbounded);
  if (!value) return std::nullopt;
  platform::JsonRecordReader reader(*value, platform::UnknownKeys::Refuse, platform::ArrayForm::Accept);
  EncryptedEnvelope envelope;
  envelope.version = static_cast<std::uint8_t>(reader.required_uint("version", kMaxUint8));
  envelope.nonce = reader.required_string("nonce", kUnbounded);
  envelope.ciphertext = reader.required_string("ciphertext", kUnbounded);
  if (!reader.finish() || envelope.version != 1) return std::nullopt;
  return envelope;
}

// The book to start a write from: the stored one, or an empty one when there is no file.
std::expected<StoredContactBook, Code> book_for_write(const fs::path& path, const SecretBytes& key) {
  switch (presence_of(path)) {
    case Presence::Absent:
      // The first save starts here. seal_contact_book writes the version as it stands in the
      // struct and read_book_record accepts only 1, so the struct's default version has to agree
      // with the reader.
      return StoredContactBook{};
    case Presence::Present:
      return unknown_caller_contacts::load_contact_book(path, key);
    case Presence::Unknown:
      break;
  }
  // Never taken for an empty book: the write would replace a book it could not read.
  return std::unexpected(kLocalContactReadFailed);
}

// For a book being written and for one only read alike.
template <typename Book>
auto find_number(Book& book, std::string_view number) {
  // Compares the exact text, front to back, and stops at the first match. On a book open for
  // writing the iterator allows changes in place, which upsert_local_contact relies on; on a
  // shared const book it is read-only.
  return std::ranges::find_if(book.contacts,
                              [&](const StoredContact& c) { return c.phone_number == number; });
}

// Appends to the whole file name and replaces no extension: "a.json" with ".next" becomes
// "a.json.next". The result stays in the same directory as the original.
fs::path sibling(const fs::path& path, std::string_view suffix) {
  fs::path next = path;
  next += std::string(suffix);
  return next;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Records.

void to_json(nlohmann::ordered_json& json, const LocalContactProjection& projection) {
  // Starts from a fresh object, whatever the target held before. ordered_json keeps insertion
  // order, so the reply lists its keys in the order assigned here.
  json = nlohmann::ordered_json::object();
  json["phoneNumber"] = projection.phone_number;
  json["displayName"] = projection.display_name;
}

// Reads all three fields as plain text first, lets finish() judge the record, and only then parses
// the two UUIDs. The display name is taken as sent; save_history_local_contact trims and checks it
// later, so that a bad name gets the contact book's own code.
std::expected<HistoryContactSaveInput, std::string> read_ipc_argument(
    const nlohmann::json& value, std::type_identity<HistoryContactSaveInput>) {
  platform::JsonRecordReader reader(value, platform::UnknownKeys::Refuse, platform::ArrayForm::Accept);
  const std::string journal_id = reader.required_string("journalId", kUnbounded);
  HistoryContactSaveInput input;
  input.display_name = reader.required_string("displayName", kUnbounded);
  const std::string expected_scope = reader.required_string("expectedAccountScope", kUnbounded);
  if (!reader.finish()) return std::unexpected("invalid HistoryContactSaveInput record");
  // The text is wrapped in a JSON value again so that the existing UUID overload does the parsing,
  // under the same rules as a UUID passed directly as a command argument.
  auto id = read_ipc_argument(nlohmann::json(journal_id), std::type_identity<platform::Uuid>{});
  auto scope = read_ipc_argument(nlohmann::json(expected_scope), std::type_identity<platform::Uuid>{});
  if (!id || !scope) return std::unexpected("invalid HistoryContactSaveInput record: expected UUID texts");
  input.journal_id = *id;
  input.expected_account_scope = *scope;
  return input;
}

void to_json(nlohmann::ordered_json& json, const HistoryContactSaveProjection& projection) {
  json = nlohmann::ordered_json::object();
  json["outcome"] =
      projection.outcome == HistoryContactSaveProjection::Outcome::Created ? "created" : "existing";
}

// ---------------------------------------------------------------------------------------------------
// The key state.

LocalContactBookKeyState::LocalContactBookKeyState(std::string_view keychain_service,
                                                   std::string_view bundle_identifier,
                                                   platform::Keychain* keychain)
    : service_(keychain_service),
      bundle_identifier_(bundle_identifier),
      keychain_(keychain),
      quarantine_(quarantine_mark_path()) {
  // The book opens with the run: a temporary that a write killed half way left behind goes now, before
  // any command can write one.
  if (bundle_identifier_.empty()) return;
  // Best effort: neither a missing data directory nor a failed removal stops construction. The
  // ".next" suffix must stay the one replace_file uses, or leftovers would no longer be found.
  if (auto directory = platform::data_dir(bundle_identifier_))
    (void)platform::remove_file(sibling(*directory / kContactBookFileName, ".next"));
}

// The system keychain is looked up on use, and only when no other one was passed to the
// constructor.
platform::Keychain& LocalContactBookKeyState::keychain() const {
  return keychain_ != nullptr ? *keychain_ : platform::system_keychain();
}

// Runs inside the constructor's initialiser list to build quarantine_, so bundle_identifier_ has
// to be declared before quarantine_ in the class. Yields an empty path when there is no identifier
// or no data directory.
fs::path LocalContactBookKeyState::quarantine_mark_path() const {
  if (bundle_identifier_.empty()) return {};
  auto directory = platform::data_dir(bundle_identifier_);
  if (!directory) return {};
  return *directory / kContactBookQuarantineMarkName;
}

// The returned lock belongs to the caller and lasts as long as that object, so it has to be kept
// in a variable for the whole read, change and write. The mutex is not recursive: a holder must
// not call this again. It comes before the key and cache mutexes, which are taken and released
// while it is held.
std::expected<std::unique_lock<std::mutex>, Code> LocalContactBookKeyState::lock_book_for_write() {
  try {
    return std::unique_lock(book_write_mutex_);
  } catch (const std::system_error&) {
    return std::unexpected(kLocalContactBookUnavailable);
  }
}

// Gives out a shared, read-only snapshot, so a caller can go on using its book after forget_book
// or a newer load. A cache hit does not look at the key passed in; that is why forget_key drops
// the book along with the key.
std::expected<std::shared_ptr<const StoredContactBook>, Code> LocalContactBookKeyState::read_book(
    const fs::path& path, const SecretBytes& key) {
  auto load = [&]() -> std::expected<std::shared_ptr<const StoredContactBook>, Code> {
    auto book = unknown_caller_contacts::load_contact_book(path, key);
    if (!book) return std::unexpected(book.error());
    return std::make_shared<const StoredContactBook>(std::move(*book));
  };
  struct stat status{};
  // Without an identity nothing can be cached, so the load runs directly and its own result or
  // error code is returned.
  if (::stat(path.c_str(), &status) != 0) return load();
  // Taken before the file is read. If the file is replaced between the two steps, the newer
  // content is stored under the older identity, the next stat does not match, and the book is
  // simply read again. Times are joined into one nanosecond count: 2 s and 5 ns become
  // 2,000,000,005. The change time also catches an edit whose modification time was set back.
  const FileIdentity identity{path,
                              status.st_dev,
                              status.st_ino,
                              status.st_size,
                              std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec,
                              std::int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec};
  // Held during the load as well, so readers arriving together wait for one decryption and then
  // share its result.
  std::lock_guard lock(book_cache_mutex_);
  if (cached_book_ && cached_book_identity_ == identity) return cached_book_;
  auto book = load();
  // A failed load leaves the cache entry as it was; it belongs to another identity and cannot
  // match this file's present state.
  if (!book) return book;
  // A file changed in place within the file system's clock tick keeps its identity; one changed just
  // now is read again next time, until it has been still for a while.
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(identity.modified_ns)));
  // A file written 1.5 seconds ago is returned but not cached; one written 2 seconds ago or
  // earlier is. A modification time in the future gives a negative age and also counts as recent.
  // The older cached book goes too, as it no longer matches the file.
  if (std::chrono::system_clock::now() - modified < std::chrono::seconds(2)) {
    cached_book_identity_.reset();
    cached_book_.reset();
    return book;
  }
  cached_book_identity_ = identity;
  cached_book_ = *book;
  return book;
}

// Drops only the cache's own reference. A lookup or search that already holds the snapshot keeps
// it until it ends.
void LocalContactBookKeyState::forget_book() {
  std::lock_guard lock(book_cache_mutex_);
  cached_book_identity_.reset();
  cached_book_.reset();
}

// The decrypted book goes first, under its own mutex, which is released before key_mutex_ is
// taken; the two are not held together here. The keychain item is untouched, so the next load can
// fetch the same key again.
std::expected<void, Code> LocalContactBookKeyState::forget_key() {
  return exceptions_as_code(kLocalContactVaultUnavailable, [&]() -> std::expected<void, Code> {
    forget_book();
    std::lock_guard lock(key_mutex_);
    cached_key_.reset();  // SecretBytes wipes itself
    return {};
  });
}

std::expected<bool, Code> LocalContactBookKeyState::system_vault_quarantined() {
  return exceptions_as_code(kLocalContactVaultUnavailable, [&]() -> std::expected<bool, Code> {
    return quarantine_.is_set(kLocalContactVaultUnavailable);
  });
}

// Changes the same mark that load_or_create_key and purge_account_contacts pass on with the key
// item.
std::expected<void, Code> LocalContactBookKeyState::set_system_vault_quarantined(bool quarantined) {
  return exceptions_as_code(kLocalContactVaultUnavailable, [&]() -> std::expected<void, Code> {
    return quarantined ? quarantine_.set(kLocalContactVaultUnavailable)
                       : quarantine_.clear(kLocalContactVaultUnavailable);
  });
}

// The one description of the keychain item, used for loading, creating and purging alike, so that
// a purge removes the very item a load would read. The base64 variant has to match the one in
// decode_key.
DataKeyItem LocalContactBookKeyState::key_item() const {
  return {
      service_, kContactBookKeyAccount, platform::Base64Variant::StandardUnpadded,
      // The book's rule: an item that is not text does not decode, so the key is invalid.
      DataKeyCodes{kLocalContactVaultUnavailable, kLocalContactVaultQuarantined, kLocalContactVaultReadFailed,
                   kLocalContactVaultWriteFailed, kLocalContactKeyInvalid, kLocalContactKeyInvalid}};
}

// Hands each caller its own copy of the key, so forget_key does not take it away from an operation
// already running. book_path serves only to find out whether a book exists.
std::expected<SecretBytes, Code> LocalContactBookKeyState::load_or_create_key(const fs::path& book_path) {
  return exceptions_as_code(kLocalContactVaultUnavailable, [&]() -> std::expected<SecretBytes, Code> {
    // Held across the keychain calls, so two loads never make two keys.
    std::lock_guard lock(key_mutex_);
    // A hit touches neither the keychain nor the quarantine mark and ignores book_path. After
    // forget_key the next call goes through all of them again.
    if (cached_key_) return *cached_key_;
    // A book without its key stays unreadable; a new key over it would only hide that it was lost.
    auto key = load_or_create_data_key(
        keychain(), key_item(), quarantine_,
        [&]() -> std::expected<bool, Code> {
          // Answers whether a book is already there. When the file system cannot tell, this is an
          // error and not "false", since "false" would allow a new key beside a book that may
          // exist.
          switch (presence_of(book_path)) {
            case Presence::Present:
              return true;
            case Presence::Unknown:
              return std::unexpected(kLocalContactReadFailed);
            case Presence::Absent:
              break;
          }
          return false;
        },
        kLocalContactKeyInvalid);
    // Failures are not cached, so the next call asks the keychain again.
    if (!key) return std::unexpected(key.error());
    cached_key_ = *key;
    return std::move(*key);
  });
}

namespace unknown_caller_contacts {

// ---------------------------------------------------------------------------------------------------
// Building blocks.

std::expected<void, Code> validate_phone_number(std::string_view number) {
  // The length test comes first and guards number[0], number[1] and substr(2) against short input.
  // Allowed are a plus sign and 7 to 15 digits, the first not zero: "+1234567" has 8 characters
  // and passes, "+123456" is too short, "+01234567" fails on its zero. Spaces and hyphens are
  // refused, not removed.
  const bool valid = number.size() >= 8 && number.size() <= 16 && number[0] == '+' && number[1] >= '1' &&
                     number[1] <= '9' &&
                     std::ranges::all_of(number.substr(2), [](char c) { return c >= '0' && c <= '9'; });
  if (!valid) return std::unexpected(kLocalContactPhoneInvalid);
  return {};
}

// Returns the trimmed copy, and the save commands store that copy, not the text they were given.
std::expected<std::string, Code> validate_display_name(std::string_view name) {
  const std::string_view trimmed = platform::trim_white_space(name);
  // Counted in UTF-16 units, as the web UI counts, so every stored name passes the web UI's check too.
  auto units = platform::utf16_length(trimmed);
  // A name whose length cannot be determined is refused like an empty one. Since the count follows
  // trimming, a name of nothing but white space has 0 units and fails here.
  if (!units || *units == 0 || *units > kMaxNameUnits) return std::unexpected(kLocalContactNameInvalid);
  if (platform::has_control_character(trimmed)) return std::unexpected(kLocalContactNameInvalid);
  return std::string(trimmed);
}

std::expected<std::int64_t, Code> current_epoch_milliseconds(const platform::WallClock& clock) {
  auto milliseconds = platform::epoch_milliseconds(clock);
  if (!milliseconds) return std::unexpected(kLocalContactClockInvalid);
  return *milliseconds;
}

// Built from the application's configuration. The key state builds its clean-up and quarantine
// paths from its own bundle identifier, so both must be given the same identifier to concern the
// same book.
std::expected<fs::path, Code> contact_book_path(shell::Application& app) {
  auto directory = platform::data_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kLocalContactPathUnavailable);
  return *directory / kContactBookFileName;
}

std::expected<SecretBytes, Code> decode_key(std::string_view text) {
  return decode_data_key(platform::byte_span(text), platform::Base64Variant::StandardUnpadded,
                         kLocalContactKeyInvalid);
}

// A key of the wrong length gets its own code before any decryption. After that a wrong key,
// altered data and a different label cannot be told apart, because GCM authentication fails the
// same way for each. The label is bound in as associated data and must equal the one used in
// seal_contact_book.
std::expected<SecretBytes, Code> decrypt(const SecretBytes& key, std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> ciphertext) {
  if (key.size() != platform::kAesGcmKeyBytes) return std::unexpected(kLocalContactDecryptFailed);
  auto plaintext = platform::aes_gcm_open(key, nonce, ciphertext, platform::byte_span(kBookLabel));
  if (!plaintext) return std::unexpected(kLocalContactIntegrityFailed);
  return std::move(*plaintext);
}

// Undoes seal_contact_book from the outside in: envelope, base64, decryption, inner JSON, then
// each contact. It takes no lock and caches nothing; read_book adds the cache for readers, and
// writers come through book_for_write.
std::expected<StoredContactBook, Code> load_contact_book(const fs::path& path, const SecretBytes& key) {
  auto text = platform::read_file(path, kUnbounded);
  if (!text) return std::unexpected(kLocalContactReadFailed);
  auto envelope = read_envelope(*text);
  if (!envelope) return std::unexpected(kLocalContactDataInvalid);
  auto nonce = platform::base64_decode(envelope->nonce, platform::Base64Variant::StandardUnpadded);
  // The nonce length is settled here because decrypt checks only the key's length.
  if (!nonce || nonce->size() != platform::kAesGcmNonceBytes)
    return std::unexpected(kLocalContactDataInvalid);
  auto ciphertext = platform::base64_decode(envelope->ciphertext, platform::Base64Variant::StandardUnpadded);
  if (!ciphertext) return std::unexpected(kLocalContactDataInvalid);
  auto plaintext = decrypt(key, *nonce, *ciphertext);
  // Stands before the error check so that the buffer is wiped on both outcomes. OPENSSL_cleanse is
  // used because the compiler may drop an ordinary memset on memory that is not read again.
  OPENSSL_cleanse(ciphertext->data(), ciphertext->size());
  if (!plaintext) return std::unexpected(plaintext.error());

  auto value = platform::parse_json(text_of(*plaintext), kUnbounded);
  // Possible at this point because the parsed JSON owns its strings and no longer needs the
  // buffer. It also comes before the check of the parse result, so text that fails to parse is
  // wiped too.
  plaintext->wipe();
  if (!value) return std::unexpected(kLocalContactDataInvalid);
  auto book = read_book_record(*value);
  if (!book) return std::unexpected(kLocalContactDataInvalid);
  // One bad contact refuses the whole book; nothing repairs or drops it.
  for (const StoredContact& contact : book->contacts) {
    // The rules for new input also apply to stored contacts. Tightening validate_phone_number or
    // validate_display_name would therefore make an existing book unreadable as soon as one old
    // entry no longer passes.
    if (auto valid = validate_phone_number(contact.phone_number); !valid)
      return std::unexpected(valid.error());
    if (auto valid = validate_display_name(contact.display_name); !valid)
      return std::unexpected(valid.error());
  }
  return std::move(*book);
}

// Builds two layers: the contacts as JSON, encrypted, then an envelope with the nonce and
// ciphertext as unpadded base64. The field names must match read_book_record and read_envelope,
// which refuse unknown keys. Contacts are not validated here, so callers have to add only checked
// values, or the next load rejects the whole book.
std::expected<std::string, Code> seal_contact_book(const StoredContactBook& book, const SecretBytes& key) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["version"] = book.version;
  json["contacts"] = nlohmann::ordered_json::array();
  for (const StoredContact& contact : book.contacts) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["phoneNumber"] = contact.phone_number;
    item["displayName"] = contact.display_name;
    item["updatedAtEpochMs"] = contact.updated_at_epoch_ms;
    json["contacts"].push_back(std::move(item));
  }
  auto plaintext = platform::write_json_wiping(json);
  if (!plaintext) return std::unexpected(kLocalContactSerializeFailed);
  if (key.size() != platform::kAesGcmKeyBytes) return std::unexpected(kLocalContactEncryptFailed);
  auto sealed =
      platform::aes_gcm_seal(key, platform::byte_span(plaintext->value()), platform::byte_span(kBookLabel));
  // Wiped before the sealing result is looked at, so a failed encryption leaves no readable copy
  // in this buffer either.
  plaintext->wipe();
  if (!sealed) return std::unexpected(kLocalContactEncryptFailed);
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  // The envelope's version is separate from the book's version inside the ciphertext; each layer's
  // reader checks its own.
  envelope["version"] = 1;
  envelope["nonce"] = platform::base64_encode(sealed->nonce, platform::Base64Variant::StandardUnpadded);
  // The authentication tag travels with the ciphertext in one field, so load_contact_book passes
  // the decoded field to decrypt without splitting it.
  envelope["ciphertext"] =
      platform::base64_encode(sealed->ciphertext_and_tag, platform::Base64Variant::StandardUnpadded);
  auto text = platform::write_json(envelope);
  if (!text) return std::unexpected(kLocalContactEncryptFailed);
  return std::move(*text);
}

// The temporary name is fixed, so two writers of one path would share it; for the book, the write
// lock keeps them apart. The caller supplies the code to report on failure.
std::expected<void, Code> replace_file(const fs::path& path, std::string_view bytes, Code failed) {
  auto replaced =
      platform::replace_file_through(path, sibling(path, ".next"), bytes, platform::Mode::OwnerOnly);
  // NotDurable: the new file is in place, only the directory entry may not have reached the disk yet.
  if (!replaced && replaced.error() != platform::FileError::NotDurable) return std::unexpected(failed);
  return {};
}

// Seals before it touches the disk, so a failure to serialise or encrypt leaves the stored book as
// it was. Must run under the book's write lock.
std::expected<void, Code> persist_contact_book(const fs::path& path, const StoredContactBook& book,
                                               const SecretBytes& key) {
  auto envelope = seal_contact_book(book, key);
  if (!envelope) return std::unexpected(envelope.error());
  if (!path.has_parent_path()) return std::unexpected(kLocalContactPathUnavailable);
  std::error_code error;
  // An existing directory is not an error for this call, so it is made on every write and not only
  // on the first.
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(kLocalContactWriteFailed);
  return replace_file(path, *envelope, kLocalContactWriteFailed);
}

// The order is file, keys in memory, keychain item. If the file cannot be deleted the purge stops
// with the key still in place, so the remaining book stays readable and the purge can be tried
// again.
std::expected<void, Code> purge_account_contacts(shell::Application& app, LocalContactBookKeyState& state) {
  auto path = contact_book_path(app);
  if (!path) return std::unexpected(path.error());
  return exceptions_as_code(kLocalContactBookUnavailable, [&]() -> std::expected<void, Code> {
    // Taken inside the caller's scope lock: a save from the pop-up either ends before the book goes,
    // or starts after the key is gone, never writes the old account's book under the old key.
    auto book_lock = state.lock_book_for_write();
    if (!book_lock) return std::unexpected(book_lock.error());
    auto removed = platform::remove_file(*path);
    // A book that was never written, or was removed by an earlier attempt, counts as deleted, so a
    // repeated purge still reaches the key.
    if (!removed && removed.error() != platform::FileError::NotFound)
      return std::unexpected(kLocalContactDeleteFailed);
    if (auto forgotten = state.forget_key(); !forgotten) return forgotten;
    return purge_data_key(state.keychain(), state.key_item(), state.quarantine());
  });
}

// ---------------------------------------------------------------------------------------------------
// Commands.

CommandResult<std::optional<LocalContactProjection>> lookup_local_contact(
    shell::Application& app, LocalContactBookKeyState& state, LocalAccountScope& account_scope,
    std::string phone_number, std::optional<platform::Uuid> expected_account_scope) {
  return exceptions_as_code(
      kLocalContactVaultUnavailable, [&]() -> CommandResult<std::optional<LocalContactProjection>> {
        // The guard is kept in a variable until the command returns, so it covers the key and the
        // book read as well. Optional lets a caller leave out the expected scope; search and the
        // history save use Required.
        auto scope = account_scope.guard_operation(expected_account_scope, ScopeExpectation::Optional);
        if (!scope) return std::unexpected(scope.error());
        if (auto valid = validate_phone_number(phone_number); !valid) return std::unexpected(valid.error());
        auto path = contact_book_path(app);
        if (!path) return std::unexpected(path.error());
        // No book (or none that can be examined) is an empty book, and the keychain is not asked.
        if (presence_of(*path) != Presence::Present) return std::nullopt;
        auto key = state.load_or_create_key(*path);
        if (!key) return std::unexpected(key.error());
        // Takes no write lock. Writers put a complete new file in place of the old one, so a
        // lookup during a save gets the old book or the new one.
        auto book = state.read_book(*path, *key);
        if (!book) return std::unexpected(book.error());
        auto found = find_number(**book, phone_number);
        if (found == (*book)->contacts.end()) return std::nullopt;
        return LocalContactProjection{found->phone_number, found->display_name};
      });
}

// The query is parsed before the path, the keychain or the file is touched, so a refused query
// costs none of them. As in a lookup, a book that is absent or cannot be examined gives an empty
// result.
CommandResult<SearchProjection> search_local_contacts(shell::Application& app,
                                                      LocalContactBookKeyState& state,
                                                      LocalAccountScope& account_scope, std::string query,
                                                      platform::Uuid expected_account_scope) {
  return exceptions_as_code(kLocalContactVaultUnavailable, [&]() -> CommandResult<SearchProjection> {
    auto scope = account_scope.guard_operation(expected_account_scope, ScopeExpectation::Required);
    if (!scope) return std::unexpected(scope.error());
    auto parsed = SearchQuery::parse(query);
    if (!parsed) return std::unexpected(parsed.error());
    auto path = contact_book_path(app);
    if (!path) return std::unexpected(path.error());
    if (presence_of(*path) != Presence::Present) return SearchProjection{};
    auto key = state.load_or_create_key(*path);
    if (!key) return std::unexpected(key.error());
    auto read = state.read_book(*path, *key);
    if (!read) return std::unexpected(read.error());
    const std::vector<StoredContact>& contacts = (*read)->contacts;
    // Kept outside the lambda so that each call resumes behind the last hit. With matches at
    // indexes 1 and 3 of four contacts, the calls yield 1, then 3, then nothing, and nothing again
    // after that. The post-increment passes the hit's own index on before moving past it.
    std::size_t position = 0;
    return contact_search::bounded_results([&]() -> std::optional<SearchContact> {
      for (; position < contacts.size(); ++position) {
        const StoredContact& contact = contacts[position];
        if (contact_search::matches_local_contact(*parsed, contact.phone_number, contact.display_name))
          return contact_search::local_hit(position++, contact.phone_number, contact.display_name);
      }
      return std::nullopt;
    });
  });
}

namespace {

// The book a write starts from, with its path and key, under the book's write lock.
struct BookForWrite {
  // Owns the path, key and book, but not the lock: the caller has to keep its book lock alive for
  // as long as it uses this object.
  fs::path path;
  SecretBytes key;
  StoredContactBook book;

  // Writes the book back; the key state's cached copy is forgotten either way.
  std::expected<void, Code> persist(LocalContactBookKeyState& state) const {
    auto persisted = persist_contact_book(path, book, key);
    // Comes after the write, so that a copy cached by a lookup while the write was running is
    // dropped as well.
    state.forget_book();
    return persisted;
  }
};

// The key comes first, as reading an existing book needs it. With no book yet, this is where the
// first key may be made; if the write then fails, the key stays and the next attempt uses it.
std::expected<BookForWrite, Code> open_book_for_write(shell::Application& app,
                                                      LocalContactBookKeyState& state) {
  auto path = contact_book_path(app);
  if (!path) return std::unexpected(path.error());
  auto key = state.load_or_create_key(*path);
  if (!key) return std::unexpected(key.error());
  auto book = book_for_write(*path, *key);
  if (!book) return std::unexpected(book.error());
  return BookForWrite{std::move(*path), std::move(*key), std::move(*book)};
}

}  // namespace

// Adds a contact or renames an existing one. Both switches and the contact destination are checked
// before the book's lock is taken, so a refused call does not hold up other writers or reach the
// keychain.
CommandResult<LocalContactProjection> upsert_local_contact(shell::Application& app,
                                                           LocalContactBookKeyState& state,
                                                           UnknownCallerCapturePreference& local,
                                                           UnknownCallerBusinessCapturePreference& business,
                                                           std::string phone_number, std::string display_name,
                                                           const platform::WallClock& clock) {
  if (auto settled = settle_capture_switches(local, business); !settled)
    return std::unexpected(settled.error());
  auto capture = business.current();
  if (!capture) return std::unexpected(capture.error());
  // Either switch is enough. With business off and local on the save goes on; with both off it
  // ends in the "capture disabled" code. The local switch is read only when the business one is
  // off.
  if (!*capture) {
    capture = local.current();
    if (!capture) return std::unexpected(capture.error());
  }
  if (!*capture) return std::unexpected(kLocalContactCaptureDisabled);
  auto destination = contact_destination::read(app);
  if (!destination) return std::unexpected(destination.error());
  // A switch that is on does not override the destination: in Business mode nothing goes into the
  // local book through this command.
  if (destination->mode == ContactDestinationMode::Business)
    return std::unexpected(kContactDestinationForbidden);

  return exceptions_as_code(kLocalContactBookUnavailable, [&]() -> CommandResult<LocalContactProjection> {
    auto book_lock = state.lock_book_for_write();
    if (!book_lock) return std::unexpected(book_lock.error());
    if (auto valid = validate_phone_number(phone_number); !valid) return std::unexpected(valid.error());
    auto name = validate_display_name(display_name);
    if (!name) return std::unexpected(name.error());
    auto writing = open_book_for_write(app, state);
    if (!writing) return std::unexpected(writing.error());
    auto now = current_epoch_milliseconds(clock);
    if (!now) return std::unexpected(now.error());
    auto& contacts = writing->book.contacts;
    auto found = find_number(writing->book, phone_number);
    if (found != contacts.end()) {
      // Keeps its place, and so its search reference.
      found->display_name = *name;
      found->updated_at_epoch_ms = *now;
    } else if (contacts.size() < kMaxContacts) {
      contacts.push_back(StoredContact{phone_number, *name, *now});
    } else {
      return std::unexpected(kLocalContactLimitReached);
    }
    // Until this succeeds the change exists only in this call's own copy. Any earlier return drops
    // that copy and leaves the stored book unchanged.
    if (auto persisted = writing->persist(state); !persisted) return std::unexpected(persisted.error());
    return LocalContactProjection{phone_number, std::move(*name)};
  });
}

// The phone number is taken from the journal entry and not from the caller, who sends only the
// entry's id and a name. Unlike upsert_local_contact, it leaves a number already in the book
// alone: the stored name and time stay and the outcome is Existing.
CommandResult<HistoryContactSaveProjection> save_history_local_contact(
    shell::Application& app, LocalContactBookKeyState& state, LocalAccountScope& account_scope,
    CallJournalKeyState& journal_keys, CallJournalStoragePreference& journal_preference,
    HistoryContactSaveInput input, const platform::WallClock& clock) {
  using Outcome = HistoryContactSaveProjection::Outcome;
  return exceptions_as_code(
      kLocalContactBookUnavailable, [&]() -> CommandResult<HistoryContactSaveProjection> {
        auto scope = account_scope.guard_operation(input.expected_account_scope, ScopeExpectation::Required);
        if (!scope) return std::unexpected(scope.error());
        auto destination = contact_destination::read(app);
        if (!destination) return std::unexpected(destination.error());
        if (destination->mode == ContactDestinationMode::Business)
          return std::unexpected(kContactDestinationForbidden);
        // One reading for the journal's expiry pass and the new contact's time; a clock before the epoch
        // is the journal's code, as the journal is read first.
        auto now = call_journal::current_epoch_milliseconds(clock);
        if (!now) return std::unexpected(now.error());
        // Takes and releases the journal operation lock before the book write lock is taken.
        auto entry = call_journal::read_entry(app, journal_keys, journal_preference, input.journal_id, *now);
        if (!entry) return std::unexpected(entry.error());
        // A journal entry may hold a remote number that is not in the book's format. It has to be
        // refused here, since one such contact would make the whole book fail to load.
        if (auto valid = validate_phone_number(entry->remote_number); !valid)
          return std::unexpected(valid.error());
        auto name = validate_display_name(input.display_name);
        if (!name) return std::unexpected(name.error());

        auto book_lock = state.lock_book_for_write();
        if (!book_lock) return std::unexpected(book_lock.error());
        auto writing = open_book_for_write(app, state);
        if (!writing) return std::unexpected(writing.error());
        auto& contacts = writing->book.contacts;
        // Tested before the limit, so a full book still answers Existing for a number it holds.
        // This path writes nothing.
        if (find_number(writing->book, entry->remote_number) != contacts.end())
          return HistoryContactSaveProjection{Outcome::Existing};
        if (contacts.size() >= kMaxContacts) return std::unexpected(kLocalContactLimitReached);
        contacts.push_back(StoredContact{entry->remote_number, std::move(*name), *now});
        if (auto persisted = writing->persist(state); !persisted) return std::unexpected(persisted.error());
        return HistoryContactSaveProjection{Outcome::Created};
      });
}

// The parameters after each function pointer follow that command's own parameter order, with the
// clock supplied by with_clock. Changing a command's signature means changing its entry here.
void add_unknown_caller_contacts_commands(IpcDispatcher& dispatcher, platform::WallClock clock) {
  const WindowRule from_main = main_window_only(kUnknownCallerPreferenceCallerForbidden);
  // Only upsert_local_contact is open to the call pop-up; the other three contact commands accept
  // the main window alone.
  const WindowRule from_popup({shell::kCallPopupWindowLabel}, kLocalContactCallerForbidden);
  const auto key_state = state_parameter<LocalContactBookKeyState>("keyState");
  const auto local = state_parameter<UnknownCallerCapturePreference>("capturePreference");
  const auto business = state_parameter<UnknownCallerBusinessCapturePreference>("businessCapturePreference");
  const auto account_scope = state_parameter<LocalAccountScope>("accountScope");
  const auto journal_keys = state_parameter<CallJournalKeyState>("journalKeyState");
  const auto journal_preference = state_parameter<CallJournalStoragePreference>("journalStoragePreference");
  dispatcher.add("lookup_local_contact", CommandMode::Sync, from_main, &lookup_local_contact, app_parameter,
                 key_state, account_scope, argument<std::string>("phoneNumber"),
                 optional_argument<platform::Uuid>("expectedAccountScope"));
  dispatcher.add("search_local_contacts", CommandMode::Sync, from_main, &search_local_contacts, app_parameter,
                 key_state, account_scope, argument<std::string>("query"),
                 argument<platform::Uuid>("expectedAccountScope"));
  dispatcher.add("upsert_local_contact", CommandMode::Sync, from_popup,
                 platform::with_clock(&upsert_local_contact, clock), app_parameter, key_state, local,
                 business, argument<std::string>("phoneNumber"), argument<std::string>("displayName"));
  // The clock is moved here because this is its last use. A further command that needs it has to
  // be registered above this one, or this move has to become a copy.
  dispatcher.add("save_history_local_contact", CommandMode::Sync, from_main,
                 platform::with_clock(&save_history_local_contact, std::move(clock)), app_parameter,
                 key_state, account_scope, journal_keys, journal_preference,
                 argument<HistoryContactSaveInput>("input"));
  add_unknown_caller_capture_commands(dispatcher);
}

}  // namespace unknown_caller_contacts

}  // namespace vir
