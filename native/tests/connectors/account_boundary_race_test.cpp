// The account boundary against the calls that overlap a purge: a call is held at its racy point (a
// keychain read that has fetched the old item, a persist about to write, a completion about to put
// its context back), the purge runs there, and afterwards nothing of the previous account is
// answered, cached or stored.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "connectors/business_connectors.h"
#include "connectors/business_credential_vault.h"
#include "connectors/oauth_pending_contexts.h"
#include "identity/local_account_scope.h"
#include "support/connector_harness.h"
#include "support/holding_keychain.h"
#include "support/identity_harness.h"
#include "support/temp_home.h"

namespace vir::test {
namespace {

using platform::KeychainOperation;
using platform::SecretString;
using namespace std::chrono_literals;

constexpr std::string_view kService = "de.zez-ov.cti.test.business-connectors";

std::optional<std::string> item(HoldingKeychain& keychain, std::string_view account) {
  auto stored = keychain.inner.stored(kService, account);
  if (!stored) return std::nullopt;
  return text_of(*stored);
}

TEST(AccountBoundaryRaces, AReadOverlappingThePurgeNeitherAnswersNorCachesTheOldSecret) {
  TempHome home;
  HoldingKeychain keychain;
  BusinessCredentialVault vault(kService, keychain);
  keychain.inner.put(kService, "hubspot", bytes_of("old-account-token"));

  keychain.hold(KeychainOperation::Read);
  auto read = std::async(std::launch::async, [&] { return vault.read("hubspot"); });
  keychain.wait_until_held();  // the old item is fetched, not yet cached
  ASSERT_TRUE(vault.delete_for_account_change("hubspot"));
  keychain.release();

  auto answered = read.get();
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->has_value());
  // Nothing was cached either: the new account's item is what the next read finds.
  keychain.inner.put(kService, "hubspot", bytes_of("new-account-token"));
  auto next = vault.read("hubspot");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->value(), "new-account-token");
}

TEST(AccountBoundaryRaces, APurgeNeverFallsBetweenAPersistAndItsKeychainWrite) {
  ConnectorHarness harness;
  HoldingKeychain keychain;
  BusinessCredentialVault vault(kService, keychain);
  LocalAccountScope& scope = harness.scope();
  ASSERT_TRUE(vault.cache_for_session("hubspot", SecretString(std::string("old-account-record"))));

  keychain.hold(KeychainOperation::Replace);
  auto persisted = std::async(std::launch::async, [&] {
    return business_connectors::persist_business_connector_credential(vault, scope, "hubspot");
  });
  keychain.wait_until_held();  // the cached copy is taken, the keychain not yet written
  auto purge = std::async(std::launch::async, [&] {
    auto guard = scope.guard_operation(std::nullopt, ScopeExpectation::Optional);
    if (!guard) return std::expected<void, Code>(std::unexpected(guard.error()));
    return vault.delete_for_account_change("hubspot");
  });
  // The persist holds the scope lock, so the purge waits for it.
  EXPECT_EQ(purge.wait_for(100ms), std::future_status::timeout);
  keychain.release();

  EXPECT_TRUE(persisted.get());
  EXPECT_TRUE(purge.get());
  EXPECT_EQ(item(keychain, "hubspot"), std::nullopt);
  auto read = vault.read("hubspot");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
}

TEST(AccountBoundaryRaces, AContextTakenBeforeThePurgeIsNeverPutBack) {
  BusinessOAuthState state;
  auto context = business_oauth::create_context();
  ASSERT_TRUE(context);
  ASSERT_TRUE(
      business_oauth::store_pending(state, context->context_id, "hubspot", std::move(context->secret)));
  // The completion has taken the context and is refused on its credential...
  auto taken = business_oauth::take_pending(state, context->context_id, "hubspot");
  ASSERT_TRUE(taken);
  // ...while the account changes...
  ASSERT_TRUE(state.clear());
  // ...so its return finds the context cleared for good.
  business_oauth::return_pending(state, context->context_id, std::move(*taken));
  EXPECT_TRUE(state.contexts.empty());
  EXPECT_EQ(business_oauth::take_pending(state, context->context_id, "hubspot").error(),
            business_oauth::kBusinessOAuthContextMissing);

  // A renewal prepared from what was read before the change is not left pending either.
  const std::uint64_t before = business_oauth::pending_generation(state);
  ASSERT_TRUE(state.clear());
  auto renewal = business_oauth::create_context();
  ASSERT_TRUE(renewal);
  EXPECT_EQ(business_oauth::store_pending(state, renewal->context_id, "hubspot", std::move(renewal->secret),
                                          business_oauth::MonotonicClock::now(), before)
                .error(),
            kBusinessConnectorAccountChanged);
  EXPECT_TRUE(state.contexts.empty());

  // Without an account change a refused completion still gets its context back.
  auto again = business_oauth::create_context();
  ASSERT_TRUE(again);
  ASSERT_TRUE(business_oauth::store_pending(state, again->context_id, "hubspot", std::move(again->secret)));
  auto retaken = business_oauth::take_pending(state, again->context_id, "hubspot");
  ASSERT_TRUE(retaken);
  business_oauth::return_pending(state, again->context_id, std::move(*retaken));
  EXPECT_TRUE(business_oauth::take_pending(state, again->context_id, "hubspot"));
}

TEST(AccountBoundaryRaces, AHiddenMarkThatCannotBeRemovedFailsTheWrite) {
  TempHome home;
  HoldingKeychain keychain;
  BusinessCredentialVault vault(kService, keychain);
  keychain.inner.put(kService, "hubspot", bytes_of("old-account-token"));
  keychain.inner.fail_next(KeychainOperation::Remove, platform::KeychainError::Locked);
  ASSERT_TRUE(vault.delete_for_account_change("hubspot"));
  // The mark is made a directory that unlink cannot remove.
  const auto mark = home.data_home() / std::string(kService) / "business-credential-hidden-hubspot-v1";
  ASSERT_TRUE(std::filesystem::exists(mark));
  std::filesystem::remove(mark);
  std::filesystem::create_directories(mark / "entry");

  EXPECT_EQ(vault.write("hubspot", SecretString(std::string("new-account-token"))).error(),
            kBusinessConnectorVaultWriteFailed);
  EXPECT_TRUE(vault.is_hidden("hubspot"));
}

}  // namespace
}  // namespace vir::test
