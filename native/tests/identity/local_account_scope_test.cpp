/*
 * Each case seeds a harness with a tenant file, keychain items or recorder settings, drives a
 * sign-in, refresh or sign-out, and then compares what is left in the file, the keychain and the
 * purge log. Two identities run side by side: the tenant stored in the file decides whether local
 * data is purged, and a scope UUID held in memory tells an operation that the account changed
 * since it began. A sign-in renews the scope, purges, writes the tenant and stores the token, in
 * that order. A refresh stores its token before the purge, so the two leave different things
 * behind when a step fails.
 */
#include "identity/local_account_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "identity/identity_session.h"
#include "platform/codec.h"
#include "platform/dirs.h"
#include "support/identity_harness.h"
#include "support/printers.h"

namespace vir::test {
namespace {

using namespace std::chrono_literals;
using platform::KeychainError;
using platform::KeychainOperation;
using platform::SecretString;

// Lower case with hyphens is the form the scope writer produces, so records built from this value
// can be compared with the file byte for byte, even where a test passes the tenant in upper case.
constexpr std::string_view kTenantA = "8a1c2a43-25f4-4c1e-9a53-0f3f3b0b7a11";
constexpr std::string_view kTenantB = "1f0e3c9e-7b5a-4d2f-8c6d-2b9a4e1f0c22";
constexpr std::string_view kLegacyService = "de.zez-ov.cti.identity-session";
constexpr std::string_view kLegacyAccount = "local-account-tenant-v1";
// Long enough to be accepted as a refresh token; the argument test further down has a token of 42
// characters refused.
const std::string kToken(64, 'r');

// Gives the exact text the file must hold. Key order and the lack of spaces matter, because the
// tests compare whole strings. The tenant is inserted without escaping, so it must contain no
// quotes or backslashes.
std::string scope_record(std::string_view tenant) {
  return std::string(R"({"version":1,"tenantId":")") + std::string(tenant) + R"("})";
}

// Wraps a code in the same type that sign_in returns, so one comparison checks both that the call
// failed and which code it failed with.
std::expected<bool, Code> failed(Code code) { return std::unexpected(code); }

// A vector copy of the purge order, so that comparing it with the recorder's log checks the
// sequence of the steps as well as their presence.
const std::vector<AccountPurgeStep> kEveryStep(kAccountPurgeOrder.begin(), kAccountPurgeOrder.end());

// ---------------------------------------------------------------------------------------------------
// The operation guard

TEST(LocalAccountScopeGuard, ChecksTheExpectedScopeAgainstTheCurrentOne) {
  IdentityHarness harness;
  const platform::Uuid current = harness.current_scope();
  // Used here as a scope and not as a tenant: any UUID that differs from the current scope will
  // do.
  const platform::Uuid stale = uuid(kTenantA);
  struct Case {
    const char* name;
    std::optional<platform::Uuid> expected;
    ScopeExpectation expectation;
    bool passes;
  };
  // ScopeExpectation::Optional excuses a missing scope but not a wrong one: the stale scope is
  // refused in both modes, while the absent scope is refused only when one is required.
  const Case cases[] = {
      {"no scope, not required", std::nullopt, ScopeExpectation::Optional, true},
      {"no scope, required", std::nullopt, ScopeExpectation::Required, false},
      {"current scope, not required", current, ScopeExpectation::Optional, true},
      {"current scope, required", current, ScopeExpectation::Required, true},
      {"stale scope, not required", stale, ScopeExpectation::Optional, false},
      {"stale scope, required", stale, ScopeExpectation::Required, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard lives for one pass of the loop. It holds the scope lock, so one kept past the end
    // of the pass would block the next call.
    auto guard = harness.scope().guard_operation(c.expected, c.expectation);
    if (c.passes) {
      ASSERT_TRUE(guard.has_value());
      EXPECT_EQ(guard->scope(), current);
    } else {
      ASSERT_FALSE(guard.has_value());
      EXPECT_EQ(guard.error(), kBusinessConnectorAccountChanged);
    }
  }
}

TEST(LocalAccountScopeGuard, HoldsTheScopeLockUntilDropped) {
  IdentityHarness harness;
  auto held = harness.scope().guard_operation(std::nullopt, ScopeExpectation::Optional);
  ASSERT_TRUE(held.has_value());
  // std::launch::async forces a thread of its own. With a deferred launch nothing would run until
  // get(), and wait_for would report deferred instead of timeout.
  auto other = std::async(std::launch::async, [&] {
    return harness.scope().guard_operation(std::nullopt, ScopeExpectation::Optional).has_value();
  });
  EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
  {
    // Moving the guard into a local of this inner block ends its life at the closing brace, which
    // frees the lock. Without that, the get() below would wait for ever, since `held` itself lives
    // until the end of the test.
    auto release = std::move(*held);
  }
  EXPECT_TRUE(other.get());
}

TEST(LocalAccountScopeGuard, TheCommandReadsTheBusinessOperationScope) {
  IdentityHarness harness;
  auto scope = local_account_scope::get_business_operation_scope(harness.scope());
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(*scope, platform::format_uuid(harness.current_scope()));
  // 32 hexadecimal digits and 4 hyphens, with no braces around them.
  EXPECT_EQ(scope->size(), 36u);
  EXPECT_TRUE(platform::is_version4(uuid(*scope)));
}

TEST(LocalAccountScopeGuard, EachProcessStartsWithItsOwnScope) {
  IdentityHarness first;
  // A second scope object on the same keychain stands for a second process. The keychain is
  // shared, the scope UUID is not, so a scope noted in one process means nothing in another.
  LocalAccountScope second(first.keychain());
  auto guard = second.guard_operation(std::nullopt, ScopeExpectation::Optional);
  ASSERT_TRUE(guard.has_value());
  EXPECT_NE(guard->scope(), first.current_scope());
}

// ---------------------------------------------------------------------------------------------------
// The tenant file

TEST(LocalAccountScopeFile, WritesACompactOwnerOnlyRecordAndCachesIt) {
  IdentityHarness harness;
  // The tenant goes in as upper case and the record is expected in lower case, so this also checks
  // that the writer normalises the UUID.
  ASSERT_TRUE(harness.scope().write(harness.app(), uuid("8A1C2A43-25F4-4C1E-9A53-0F3F3B0B7A11")).has_value());
  EXPECT_EQ(harness.scope_file_content(), scope_record(kTenantA));
  struct stat info{};
  ASSERT_EQ(::stat(harness.scope_file().c_str(), &info), 0);
  // The mask drops the file type bits and keeps the nine permission bits; 0600 is read and write
  // for the owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A successful write must leave no file with the .next suffix beside the real one.
  EXPECT_FALSE(std::filesystem::exists(harness.scope_file().string() + ".next"));

  // Later reads answer from the cache, not the file.
  std::filesystem::remove(harness.scope_file());
  auto read = harness.scope().read(harness.app());
  ASSERT_TRUE(read.has_value());
  // A read that went to the disk would now find no file and answer StoredTenant::none(), so this
  // value can only come from what write() left in memory.
  EXPECT_EQ(*read, StoredTenant::of(uuid(kTenantA)));
}

TEST(LocalAccountScopeFile, ReadsTheTenantInAnyUuidForm) {
  // The three forms are hyphenated lower case, upper case without hyphens, and hyphenated in
  // braces. They must all give the same tenant.
  for (std::string_view form : {"8a1c2a43-25f4-4c1e-9a53-0f3f3b0b7a11", "8A1C2A4325F44C1E9A530F3F3B0B7A11",
                                "{8a1c2a43-25f4-4c1e-9a53-0f3f3b0b7a11}"}) {
    SCOPED_TRACE(form);
    IdentityHarness harness;
    // The space before and the line break after the record show that white space around it is
    // tolerated. A second JSON value after it is not, as the next test shows.
    harness.write_scope_file(" " + scope_record(form) + "\n");
    auto read = harness.scope().read(harness.app());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, StoredTenant::of(uuid(kTenantA)));
  }
}

TEST(LocalAccountScopeFile, AnInvalidFileRefusesEveryReadAndSignInAndIsKept) {
  const std::string tenant = std::string(kTenantA);
  // The record must be one object with exactly the two keys, each present once, the number 1 as
  // version and a UUID as tenant. An empty file counts as invalid too and is not treated like a
  // missing one, which would read as no tenant and let a sign-in purge and overwrite it.
  const std::string cases[] = {
      R"({"version":2,"tenantId":")" + tenant + R"("})",
      R"({"version":1,"tenantId":")" + tenant + R"(","extra":true})",
      R"({"version":1,"version":1,"tenantId":")" + tenant + R"("})",
      R"({"version":1})",
      R"({"version":"1","tenantId":")" + tenant + R"("})",
      R"({"version":256,"tenantId":")" + tenant + R"("})",
      R"({"version":1,"tenantId":"not-a-uuid"})",
      R"([1,")" + tenant + R"("])",
      scope_record(tenant) + "{}",
      "",
      std::string(5000, ' '),
  };
  for (const std::string& content : cases) {
    // Cuts the trace short, since the last case is 5000 blanks.
    SCOPED_TRACE(content.substr(0, 80));
    IdentityHarness harness;
    harness.write_scope_file(content);
    // The second attempt shows that a refused read leaves nothing in the cache that a later read
    // could take for an answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto read = harness.scope().read(harness.app());
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), kLocalAccountScopeInvalid);
    }
    // The sign-in names the very tenant that several of the broken records contain. It is still
    // refused, because the stored tenant cannot be established and so neither a purge nor its
    // omission can be justified.
    auto signed_in = identity_session::install_identity_refresh_token(harness.app(), harness.vault(),
                                                                      SecretString(kToken), tenant);
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_EQ(signed_in.error(), kLocalAccountScopeInvalid);
    // The file must stay as it was, byte for byte. The refusal also has to come before the purge
    // and before the token is stored, or a broken record would cost the user data.
    EXPECT_EQ(harness.scope_file_content(), content);
    EXPECT_TRUE(harness.recorder().purged().empty());
    EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), std::nullopt);
  }
}

