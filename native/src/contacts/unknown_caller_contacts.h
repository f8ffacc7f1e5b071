#pragma once

// The encrypted local contact book and the two capture switches for unknown callers. For now the
// states that the setup step registers and the book's share of the account purge.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/code.h"
#include "platform/secret.h"

namespace vir::platform {
class Keychain;
}

namespace vir::shell {
class Application;
}

namespace vir {

inline constexpr Code kUnknownCallerPreferencePathUnavailable{"UNKNOWN_CALLER_PREFERENCE_PATH_UNAVAILABLE"};
inline constexpr Code kUnknownCallerBusinessPreferencePathUnavailable{
    "UNKNOWN_CALLER_BUSINESS_PREFERENCE_PATH_UNAVAILABLE"};
inline constexpr Code kLocalContactPathUnavailable{"LOCAL_CONTACT_PATH_UNAVAILABLE"};
inline constexpr Code kLocalContactDeleteFailed{"LOCAL_CONTACT_DELETE_FAILED"};
inline constexpr Code kLocalContactVaultUnavailable{"LOCAL_CONTACT_VAULT_UNAVAILABLE"};

// The file of the book in the application data directory, and the keychain account of its key.
inline constexpr std::string_view kContactBookFileName = "unknown-caller-contacts-v1.enc";
inline constexpr std::string_view kContactBookKeyAccount = "unknown-caller-contacts-v1";

class LocalContactBookKeyState {
 public:
  // No cached book key, not quarantined, book write lock free; touches no keychain item. Uses the
  // program's keychain, or `keychain` when given.
  explicit LocalContactBookKeyState(std::string_view keychain_service) : service_(keychain_service) {}
  LocalContactBookKeyState(std::string_view keychain_service, platform::Keychain& keychain)
      : service_(keychain_service), keychain_(&keychain) {}

  LocalContactBookKeyState(const LocalContactBookKeyState&) = delete;
  LocalContactBookKeyState& operator=(const LocalContactBookKeyState&) = delete;

  const std::string& keychain_service() const { return service_; }
  platform::Keychain& keychain();

  // Drops and wipes the cached book key.
  void forget_key();
  // While set, no operation may use a book key: the previous account's key may still be stored.
  void set_system_vault_quarantined(bool quarantined);
  bool system_vault_quarantined();

 private:
  const std::string service_;
  platform::Keychain* keychain_ = nullptr;  // null: the program's keychain
  std::mutex quarantine_mutex_;
  std::mutex book_write_lock_;
  std::mutex key_mutex_;
  std::optional<platform::SecretBytes> cached_key_;
  bool quarantined_ = false;
};

namespace unknown_caller_contacts {

// kContactBookFileName in the application data directory.
std::expected<std::filesystem::path, Code> contact_book_path(shell::Application& app);

// The account purge's share: deletes the book file (missing: done), forgets the cached key and deletes
// the key's keychain item. The key stays quarantined for the run when that deletion fails, which does
// not stop the purge.
std::expected<void, Code> purge_account_contacts(shell::Application& app, LocalContactBookKeyState& state);

}  // namespace unknown_caller_contacts

// A capture switch kept in one small file of the application configuration directory; the file is
// read on first use (missing: off).
class CaptureSwitch {
 public:
  CaptureSwitch(CaptureSwitch&& other) noexcept : path_(std::move(other.path_)), enabled_(other.enabled_) {}

  const std::filesystem::path& path() const { return path_; }

 protected:
  explicit CaptureSwitch(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<bool> enabled_;  // none: not read yet
};

// Whether unknown callers may be named into the local contact book.
class UnknownCallerCapturePreference : public CaptureSwitch {
 public:
  // Locates "unknown-caller-capture-v1.json"; reads and creates nothing.
  static std::expected<UnknownCallerCapturePreference, Code> create(shell::Application& app);

 private:
  explicit UnknownCallerCapturePreference(std::filesystem::path path) : CaptureSwitch(std::move(path)) {}
};

// Whether unknown callers may be saved into the chosen business system.
class UnknownCallerBusinessCapturePreference : public CaptureSwitch {
 public:
  // Locates "unknown-caller-business-capture-v1.json"; reads and creates nothing.
  static std::expected<UnknownCallerBusinessCapturePreference, Code> create(shell::Application& app);

 private:
  explicit UnknownCallerBusinessCapturePreference(std::filesystem::path path)
      : CaptureSwitch(std::move(path)) {}
};

}  // namespace vir
