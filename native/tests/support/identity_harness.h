#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/identity_session.h"
#include "identity/local_account_scope.h"
#include "ipc/code.h"
#include "platform/keychain.h"
#include "shell/application.h"
#include "shell/headless.h"
#include "support/temp_home.h"

namespace vir::test {

// Records the purge steps and recovery checks an account change runs, in order, and lets one fail.
class AccountDataRecorder {
 public:
  // Registers every purge step and recovery check with `scope`.
  void register_with(LocalAccountScope& scope);

  std::vector<AccountPurgeStep> purged() const;
  void clear_log();

  // The step then fails with `code` (nullopt: succeeds again).
  void fail_step(AccountPurgeStep step, std::optional<Code> code);
  void set_journal_has_records(bool value);
  void set_pending_transition(bool value);

 private:
  mutable std::mutex mutex_;
  std::vector<AccountPurgeStep> purged_;
  std::optional<AccountPurgeStep> failing_step_;
  Code failing_code_{};
  bool journal_has_records_ = false;
  bool pending_transition_ = false;
};

// An application on the headless backend with the windows "main" and "call-popup", a temporary home,
// and the account scope and the identity vault on an in-memory keychain.
class IdentityHarness {
 public:
  explicit IdentityHarness(std::string bundle_identifier = "de.zez-ov.cti.test");
  ~IdentityHarness();

  shell::Application& app() { return *app_; }
  shell::Window window(std::string_view label);
  platform::InMemoryKeychain& keychain() { return keychain_; }
  LocalAccountScope& scope() { return app_->state<LocalAccountScope>(); }
  IdentitySessionVault& vault() { return app_->state<IdentitySessionVault>(); }
  AccountDataRecorder& recorder() { return recorder_; }
  TempHome& home() { return home_; }

  const std::string& vault_service() const { return vault_service_; }
  std::filesystem::path config_dir() const;
  std::filesystem::path scope_file() const;
  // The file's content, or nullopt when it does not exist.
  std::optional<std::string> scope_file_content() const;
  void write_scope_file(std::string_view content) const;

  // The current business operation scope, read through a guard.
  platform::Uuid current_scope();
  // The keychain's item of the vault's service, as text.
  std::optional<std::string> stored_token(std::string_view account) const;
  void put_token(std::string_view account, std::string_view token);

 private:
  TempHome home_;
  platform::InMemoryKeychain keychain_;
  AccountDataRecorder recorder_;
  std::string bundle_identifier_;
  std::string vault_service_;
  std::unique_ptr<shell::Application> app_;
};

std::string text_of(const platform::SecretBytes& bytes);
platform::SecretBytes bytes_of(std::string_view text);
platform::Uuid uuid(std::string_view text);

}  // namespace vir::test