TEST(LocalAccountScopeFile, FailuresToReachTheFileHaveTheirOwnCodes) {
  {
    IdentityHarness harness;
    std::filesystem::create_directories(harness.scope_file());  // a directory where the file should be
    auto read = harness.scope().read(harness.app());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), kLocalAccountScopeReadFailed);
    auto written = harness.scope().write(harness.app(), uuid(kTenantA));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), kLocalAccountScopeWriteFailed);
  }
  {
    IdentityHarness harness;
    // With the directory unresolvable there is no path to open, which has a code of its own, apart
    // from a path that exists but cannot be read or written.
    platform::make_dir_unresolvable(platform::DirKind::Config);
    auto read = harness.scope().read(harness.app());
    auto written = harness.scope().write(harness.app(), uuid(kTenantA));
    // The override is lifted before the results are checked. A failing ASSERT leaves the test at
    // once and would otherwise leave the override in place for whatever runs next in this process.
    platform::clear_dir_overrides();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), kLocalAccountScopePathUnavailable);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), kLocalAccountScopePathUnavailable);
    // A failed read leaves the cache empty, so the next read tries again.
    auto again = harness.scope().read(harness.app());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, StoredTenant::none());
  }
  {
    IdentityHarness harness;
    // Creates only the parent, so that the name of the configuration directory itself is still
    // free for the plain file written below.
    std::filesystem::create_directories(harness.config_dir().parent_path());
    {
      // The stream is a temporary and closes at the end of this statement, so the file is on disk
      // before the write is attempted.
      std::ofstream(harness.config_dir()) << "a file where the directory should be";
    }
    auto written = local_account_scope::write_persisted_scope(harness.scope_file(), uuid(kTenantA));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), kLocalAccountScopeWriteFailed);
    // A bare file name has no parent directory, so the path is reported as unavailable instead of
    // the write as failed.
    auto no_parent =
        local_account_scope::write_persisted_scope("local-account-scope-v1.json", uuid(kTenantA));
    ASSERT_FALSE(no_parent.has_value());
    EXPECT_EQ(no_parent.error(), kLocalAccountScopePathUnavailable);
  }
}

