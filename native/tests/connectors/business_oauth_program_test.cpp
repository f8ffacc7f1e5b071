// Scratch check of the merge: the OAuth commands on the program's vault, catalog and discovery.
#include <gtest/gtest.h>

#include "connectors/business_connectors.h"
#include "connectors/business_credential_vault.h"
#include "connectors/business_oauth.h"
#include "connectors/business_oauth_commands.h"
#include "connectors/business_oauth_program_connectors.h"
#include "identity/local_account_scope.h"
#include "platform/keychain.h"
#include "support/connector_harness.h"
#include "support/fake_oauth_connectors.h"
#include "support/headless_shell.h"

namespace vir::test {
namespace {

using nlohmann::json;

// Stands up the OAuth and connector commands on one dispatcher behind a headless shell, with an
// in-memory keychain and a recorded clock in place of the real ones. A test sends commands through
// call() and then looks into the public keychain to see what was stored. The shell is declared
// last, so it is destroyed first, while the job threads, runtime, keychain and temporary home
// still exist.
class OAuthProgram {
 public:
  OAuthProgram() : runtime_(std::make_shared<platform::Runtime>(2)) {
    auto dispatcher = std::make_shared<IpcDispatcher>(jobs_.runner());
    auto environment = std::make_shared<business_connectors::ConnectorEnvironment>();
    // Both command sets take their time from the same recorded clock, so the expiry judged by one
    // agrees with the other.
    environment->clock = clock.clock();
    business_connectors::add_business_connector_commands(*dispatcher, environment);
    business_oauth::add_business_oauth_commands(*dispatcher,
                                                business_oauth::program_oauth_connectors(clock.clock()));
    shell_ = std::make_unique<HeadlessShell>(
        [this](shell::ApplicationBuilder& builder) {
          // The || chain stops at the first state that cannot be registered, and the throw fails
          // the test at construction instead of at a later command that needs the state.
          if (!builder.manage_shared(runtime_) || !builder.manage<LocalAccountScope>(keychain) ||
              !builder.manage<BusinessCredentialVault>(kBusinessVaultService, keychain) ||
              !builder.manage<BusinessOAuthState>())
            throw std::runtime_error("states");
        },
        dispatcher);
  }
  ~OAuthProgram() {
    // Jobs are joined before the runtime stops, so no command still running on a job thread finds
    // the runtime already shut down.
    jobs_.join();
    runtime_->stop();
  }
  IpcAnswer call(std::string label, std::string command, const json& arguments) {
    return shell_->call(std::move(label), std::move(command), arguments);
  }

  TempHome home;
  RecordingClock clock;
  platform::InMemoryKeychain keychain;

