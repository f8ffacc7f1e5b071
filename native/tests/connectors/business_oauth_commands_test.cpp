/*
 * Tests the OAuth hand-off between the native program and a broker: preparing an attempt,
 * completing it with a sealed credential, and renewing a stored one. Preparing puts a pending
 * context into the shared state and returns its id with a device public key; the broker double
 * seals a credential to that key; completing opens it, runs discovery and stores the record. Fake
 * connectors record discoveries and vault use and can inject failures. Several tests check whether
 * a refusal leaves the context in place or uses it up, since that decides whether the same attempt
 * can be tried again.
 */
#include "connectors/business_oauth_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connectors/oauth_credential_payload.h"
#include "connectors/oauth_pending_contexts.h"
#include "platform/crypto.h"
#include "platform/runtime.h"
#include "support/fake_oauth_connectors.h"
#include "support/identity_harness.h"

namespace vir::business_oauth {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Folds success and failure into one text, so that a single comparison covers both and a mismatch
// prints the code.
template <typename T>
std::string_view outcome(const std::expected<T, Code>& result) {
  return result ? std::string_view("ok") : result.error().text;
}

// Taken from the source path known at compile time, so the source tree has to be in place when the
// tests run.
const std::filesystem::path kFixtures = std::filesystem::path(__FILE__).parent_path() / "fixtures";

json read_fixture(std::string_view name) {
  std::ifstream in(kFixtures / name);
  return json::parse(in);
}

SealedCredentialEnvelope envelope_of(const json& value) {
  return *read_ipc_argument(value, std::type_identity<SealedCredentialEnvelope>{});
}

// The default credential is accepted as it stands. Tests change single fields of it, so that a
// refusal has one possible cause. The expiry is the text form of `k2030`, and the scopes follow
// the provider.
ordered_json credential_json(std::string_view provider = "hubspot") {
  ordered_json j;
  j["version"] = 1;
  j["kind"] = "oauth2";
  j["providerKey"] = provider;
  j["accessToken"] = "access-1";
  j["refreshToken"] = "refresh-1";
  j["accessExpiresAt"] = "2030-01-01T00:00:00.000Z";
  j["providerAccountId"] = "hub-4711";
  j["grantedScopes"] =
      provider == "hubspot" ? test::kHubSpotOAuthScopes : std::vector<std::string>{"Contacts.ReadWrite"};
  return j;
}

// 2030-01-01T00:00:00Z in Unix seconds: 60 years of 365 days and 15 leap days are 21,915 days of
// 86,400 seconds.
constexpr std::uint64_t k2030 = 1'893'456'000;

// Holds one state, one set of fake connectors and one broker key pair for a whole test, so
// attempts within a test build on each other: open contexts, stored credentials and recorded
// discoveries carry over from one call to the next.
class BusinessOAuthCommandsTest : public ::testing::Test {
 protected:
  BusinessOAuthPreparation prepare(std::string_view provider = "hubspot") {
    auto prepared = prepare_business_oauth(state, *connectors, std::string(provider));
    EXPECT_TRUE(prepared) << outcome(prepared);
    return *prepared;
  }

  CommandResult<BusinessOAuthInstallStatus> complete(const SealedCredentialEnvelope& envelope,
                                                     std::string broker_public_key,
                                                     std::string provider = "hubspot") {
    return test::finish_on(runtime, complete_business_oauth(harness.app(), state, harness.scope(), connectors,
                                                            provider, broker_public_key, envelope));
  }

  // Completes a fresh attempt with the credential `plaintext`.
  CommandResult<BusinessOAuthInstallStatus> connect(const std::string& plaintext) {
    const BusinessOAuthPreparation prepared = prepare();
    return complete(broker.seal(prepared.context_id, prepared.device_public_key, plaintext),
                    broker.public_key());
  }

  std::optional<StoredCredentialFields> stored(std::string_view provider = "hubspot") {
    // Reads through the connectors, so a credential kept only for the session is found as well as
    // one in the keychain. A failed read and an absent item both give nullopt.
    auto text = connectors->read_credential(harness.app(), provider);
    if (!text || !*text) return std::nullopt;
    return connectors->read_stored_credential((*text)->value());
  }