TEST(LocalAccountScopeFile, TheTestBundleNeverReadsTheLegacyKeychainItem) {
  IdentityHarness harness;
  harness.keychain().put(kLegacyService, kLegacyAccount, bytes_of(kTenantA));
  // Any keychain read would now show up as a migration error or an unknown tenant, and a read that
  // got through would give tenant A. Only a scope that leaves the keychain alone can answer none.
  harness.keychain().fail_always(KeychainOperation::Read, KeychainError::Failed);
  auto read = harness.scope().read(harness.app());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, StoredTenant::none());
  EXPECT_EQ(harness.scope_file_content(), std::nullopt);
}

TEST(LocalAccountScopeFile, TheProductionBundleMigratesTheLegacyTenantItem) {
  struct Case {
    const char* name;
    std::optional<std::string> item;          // the legacy item's value
    std::optional<KeychainError> read_error;  // the first keychain read fails so
    bool probe_fails = false;                 // every later read fails too
    std::optional<StoredTenant> expected;     // nullopt: MIGRATION_FAILED
    std::optional<std::string> file;
  };
  // Of the six rows only the first writes a file, since only a readable UUID can be copied. Text
  // that is no UUID gives an unknown tenant and not none: something was stored, so the data cannot
  // be taken for that of a fresh installation.
  const Case cases[] = {
      {"a UUID is copied into the file",
       "8A1C2A43-25F4-4C1E-9A53-0F3F3B0B7A11",
       {},
       false,
       StoredTenant::of(uuid(kTenantA)),
       scope_record(kTenantA)},
      {"text that is no UUID is an unknown tenant", "tenant-a", {}, false, StoredTenant::unknown(), {}},
      {"no item is no tenant", {}, {}, false, StoredTenant::none(), {}},
      {"a locked keychain that works is an unknown tenant",
       "x",
       KeychainError::Locked,
       false,
       StoredTenant::unknown(),
       {}},
      {"a keychain that cannot work fails the migration", "x", KeychainError::Unavailable, true, {}, {}},
      {"another failure is an unknown tenant",
       "x",
       KeychainError::Failed,
       false,
       StoredTenant::unknown(),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bundle identifier switches the migration on; the harness's default identifier, used by
    // the test above, leaves it off.
    IdentityHarness harness("de.zez-ov.cti");
    if (c.item) harness.keychain().put(kLegacyService, kLegacyAccount, bytes_of(*c.item));
    // The two kinds of failure separate one bad item from a keychain that does not work. With
    // fail_next only the first read fails and the later probe succeeds, so the tenant is unknown.
    // With fail_always the probe fails as well and the whole migration is reported as failed. A
    // row with probe_fails must also set read_error, which is dereferenced here.
    if (c.probe_fails)
      harness.keychain().fail_always(KeychainOperation::Read, *c.read_error);
    else if (c.read_error)
      harness.keychain().fail_next(KeychainOperation::Read, *c.read_error);

    auto read = harness.scope().read(harness.app());
    if (c.expected) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), kLocalAccountScopeMigrationFailed);
    }
    EXPECT_EQ(harness.scope_file_content(), c.file);
    // The legacy item is never deleted, and no probe item is left behind.
    EXPECT_EQ(harness.keychain().stored(kLegacyService, kLegacyAccount).has_value(), c.item.has_value());
    // The probe item shares the legacy item's service name, so one left behind would stay in the
    // user's keychain next to the real entry.
    EXPECT_FALSE(harness.keychain().stored(kLegacyService, "vir-evazove-access-probe-v1").has_value());
  }
}

