/*
 * Keeps secrets in a map keyed by (service, account) and lets a test script errors per kind of
 * operation. The four keychain operations take the mutex, ask take_failure() for a scripted error
 * and touch the items only if there is none, so an injected failure wins over NotFound or
 * AlreadyExists. Items and failures share that one mutex, which makes the failure check and the
 * map access a single atomic step. Secrets are copied in and out, so callers hold no reference
 * into the map.
 */
#include "platform/keychain.h"

namespace vir::platform {

// The caller must already hold mutex_; locking it again here would be undefined, as std::mutex is
// not recursive.
std::optional<KeychainError> InMemoryKeychain::take_failure(KeychainOperation operation) {
  auto found = failures_.find(operation);
  if (found == failures_.end()) return std::nullopt;
  // Copied out first, because the erase below invalidates found and the reference to its counter.
  const KeychainError error = found->second.error;
  auto& remaining = found->second.remaining;
  // With a count of 2, the first call leaves 1, the second reaches 0 and drops the entry, and the
  // third goes through. An empty counter skips the decrement, so that failure stays.
  if (remaining && --*remaining == 0) failures_.erase(found);
  return error;
}

std::expected<SecretBytes, KeychainError> InMemoryKeychain::read(std::string_view service,
                                                                 std::string_view account) {
  std::lock_guard guard(mutex_);
  if (auto failure = take_failure(KeychainOperation::Read)) return std::unexpected(*failure);
  auto found = items_.find(Key(service, account));
  if (found == items_.end()) return std::unexpected(KeychainError::NotFound);
  return found->second;
}

std::expected<void, KeychainError> InMemoryKeychain::add(std::string_view service, std::string_view account,
                                                         const SecretBytes& secret) {
  std::lock_guard guard(mutex_);
  if (auto failure = take_failure(KeychainOperation::Add)) return std::unexpected(*failure);
  // try_emplace leaves an existing secret as it was when the key is taken.
  if (!items_.try_emplace(Key(service, account), secret).second) {
    return std::unexpected(KeychainError::AlreadyExists);
  }
  return {};
}

std::expected<void, KeychainError> InMemoryKeychain::replace(std::string_view service,
                                                             std::string_view account,
                                                             const SecretBytes& secret) {
  std::lock_guard guard(mutex_);
  if (auto failure = take_failure(KeychainOperation::Replace)) return std::unexpected(*failure);
  auto found = items_.find(Key(service, account));
  if (found == items_.end()) return std::unexpected(KeychainError::NotFound);
  found->second = secret;
  return {};
}

std::expected<void, KeychainError> InMemoryKeychain::remove(std::string_view service,
                                                            std::string_view account) {
  std::lock_guard guard(mutex_);
  if (auto failure = take_failure(KeychainOperation::Remove)) return std::unexpected(*failure);
  if (items_.erase(Key(service, account)) == 0) return std::unexpected(KeychainError::NotFound);
  return {};
}

void InMemoryKeychain::fail_next(KeychainOperation operation, KeychainError error, std::size_t count) {
  std::lock_guard guard(mutex_);
  // A stored 0 would wrap around on the first decrement and fail almost without end, so zero
  // cancels whatever is set for the operation, a fail_always() included.
  if (count == 0) {
    failures_.erase(operation);
    return;
  }
  // Overwrites rather than adds up: counts of 2 and then 3 give 3 failures.
  failures_.insert_or_assign(operation, Failure{error, count});
}

void InMemoryKeychain::fail_always(KeychainOperation operation, KeychainError error) {
  std::lock_guard guard(mutex_);
  failures_.insert_or_assign(operation, Failure{error, std::nullopt});
}

void InMemoryKeychain::clear_failures() {
  std::lock_guard guard(mutex_);
  failures_.clear();
}

std::optional<SecretBytes> InMemoryKeychain::stored(std::string_view service,
                                                    std::string_view account) const {
  std::lock_guard guard(mutex_);
  auto found = items_.find(Key(service, account));
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void InMemoryKeychain::put(std::string_view service, std::string_view account, const SecretBytes& secret) {
  std::lock_guard guard(mutex_);
  items_.insert_or_assign(Key(service, account), secret);
}

std::size_t InMemoryKeychain::size() const {
  std::lock_guard guard(mutex_);
  return items_.size();
}

void InMemoryKeychain::clear() {
  std::lock_guard guard(mutex_);
  items_.clear();
  failures_.clear();
}

InMemoryKeychain& process_memory_keychain() {
  // Never destroyed, like the real keychain: threads may still use it during exit.
  static InMemoryKeychain* const keychain = new InMemoryKeychain();
  return *keychain;
}

}  // namespace vir::platform
