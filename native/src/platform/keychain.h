#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/secret.h"

namespace vir::platform {

// Why a keychain operation failed. Callers must tell a missing item (NotFound) apart from a keychain
// that exists but cannot be used right now (Locked, Unavailable, Denied): only the first means
// "nothing is stored".
enum class KeychainError {
  NotFound,       // no item for (service, account)
  AlreadyExists,  // add() found an item for (service, account)
  Locked,         // the item or the collection it would live in is locked
  Unavailable,    // no session bus, no Secret Service on it, or no default collection
  Denied,         // access refused, or the operation would need a prompt (we never prompt)
  Failed,         // anything else
};

std::string_view to_string(KeychainError error);

// Generic-password items addressed by (service, account), holding secret bytes.
class Keychain {
 public:
  virtual ~Keychain() = default;

  virtual std::expected<SecretBytes, KeychainError> read(std::string_view service,
                                                         std::string_view account) = 0;
  // AlreadyExists when an item for (service, account) is present.
  virtual std::expected<void, KeychainError> add(std::string_view service, std::string_view account,
                                                 const SecretBytes& secret) = 0;
  // Replaces the secret of an existing item; NotFound when there is none.
  virtual std::expected<void, KeychainError> replace(std::string_view service, std::string_view account,
                                                     const SecretBytes& secret) = 0;
  // NotFound when there is no item.
  virtual std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) = 0;
};

// How long one Secret Service operation may take, the wait for the other callers before it included.
inline constexpr std::chrono::milliseconds kSecretServiceOperationDeadline{5000};

// The Secret Service on the session bus (libsecret), items in its default collection. Never prompts:
// an operation that would need a prompt reports Denied. Blocks for one or a few D-Bus round trips; all
// Secret Service keychains of the process share one lock, so calls from any thread are serialised. An
// operation that has not ended by its deadline (the service does not answer, or the callers before
// it take that long) ends Unavailable; what it asked of the service may still happen after that.
std::unique_ptr<Keychain> make_secret_service_keychain(
    std::chrono::milliseconds operation_deadline = kSecretServiceOperationDeadline);

// The keychain the program uses: the Secret Service keychain. In the test flavour only, the environment
// variable VIR_TEST_KEYCHAIN=memory selects a process-wide InMemoryKeychain instead.
Keychain& system_keychain();

#if VIR_TEST_FLAVOUR

enum class KeychainOperation { Read, Add, Replace, Remove };

// Keychain stand-in for tests: thread-safe, with injectable failures.
class InMemoryKeychain : public Keychain {
 public:
  std::expected<SecretBytes, KeychainError> read(std::string_view service, std::string_view account) override;
  std::expected<void, KeychainError> add(std::string_view service, std::string_view account,
                                         const SecretBytes& secret) override;
  std::expected<void, KeychainError> replace(std::string_view service, std::string_view account,
                                             const SecretBytes& secret) override;
  std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override;

  // The next `count` calls of `operation` fail with `error` without touching the contents.
  void fail_next(KeychainOperation operation, KeychainError error, std::size_t count = 1);
  // Every call of `operation` fails with `error` until clear_failures().
  void fail_always(KeychainOperation operation, KeychainError error);
  void clear_failures();

  // Direct access to the contents, bypassing injected failures.
  std::optional<SecretBytes> stored(std::string_view service, std::string_view account) const;
  void put(std::string_view service, std::string_view account, const SecretBytes& secret);
  std::size_t size() const;
  // Removes every item and every injected failure.
  void clear();

 private:
  struct Failure {
    KeychainError error;
    std::optional<std::size_t> remaining;  // nullopt: every call
  };
  using Key = std::pair<std::string, std::string>;

  std::optional<KeychainError> take_failure(KeychainOperation operation);

  mutable std::mutex mutex_;
  std::map<Key, SecretBytes, std::less<>> items_;
  std::map<KeychainOperation, Failure> failures_;
};

// The process-wide in-memory keychain that system_keychain() returns under VIR_TEST_KEYCHAIN=memory.
InMemoryKeychain& process_memory_keychain();

#endif

}  // namespace vir::platform