TEST(LocalAccountScopeFile, AFailedMigrationIsTriedAgainOnTheNextRead) {
  IdentityHarness harness("de.zez-ov.cti");
  harness.keychain().put(kLegacyService, kLegacyAccount, bytes_of(kTenantA));
  // The same Locked error that gave an unknown tenant in the table above fails the migration here,
  // because this time it persists into the probe read.
  harness.keychain().fail_always(KeychainOperation::Read, KeychainError::Locked);
  ASSERT_FALSE(harness.scope().read(harness.app()).has_value());
  // Nothing but the keychain changes between the two reads, so the second can succeed only if the
  // failure was not cached.
  harness.keychain().clear_failures();
  auto read = harness.scope().read(harness.app());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, StoredTenant::of(uuid(kTenantA)));

  // A sign-in as the migrated tenant purges nothing.
  auto signed_in = identity_session::install_identity_refresh_token(
      harness.app(), harness.vault(), SecretString(kToken), std::string(kTenantA));
  // The migrated tenant has to be compared like one that was written by a sign-in: the same UUID
  // means the same account, and the reply is false.
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_FALSE(*signed_in);
  EXPECT_TRUE(harness.recorder().purged().empty());
}

// ---------------------------------------------------------------------------------------------------
// Account change: sign-in, refresh, sign-out

