/*
 * Checks the set-up step, which runs once the main window exists and registers the credential, key
 * and preference states before the tray appears. The bundle identifier decides what happens: it
 * selects a keychain profile, or stops the step before anything is registered. Tests build a
 * headless shell and then let begin or run carry out the step, afterwards counting which states
 * the application holds. Directory overrides are shared by the process, so the fixture clears them
 * after each test.
 */
#include "lib/setup_step.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "connectors/business_credential_vault.h"
#include "connectors/business_oauth.h"
#include "contacts/unknown_caller_contacts.h"
#include "delivery/call_delivery.h"
#include "delivery/telephony_dial.h"
#include "identity/identity_session.h"
#include "identity/local_account_scope.h"
#include "journal/call_journal.h"
#include "journal/call_journal_storage.h"
#include "platform/dirs.h"
#include "support/headless_shell.h"
#include "support/temp_home.h"

namespace vir::test {
namespace {

using shell::HeadlessBackend;

// Unlike a fixture that builds the shell in SetUp, this one leaves it to the test, because the
// identifier and the directory overrides have to be chosen before the step runs.
class SetupStepTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early, so an unresolvable directory cannot carry over
  // into the next test.
  void TearDown() override { platform::clear_dir_overrides(); }

  // Without an argument the override stays empty and the build's own identifier applies. EXPECT is
  // used because ASSERT works only in functions that return void.
  HeadlessShell build(std::optional<std::string> bundle_identifier = std::nullopt) {
    HeadlessOptions options;
    options.overrides.bundle_identifier = std::move(bundle_identifier);
    auto built = HeadlessShell::program(threads_.runner(), std::move(options));
    EXPECT_TRUE(built.has_value()) << built.error().message;
    return std::move(*built);
  }

  template <typename... T>
  static int registered(const shell::Application& app) {
    // try_state gives null for a type that is not registered, so the fold adds 1 for each type
    // present. With two of three types registered the sum is 1 + 1 + 0 = 2. At least one type must
    // be given, as a fold over + has no value for an empty list.
    return ((app.try_state<T>() != nullptr ? 1 : 0) + ...);
  }
  static int setup_states(const shell::Application& app) {
    // The states that the step itself adds. The tests compare this count with 7 after success and
    // 0 after an early stop, so a newly added state belongs in this list and in the expected
    // number.
    return registered<IdentitySessionVault, BusinessCredentialVault, CallJournalKeyState,
                      LocalContactBookKeyState, CallJournalStoragePreference, UnknownCallerCapturePreference,
                      UnknownCallerBusinessCapturePreference>(app);
  }

  TempHome home_;
  JobThreads threads_;
};

TEST_F(SetupStepTest, KeychainProfilesBelongToTheTwoKnownIdentifiersOnly) {
  // Three service names are the identifier plus a suffix; the call journal uses the bare
  // identifier. A changed name would make the program look for its stored secrets under a
  // different keychain service.
  auto production = keychain_profile_for("de.zez-ov.cti");
  ASSERT_TRUE(production);
  EXPECT_EQ(production->identity_session, "de.zez-ov.cti.identity-session");
  EXPECT_EQ(production->business_connectors, "de.zez-ov.cti.business-connectors");
  EXPECT_EQ(production->local_contacts, "de.zez-ov.cti.local-contacts");
  EXPECT_EQ(production->call_journal, "de.zez-ov.cti");

  auto test = keychain_profile_for("de.zez-ov.cti.test");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->identity_session, "de.zez-ov.cti.test.identity-session");
  EXPECT_EQ(test->business_connectors, "de.zez-ov.cti.test.business-connectors");
  EXPECT_EQ(test->local_contacts, "de.zez-ov.cti.test.local-contacts");
  EXPECT_EQ(test->call_journal, "de.zez-ov.cti.test");

  // Near misses of both identifiers: other case, one character short or long, a trailing dot, a
  // leading blank. The match is exact, with no prefix rule and no trimming.
  for (std::string_view other : {"DE.ZEZ-OV.CTI", "de.zez-ov.ct", "de.zez-ov.ctix", "de.zez-ov.cti.test2",
                                 "de.zez-ov.cti.tes", "de.zez-ov.cti.", " de.zez-ov.cti", "de.zez-ov", ""})
    EXPECT_FALSE(keychain_profile_for(other)) << other;
}

