#pragma once

// The encrypted local contact book of unknown callers (the capture switches that let callers into it:
// unknown_caller_capture.h).
//
// The book is one file, "unknown-caller-contacts-v1.enc" in the application data directory: a JSON
// envelope {version, nonce, ciphertext} around the AES-256-GCM sealed book text, read and written as a
// whole, at most 10,000 contacts. Its 32-byte key is a keychain item (account
// "unknown-caller-contacts-v1"), cached for the run once loaded. A book whose key item is gone is never
// given a new key: it is refused until the account purge deletes it.
//
// Lock order, outer to inner: the account scope lock, the journal's operation lock (taken and released
// by the history save's journal read before the next one), the book write lock, the key lock, the
// quarantine lock (briefly, inside the key lock). The lookup and the search take the scope lock and the
// key lock; the pop-up's upsert takes the book write lock but no scope lock; the account purge, which
// its caller runs under the scope lock, takes the book write lock, so no save races it.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "contacts/contact_search.h"
#include "contacts/unknown_caller_capture.h"
#include "identity/account_data_key.h"
#include "ipc/code.h"
#include "platform/codec.h"
#include "platform/secret.h"
#include "platform/wall_clock.h"

namespace vir::platform {
class Keychain;
}

namespace vir::shell {
class Application;
}  // namespace vir::shell

namespace vir {

class CallJournalKeyState;
class CallJournalStoragePreference;
class IpcDispatcher;
class LocalAccountScope;

inline constexpr Code kLocalContactCallerForbidden{"LOCAL_CONTACT_CALLER_FORBIDDEN"};
inline constexpr Code kLocalContactCaptureDisabled{"LOCAL_CONTACT_CAPTURE_DISABLED"};
inline constexpr Code kLocalContactPhoneInvalid{"LOCAL_CONTACT_PHONE_INVALID"};
inline constexpr Code kLocalContactNameInvalid{"LOCAL_CONTACT_NAME_INVALID"};
inline constexpr Code kLocalContactPathUnavailable{"LOCAL_CONTACT_PATH_UNAVAILABLE"};
inline constexpr Code kLocalContactBookUnavailable{"LOCAL_CONTACT_BOOK_UNAVAILABLE"};
inline constexpr Code kLocalContactVaultUnavailable{"LOCAL_CONTACT_VAULT_UNAVAILABLE"};
inline constexpr Code kLocalContactVaultQuarantined{"LOCAL_CONTACT_VAULT_QUARANTINED"};
inline constexpr Code kLocalContactVaultReadFailed{"LOCAL_CONTACT_VAULT_READ_FAILED"};
inline constexpr Code kLocalContactVaultWriteFailed{"LOCAL_CONTACT_VAULT_WRITE_FAILED"};
// Also: the key item is missing while a book exists (the book is never given a new key).
inline constexpr Code kLocalContactKeyInvalid{"LOCAL_CONTACT_KEY_INVALID"};
inline constexpr Code kLocalContactReadFailed{"LOCAL_CONTACT_READ_FAILED"};
inline constexpr Code kLocalContactDataInvalid{"LOCAL_CONTACT_DATA_INVALID"};
inline constexpr Code kLocalContactDecryptFailed{"LOCAL_CONTACT_DECRYPT_FAILED"};
inline constexpr Code kLocalContactIntegrityFailed{"LOCAL_CONTACT_INTEGRITY_FAILED"};
inline constexpr Code kLocalContactSerializeFailed{"LOCAL_CONTACT_SERIALIZE_FAILED"};
inline constexpr Code kLocalContactEncryptFailed{"LOCAL_CONTACT_ENCRYPT_FAILED"};
inline constexpr Code kLocalContactWriteFailed{"LOCAL_CONTACT_WRITE_FAILED"};
inline constexpr Code kLocalContactClockInvalid{"LOCAL_CONTACT_CLOCK_INVALID"};
inline constexpr Code kLocalContactLimitReached{"LOCAL_CONTACT_LIMIT_REACHED"};
inline constexpr Code kLocalContactDeleteFailed{"LOCAL_CONTACT_DELETE_FAILED"};

inline constexpr std::string_view kContactBookFileName = "unknown-caller-contacts-v1.enc";
inline constexpr std::string_view kContactBookKeyAccount = "unknown-caller-contacts-v1";
// Beside the book while a purge could not delete the previous account's key item.
inline constexpr std::string_view kContactBookQuarantineMarkName =
    "unknown-caller-contacts-key-quarantine-v1";
inline constexpr std::size_t kMaxContacts = 10'000;

// ---------------------------------------------------------------------------------------------------
// Records.

// One stored contact: the number as given (international form), the trimmed name, the time of its
// last write (never read back).
struct StoredContact {
  std::string phone_number;
  std::string display_name;
  std::int64_t updated_at_epoch_ms = 0;