  test::IdentityHarness harness;
  BusinessOAuthState state;
  std::shared_ptr<test::FakeOAuthConnectors> connectors = std::make_shared<test::FakeOAuthConnectors>();
  test::FakeOAuthBroker broker;
  // Declared last and so destroyed first, before the state and the fakes that its work refers to.
  platform::Runtime runtime{1};
};

TEST_F(BusinessOAuthCommandsTest, AnAttemptIsPreparedCompletedOnceAndItsCredentialStoredWithTheBrokerKey) {
  const BusinessOAuthPreparation prepared = prepare();
  // 43 characters are 32 bytes in unpadded base64: 256 bits at 6 bits per character, rounded up.
  EXPECT_EQ(prepared.device_public_key.size(), 43u);
  // The whole text is compared, so key names and key order are both fixed; `ordered_json` keeps
  // the order in which keys were written.
  EXPECT_EQ(ordered_json(prepared).dump(), R"({"contextId":")" + prepared.context_id +
                                               R"(","devicePublicKey":")" + prepared.device_public_key +
                                               R"("})");
  const SealedCredentialEnvelope envelope =
      broker.seal(prepared.context_id, prepared.device_public_key, credential_json().dump());

  auto status = complete(envelope, broker.public_key());
  ASSERT_TRUE(status) << outcome(status);
  EXPECT_EQ(ordered_json(*status).dump(),
            R"({"providerKey":"hubspot","connected":true,"discoveryPayload":{"operations":[]},)"
            R"("credentialPersistence":"system_vault"})");
  EXPECT_EQ(connectors->discoveries,
            (std::vector<std::pair<std::string, std::string>>{{"hubspot", "access-1"}}));
  auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->provider_key, "hubspot");
  EXPECT_EQ(record->access_token.value(), "access-1");
  EXPECT_EQ(record->refresh_token.value(), "refresh-1");
  EXPECT_EQ(record->access_expires_at_epoch_seconds, k2030);
  EXPECT_EQ(record->provider_account_id, "hub-4711");
  EXPECT_EQ(record->granted_scopes, test::kHubSpotOAuthScopes);
  // The broker key is stored beside the tokens because a later renewal seals to it without asking
  // the caller.
  EXPECT_EQ(record->broker_public_key, broker.public_key());

  // The same envelope again finds its context used up.
  EXPECT_EQ(outcome(complete(envelope, broker.public_key())), kBusinessOAuthContextMissing.text);
}

TEST_F(BusinessOAuthCommandsTest, TwoPreparationsLeaveTwoContextsEachCompletableOnce) {
  const BusinessOAuthPreparation first = prepare();
  const BusinessOAuthPreparation second = prepare();
  EXPECT_NE(first.context_id, second.context_id);
  EXPECT_EQ(state.contexts.size(), 2u);
  // Completed in reverse order, so the older context has to survive both the second preparation
  // and the completion of the newer one.
  for (const auto& prepared : {second, first}) {
    auto envelope = broker.seal(prepared.context_id, prepared.device_public_key, credential_json().dump());
    EXPECT_TRUE(complete(envelope, broker.public_key()));
  }
  EXPECT_TRUE(state.contexts.empty());
}

// What the broker double sealed with its own code opens here, and a hand-off through the command stores it.
TEST_F(BusinessOAuthCommandsTest, TheBrokerDoublesEnvelopeCompletesAnAttempt) {
  const json vectors = read_fixture("oauth-handoff-vectors.json");
  const std::string context_id = vectors["contextId"];
  auto secret = platform::base64_decode(vectors["deviceSecret"].get<std::string>(),
                                        platform::Base64Variant::UrlUnpadded);
  ASSERT_TRUE(secret);
  // The fixture was sealed to a fixed device key, so its secret is entered as the pending context
  // instead of one from `prepare`, which would have another key.
  ASSERT_TRUE(store_pending(state, context_id, "hubspot", platform::SecretBytes(std::move(*secret))));

  auto status = complete(envelope_of(vectors["valid"]), vectors["brokerPublicKey"]);
  ASSERT_TRUE(status) << outcome(status);
  EXPECT_EQ(status->credential_persistence, CredentialPersistence::SystemVault);
  EXPECT_EQ(connectors->discoveries.at(0).second, "vector-access-token");
  auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->broker_public_key, vectors["brokerPublicKey"].get<std::string>());
  EXPECT_EQ(record->refresh_token.value(), "vector-refresh-token");
  EXPECT_EQ(record->access_expires_at_epoch_seconds, k2030);
}

