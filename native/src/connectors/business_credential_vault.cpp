#include "connectors/business_credential_vault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/keychain.h"

namespace vir {
namespace {

constexpr std::string_view kHiddenMarkPrefix = "business-credential-hidden-";
constexpr std::string_view kHiddenMarkSuffix = "-v1";
// Reads overtaken by this many account changes in a row give up.
constexpr int kReadAttempts = 8;

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// A critical section that ends by an exception leaves its lock unusable for the answer.
template <typename Fn>
auto locked(std::mutex& mutex, Fn&& fn) -> std::expected<decltype(fn()), Code> {
  try {
    std::lock_guard lock(mutex);
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception&) {
    return std::unexpected(kBusinessConnectorVaultUnavailable);
  }
}

}  // namespace

BusinessCredentialVault::BusinessCredentialVault(std::string_view keychain_service)
    : service_(keychain_service) {}

BusinessCredentialVault::BusinessCredentialVault(std::string_view keychain_service,
                                                 platform::Keychain& keychain)
    : service_(keychain_service), keychain_(&keychain) {}

platform::Keychain& BusinessCredentialVault::keychain() {
  return keychain_ != nullptr ? *keychain_ : platform::system_keychain();
}

std::expected<void, Code> BusinessCredentialVault::vault_entry(std::string_view provider_key) const {
  // The keychain is addressed by (service, account); neither may be empty.
  if (service_.empty() || provider_key.empty()) return std::unexpected(kBusinessConnectorVaultUnavailable);
  return {};
}

std::filesystem::path BusinessCredentialVault::hidden_mark(std::string_view provider_key) const {
  auto directory = platform::data_dir(service_);
  if (!directory) return {};
  return *directory /
         (std::string(kHiddenMarkPrefix) + std::string(provider_key) + std::string(kHiddenMarkSuffix));
}

std::expected<bool, Code> BusinessCredentialVault::hidden_locked(std::string_view provider_key) {
  if (hidden_providers_.contains(provider_key)) return true;
  if (marks_seen_.contains(provider_key)) return false;
  const std::filesystem::path mark = hidden_mark(provider_key);
  if (mark.empty()) return std::unexpected(kBusinessConnectorVaultUnavailable);
  struct stat status{};
  if (::lstat(mark.c_str(), &status) == 0) {
    hidden_providers_.emplace(provider_key);
    marks_seen_.emplace(provider_key);
    return true;
  }
  // A mark that cannot be looked at may be there: the old account's item must not be served.
  if (errno != ENOENT) return std::unexpected(kBusinessConnectorVaultUnavailable);
  marks_seen_.emplace(provider_key);
  return false;
}

std::expected<void, Code> BusinessCredentialVault::unhide(std::string_view provider_key, Code failure) {
  auto done = locked(hidden_mutex_, [&]() -> std::expected<void, Code> {
    // A mark left behind would hide the new item after a restart: its removal must succeed first.
    // ENOTDIR: where the directory would be is no directory, so no mark can be there.
    if (const auto mark = hidden_mark(provider_key);
        !mark.empty() && ::unlink(mark.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
      return std::unexpected(failure);
    if (auto found = hidden_providers_.find(provider_key); found != hidden_providers_.end())
      hidden_providers_.erase(found);
    marks_seen_.emplace(provider_key);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::expected<void, Code> BusinessCredentialVault::cache(std::string_view provider_key,
                                                         const platform::SecretString& secret) {
  return locked(cache_mutex_, [&] {
    // Assigning wipes the displaced secret.
    auto found = cached_secrets_.find(provider_key);
    if (found != cached_secrets_.end())
      found->second = secret;
    else
      cached_secrets_.emplace(std::string(provider_key), secret);
  });
}

std::expected<std::optional<platform::SecretString>, Code> BusinessCredentialVault::read(
    std::string_view provider_key) {
  // A read that an account change overtook may hold the previous account's secret: it is neither
  // cached nor answered, and the read starts again under the new generation.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    struct Cached {
      std::optional<platform::SecretString> secret;
      std::uint64_t generation = 0;
    };
    auto cached = locked(cache_mutex_, [&]() -> Cached {
      auto found = cached_secrets_.find(provider_key);
      if (found == cached_secrets_.end()) return {std::nullopt, generation_};
      return {found->second, generation_};
    });
    if (!cached) return std::unexpected(cached.error());
    if (cached->secret) return std::move(cached->secret);

    auto hidden = locked(hidden_mutex_, [&] { return hidden_locked(provider_key); });
    if (!hidden) return std::unexpected(hidden.error());
    if (!*hidden) return std::unexpected(hidden->error());
    if (**hidden) return std::optional<platform::SecretString>();

    if (auto entry = vault_entry(provider_key); !entry) return std::unexpected(entry.error());
    auto item = keychain().read(service_, provider_key);
    std::optional<platform::SecretString> value;
    if (item) {
      value.emplace(std::string(item->value().begin(), item->value().end()));
    } else if (item.error() != platform::KeychainError::NotFound) {
      return std::unexpected(kBusinessConnectorVaultReadFailed);
    }
    auto current = locked(cache_mutex_, [&] {
      if (generation_ != cached->generation) return false;
      // An empty item counts as absent and is not cached; assigning wipes a displaced secret.
      if (value && !value->empty() && is_valid_utf8(value->value())) {
        auto found = cached_secrets_.find(provider_key);
        if (found != cached_secrets_.end())
          found->second = *value;
        else
          cached_secrets_.emplace(std::string(provider_key), *value);
      }
      return true;
    });
    if (!current) return std::unexpected(current.error());
    if (!*current) continue;
    if (!value || value->empty()) return std::optional<platform::SecretString>();
    if (!is_valid_utf8(value->value())) return std::unexpected(kBusinessConnectorVaultReadFailed);
    return value;
  }
  return std::unexpected(kBusinessConnectorVaultReadFailed);
}

std::uint64_t BusinessCredentialVault::generation() {
  auto current = locked(cache_mutex_, [&] { return generation_; });
  return current ? *current : 0;
}

std::expected<void, Code> BusinessCredentialVault::write(std::string_view provider_key,
                                                         const platform::SecretString& secret) {
  if (auto entry = vault_entry(provider_key); !entry) return std::unexpected(entry.error());
  const platform::SecretBytes bytes(std::vector<std::uint8_t>(secret.value().begin(), secret.value().end()));
  // Add-or-replace: the item may come or go between the two calls.
  auto stored = keychain().replace(service_, provider_key, bytes);
  if (!stored && stored.error() == platform::KeychainError::NotFound) {
    stored = keychain().add(service_, provider_key, bytes);
    if (!stored && stored.error() == platform::KeychainError::AlreadyExists)
      stored = keychain().replace(service_, provider_key, bytes);
  }
  if (!stored) return std::unexpected(kBusinessConnectorVaultWriteFailed);
  if (auto shown = unhide(provider_key, kBusinessConnectorVaultWriteFailed); !shown) return shown;
  return cache(provider_key, secret);
}

std::expected<void, Code> BusinessCredentialVault::remove(std::string_view provider_key) {
  if (auto entry = vault_entry(provider_key); !entry) return std::unexpected(entry.error());
  auto removed = keychain().remove(service_, provider_key);
  if (!removed && removed.error() != platform::KeychainError::NotFound)
    return std::unexpected(kBusinessConnectorVaultDeleteFailed);
  return locked(cache_mutex_, [&] {
    if (auto found = cached_secrets_.find(provider_key); found != cached_secrets_.end())
      cached_secrets_.erase(found);
  });
}

std::expected<void, Code> BusinessCredentialVault::cache_for_session(std::string_view provider_key,
                                                                     const platform::SecretString& secret) {
  return cache(provider_key, secret);
}

std::expected<void, Code> BusinessCredentialVault::persist_cached(std::string_view provider_key) {
  auto copy = locked(cache_mutex_, [&]() -> std::optional<platform::SecretString> {
    auto found = cached_secrets_.find(provider_key);
    if (found == cached_secrets_.end()) return std::nullopt;
    return found->second;
  });
  if (!copy) return std::unexpected(copy.error());
  // The copy is wiped as it goes out of scope.
  const std::optional<platform::SecretString>& secret = *copy;
  if (!secret) return std::unexpected(kBusinessConnectorNotConnected);
  return write(provider_key, *secret);
}

std::expected<void, Code> BusinessCredentialVault::delete_for_account_change(std::string_view provider_key) {
  // Hidden before the generation moves: a read that starts under the new generation finds the
  // provider hidden, and one that started before it is not cached or answered.
  auto hidden = locked(hidden_mutex_, [&] { hidden_providers_.emplace(provider_key); });
  if (!hidden) return hidden;
  auto dropped = locked(cache_mutex_, [&] {
    ++generation_;
    if (auto found = cached_secrets_.find(provider_key); found != cached_secrets_.end())
      cached_secrets_.erase(found);
  });
  if (!dropped) return dropped;
  if (auto entry = vault_entry(provider_key); !entry) return std::unexpected(entry.error());

  auto removed = keychain().remove(service_, provider_key);
  if (removed || removed.error() == platform::KeychainError::NotFound)
    return unhide(provider_key, kBusinessConnectorVaultDeleteFailed);

  // The item stays; so must its hiding, beyond this run.
  auto marked = locked(hidden_mutex_, [&]() -> bool {
    const std::filesystem::path mark = hidden_mark(provider_key);
    if (mark.empty()) return false;
    std::error_code error;
    std::filesystem::create_directories(mark.parent_path(), error);
    auto published = platform::publish_file(mark, std::string_view("1\n"));
    marks_seen_.emplace(provider_key);
    return published || published.error() == platform::FileError::Exists ||
           published.error() == platform::FileError::NotDurable;
  });
  if (!marked) return std::unexpected(marked.error());
  if (!*marked) return std::unexpected(kBusinessConnectorVaultDeleteFailed);
  return {};
}

bool BusinessCredentialVault::is_hidden(std::string_view provider_key) {
  auto hidden = locked(hidden_mutex_, [&] { return hidden_locked(provider_key); });
  return !hidden || !*hidden || **hidden;
}

}  // namespace vir
