#pragma once

// A store's 32-byte data key in the keychain (one generic-password item holding its Base64 text), and
// the quarantine mark that the account purge leaves when it cannot delete that item: the journal, the
// local contact book, the dataset keys and the business credentials' hidden providers all keep them
// this one way. The key is never minted over existing data; while a mark stands, the item may still
// hold the previous account's key and is never used.
//
// A mark is an empty-ish owner-only file in an owner-only directory; it survives restarts, and once
// seen a QuarantineMark remembers it for the run. Each store brings its own codes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "ipc/code.h"
#include "platform/codec.h"
#include "platform/secret.h"

namespace vir::platform {
class Keychain;
}

namespace vir {

inline constexpr std::size_t kDataKeyBytes = 32;

// The codes of one store's key.
struct DataKeyCodes {
  Code unavailable;   // no keychain service, or the mark cannot be looked at or written
  Code quarantined;   // the previous account's key may still be stored and could not be deleted now
  Code read_failed;   // the keychain answers other than with an item or "no item"
  Code write_failed;  // a new key cannot be stored
  Code key_invalid;   // the item is not Base64 of exactly 32 bytes
  Code not_text;      // the item is not UTF-8 (each store's rule names its code)
};

// One data key's item: where it lives, how it is written, and its store's codes.
struct DataKeyItem {
  std::string_view service;
  std::string_view account;
  platform::Base64Variant encoding;
  DataKeyCodes codes;
};

// The mark files, written and removed one way. A mark that cannot be looked at reads as none here;
// callers that must not serve an old secret treat that as a failure.
namespace quarantine_mark {
// True when the mark is there, false when it is not (nor its directory); none when that is unknown.
std::optional<bool> present(const std::filesystem::path& path);
// Creates the owner-only directories and the 0600 mark; an existing mark counts as written.
bool write(const std::filesystem::path& path);
// Removes the mark; one that is not there counts as removed.
bool remove(const std::filesystem::path& path);
}  // namespace quarantine_mark

// A store's quarantine: in memory for the run, and by its mark across runs. An empty path (no data
// directory) is never marked and cannot be set.
class QuarantineMark {
 public:
  explicit QuarantineMark(std::filesystem::path path) : path_(std::move(path)) {}

  // `unavailable` when the mark cannot be looked at.
  std::expected<bool, Code> is_set(Code unavailable);
  // In memory first, so this run never uses the old key even when the mark cannot be written
  // (`unavailable`).
  std::expected<void, Code> set(Code unavailable);
  // The mark first: memory is cleared only once no mark is left.
  std::expected<void, Code> clear(Code unavailable);

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  bool set_ = false;
};

// The 32 key bytes of an item's value: Base64 (in `encoding`) of exactly 32 bytes, else `invalid`.
std::expected<platform::SecretBytes, Code> decode_data_key(std::span<const std::uint8_t> value,
                                                           platform::Base64Variant encoding, Code invalid);

// 32 fresh random bytes and their Base64 text; none when the random source fails.
struct MintedDataKey {
  platform::SecretBytes key;
  platform::SecretBytes text;
};
std::optional<MintedDataKey> mint_data_key(platform::Base64Variant encoding);

// The stored key; while quarantined the item is deleted first (a failed deletion: `quarantined`), and
// without an item a new key is stored, unless `data_exists` answers true (then `data_without_key`):
// data sealed under a lost key stays unreadable rather than being mixed with data under a new one.
std::expected<platform::SecretBytes, Code> load_or_create_data_key(
    platform::Keychain& keychain, const DataKeyItem& item, QuarantineMark& quarantine,
    const std::function<std::expected<bool, Code>()>& data_exists, Code data_without_key);

// The account purge's part: quarantined, then the item deleted; a deleted or missing item lifts the
// quarantine, any other keychain failure keeps it (and the purge goes on).
std::expected<void, Code> purge_data_key(platform::Keychain& keychain, const DataKeyItem& item,
                                         QuarantineMark& quarantine);

}  // namespace vir