TEST_F(BusinessOAuthCommandsTest, ARefusalBeforeTheContextIsTakenLeavesItForTheCorrectEnvelope) {
  const BusinessOAuthPreparation prepared = prepare();
  const SealedCredentialEnvelope good =
      broker.seal(prepared.context_id, prepared.device_public_key, credential_json().dump());
  // Upper-casing keeps the id a well-formed UUID, so it passes the format check and then fails the
  // exact lookup: the code is context missing, not envelope invalid. The cast is needed because
  // `std::toupper` is undefined for negative values other than EOF.
  std::string upper = prepared.context_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    SealedCredentialEnvelope envelope;
    std::string broker_key;
    std::string_view code;
  };
  auto with = [&](auto change) {
    SealedCredentialEnvelope envelope = good;
    change(envelope);
    return envelope;
  };
  // A valid key has 43 characters, so 42 is one short and the added `=` makes 44. The other rows
  // are wrong in the envelope's plain fields, which can be checked without opening it.
  const std::vector<Case> cases = {
      {"broker key of 42 characters", good, broker.public_key().substr(0, 42),
       kBusinessOAuthEnvelopeInvalid.text},
      {"broker key padded", good, broker.public_key() + "=", kBusinessOAuthEnvelopeInvalid.text},
      {"refresh request", with([](auto& e) { e.purpose = std::string(kRefreshRequestPurpose); }),
       broker.public_key(), kBusinessOAuthEnvelopeInvalid.text},
      {"another provider's envelope",
       broker.seal(prepared.context_id, prepared.device_public_key, credential_json("microsoft-365").dump(),
                   "microsoft-365"),
       broker.public_key(), kBusinessOAuthEnvelopeInvalid.text},
      {"version 2", with([](auto& e) { e.version = 2; }), broker.public_key(),
       kBusinessOAuthEnvelopeInvalid.text},
      {"context id not a UUID", with([](auto& e) { e.context_id = "attempt-1"; }), broker.public_key(),
       kBusinessOAuthEnvelopeInvalid.text},
      {"upper-case context id", with([&](auto& e) { e.context_id = upper; }), broker.public_key(),
       kBusinessOAuthContextMissing.text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(complete(c.envelope, c.broker_key)), c.code) << c.name;
    EXPECT_TRUE(state.contexts.contains(prepared.context_id)) << c.name;
  }
  EXPECT_TRUE(connectors->vault_untouched());
  EXPECT_TRUE(connectors->discoveries.empty());
  // The same context still works after the refusals above, which shows that its key was kept and
  // not just its id.
  EXPECT_TRUE(complete(good, broker.public_key()));
}

// A foreign sender, a low-order key or a damaged ciphertext: refused, nothing stored, the context gone.
TEST_F(BusinessOAuthCommandsTest, AnEnvelopeThatDoesNotOpenFromTheBrokerUsesUpItsContextAndStoresNothing) {
  const json vectors = read_fixture("oauth-handoff-vectors.json");
  const std::string context_id = vectors["contextId"];
  // Decodes a new secret for each round, because the pending context takes it over and is then
  // used up.
  auto device_secret = [&] {
    return platform::SecretBytes(*platform::base64_decode(vectors["deviceSecret"].get<std::string>(),
                                                          platform::Base64Variant::UrlUnpadded));
  };
  SealedCredentialEnvelope damaged = envelope_of(vectors["valid"]);
  // Changes one character to a different letter of the base64 alphabet: an `A` becomes `B`,
  // anything else becomes `A`. The text still decodes, so the refusal comes from opening it.
  damaged.ciphertext[5] = damaged.ciphertext[5] == 'A' ? 'B' : 'A';
  SealedCredentialEnvelope low_order = envelope_of(vectors["lowOrderSender"]);
  const std::vector<std::tuple<std::string, SealedCredentialEnvelope, std::string>> cases = {
      // Sealed by another key pair, handed over with the broker's key.
      {"foreign sender", envelope_of(vectors["foreignSender"]), vectors["brokerPublicKey"]},
      // Named as the sender it came with, yet its shared secret is zero.
      {"low-order sender named as the broker", low_order, low_order.sender_public_key},
      {"low-order sender", low_order, vectors["brokerPublicKey"]},
      {"damaged ciphertext", damaged, vectors["brokerPublicKey"]},
  };
  for (const auto& [name, envelope, broker_key] : cases) {
    ASSERT_TRUE(store_pending(state, context_id, "hubspot", device_secret()));
    EXPECT_EQ(outcome(complete(envelope, broker_key)), kBusinessOAuthEnvelopeInvalid.text) << name;
    // The valid envelope would open with this secret; context missing shows that the failed
    // attempt removed the context.
    EXPECT_EQ(outcome(complete(envelope_of(vectors["valid"]), vectors["brokerPublicKey"])),
              kBusinessOAuthContextMissing.text)
        << name;
  }
  EXPECT_TRUE(connectors->vault_untouched());
  EXPECT_TRUE(connectors->discoveries.empty());
}