  friend bool operator==(const StoredContact&, const StoredContact&) = default;
};

// The decrypted book: {"version":1,"contacts":[…]} in the order numbers were first added.
struct StoredContactBook {
  std::uint8_t version = 1;
  std::vector<StoredContact> contacts;
};

// The file: {"version":1,"nonce":<16 Base64 characters>,"ciphertext":<Base64>}, Base64 unpadded.
struct EncryptedEnvelope {
  std::uint8_t version = 1;
  std::string nonce;
  std::string ciphertext;
};

// {phoneNumber, displayName}: the reply of upsert_local_contact and of a lookup that found one.
struct LocalContactProjection {
  std::string phone_number;
  std::string display_name;

  friend bool operator==(const LocalContactProjection&, const LocalContactProjection&) = default;
};
void to_json(nlohmann::ordered_json& json, const LocalContactProjection& projection);

// The IPC argument `input` of save_history_local_contact: {journalId, displayName,
// expectedAccountScope} (or the array of the three), both ids UUID texts.
struct HistoryContactSaveInput {
  platform::Uuid journal_id{};
  std::string display_name;
  platform::Uuid expected_account_scope{};
};
std::expected<HistoryContactSaveInput, std::string> read_ipc_argument(
    const nlohmann::json& value, std::type_identity<HistoryContactSaveInput>);

// {"outcome":"created"} or {"outcome":"existing"}.
struct HistoryContactSaveProjection {
  enum class Outcome { Created, Existing };
  Outcome outcome = Outcome::Created;

  friend bool operator==(const HistoryContactSaveProjection&, const HistoryContactSaveProjection&) = default;
};
void to_json(nlohmann::ordered_json& json, const HistoryContactSaveProjection& projection);

// ---------------------------------------------------------------------------------------------------
// The book's key state.

class LocalContactBookKeyState {
 public:
  // No cached key, not quarantined (unless a mark of an earlier run says so), book write lock free;
  // touches no keychain item. The quarantine mark lives in the data directory of `bundle_identifier`;
  // a ".next" sibling of the book left there by a killed write is removed.
  // Uses the program's keychain, or `keychain` when given.
  LocalContactBookKeyState(std::string_view keychain_service, std::string_view bundle_identifier,
                           platform::Keychain* keychain = nullptr);

  LocalContactBookKeyState(const LocalContactBookKeyState&) = delete;
  LocalContactBookKeyState& operator=(const LocalContactBookKeyState&) = delete;

  const std::string& keychain_service() const { return service_; }
  platform::Keychain& keychain() const;

  // Held by every writer from before the book is read until the new file is in place.
  std::expected<std::unique_lock<std::mutex>, Code> lock_book_for_write();

  // The key of the book at `book_path`, from the cache, else from the keychain (under the key lock,
  // keychain calls included). While quarantined it first retries deleting the previous account's item;
  // "LOCAL_CONTACT_VAULT_QUARANTINED" when that fails again. A missing item gives a new key only when
  // no book file exists ("LOCAL_CONTACT_KEY_INVALID" otherwise).
  std::expected<platform::SecretBytes, Code> load_or_create_key(const std::filesystem::path& book_path);

  // The book at `path` as last read while the file stays the same one (device, inode, size and both
  // times), else read and checked anew: calls during a ring do not decrypt the whole book each time.
  std::expected<std::shared_ptr<const StoredContactBook>, Code> read_book(const std::filesystem::path& path,
                                                                          const platform::SecretBytes& key);
  // Forgets the book read last; every writer calls it once its new file is in place.
  void forget_book();

  // Drops and wipes the cached key, and forgets the book read with it.
  std::expected<void, Code> forget_key();

  // While set, no key is read or made: the previous account's key item may still be stored. Kept in a
  // mark file as well, so that it outlives the run.
  std::expected<bool, Code> system_vault_quarantined();
  std::expected<void, Code> set_system_vault_quarantined(bool quarantined);
  QuarantineMark& quarantine() { return quarantine_; }
  // The key's keychain item with the book's codes.
  DataKeyItem key_item() const;

 private:
  std::filesystem::path quarantine_mark_path() const;

