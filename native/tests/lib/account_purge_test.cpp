// The real purge steps of the stores built so far, run through a sign-in that changes the tenant.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "connectors/business_credential_vault.h"
#include "connectors/business_oauth.h"
#include "connectors/oauth_pending_contexts.h"
#include "contacts/unknown_caller_contacts.h"
#include "identity/identity_session.h"
#include "identity/local_account_scope.h"
#include "lib/setup_step.h"
#include "platform/dirs.h"
#include "support/identity_harness.h"
#include "support/printers.h"

namespace vir::test {
namespace {

using platform::KeychainError;
using platform::KeychainOperation;

// The harness starts out bound to kTenantB and sign_in() defaults to kTenantA, so a plain
// sign_in() is a change of tenant. The two ids must differ, or there would be no change to purge
// for.
constexpr std::string_view kTenantA = "8a1c2a43-25f4-4c1e-9a53-0f3f3b0b7a11";
constexpr std::string_view kTenantB = "1f0e3c9e-7b5a-4d2f-8c6d-2b9a4e1f0c22";
constexpr std::string_view kBusinessService = "de.zez-ov.cti.test.business-connectors";
constexpr std::string_view kContactsService = "de.zez-ov.cti.test.local-contacts";
// csv comes first because the purge deletes its keychain item first: the fencing test makes a
// single deletion fail and then expects exactly this provider to be hidden.
constexpr std::array<std::string_view, 5> kProviders = {"csv", "hubspot", "lexware", "microsoft-365",
                                                        "superchat"};
// Parentheses matter here: they give 64 times the letter r, while braces would make a string of
// just two characters.
const std::string kToken(64, 'r');

// Wraps a code in the type sign_in() returns, so one EXPECT_EQ compares the whole result and an
// unexpected success fails it too.
std::expected<bool, Code> failed(Code code) { return std::unexpected(code); }

// Joins the text without escaping, which is enough for ids free of quotes and backslashes. The
// tests compare the scope file with this string as a whole, so key order and the absence of spaces
// count as well.
std::string scope_record(std::string_view tenant) {
  return std::string(R"({"version":1,"tenantId":")") + std::string(tenant) + R"("})";
}

// The harness with the stores' states on its in-memory keychain and the real purge steps registered;
// the journal's step stays the harness's recorder.
class PurgeHarness {
 public:
  PurgeHarness() {
    // The harness member is built before this body runs, so its application and keychain already
    // exist. Both stores get that same in-memory keychain, which lets the tests make deletions
    // fail and look at what is left.
    app().manage<BusinessCredentialVault>(kBusinessService, harness.keychain());
    app().manage<BusinessOAuthState>();
    app().manage<LocalContactBookKeyState>(kContactsService, "de.zez-ov.cti.test", &harness.keychain());
    register_account_purge_steps(app());
    // Records kTenantB as the tenant of the data that fill() creates; signing in with kTenantA
    // then counts as an account change.
    harness.write_scope_file(scope_record(kTenantB));
  }

  shell::Application& app() { return harness.app(); }
  std::filesystem::path config_file(std::string_view name) const { return harness.config_dir() / name; }
  std::filesystem::path data_file(std::string_view name) const {
    // The contact book lies in the platform's data directory, not in the harness's config
    // directory. The application id must stay the same as the one the constructor gives
    // LocalContactBookKeyState.
    return *platform::data_dir("de.zez-ov.cti.test") / name;
  }
  std::filesystem::path dataset() const { return config_file("business-local-dataset-csv-v1.enc"); }
  std::filesystem::path contact_book() const { return data_file("unknown-caller-contacts-v1.enc"); }
  std::filesystem::path destination() const { return config_file("contact-destination-v1.json"); }
  std::filesystem::path layout() const { return config_file("popup-layout-v1.json"); }

  // Everything the previous account left behind.
  void fill() {
    // The last two files have no accessor because they belong to the device: they are here to show
    // that the purge leaves them alone. The text is no valid store content, as the tests only ask
    // whether a path exists.
    for (const auto& path :
         {dataset(), contact_book(), destination(), layout(), config_file("unknown-caller-capture-v1.json"),
          config_file("popup-window-placement-v1.json")}) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "previous account";
    }
    for (std::string_view provider : kProviders)
      harness.keychain().put(kBusinessService, provider, bytes_of("secret"));
    harness.keychain().put(kContactsService, kContactBookKeyAccount, bytes_of("book key"));
    auto context = business_oauth::create_context();
    // ASSERT_TRUE returns from the function it stands in, so fill() has to return void and could
    // not be folded into the constructor.
    ASSERT_TRUE(context);
    ASSERT_TRUE(business_oauth::store_pending(app().state<BusinessOAuthState>(), context->context_id,
                                              "hubspot", std::move(context->secret)));
  }

  // A path that cannot be removed: a directory with an entry.
  static void block(const std::filesystem::path& path) {
    // The file from fill() has to go first, since a directory cannot be created where a file
    // stands. A plain remove then fails because the new directory is not empty.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path / "entry");
  }

  bool business_items_left() {
    // One remaining item is enough for true, so false proves that all five are gone, while true
    // does not say how many are left.
    for (std::string_view provider : kProviders)
      if (harness.keychain().stored(kBusinessService, provider)) return true;
    return false;
  }
  bool book_key_left() {
    return harness.keychain().stored(kContactsService, kContactBookKeyAccount).has_value();
  }
  std::size_t pending_contexts() { return app().state<BusinessOAuthState>().contexts.size(); }

  std::expected<bool, Code> sign_in(std::string_view tenant = kTenantA) {
    return identity_session::install_identity_refresh_token(
        app(), harness.vault(), platform::SecretString(kToken), std::string(tenant));
  }

  IdentityHarness harness;
};

TEST(AccountPurge, ATenantChangeDeletesEveryStoreAndKeepsWhatBelongsToTheDevice) {
  PurgeHarness purge;
  purge.fill();
  // The new tenant differs from the recorded one, so this single call runs all the purge steps
  // before the checks below.
  EXPECT_EQ(purge.sign_in(), true);

  for (const auto& path : {purge.dataset(), purge.contact_book(), purge.destination(), purge.layout()})
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(purge.config_file("unknown-caller-capture-v1.json")));
  EXPECT_TRUE(std::filesystem::exists(purge.config_file("popup-window-placement-v1.json")));
  EXPECT_FALSE(purge.business_items_left());
  EXPECT_FALSE(purge.book_key_left());
  EXPECT_EQ(purge.pending_contexts(), 0u);
  // Hiding is the fallback for an item that could not be deleted. Here the deletions succeed, so
  // the provider must stay usable for the new account.
  EXPECT_FALSE(purge.app().state<BusinessCredentialVault>().is_hidden("hubspot"));
  EXPECT_EQ(purge.app().state<LocalContactBookKeyState>().system_vault_quarantined(), false);
  // The recorder holds the journal step alone, once: the other steps ran as the real ones and left
  // no entry in it.
  EXPECT_EQ(purge.harness.recorder().purged(), std::vector{AccountPurgeStep::CallJournal});
  EXPECT_EQ(purge.harness.scope_file_content(), scope_record(kTenantA));

