#pragma once

// Test helpers for the local tabular connector: the connector commands and the two file commands on a
// headless shell with the real dataset store, an in-memory keychain and a clock the test sets; CSV
// texts and import inputs built from rows.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connectors/business_credential_vault.h"
#include "identity/local_account_scope.h"
#include "platform/keychain.h"
#include "platform/runtime.h"
#include "platform/secret.h"
#include "support/headless_shell.h"
#include "support/temp_home.h"
#include "tabular/dataset_import.h"

namespace vir::test {

inline constexpr std::string_view kTabularVaultService = "de.zez-ov.cti.test.business-connectors";

// The catalog's csv limits.
local_tabular_connector::LocalTabularLimits csv_limits();

// Rows joined by `delimiter` and CRLF; cells are written as given (quote them in the test).
std::string csv_text(const std::vector<std::vector<std::string>>& rows, char delimiter = ';');

class TabularHarness {
 public:
  // `keychain` replaces the in-memory one (a Secret Service keychain, say).
  explicit TabularHarness(platform::Keychain* keychain = nullptr);
  ~TabularHarness();

  IpcAnswer call(std::string label, std::string command, const nlohmann::json& arguments);
  IpcAnswer call_text(std::string label, std::string command, std::string arguments);
  // The answer's code, or "OK:" and its text when it succeeded.
  std::string code_of(const IpcAnswer& answer) const;

  shell::Application& app() { return shell_->app(); }
  BusinessCredentialVault& vault() { return app().state<BusinessCredentialVault>(); }
  LocalAccountScope& scope() { return app().state<LocalAccountScope>(); }
  platform::InMemoryKeychain& memory_keychain() { return memory_keychain_; }
  platform::Keychain& keychain() { return keychain_ ? *keychain_ : memory_keychain_; }

  std::filesystem::path dataset_file() const;
  std::filesystem::path sibling_file() const;
  // The vault item of "csv" as the keychain holds it, none when there is none.
  std::optional<std::string> stored_key();
  void put_key(std::string_view value);

  // The import straight through the module, with the harness's clock.
  std::expected<local_tabular_connector::LocalTabularImportResult, Code> import(
      local_tabular_connector::LocalTabularImportInput input);

  TempHome home;
  std::chrono::system_clock::time_point now;
  // Called at the import's clock reading: between the read of the file and the store step.
  std::function<void()> during_import;

 private:
  platform::InMemoryKeychain memory_keychain_;
  platform::Keychain* keychain_;
  std::shared_ptr<platform::Runtime> runtime_;
  JobThreads jobs_;
  std::unique_ptr<HeadlessShell> shell_;
};

// An import input for "csv" with the phone columns given.
local_tabular_connector::LocalTabularImportInput import_input(std::string contents,
                                                              std::vector<std::uint64_t> phone_columns,
                                                              std::optional<std::string> country_code = "+49",
                                                              std::string file_name = "kontakte.csv");

// The bytes of a file, or none when it cannot be read.
std::optional<std::string> file_bytes(const std::filesystem::path& path);

// A dataset file's text sealed by hand: the plaintext under `key`, with the associated data of `aad_key`.
std::string sealed_envelope(std::string_view plaintext, const platform::SecretBytes& key,
                            std::string_view aad_key = "csv");

}  // namespace vir::test