// A credential refused on its own content costs no request and leaves the attempt open.
TEST_F(BusinessOAuthCommandsTest, ARefusedCredentialSendsNothingStoresNothingAndKeepsTheContext) {
  // These envelopes open correctly, so the refusal depends on the content alone. The context is
  // kept, in contrast to an envelope that fails to open.
  const std::vector<std::pair<std::string, std::function<void(ordered_json&)>>> cases = {
      {"a required scope missing",
       [](auto& j) { j["grantedScopes"] = {"oauth", "crm.objects.contacts.read"}; }},
      {"kind in another case", [](auto& j) { j["kind"] = "OAuth2"; }},
      {"another provider", [](auto& j) { j["providerKey"] = "microsoft-365"; }},
      {"access token with CR LF", [](auto& j) { j["accessToken"] = "access\r\nX-Injected: 1"; }},
      {"empty refresh token", [](auto& j) { j["refreshToken"] = ""; }},
      {"expiry that is no time", [](auto& j) { j["accessExpiresAt"] = "tomorrow"; }},
      {"unknown key", [](auto& j) { j["idToken"] = "x"; }},
  };
  for (const auto& [name, change] : cases) {
    const BusinessOAuthPreparation prepared = prepare();
    ordered_json bad = credential_json();
    change(bad);
    EXPECT_EQ(outcome(complete(broker.seal(prepared.context_id, prepared.device_public_key, bad.dump()),
                               broker.public_key())),
              kBusinessOAuthCredentialInvalid.text)
        << name;
    EXPECT_TRUE(connectors->discoveries.empty()) << name;
    EXPECT_TRUE(connectors->vault_untouched()) << name;
    EXPECT_TRUE(state.contexts.contains(prepared.context_id)) << name;
  }
  const BusinessOAuthPreparation prepared = prepare();
  EXPECT_EQ(outcome(complete(broker.seal(prepared.context_id, prepared.device_public_key, "not json"),
                             broker.public_key())),
            kBusinessOAuthCredentialInvalid.text);
  EXPECT_TRUE(complete(broker.seal(prepared.context_id, prepared.device_public_key, credential_json().dump()),
                       broker.public_key()));
}

TEST_F(BusinessOAuthCommandsTest, AKeychainThatRefusesTheItemKeepsTheCredentialForTheSession) {
  // This code makes the completion fall back to the session cache. The unavailable code set
  // further down as the write failure is returned instead and caches nothing.
  connectors->write_failure = Code{"BUSINESS_CONNECTOR_VAULT_WRITE_FAILED"};
  auto status = connect(credential_json().dump());
  ASSERT_TRUE(status) << outcome(status);
  EXPECT_EQ(ordered_json(*status)["credentialPersistence"], "process_memory");
  EXPECT_TRUE(connectors->keychain.empty());
  // Served from the cache: a renewal can be prepared from it.
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->access_token.value(), "access-1");
  EXPECT_TRUE(prepare_business_oauth_refresh(harness.app(), state, *connectors, "hubspot"));

  // The write still fails, so the fallback is tried and its own failure becomes the result.
  connectors->cache_failure = Code{"BUSINESS_CONNECTOR_VAULT_UNAVAILABLE"};
  EXPECT_EQ(outcome(connect(credential_json().dump())), "BUSINESS_CONNECTOR_VAULT_UNAVAILABLE");
  connectors->cache_failure.reset();
  // The first connection left its credential in the cache; without clearing it the final emptiness
  // check would fail.
  connectors->session_cache.clear();
  connectors->write_failure = Code{"BUSINESS_CONNECTOR_VAULT_UNAVAILABLE"};
  EXPECT_EQ(outcome(connect(credential_json().dump())), "BUSINESS_CONNECTOR_VAULT_UNAVAILABLE");
  EXPECT_TRUE(connectors->session_cache.empty());
}

