/*
 * Completes startup once the shell has an application object: it picks the keychain names for the
 * bundle, registers the states that depend on them, and connects the account purge, tray and
 * invitation links. States are registered before the steps that look them up. The first failure
 * ends setup and is returned as a shell error, leaving the later steps undone.
 */
#include "lib/setup_step.h"

#include <string>

#include "connectors/business_connectors.h"
#include "connectors/business_credential_vault.h"
#include "connectors/business_oauth.h"
#include "contacts/contact_destination.h"
#include "contacts/popup_layout_store.h"
#include "contacts/unknown_caller_contacts.h"
#include "delivery/call_delivery.h"
#include "desktop/background_runtime.h"
#include "desktop/invitation_link.h"
#include "identity/identity_session.h"
#include "identity/local_account_scope.h"
#include "journal/call_journal.h"
#include "journal/call_journal_storage.h"
#include "lib/commands.h"
#include "shell/application.h"

namespace vir {
namespace {

// Initialised by position, so the entries must stay in the field order of KeychainProfile;
// swapping two would point one store at another's keychain entries. Each test name differs from
// its counterpart here, so the two profiles share none.
constexpr KeychainProfile kProductionProfile{
    "de.zez-ov.cti.identity-session",
    "de.zez-ov.cti.business-connectors",
    "de.zez-ov.cti.local-contacts",
    "de.zez-ov.cti",
};
constexpr KeychainProfile kTestProfile{
    "de.zez-ov.cti.test.identity-session",
    "de.zez-ov.cti.test.business-connectors",
    "de.zez-ov.cti.test.local-contacts",
    "de.zez-ov.cti.test",
};

// Keeps only the code's text, which becomes the message of the shell error.
std::unexpected<shell::ShellError> fail(Code code) {
  return std::unexpected(shell::ShellError{std::string(code.text)});
}

}  // namespace

// Compares the whole identifier, not a prefix: "de.zez-ov.cti.test" gets the test profile, while
// "de.zez-ov.cti.dev" gets nothing and makes run_setup_step fail.
std::optional<KeychainProfile> keychain_profile_for(std::string_view bundle_identifier) {
  if (bundle_identifier == "de.zez-ov.cti") return kProductionProfile;
  if (bundle_identifier == "de.zez-ov.cti.test") return kTestProfile;
  return std::nullopt;
}

// The steps capture nothing; each looks up its states in the application it is given when the
// purge runs, so registering them does not touch those states.
void register_account_purge_steps(shell::Application& app) {
  LocalAccountScope& scope = app.state<LocalAccountScope>();
  // Uses the same dataset provider as the connector commands, so the purge reaches the local
  // dataset they work with.
  scope.register_purge_step(AccountPurgeStep::BusinessCredentials, [](shell::Application& app) {
    return business_connectors::clear_all_business_credentials(app, app.state<BusinessCredentialVault>(),
                                                               program_local_datasets());
  });
  scope.register_purge_step(AccountPurgeStep::BusinessOAuthContexts,
                            [](shell::Application& app) { return app.state<BusinessOAuthState>().clear(); });
  scope.register_purge_step(AccountPurgeStep::LocalContacts, [](shell::Application& app) {
    return unknown_caller_contacts::purge_account_contacts(app, app.state<LocalContactBookKeyState>());
  });
  scope.register_purge_step(AccountPurgeStep::ContactDestination,
                            [](shell::Application& app) { return contact_destination::purge(app); });
  scope.register_purge_step(AccountPurgeStep::PopupLayout, [](shell::Application& app) {
    return popup_layout_store::delete_account_popup_layout(app);
  });
}

std::expected<void, shell::ShellError> run_setup_step(shell::Application& app,
                                                      std::optional<shell::TrayIcon> tray_icon) {
  // Checked before anything is registered, so an unknown bundle identifier leaves no vault or key
  // state behind.
  std::optional<KeychainProfile> profile = keychain_profile_for(app.config().bundle_identifier);
  if (!profile) return fail(kCredentialVaultBundleIdentifierForbidden);

  app.manage<IdentitySessionVault>(profile->identity_session);
  app.manage<BusinessCredentialVault>(profile->business_connectors);
  app.manage<CallJournalKeyState>(profile->call_journal);
  app.manage<LocalContactBookKeyState>(profile->local_contacts, app.config().bundle_identifier);

  // This only locates the mode file, so a damaged one does not stop startup; it shows up when the
  // mode is first read.
  auto storage_preference = CallJournalStoragePreference::create(app);
  if (!storage_preference) return fail(storage_preference.error());
  app.manage<CallJournalStoragePreference>(std::move(*storage_preference));
  // The scope is optional at this point; without it the journal's account-change registration is
  // skipped.
  if (auto* scope = app.try_state<LocalAccountScope>()) call_journal::register_account_change(*scope);

  // Both capture switches are located before either is registered.
  auto capture_preference = UnknownCallerCapturePreference::create(app);
  if (!capture_preference) return fail(capture_preference.error());
  auto business_capture_preference = UnknownCallerBusinessCapturePreference::create(app);
  if (!business_capture_preference) return fail(business_capture_preference.error());
  // Reached only when both were located, so a failure of either leaves neither registered.
  app.manage<UnknownCallerCapturePreference>(std::move(*capture_preference));
  app.manage<UnknownCallerBusinessCapturePreference>(std::move(*business_capture_preference));
  // Comes after the vault and contact key states above, which the purge steps look up when they
  // run.
  register_account_purge_steps(app);

  // A tray failure ends setup with its own error passed on unchanged, before delivery is observed
  // or invitation links are set up.
  if (auto tray = background_runtime::setup(app, std::move(tray_icon)); !tray)
    return std::unexpected(tray.error());
  // The tray shows when calls cannot be delivered, also while the main window is hidden.
  if (auto* delivery = app.try_state<CallDeliveryState>())
    delivery->observe_availability(&background_runtime::show_call_delivery);
  invitation_link::setup(app);
  return {};
}

}  // namespace vir