TEST_F(SetupStepTest, RegistersTheSevenStatesFromTheBuildsProfileAndTouchesNothing) {
  HeadlessShell built = build();
  // begin carries out the set-up step, so the states exist only from here on.
  ASSERT_TRUE(HeadlessBackend::begin(built.app()).has_value());
  shell::Application& app = built.app();

  EXPECT_EQ(setup_states(app), 7);
  EXPECT_EQ(app.state<IdentitySessionVault>().keychain_service(), "de.zez-ov.cti.test.identity-session");
  EXPECT_EQ(app.state<BusinessCredentialVault>().keychain_service(),
            "de.zez-ov.cti.test.business-connectors");
  EXPECT_EQ(app.state<CallJournalKeyState>().keychain_service(), "de.zez-ov.cti.test");
  EXPECT_EQ(app.state<LocalContactBookKeyState>().keychain_service(), "de.zez-ov.cti.test.local-contacts");

  // The preference files sit in a directory named after the bundle identifier, below the
  // configuration home of the temporary environment.
  std::filesystem::path config = home_.config_home() / "de.zez-ov.cti.test";
  EXPECT_EQ(app.state<CallJournalStoragePreference>().path(), config / "call-journal-storage-v1.json");
  EXPECT_EQ(app.state<UnknownCallerCapturePreference>().path(), config / "unknown-caller-capture-v1.json");
  EXPECT_EQ(app.state<UnknownCallerBusinessCapturePreference>().path(),
            config / "unknown-caller-business-capture-v1.json");
  // Located only: neither the directory nor a preference file exists afterwards.
  EXPECT_FALSE(std::filesystem::exists(config));

  // The four of start-up are there too: eleven in all.
  EXPECT_EQ((registered<CallDeliveryState, DialRequestState, LocalAccountScope, BusinessOAuthState>(app)), 4);
  EXPECT_TRUE(platform::is_version4(
      app.state<LocalAccountScope>().guard_operation(std::nullopt, ScopeExpectation::Optional)->scope()));

  ASSERT_TRUE(built.backend().tray().has_value());
}

TEST_F(SetupStepTest, AForbiddenBundleIdentifierStopsBeforeAnythingIsRegistered) {
  for (std::string identifier : {"de.zez-ov.cti.test.other", "DE.ZEZ-OV.CTI.TEST", "de.zez-ov.cti.tes"}) {
    // A new shell for each identifier, so the zero counted below cannot be influenced by an
    // earlier round.
    HeadlessShell built = build(identifier);
    auto begun = HeadlessBackend::begin(built.app());
    ASSERT_FALSE(begun.has_value()) << identifier;
    EXPECT_EQ(begun.error().message, "CREDENTIAL_VAULT_BUNDLE_IDENTIFIER_FORBIDDEN");
    EXPECT_EQ(setup_states(built.app()), 0);
    EXPECT_FALSE(built.backend().tray().has_value());
    // The main window of the configuration already exists when the step runs.
    EXPECT_NE(built.backend().window("main"), nullptr);
  }
}

TEST_F(SetupStepTest, TheRunEndsWithTheSetupFailureOnOneLine) {
  HeadlessShell built = build("de.zez-ov.cti.other");
  ::testing::internal::CaptureStderr();
  // run goes through the same step as begin, but instead of handing the error back it prints it
  // and returns a non-zero status.
  int status = built.app().run(&handle_run_event);
  std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  // Compared as a whole, final line feed included, so additional output on stderr would fail the
  // test as well.
  EXPECT_EQ(written,
            "Failed to setup app: error encountered during setup hook: "
            "CREDENTIAL_VAULT_BUNDLE_IDENTIFIER_FORBIDDEN\n");
}

TEST_F(SetupStepTest, AnUnresolvableConfigurationDirectoryFailsWithThePreferencesCode) {
  // Must come before begin, because the preferences work out their paths during the step.
  platform::make_dir_unresolvable(platform::DirKind::Config);
  HeadlessShell built = build();
  auto begun = HeadlessBackend::begin(built.app());
  ASSERT_FALSE(begun.has_value());
  // The code is that of the journal preference, the first of the three to need the directory; the
  // step stops there, so the codes of the other two do not appear.
  EXPECT_EQ(begun.error().message, "CALL_JOURNAL_PREFERENCE_PATH_UNAVAILABLE");
  shell::Application& app = built.app();
  // The four stores came before it; nothing after.
  EXPECT_EQ((registered<IdentitySessionVault, BusinessCredentialVault, CallJournalKeyState,
                        LocalContactBookKeyState>(app)),
            4);
  // The extra parentheses are needed: without them the preprocessor would split the macro's
  // arguments at the commas between the template arguments.
  EXPECT_EQ((registered<CallJournalStoragePreference, UnknownCallerCapturePreference,
                        UnknownCallerBusinessCapturePreference>(app)),
            0);
  EXPECT_FALSE(built.backend().tray().has_value());
}

TEST_F(SetupStepTest, APreferenceThatCannotBeLocatedGivesItsOwnCode) {
  // The two capture switches report their own codes (the journal preference is built first and would
  // fail first in the program, so the switches are asked directly).
  HeadlessShell built = build();
  // begin is not called in this test. The shell is built only to supply the application that both
  // create functions take.
  platform::make_dir_unresolvable(platform::DirKind::Config);
  auto local = UnknownCallerCapturePreference::create(built.app());
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().text, "UNKNOWN_CALLER_PREFERENCE_PATH_UNAVAILABLE");
  auto business = UnknownCallerBusinessCapturePreference::create(built.app());
  ASSERT_FALSE(business.has_value());
  EXPECT_EQ(business.error().text, "UNKNOWN_CALLER_BUSINESS_PREFERENCE_PATH_UNAVAILABLE");
}

}  // namespace
}  // namespace vir::test