  const std::string service_;
  const std::string bundle_identifier_;
  platform::Keychain* keychain_;
  std::mutex book_write_mutex_;
  std::mutex key_mutex_;
  std::optional<platform::SecretBytes> cached_key_;
  struct FileIdentity {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };
  std::mutex book_cache_mutex_;
  std::optional<FileIdentity> cached_book_identity_;
  std::shared_ptr<const StoredContactBook> cached_book_;
  QuarantineMark quarantine_;
};

namespace unknown_caller_contacts {

// ---------------------------------------------------------------------------------------------------
// Building blocks.

// The associated data of every book ciphertext: it names the file format and is the same for every
// book ever written, so it never changes (38 bytes).
inline constexpr std::string_view kBookLabel = "vir-evazove unknown-caller-contacts v1";
static_assert(kBookLabel.size() == 38);

// "+", a digit 1 to 9, then 6 to 14 ASCII digits (8 to 16 bytes); "LOCAL_CONTACT_PHONE_INVALID".
std::expected<void, Code> validate_phone_number(std::string_view number);
// The name without white space at its ends: 1 to 160 UTF-16 units, no character below U+0020 nor from
// U+007F to U+009F; "LOCAL_CONTACT_NAME_INVALID".
std::expected<std::string, Code> validate_display_name(std::string_view name);
// The clock in milliseconds since the epoch; "LOCAL_CONTACT_CLOCK_INVALID" before the epoch.
std::expected<std::int64_t, Code> current_epoch_milliseconds(const platform::WallClock& clock);

// kContactBookFileName in the application data directory.
std::expected<std::filesystem::path, Code> contact_book_path(shell::Application& app);

// The keychain item's text as a key: unpadded Base64 of exactly 32 bytes, else "LOCAL_CONTACT_KEY_INVALID".
std::expected<platform::SecretBytes, Code> decode_key(std::string_view text);

// The book at `path`, decrypted and checked as a whole (one bad contact refuses it).
std::expected<StoredContactBook, Code> load_contact_book(const std::filesystem::path& path,
                                                         const platform::SecretBytes& key);
// The book text of an envelope's nonce and ciphertext, authenticated with the book's label.
std::expected<platform::SecretBytes, Code> decrypt(const platform::SecretBytes& key,
                                                   std::span<const std::uint8_t> nonce,
                                                   std::span<const std::uint8_t> ciphertext);
// The envelope of `book` under a fresh nonce.
std::expected<std::string, Code> seal_contact_book(const StoredContactBook& book,
                                                   const platform::SecretBytes& key);
// Seals the book and replaces the file (see replace_file).
std::expected<void, Code> persist_contact_book(const std::filesystem::path& path,
                                               const StoredContactBook& book,
                                               const platform::SecretBytes& key);
// Writes `bytes` to "<path>.next" (owner-only from the first byte), syncs it and renames it over
// `path`; a failure leaves `path` as it was. `failed` is the caller's code for any failure.
std::expected<void, Code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                       Code failed);

// The account purge's share, under the scope lock its caller holds: deletes the book (missing: done)
// under the book write lock, forgets the key, and deletes the key item; when that deletion fails the
// key stays quarantined (also across restarts), which does not stop the purge.
std::expected<void, Code> purge_account_contacts(shell::Application& app, LocalContactBookKeyState& state);

// ---------------------------------------------------------------------------------------------------
// IPC commands (synchronous, main thread).

// The first contact with exactly that number, or none.
CommandResult<std::optional<LocalContactProjection>> lookup_local_contact(
    shell::Application& app, LocalContactBookKeyState& state, LocalAccountScope& account_scope,
    std::string phone_number, std::optional<platform::Uuid> expected_account_scope);
// At most 20 hits "local-<position>" in book order.
CommandResult<SearchProjection> search_local_contacts(shell::Application& app,
                                                      LocalContactBookKeyState& state,
                                                      LocalAccountScope& account_scope, std::string query,
                                                      platform::Uuid expected_account_scope);
// While a capture switch is on and the destination is local or automatic: adds the number, or renames
// it in place, stamped by `clock`.
CommandResult<LocalContactProjection> upsert_local_contact(shell::Application& app,
                                                           LocalContactBookKeyState& state,
                                                           UnknownCallerCapturePreference& local,
                                                           UnknownCallerBusinessCapturePreference& business,
                                                           std::string phone_number, std::string display_name,
                                                           const platform::WallClock& clock);
// The caller of a journal record, added unless its number is stored already. `clock` serves the
// journal's expiry and the new contact's stamp.
CommandResult<HistoryContactSaveProjection> save_history_local_contact(
    shell::Application& app, LocalContactBookKeyState& state, LocalAccountScope& account_scope,
    CallJournalKeyState& journal_keys, CallJournalStoragePreference& journal_preference,
    HistoryContactSaveInput input, const platform::WallClock& clock);

// Adds the four book commands and the four switch commands to the IPC table; the book commands read
// the time from `clock`.
void add_unknown_caller_contacts_commands(IpcDispatcher& dispatcher,
                                          platform::WallClock clock = platform::system_wall_clock());

}  // namespace unknown_caller_contacts

}  // namespace vir