std::expected<bool, Code> sign_in(IdentityHarness& harness, std::string_view tenant,
                                  const std::string& token = kToken) {
  // In a successful reply, true goes with a full purge and false with a sign-in as the tenant
  // already stored, where nothing is purged.
  return identity_session::install_identity_refresh_token(harness.app(), harness.vault(), SecretString(token),
                                                          std::string(tenant));
}

TEST(AccountChange, SignInDecidesByTheStoredTenant) {
  struct Case {
    const char* name;
    std::optional<std::string_view> stored;  // the tenant file's tenant
    bool journal_has_records = false;
    bool pending_transition = false;
    std::expected<bool, Code> reply;
    std::vector<AccountPurgeStep> purged;
    std::optional<std::string_view> file_tenant;
    bool token_stored;
  };
  // Without a stored tenant the sign-in must tell a fresh installation from one that lost its
  // tenant file. Journal records or a pending storage switch show that data of an unnamed account
  // exists, so nothing is purged, written or stored. With tenant B on file the same two flags
  // change nothing, because the owner is known and the purge may run.
  const Case cases[] = {
      {"fresh installation", {}, false, false, true, kEveryStep, kTenantA, true},
      {"same tenant", kTenantA, false, false, false, {}, kTenantA, true},
      {"another tenant", kTenantB, false, false, true, kEveryStep, kTenantA, true},
      {"another tenant with journal records", kTenantB, true, true, true, kEveryStep, kTenantA, true},
      {"no tenant but journal records",
       {},
       true,
       false,
       std::unexpected(kLocalAccountScopeRecoveryRequired),
       {},
       {},
       false},
      {"no tenant but a pending storage switch",
       {},
       false,
       true,
       std::unexpected(kLocalAccountScopeRecoveryRequired),
       {},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityHarness harness;
    // Rows without a stored tenant write no file at all, which the scope reads as no tenant.
    if (c.stored) harness.write_scope_file(scope_record(*c.stored));
    harness.recorder().set_journal_has_records(c.journal_has_records);
    harness.recorder().set_pending_transition(c.pending_transition);
    // Must be taken before the sign-in; the last check of the loop compares against it.
    const platform::Uuid before = harness.current_scope();

    EXPECT_EQ(sign_in(harness, kTenantA), c.reply);
    EXPECT_EQ(harness.recorder().purged(), c.purged);
    EXPECT_EQ(harness.scope_file_content(),
              c.file_tenant ? std::optional(scope_record(*c.file_tenant)) : std::nullopt);
    EXPECT_EQ(harness.stored_token(kRefreshTokenAccount),
              c.token_stored ? std::optional(kToken) : std::nullopt);
    // Every sign-in that got the lock renewed the scope, whatever came next.
    EXPECT_NE(harness.current_scope(), before);
  }
}

TEST(AccountChange, AnOperationStartedBeforeASignInSeesTheAccountChange) {
  IdentityHarness harness;
  harness.write_scope_file(scope_record(kTenantA));
  const platform::Uuid noted = harness.current_scope();
  // The tenant is the same as the stored one, so nothing is purged, yet the scope is renewed all
  // the same. An operation that noted the old scope is refused even though the account did not
  // change.
  ASSERT_TRUE(sign_in(harness, kTenantA).has_value());
  auto guard = harness.scope().guard_operation(noted, ScopeExpectation::Required);
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), kBusinessConnectorAccountChanged);
}