  // With everything already gone, the next account change completes as well.
  EXPECT_EQ(purge.sign_in(kTenantB), true);
}

TEST(AccountPurge, AStoreThatCannotBeDeletedStopsThePurgeAtItsStep) {
  struct Case {
    const char* name;
    // A pointer to the accessor rather than a path, because each case builds its own harness and
    // the path is asked of that one.
    std::filesystem::path (PurgeHarness::*blocked)() const;
    Code code;
    // What the steps before the failing one deleted, and what the later ones keep.
    bool business_deleted, contexts_cleared, journal_purged, book_key_deleted, destination_deleted;
  };
  // The rows follow the order of the purge, and the flags turn true from left to right. With the
  // contact book blocked, the provider items, pending contexts and journal are done, but the book
  // key is still there: the book's file is deleted before its key. With the destination blocked,
  // the key is gone too.
  const Case cases[] = {
      {"dataset", &PurgeHarness::dataset, Code{"LOCAL_TABULAR_DELETE_FAILED"}, false, false, false, false,
       false},
      {"contact book", &PurgeHarness::contact_book, Code{"LOCAL_CONTACT_DELETE_FAILED"}, true, true, true,
       false, false},
      {"destination", &PurgeHarness::destination, Code{"CONTACT_DESTINATION_UNAVAILABLE"}, true, true, true,
       true, false},
      {"layout", &PurgeHarness::layout, Code{"POPUP_LAYOUT_DELETE_FAILED"}, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case, so that the recorder, the pending contexts and the scope
    // record do not carry over from the case before.
    PurgeHarness purge;
    purge.fill();
    // The inner parentheses are needed because a call binds tighter than the member pointer
    // operator.
    PurgeHarness::block((purge.*c.blocked)());

    EXPECT_EQ(purge.sign_in(), failed(c.code));
    EXPECT_EQ(purge.business_items_left(), !c.business_deleted);
    // fill() stores exactly one context, so the count is 1 until the purge clears it.
    EXPECT_EQ(purge.pending_contexts(), c.contexts_cleared ? 0u : 1u);
    EXPECT_EQ(purge.harness.recorder().purged().size(), c.journal_purged ? 1u : 0u);
    EXPECT_EQ(purge.book_key_left(), !c.book_key_deleted);
    EXPECT_EQ(std::filesystem::exists(purge.destination()), !c.destination_deleted);
    // The layout is the last to go, so it exists in all four cases; in the last one the path is
    // the blocking directory itself.
    EXPECT_TRUE(std::filesystem::exists(purge.layout()));
    // The old tenant stays, so the next sign-in runs the whole purge again.
    EXPECT_EQ(purge.harness.scope_file_content(), scope_record(kTenantB));
    // A purge that stops must not leave the new account's token behind next to the old account's
    // data.
    EXPECT_EQ(purge.harness.stored_token(kRefreshTokenAccount), std::nullopt);
  }
}

TEST(AccountPurge, AKeychainItemThatCannotBeDeletedIsFencedOffAndThePurgeGoesOn) {
  PurgeHarness purge;
  purge.fill();
  // The first deletion is the csv dataset key, the sixth the contact book key.
  purge.harness.keychain().fail_next(KeychainOperation::Remove, KeychainError::Locked);
  // Unlike a file that cannot be removed, a refused keychain deletion does not fail the sign-in.
  EXPECT_EQ(purge.sign_in(), true);
  auto& vault = purge.app().state<BusinessCredentialVault>();
  EXPECT_TRUE(vault.is_hidden("csv"));
  EXPECT_FALSE(vault.is_hidden("hubspot"));
  // The csv item is still stored, so hiding it is what keeps it from the new account. The next
  // provider's item is gone, as fail_next affects one deletion only.
  EXPECT_TRUE(purge.harness.keychain().stored(kBusinessService, "csv").has_value());
  EXPECT_FALSE(purge.harness.keychain().stored(kBusinessService, "hubspot").has_value());

  // A keychain that refuses every deletion: the stores' files are gone, every provider is hidden and
  // the contact book key stays quarantined for the run.
  PurgeHarness refusing;
  refusing.fill();
  // Set after fill() and for removals only, so the items are stored normally and just their
  // deletion is refused.
  refusing.harness.keychain().fail_always(KeychainOperation::Remove, KeychainError::Denied);
  EXPECT_EQ(refusing.sign_in(), true);
  for (std::string_view provider : kProviders)
    EXPECT_TRUE(refusing.app().state<BusinessCredentialVault>().is_hidden(provider)) << provider;
  EXPECT_TRUE(refusing.book_key_left());
  EXPECT_EQ(refusing.app().state<LocalContactBookKeyState>().system_vault_quarantined(), true);
  for (const auto& path :
       {refusing.dataset(), refusing.contact_book(), refusing.destination(), refusing.layout()})
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

}  // namespace
}  // namespace vir::test
