#include "contacts/unknown_caller_contacts.h"

#include <system_error>

#include "platform/dirs.h"
#include "platform/keychain.h"
#include "shell/application.h"

namespace vir {

platform::Keychain& LocalContactBookKeyState::keychain() {
  return keychain_ != nullptr ? *keychain_ : platform::system_keychain();
}

void LocalContactBookKeyState::forget_key() {
  std::lock_guard lock(key_mutex_);
  cached_key_.reset();
}

void LocalContactBookKeyState::set_system_vault_quarantined(bool quarantined) {
  std::lock_guard lock(quarantine_mutex_);
  quarantined_ = quarantined;
}

bool LocalContactBookKeyState::system_vault_quarantined() {
  std::lock_guard lock(quarantine_mutex_);
  return quarantined_;
}

namespace unknown_caller_contacts {

std::expected<std::filesystem::path, Code> contact_book_path(shell::Application& app) {
  auto directory = platform::data_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kLocalContactPathUnavailable);
  return *directory / kContactBookFileName;
}

std::expected<void, Code> purge_account_contacts(shell::Application& app, LocalContactBookKeyState& state) {
  auto path = contact_book_path(app);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  std::filesystem::remove(*path, error);
  if (error) return std::unexpected(kLocalContactDeleteFailed);

  state.forget_key();
  // Quarantined before the deletion, so that a key left behind by a failed deletion is never used.
  state.set_system_vault_quarantined(true);
  auto removed = state.keychain().remove(state.keychain_service(), kContactBookKeyAccount);
  if (removed || removed.error() == platform::KeychainError::NotFound)
    state.set_system_vault_quarantined(false);
  return {};
}

}  // namespace unknown_caller_contacts

std::expected<UnknownCallerCapturePreference, Code> UnknownCallerCapturePreference::create(
    shell::Application& app) {
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kUnknownCallerPreferencePathUnavailable);
  return UnknownCallerCapturePreference(*directory / "unknown-caller-capture-v1.json");
}

std::expected<UnknownCallerBusinessCapturePreference, Code> UnknownCallerBusinessCapturePreference::create(
    shell::Application& app) {
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kUnknownCallerBusinessPreferencePathUnavailable);
  return UnknownCallerBusinessCapturePreference(*directory / "unknown-caller-business-capture-v1.json");
}

}  // namespace vir