TEST(AccountChange, AFailingPurgeStepStopsThePurgeAndTheNextSignInRunsItAgain) {
  IdentityHarness harness;
  harness.write_scope_file(scope_record(kTenantB));
  const Code failure{"CALL_JOURNAL_DELETE_FAILED"};
  harness.recorder().fail_step(AccountPurgeStep::CallJournal, failure);

  EXPECT_EQ(sign_in(harness, kTenantA), failed(failure));
  // The log holds the two steps that come before CallJournal in the purge order. The failing step
  // is not logged, and no step after it has run.
  EXPECT_EQ(harness.recorder().purged(),
            (std::vector{AccountPurgeStep::BusinessCredentials, AccountPurgeStep::BusinessOAuthContexts}));
  // Tenant B staying on file is what makes the next sign-in purge again. Had A been written before
  // the purge ended, the retry would count as the same tenant and leave B's remaining data in
  // place.
  EXPECT_EQ(harness.scope_file_content(), scope_record(kTenantB));
  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), std::nullopt);

  harness.recorder().fail_step(AccountPurgeStep::CallJournal, std::nullopt);
  // Emptying the log lets the comparison below prove that the second purge starts again at the
  // first step instead of resuming at CallJournal.
  harness.recorder().clear_log();
  EXPECT_EQ(sign_in(harness, kTenantA), true);
  EXPECT_EQ(harness.recorder().purged(), kEveryStep);
  EXPECT_EQ(harness.scope_file_content(), scope_record(kTenantA));
}

TEST(AccountChange, AStepThatNoModuleRegisteredIsNotTakenAsDone) {
  IdentityHarness harness;
  // This scope shares the harness's keychain, but no purge step has been registered with it.
  LocalAccountScope unregistered(harness.keychain());
  const platform::Uuid tenant = uuid(kTenantA);
  // prepare_login is called directly, because install_identity_refresh_token offers no way to pass
  // in another scope.
  auto signed_in = unregistered.prepare_login(harness.app(), tenant, harness.vault(), SecretString(kToken));
  ASSERT_FALSE(signed_in.has_value());
  // A purge step without an implementation fails the sign-in. Skipping it would record the new
  // tenant while the old data is still there.
  EXPECT_EQ(signed_in.error(), kLocalAccountScopePurgeUnavailable);
  EXPECT_EQ(harness.scope_file_content(), std::nullopt);
  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), std::nullopt);
}