TEST_F(BusinessOAuthCommandsTest, FailedDiscoveryStillConnectsWithANullPayload) {
  connectors->discovery_answer.reset();
  auto status = connect(credential_json().dump());
  ASSERT_TRUE(status);
  EXPECT_EQ(ordered_json(*status)["discoveryPayload"], nullptr);
  EXPECT_TRUE(stored());
}

// The account changed while discovery waited: the credential belongs to the previous account.
TEST_F(BusinessOAuthCommandsTest, AnAccountChangeDuringTheCompletionWritesAndCachesNothing) {
  // Ends the session from inside the discovery call, when the envelope is already open but nothing
  // is stored yet.
  connectors->during_discovery = [this] {
    ASSERT_TRUE(harness.scope().clear_session(std::nullopt, harness.vault()));
  };
  EXPECT_EQ(outcome(connect(credential_json().dump())), kBusinessConnectorAccountChanged.text);
  // Discovery did run, so the account change is noticed after it and before any write.
  EXPECT_EQ(connectors->discoveries.size(), 1u);
  EXPECT_TRUE(connectors->vault_untouched());
}

TEST_F(BusinessOAuthCommandsTest, ARenewalSealsTheStoredRefreshTokenToTheStoredBrokerKey) {
  ordered_json expired = credential_json();
  // Long expired on purpose: neither the completion nor the renewal refuses a credential because
  // its access token has run out.
  expired["accessExpiresAt"] = "2001-01-01T00:00:00Z";
  ASSERT_TRUE(connect(expired.dump()));
  // `connect` has used up its own context, so the growth by one below is the renewal's.
  const std::size_t pending_before = state.contexts.size();

  auto refresh = prepare_business_oauth_refresh(harness.app(), state, *connectors, "hubspot");
  ASSERT_TRUE(refresh) << outcome(refresh);
  const SealedCredentialEnvelope& request = refresh->refresh_credential;
  EXPECT_EQ(request.purpose, kRefreshRequestPurpose);
  EXPECT_EQ(request.provider_key, "hubspot");
  EXPECT_EQ(request.context_id, refresh->context_id);
  // The device is the sender in this direction. The same key pair then receives the answer, which
  // is sealed to `device_public_key`.
  EXPECT_EQ(request.sender_public_key, refresh->device_public_key);
  EXPECT_EQ(refresh->broker_public_key, broker.public_key());
  EXPECT_EQ(state.contexts.size(), pending_before + 1);
  const ordered_json reply = *refresh;
  EXPECT_EQ(
      std::vector<std::string>({"contextId", "devicePublicKey", "refreshCredential", "brokerPublicKey"}),
      [&] {
        std::vector<std::string> keys;
        for (const auto& [key, value] : reply.items()) keys.push_back(key);
        return keys;
      }());

  // What the broker reads: exactly the refresh keys, no access token.
  auto plaintext = open_envelope(broker.keys.private_key, request, *decode_array(refresh->device_public_key));
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(
      std::string(plaintext->value().begin(), plaintext->value().end()),
      R"({"grantedScopes":)" + json(test::kHubSpotOAuthScopes).dump() +
          R"(,"providerAccountId":"hub-4711","providerKey":"hubspot","refreshToken":"refresh-1","version":1})");

  // The broker's answer comes back through the completion and replaces the stored credential.
  ordered_json renewed = credential_json();
  renewed["accessToken"] = "access-2";
  // Uses the context id and both keys from the renewal's reply, as a caller would, so the reply
  // must hold what the completion needs.
  auto status = complete(broker.seal(refresh->context_id, refresh->device_public_key, renewed.dump()),
                         refresh->broker_public_key);
  ASSERT_TRUE(status) << outcome(status);
  EXPECT_EQ(stored()->access_token.value(), "access-2");
}

