#pragma once

// The setup step: called once by the shell when its event loop is first ready. It binds the keychain
// to the build's bundle identifier, registers the states the commands need besides those of start-up
// and the account purge steps, creates the tray icon and arms the invitation link. It only locates the
// preference files, reading and creating none; all it may remove is a temporary that a killed write of
// the local contact book left behind.

#include <expected>
#include <optional>
#include <string_view>

#include "ipc/code.h"
#include "shell/shell_error.h"
#include "shell/tray.h"

namespace vir {

inline constexpr Code kCredentialVaultBundleIdentifierForbidden{
    "CREDENTIAL_VAULT_BUNDLE_IDENTIFIER_FORBIDDEN"};

// The keychain service names of the four secret stores of one bundle identifier.
struct KeychainProfile {
  std::string_view identity_session;
  std::string_view business_connectors;
  std::string_view local_contacts;
  std::string_view call_journal;
};

// Only the production and the test identifier have a profile, compared as a whole, byte for byte.
std::optional<KeychainProfile> keychain_profile_for(std::string_view bundle_identifier);

// Registers the account purge steps of the stores built so far with the application's LocalAccountScope;
// each step reaches its state through `app` when it runs.
void register_account_purge_steps(shell::Application& app);

// The hook: fails with one code, or with the shell's error text when the tray cannot be created.
std::expected<void, shell::ShellError> run_setup_step(shell::Application& app,
                                                      std::optional<shell::TrayIcon> tray_icon);

}  // namespace vir