TEST(AccountChange, ATokenThatCannotBeStoredAfterTheTenantWasWrittenIsReported) {
  IdentityHarness harness;
  // Only adding to the keychain fails, so the purge and the write of the tenant file go through
  // first.
  harness.keychain().fail_always(KeychainOperation::Add, KeychainError::Locked);
  EXPECT_EQ(sign_in(harness, kTenantA), failed(kIdentitySessionVaultWriteFailed));
  // The purge is complete by now, so the tenant is rightly on file; a repeated sign-in as A counts
  // as the same tenant and purges nothing.
  EXPECT_EQ(harness.scope_file_content(), scope_record(kTenantA));
  // The token stays cached for the run.
  auto read = harness.vault().read();
  // The outer has_value() says that the read worked, the inner one that there is a token.
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->value(), kToken);
}

TEST(AccountChange, RefreshDecidesByTheStoredTenant) {
  // Differs from kToken in letter and length, so a check can tell which of the two tokens is
  // stored.
  const std::string rotated(80, 'n');
  struct Case {
    const char* name;
    std::optional<std::string_view> stored;
    std::expected<bool, Code> reply;
    std::vector<AccountPurgeStep> purged;
    bool scope_renewed;
  };
  // The last row is where a refresh departs from a sign-in. With no tenant on file a sign-in
  // purges everything, while a refresh belongs to a session already running here, so it writes the
  // tenant, keeps the data and still renews the scope.
  const Case cases[] = {
      {"same tenant keeps the scope", kTenantA, false, {}, false},
      {"another tenant purges", kTenantB, true, kEveryStep, true},
      {"no tenant binds the data without a purge", {}, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityHarness harness;
    if (c.stored) harness.write_scope_file(scope_record(*c.stored));
    harness.recorder().set_journal_has_records(true);  // a refresh makes no recovery check
    const platform::Uuid noted = harness.current_scope();

    // The scope passed in is the current one, so the check for an account change lets the refresh
    // through and the stored tenant alone decides.
    auto refreshed = harness.scope().prepare_refresh(harness.app(), uuid(kTenantA), noted, harness.vault(),
                                                     SecretString(rotated));
    EXPECT_EQ(refreshed, c.reply);
    EXPECT_EQ(harness.recorder().purged(), c.purged);
    EXPECT_EQ(harness.scope_file_content(), scope_record(kTenantA));
    EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), rotated);
    EXPECT_EQ(harness.current_scope() != noted, c.scope_renewed);
  }
}

TEST(AccountChange, ARefreshKeepsTheRotatedTokenWhenALaterStepFailsButNotOnAnAccountChange) {
  const std::string rotated(80, 'n');
  {
    IdentityHarness harness;
    harness.write_scope_file(scope_record(kTenantB));
    harness.recorder().fail_step(AccountPurgeStep::LocalContacts, Code{"LOCAL_CONTACT_DELETE_FAILED"});
    const platform::Uuid noted = harness.current_scope();
    auto refreshed = harness.scope().prepare_refresh(harness.app(), uuid(kTenantA), noted, harness.vault(),
                                                     SecretString(rotated));
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().text, "LOCAL_CONTACT_DELETE_FAILED");
    // The token is stored before the purge starts. A provider that rotates refresh tokens commonly
    // stops accepting the previous one, so dropping the new one over a failed purge could end the
    // session.
    EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), rotated);
    // The old tenant stays, so the next refresh purges again.
    EXPECT_EQ(harness.scope_file_content(), scope_record(kTenantB));
  }
  {
    IdentityHarness harness;
    harness.put_token(kRefreshTokenAccount, kToken);
    const platform::Uuid noted = harness.current_scope();
    // The sign-in renews the scope and stores kToken, so `noted` is stale by the time the refresh
    // for tenant A comes back.
    ASSERT_TRUE(sign_in(harness, kTenantB).has_value());  // the scope changes meanwhile
    auto refreshed = harness.scope().prepare_refresh(harness.app(), uuid(kTenantA), noted, harness.vault(),
                                                     SecretString(rotated));
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error(), kBusinessConnectorAccountChanged);
    // The late token belongs to the earlier session. Storing it would put A's token under B's
    // tenant, so the scope check has to come before the vault is touched.
    EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), kToken);
    EXPECT_EQ(harness.scope_file_content(), scope_record(kTenantB));
  }
}