TEST_F(BusinessOAuthCommandsTest, ARenewalNeedsAStoredOAuthCredentialWithAValidBrokerKey) {
  auto refresh = [&] {
    return outcome(prepare_business_oauth_refresh(harness.app(), state, *connectors, "hubspot"));
  };
  EXPECT_EQ(refresh(), "BUSINESS_CONNECTOR_NOT_CONNECTED");
  // A stored value that is plain text and not an OAuth record is present but cannot be renewed,
  // hence another code than for an absent one.
  connectors->keychain["hubspot"] = "pat-na1-0123456789abcdef";
  EXPECT_EQ(refresh(), kBusinessOAuthRefreshUnavailable.text);
  ASSERT_TRUE(connect(credential_json().dump()));
  // Kept as a valid base, so that each damaged record below differs from a working one in a single
  // place.
  const std::string good = connectors->keychain["hubspot"];
  // A damaged record is no credential: never sealed, never sent.
  connectors->keychain["hubspot"] = good.substr(0, good.size() - 1);
  EXPECT_EQ(refresh(), kBusinessOAuthRefreshUnavailable.text);
  // Here the record reads correctly and only its key is one character short, so the refusal comes
  // from the key check and has the envelope code.
  json short_key = json::parse(good);
  short_key["brokerPublicKey"] = short_key["brokerPublicKey"].get<std::string>().substr(0, 42);
  connectors->keychain["hubspot"] = short_key.dump();
  EXPECT_EQ(refresh(), kBusinessOAuthEnvelopeInvalid.text);
  EXPECT_TRUE(state.contexts.empty());
  // The vault's own code is passed on and not turned into a renewal code.
  connectors->read_failure = Code{"BUSINESS_CONNECTOR_VAULT_READ_FAILED"};
  EXPECT_EQ(refresh(), "BUSINESS_CONNECTOR_VAULT_READ_FAILED");
}

// The native half of the interoperability check: the broker double's tests open this request.
TEST_F(BusinessOAuthCommandsTest, WritesTheRefreshRequestVectorWhenAsked) {
  // Writes into the source tree, so it runs only on request. The presence of the variable counts,
  // not its value.
  if (std::getenv("VIR_WRITE_OAUTH_VECTORS") == nullptr)
    GTEST_SKIP() << "set VIR_WRITE_OAUTH_VECTORS=1 to write it";
  const json vectors = read_fixture("oauth-handoff-vectors.json");
  // Built by hand around the fixture's fixed broker key, so that the broker double can open the
  // request with the matching private key.
  StoredCredentialFields record;
  record.provider_key = "hubspot";
  record.access_token = platform::SecretString(std::string("vector-access-token"));
  record.refresh_token = platform::SecretString(std::string("vector-refresh-token"));
  record.access_expires_at_epoch_seconds = k2030;
  record.provider_account_id = "vector-account";
  record.granted_scopes = test::kHubSpotOAuthScopes;
  record.broker_public_key = vectors["brokerPublicKey"];
  connectors->keychain["hubspot"] = connectors->write_stored_credential(record)->value();
  auto refresh = prepare_business_oauth_refresh(harness.app(), state, *connectors, "hubspot");
  ASSERT_TRUE(refresh);
  // Built separately from the same fields, so the reader of the vector has the expected text to
  // compare with what it opens.
  auto plaintext = write_refresh_credential_payload(record.granted_scopes, record.provider_account_id,
                                                    "hubspot", record.refresh_token);
  ordered_json out;
  out["comment"] =
      "Test keys only. Made by the native test "
      "BusinessOAuthCommandsTest.WritesTheRefreshRequestVectorWhenAsked.";
  out["preparation"] = *refresh;
  out["plaintext"] = plaintext->value();
  // Replaces an earlier vector. The context id and device key are new on each run, so the content
  // differs each time.
  std::ofstream(kFixtures / "oauth-refresh-request-vector.json") << out.dump(2) << "\n";
}

}  // namespace
}  // namespace vir::business_oauth
