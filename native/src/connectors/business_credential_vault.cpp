#include "connectors/business_credential_vault.h"

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "identity/account_data_key.h"
#include "platform/dirs.h"
#include "platform/keychain.h"
#include "platform/unicode.h"

namespace vir {
namespace {

constexpr std::string_view kHiddenMarkPrefix = "business-credential-hidden-";
constexpr std::string_view kHiddenMarkSuffix = "-v1";
// Reads overtaken by this many account changes in a row give up.
constexpr int kReadAttempts = 8;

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
  // A mark that cannot be looked at may be there: the old account's item must not be served.
  auto present = quarantine_mark::present(mark);
  if (!present) return std::unexpected(kBusinessConnectorVaultUnavailable);
  if (*present) hidden_providers_.emplace(provider_key);
  marks_seen_.emplace(provider_key);
  return *present;
}

std::expected<void, Code> BusinessCredentialVault::unhide(std::string_view provider_key, Code failure) {
  auto done = locked(hidden_mutex_, [&]() -> std::expected<void, Code> {
    // A mark left behind would hide the new item after a restart: its removal must succeed first.
    if (!quarantine_mark::remove(hidden_mark(provider_key))) return std::unexpected(failure);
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
      if (value && !value->empty() && platform::is_valid_utf8(value->value())) {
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
    if (!platform::is_valid_utf8(value->value())) return std::unexpected(kBusinessConnectorVaultReadFailed);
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
    marks_seen_.emplace(provider_key);
    return quarantine_mark::write(hidden_mark(provider_key));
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