TEST(AccountChange, SignOutRenewsTheScopeDeletesBothItemsAndKeepsTheTenant) {
  IdentityHarness harness;
  harness.write_scope_file(scope_record(kTenantA));
  harness.put_token(kRefreshTokenAccount, kToken);
  harness.put_token(kLegacyRefreshTokenAccount, kToken);
  const platform::Uuid before = harness.current_scope();

  // Takes no expected scope, so a sign-out asked for by the user applies to whatever session is
  // current. The revocation test below uses clear_session, which does compare scopes.
  auto cleared = identity_session::clear_identity_refresh_token(harness.vault(), harness.scope());
  ASSERT_TRUE(cleared.has_value());
  EXPECT_NE(harness.current_scope(), before);
  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), std::nullopt);
  EXPECT_EQ(harness.stored_token(kLegacyRefreshTokenAccount), std::nullopt);
  // The tenant outlives the session. The next sign-in can then keep the data for the same tenant
  // and purge it for another one.
  EXPECT_EQ(harness.scope_file_content(), scope_record(kTenantA));
  EXPECT_TRUE(harness.recorder().purged().empty());
}

TEST(AccountChange, ASignOutWhoseKeychainDeleteFailsIsAFailure) {
  IdentityHarness harness;
  harness.put_token(kRefreshTokenAccount, kToken);
  // Only the removal fails; the item can still be read, which is what the second half of the test
  // relies on.
  harness.keychain().fail_always(KeychainOperation::Remove, KeychainError::Locked);
  auto cleared = identity_session::clear_identity_refresh_token(harness.vault(), harness.scope());
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error(), kIdentitySessionVaultWriteFailed);
  // For the rest of the run the stale item is not read again.
  harness.keychain().clear_failures();
  auto read = harness.vault().read();
  ASSERT_TRUE(read.has_value());
  // The item is still in the keychain, yet the vault answers that there is no token. Otherwise a
  // failed delete would bring the signed-out session back.
  EXPECT_FALSE(read->has_value());
}

TEST(AccountChange, ALateRevocationDoesNotSignOutANewerSession) {
  IdentityHarness harness;
  const platform::Uuid noted = harness.current_scope();
  ASSERT_TRUE(sign_in(harness, kTenantA).has_value());
  // The revocation carries the scope noted before the sign-in. That scope is stale now, so the
  // call is refused and the newer token stays.
  auto cleared = harness.scope().clear_session(noted, harness.vault());
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error(), kBusinessConnectorAccountChanged);
  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), kToken);
}

TEST(AccountChange, SignInChecksItsArgumentsBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::string tenant;
    std::string token;
    Code code;
  };
  // Each row has one bad argument and one good one, so the code shows which check refused the
  // call.
  const Case cases[] = {
      {"a tenant that is no UUID", "tenant-a", kToken, kLocalAccountScopeInvalid},
      {"a short token", std::string(kTenantA), std::string(42, 'r'), kIdentitySessionTokenInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityHarness harness;
    const platform::Uuid before = harness.current_scope();
    auto signed_in = identity_session::install_identity_refresh_token(harness.app(), harness.vault(),
                                                                      SecretString(c.token), c.tenant);
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_EQ(signed_in.error(), c.code);
    // A sign-in refused for its arguments does not even renew the scope, unlike one refused for
    // recovery, which does. Operations already under way are therefore not disturbed by a
    // malformed call.
    EXPECT_EQ(harness.current_scope(), before);
    EXPECT_EQ(harness.scope_file_content(), std::nullopt);
    EXPECT_EQ(harness.keychain().size(), 0u);
  }
}

}  // namespace
}  // namespace vir::test
