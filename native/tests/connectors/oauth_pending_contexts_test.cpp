/*
 * Checks the table of pending OAuth attempts, each of which holds a secret key under a random id
 * until its completion arrives. Storing first sweeps out contexts that are too old and then adds
 * the new one. Taking removes the context whatever the outcome, so an id works at most once unless
 * the caller returns it. Times are passed in as arguments, so the ten-minute limit is tested
 * without waiting.
 */
#include "connectors/oauth_pending_contexts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/codec.h"
#include "platform/crypto.h"

namespace vir::business_oauth {
namespace {

using namespace std::chrono_literals;

template <typename T>
std::string_view outcome(const std::expected<T, Code>& result) {
  return result ? std::string_view("ok") : result.error().text;
}

// One fixed origin for all the tests; ages are made by adding to it.
const MonotonicClock::time_point kStart = MonotonicClock::now();

// 32 bytes, the size of an X25519 key. A different fill gives a secret that can be told apart when
// a test checks which one was kept.
platform::SecretBytes secret(std::uint8_t fill = 7) {
  return platform::SecretBytes(std::vector<std::uint8_t>(32, fill));
}

// A fresh context id, stored for `provider` at `at`.
std::string store(BusinessOAuthState& state, std::string_view provider,
                  MonotonicClock::time_point at = kStart) {
  std::string id = create_context()->context_id;
  EXPECT_TRUE(store_pending(state, id, provider, secret(), at));
  return id;
}

// Formatting the parsed id must give back the same text, which proves the lower-case hyphenated
// form. That matters because lookups compare ids as text.
TEST(OAuthPendingContexts, ANewContextHasALowerCaseVersion4IdAndTheKeyPairOfItsSecret) {
  auto first = create_context();
  auto second = create_context();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->context_id, second->context_id);
  auto id = platform::parse_uuid(first->context_id);
  ASSERT_TRUE(id);
  EXPECT_TRUE(platform::is_version4(*id));
  EXPECT_EQ(platform::format_uuid(*id), first->context_id);
  EXPECT_EQ(first->secret.size(), 32u);
  // Deriving the public key again from the secret shows that the two belong together; a mismatched
  // pair could never open an envelope.
  EXPECT_EQ(platform::x25519_public_key(first->secret), first->public_key);
}

// The limit is exclusive: 599,999 ms is still accepted and 600 s is not.
TEST(OAuthPendingContexts, AContextIsHandedOutBeforeItsSixHundredthSecondAndUsedUpEitherWay) {
  struct Case {
    std::chrono::milliseconds age;
    std::string_view first_take;
  };
  for (const Case& c :
       {Case{599s, "ok"}, Case{599'999ms, "ok"}, Case{600s, kBusinessOAuthContextInvalid.text},
        Case{3600s, kBusinessOAuthContextInvalid.text}}) {
    BusinessOAuthState state;
    const std::string id = store(state, "hubspot");
    auto taken = take_pending(state, id, "hubspot", kStart + c.age);
    EXPECT_EQ(outcome(taken), c.first_take) << c.age.count();
    if (taken) {
      EXPECT_EQ(taken->provider_key, "hubspot");
      EXPECT_EQ(taken->secret_key, secret());
    }
    // The second take finds nothing even when the first was refused for age, so an expired context
    // is removed as well.
    EXPECT_EQ(outcome(take_pending(state, id, "hubspot", kStart + c.age)), kBusinessOAuthContextMissing.text);
  }
}

// Naming the wrong provider costs the attempt: the context is gone, and the right provider then
// gets Missing instead of a second try.
TEST(OAuthPendingContexts, ATakeForAnotherProviderConsumesTheContext) {
  BusinessOAuthState state;
  const std::string id = store(state, "hubspot");
  EXPECT_EQ(outcome(take_pending(state, id, "microsoft-365", kStart)), kBusinessOAuthContextInvalid.text);
  EXPECT_EQ(outcome(take_pending(state, id, "hubspot", kStart)), kBusinessOAuthContextMissing.text);
}

TEST(OAuthPendingContexts, IdsAreComparedAsExactTextSoAnotherSpellingFindsNothingAndTakesNothing) {
  BusinessOAuthState state;
  const std::string id = store(state, "hubspot");
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // All three spellings denote the same UUID, so a lookup that parsed the id would find the
  // context.
  for (const std::string& other : {upper, "{" + id + "}", "urn:uuid:" + id}) {
    EXPECT_EQ(outcome(take_pending(state, other, "hubspot", kStart)), kBusinessOAuthContextMissing.text)
        << other;
  }
  EXPECT_TRUE(take_pending(state, id, "hubspot", kStart));
}

// At the last store the ages are 601, 600 and 599 seconds. The first two go, whichever provider
// they belong to, and the third stays beside the new one, which leaves two.
TEST(OAuthPendingContexts, AStoreSweepsTheOldContextsOfEveryProviderAndKeepsTheYoungOnes) {
  BusinessOAuthState state;
  const std::string old_hubspot = store(state, "hubspot");
  const std::string old_microsoft = store(state, "microsoft-365", kStart + 1s);
  const std::string young = store(state, "microsoft-365", kStart + 2s);
  store(state, "hubspot", kStart + 601s);
  EXPECT_EQ(state.contexts.size(), 2u);
  EXPECT_FALSE(state.contexts.contains(old_hubspot));
  EXPECT_FALSE(state.contexts.contains(old_microsoft));
  EXPECT_TRUE(take_pending(state, young, "microsoft-365", kStart + 601s));
}

// At 600 s the first context is exactly old enough to be swept, while the second is only 300 s old
// and blocks its id. The sweep stands even though the store itself fails.
TEST(OAuthPendingContexts, AStoreUnderAPendingIdIsAConflictAfterItsSweep) {
  BusinessOAuthState state;
  const std::string old = store(state, "hubspot");
  const std::string id = store(state, "hubspot", kStart + 300s);
  EXPECT_EQ(outcome(store_pending(state, id, "microsoft-365", secret(9), kStart + 600s)),
            kBusinessOAuthContextConflict.text);
  EXPECT_FALSE(state.contexts.contains(old));
  auto kept = take_pending(state, id, "hubspot", kStart + 600s);
  ASSERT_TRUE(kept);
  // The secret is still the one filled with 7, so the refused store did not overwrite it with the
  // one filled with 9.
  EXPECT_EQ(kept->secret_key, secret());
  // Once taken, the id may be stored again.
  EXPECT_TRUE(store_pending(state, id, "hubspot", secret(), kStart + 600s));
}

TEST(OAuthPendingContexts, ClearDropsEveryContext) {
  BusinessOAuthState state;
  const std::string id = store(state, "hubspot");
  store(state, "microsoft-365");
  EXPECT_TRUE(state.clear());
  EXPECT_TRUE(state.contexts.empty());
  EXPECT_EQ(outcome(take_pending(state, id, "hubspot", kStart)), kBusinessOAuthContextMissing.text);
}

// A caller may put back a context it took, but this does not restart its time. Counted from the
// return at 500 s it would be 100 s old; counted from the start it is 600 s old and refused.
TEST(OAuthPendingContexts, AReturnedContextKeepsItsOriginalLifetime) {
  BusinessOAuthState state;
  const std::string id = store(state, "hubspot");
  auto taken = take_pending(state, id, "hubspot", kStart + 500s);
  ASSERT_TRUE(taken);
  return_pending(state, id, std::move(*taken));
  // Invalid, not Missing, shows that the context really was back in the table and failed on its
  // age.
  EXPECT_EQ(outcome(take_pending(state, id, "hubspot", kStart + 600s)), kBusinessOAuthContextInvalid.text);
}

}  // namespace
}  // namespace vir::business_oauth