 private:
  std::shared_ptr<platform::Runtime> runtime_;
  JobThreads jobs_;
  std::unique_ptr<HeadlessShell> shell_;
};

// The plaintext that the broker seals. Its expiry is RFC 3339 text under accessExpiresAt, while
// the stored record holds epoch seconds, so completing an attempt has to convert it.
json credential() {
  return {{"version", 1},
          {"kind", "oauth2"},
          {"providerKey", "hubspot"},
          {"accessToken", "access-1"},
          {"refreshToken", "refresh-1"},
          {"accessExpiresAt", "2030-01-01T00:00:00Z"},
          {"providerAccountId", "hub-1"},
          {"grantedScopes", kHubSpotOAuthScopes}};
}

// Follows one connection through its whole life: prepare, complete, hydrate, refresh, and a second
// completion while the keychain refuses writes. Each step uses what the previous one left behind,
// so the order matters.
TEST(OAuthProgram, PrepareCompleteHydrateRefreshOverIpc) {
  BusinessApiServer api(
      [](const HttpTestRequest&) { return json_answer(200, json{{"results", json::array()}}); });
  OAuthProgram program;
  FakeOAuthBroker broker;
  auto prepared = program.call("main", "prepare_business_oauth", {{"providerKey", "hubspot"}});
  ASSERT_EQ(prepared.status, 200) << prepared.text;
  // The envelope is sealed for the context id and device public key just returned, which ties it
  // to this one pending attempt.
  auto envelope = broker.seal(prepared.body["contextId"].get<std::string>(),
                              prepared.body["devicePublicKey"].get<std::string>(), credential().dump());
  auto completed = program.call("main", "complete_business_oauth",
                                {{"providerKey", "hubspot"},
                                 {"brokerPublicKey", broker.public_key()},
                                 {"envelope", nlohmann::ordered_json(envelope)}});
  ASSERT_EQ(completed.status, 200) << completed.text;
  std::cout << completed.text << "\n";
  EXPECT_EQ(completed.body["credentialPersistence"], "system_vault");
  auto item = program.keychain.stored(kBusinessVaultService, "hubspot");
  ASSERT_TRUE(item);
  auto record =
      business_oauth::read_stored_oauth_credential(std::string(item->value().begin(), item->value().end()));
  ASSERT_TRUE(record);
  // 2030-01-01T00:00:00Z is 1,893,456,000 seconds after 1970, so the text expiry was converted on
  // the way into the vault.
  EXPECT_EQ(record->access_expires_at_epoch_seconds, 1'893'456'000u);
  EXPECT_EQ(record->broker_public_key, broker.public_key());
  // By the time completion has answered, the provider's API has been called at least once.
  EXPECT_GE(api.request_count(), 1u);

  auto hydrated = program.call("main", "hydrate_business_connector", {{"providerKey", "hubspot"}});
  std::cout << hydrated.text << "\n";
  EXPECT_EQ(hydrated.body["connected"], true);

  auto refresh = program.call("main", "prepare_business_oauth_refresh", {{"providerKey", "hubspot"}});
  ASSERT_EQ(refresh.status, 200) << refresh.text;
  // The refresh answer repeats the broker key saved in the stored record, so the record must keep
  // that key next to the tokens.
  EXPECT_EQ(refresh.body["brokerPublicKey"], broker.public_key());

  // The keychain refuses: kept for the session, and the connector commands use it.
  program.keychain.fail_always(platform::KeychainOperation::Add, platform::KeychainError::Denied);
  // An item already exists, so Replace has to fail as well as Add; otherwise an overwrite could
  // still reach the keychain.
  program.keychain.fail_always(platform::KeychainOperation::Replace, platform::KeychainError::Denied);
  auto renewed = credential();
  renewed["accessToken"] = "access-2";
  // The refresh opened a context of its own. The first context was used up by the first
  // completion, so its id and key cannot serve here.
  auto second = broker.seal(refresh.body["contextId"].get<std::string>(),
                            refresh.body["devicePublicKey"].get<std::string>(), renewed.dump());
  auto completed2 = program.call("main", "complete_business_oauth",
                                 {{"providerKey", "hubspot"},
                                  {"brokerPublicKey", broker.public_key()},
                                  {"envelope", nlohmann::ordered_json(second)}});
  ASSERT_EQ(completed2.status, 200) << completed2.text;
  // A refused keychain write does not fail the command: the status stays 200 and only the reported
  // persistence changes.
  EXPECT_EQ(completed2.body["credentialPersistence"], "process_memory");
  auto hydrated2 = program.call("main", "hydrate_business_connector", {{"providerKey", "hubspot"}});
  EXPECT_EQ(hydrated2.body["connected"], true);
  // The last request carries the renewed token, so the session copy takes precedence over the
  // access-1 record written earlier.
  EXPECT_EQ(api.requests().back().header("authorization"), "Bearer access-2");

  auto refused = program.call("call-popup", "prepare_business_oauth", {{"providerKey", "hubspot"}});
  EXPECT_EQ(refused.body, "BUSINESS_OAUTH_CALLER_FORBIDDEN");
  auto dup = program.call("main", "complete_business_oauth", json::object());
  std::cout << dup.text << "\n";
}

// Another window's call is refused before the command runs: the attempt it names stays pending and
// nothing is stored.
TEST(OAuthProgram, EveryCommandRefusesAnotherWindowAndChangesNothing) {
  BusinessApiServer api(
      [](const HttpTestRequest&) { return json_answer(200, json{{"results", json::array()}}); });
  OAuthProgram program;
  FakeOAuthBroker broker;
  auto prepared = program.call("main", "prepare_business_oauth", {{"providerKey", "hubspot"}});
  ASSERT_EQ(prepared.status, 200) << prepared.text;
  // Sealed once and sent twice, first from the wrong window and then from the right one, so the
  // window label is the only difference between the two calls.
  const json completion = {
      {"providerKey", "hubspot"},
      {"brokerPublicKey", broker.public_key()},
      {"envelope", nlohmann::ordered_json(broker.seal(prepared.body["contextId"].get<std::string>(),
                                                      prepared.body["devicePublicKey"].get<std::string>(),
                                                      credential().dump()))}};
  EXPECT_EQ(program.call("call-popup", "prepare_business_oauth", {{"providerKey", "hubspot"}}).body,
            "BUSINESS_OAUTH_CALLER_FORBIDDEN");
  EXPECT_EQ(program.call("call-popup", "prepare_business_oauth_refresh", {{"providerKey", "hubspot"}}).body,
            "BUSINESS_OAUTH_CALLER_FORBIDDEN");
  EXPECT_EQ(program.call("call-popup", "complete_business_oauth", completion).body,
            "BUSINESS_OAUTH_CALLER_FORBIDDEN");
  // The refused completion carried a valid envelope, so an empty keychain and zero API requests
  // show that it was stopped before any effect.
  EXPECT_FALSE(program.keychain.stored(kBusinessVaultService, "hubspot"));
  EXPECT_EQ(api.request_count(), 0u);

  // Taking a context uses it up, so this success proves that the refused call never took it.
  auto completed = program.call("main", "complete_business_oauth", completion);
  EXPECT_EQ(completed.status, 200) << completed.text;
}

}  // namespace
}  // namespace vir::test
