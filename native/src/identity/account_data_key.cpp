/*
 * Hands out a store's data key from the keychain, mints one when neither an item nor data exists,
 * and keeps a key that should be gone from being used again. purge_data_key raises the quarantine,
 * deletes the item and lifts the quarantine when that worked; load_or_create_data_key looks at the
 * quarantine before it reads and finishes a deletion that is still owed. QuarantineMark joins a
 * memory flag and a mark file under one mutex, so that the two change together.
 */
#include "identity/account_data_key.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/keychain.h"
#include "platform/unicode.h"

namespace vir {

namespace quarantine_mark {

std::optional<bool> present(const std::filesystem::path& path) {
  // lstat looks at the entry itself, so even a symbolic link that points nowhere counts as a mark.
  struct stat status{};
  if (::lstat(path.c_str(), &status) == 0) return true;
  // ENOTDIR: where the directory would be is no directory, so no mark can be there.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  // Other errors, such as a directory that may not be searched, say nothing about the mark; is_set
  // turns this into a failure rather than "not quarantined".
  return std::nullopt;
}

bool write(const std::filesystem::path& path) {
  if (path.empty()) return false;
  (void)platform::create_owner_only_directories(path.parent_path());
  auto published = platform::publish_file(path, std::string_view("1\n"));
  // With Exists a mark already stands, which is what the caller wanted; NotDurable counts as
  // written too.
  return published || published.error() == platform::FileError::Exists ||
         published.error() == platform::FileError::NotDurable;
}

bool remove(const std::filesystem::path& path) {
  if (path.empty()) return true;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR;
}

}  // namespace quarantine_mark

std::expected<bool, Code> QuarantineMark::is_set(Code unavailable) {
  std::lock_guard lock(mutex_);
  // Memory is asked before the path, so a quarantine raised in this run holds even when its file
  // could not be written. A false answer is not remembered: the next call looks at the file again.
  if (set_) return true;
  if (path_.empty()) return false;
  auto present = quarantine_mark::present(path_);
  if (!present) return std::unexpected(unavailable);
  set_ = *present;
  return *present;
}

std::expected<void, Code> QuarantineMark::set(Code unavailable) {
  std::lock_guard lock(mutex_);
  set_ = true;
  if (!quarantine_mark::write(path_)) return std::unexpected(unavailable);
  return {};
}

std::expected<void, Code> QuarantineMark::clear(Code unavailable) {
  std::lock_guard lock(mutex_);
  if (!quarantine_mark::remove(path_)) return std::unexpected(unavailable);
  set_ = false;
  return {};
}

std::expected<platform::SecretBytes, Code> decode_data_key(std::span<const std::uint8_t> value,
                                                           platform::Base64Variant encoding, Code invalid) {
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  auto decoded = platform::base64_decode(text, encoding);
  if (!decoded) return std::unexpected(invalid);
  // The length is checked on the decoded bytes, so well-formed Base64 of 31 or 33 bytes is refused
  // like broken text.
  platform::SecretBytes key(std::move(*decoded));
  if (key.size() != kDataKeyBytes) return std::unexpected(invalid);
  return key;
}

std::optional<MintedDataKey> mint_data_key(platform::Base64Variant encoding) {
  platform::SecretBytes key{std::vector<std::uint8_t>(kDataKeyBytes)};
  if (!platform::random_bytes(key.mutable_value())) return std::nullopt;
  std::string text = platform::base64_encode(key.value(), encoding);
  platform::SecretBytes encoded(std::vector<std::uint8_t>(text.begin(), text.end()));
  // A std::string does not clear its memory when it is destroyed, so this copy of the key's text
  // is wiped by hand.
  OPENSSL_cleanse(text.data(), text.size());
  return MintedDataKey{std::move(key), std::move(encoded)};
}

std::expected<platform::SecretBytes, Code> load_or_create_data_key(
    platform::Keychain& keychain, const DataKeyItem& item, QuarantineMark& quarantine,
    const std::function<std::expected<bool, Code>()>& data_exists, Code data_without_key) {
  if (item.service.empty()) return std::unexpected(item.codes.unavailable);
  auto quarantined = quarantine.is_set(item.codes.unavailable);
  if (!quarantined) return std::unexpected(quarantined.error());
  if (*quarantined) {
    // The purge could not delete the previous account's key; it goes before anything is used.
    auto removed = keychain.remove(item.service, item.account);
    if (!removed && removed.error() != platform::KeychainError::NotFound)
      return std::unexpected(item.codes.quarantined);
    // Lifted after the deletion. If this step fails, the next call deletes again, and the item
    // missing by then counts as success.
    if (auto cleared = quarantine.clear(item.codes.unavailable); !cleared)
      return std::unexpected(cleared.error());
  }

  auto stored = keychain.read(item.service, item.account);
  if (stored) {
    const std::string_view text(reinterpret_cast<const char*>(stored->data()), stored->size());
    if (!platform::is_valid_utf8(text)) return std::unexpected(item.codes.not_text);
    return decode_data_key(stored->value(), item.encoding, item.codes.key_invalid);
  }
  // Only a definite "not found" may lead to a new key. Minting after some other failure could
  // replace a key that still opens existing data.
  if (stored.error() != platform::KeychainError::NotFound) return std::unexpected(item.codes.read_failed);

  auto exists = data_exists();
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return std::unexpected(data_without_key);
  auto minted = mint_data_key(item.encoding);
  if (!minted) return std::unexpected(item.codes.write_failed);
  auto added = keychain.add(item.service, item.account, minted->text);
  // An item can appear between the read and the add; it is overwritten, so that the keychain holds
  // the key returned here.
  if (!added && added.error() == platform::KeychainError::AlreadyExists)
    added = keychain.replace(item.service, item.account, minted->text);
  if (!added) return std::unexpected(item.codes.write_failed);
  // Returned only once its text is stored; otherwise data could be sealed under a key that is lost
  // with the process.
  return std::move(minted->key);
}

std::expected<void, Code> purge_data_key(platform::Keychain& keychain, const DataKeyItem& item,
                                         QuarantineMark& quarantine) {
  // Quarantined before the deletion, so that a key left behind by a failed deletion is never used.
  if (auto set = quarantine.set(item.codes.unavailable); !set) return set;
  // Without a service there is no item to delete, and the quarantine just set stays in place.
  if (item.service.empty()) return {};
  auto removed = keychain.remove(item.service, item.account);
  if (removed || removed.error() == platform::KeychainError::NotFound)
    return quarantine.clear(item.codes.unavailable);
  // The failed deletion is not reported: the quarantine still stands, and load_or_create_data_key
  // tries the deletion again.
  return {};
}

}  // namespace vir
