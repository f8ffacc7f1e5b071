// The identity session's stored refresh token and its refresh against the identity service double:
// one unit, because the vault cases and the refresh cases share that double and the harness, and each
// vault case is seen through a refresh. The input rules are in identity_session_rules_test.cpp.

#include "identity/identity_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "identity/local_account_scope.h"
#include "platform/codec.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/identity_harness.h"
#include "support/printers.h"

namespace vir::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using platform::KeychainError;
using platform::KeychainOperation;

constexpr std::string_view kTenantA = "8a1c2a43-25f4-4c1e-9a53-0f3f3b0b7a11";
constexpr std::string_view kTenantB = "1f0e3c9e-7b5a-4d2f-8c6d-2b9a4e1f0c22";
constexpr std::string_view kUserId = "5d2b8f0e-1c3a-4b6d-9e7f-0a1b2c3d4e5f";
constexpr std::string_view kDeviceId = "c0ffee00-1234-4abc-8def-0123456789ab";
constexpr std::string_view kInstallationId = "4b7e1d2c-9f3a-4e8b-a1c6-2d5f8e0b3a79";
const std::string kFirstToken = "first-refresh-token-" + std::string(44, 'f');
const std::string kAccessToken = "access-token-" + std::string(51, 'a');

std::string scope_record(std::string_view tenant) {
  return std::string(R"({"version":1,"tenantId":")") + std::string(tenant) + R"("})";
}

ordered_json issued_session(std::string_view refresh_token, std::string_view tenant) {
  ordered_json session;
  session["specVersion"] = "1.0";
  session["tokenType"] = "Bearer";
  session["accessToken"] = kAccessToken;
  session["refreshToken"] = refresh_token;
  session["accessExpiresInSeconds"] = 900;
  session["refreshExpiresAt"] = "2027-01-14T22:00:00.000Z";
  session["user"] = {{"id", kUserId}, {"tenantId", tenant}};
  session["device"] = {{"id", kDeviceId}, {"status", "active"}};
  return session;
}

HttpTestResponse json_answer(int status, std::string body) {
  HttpTestResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

std::string error_envelope(std::string_view code) {
  return std::string(R"({"specVersion":"1.0","error":{"code":")") + std::string(code) +
         R"(","requestId":"r1"}})";
}

// The identity service's refresh endpoint: rotates the refresh token at every refresh, answers a token
// that was already rotated away with AUTH_REVOKED and an unknown one with AUTH_INVALID.
class IdentityDouble {
 public:
  explicit IdentityDouble(std::string first_token)
      : current_(std::move(first_token)),
        server_([this](const HttpTestRequest& request) { return answer(request); }) {}
  ~IdentityDouble() { release(); }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string base_url() const { return origin() + "/"; }
  HttpTestServer& server() { return server_; }

  void issue_tenant(std::string_view tenant) {
    std::lock_guard lock(mutex_);
    tenant_ = tenant;
  }
  // The next request is answered with `response`, and no token is rotated.
  void answer_next(HttpTestResponse response) {
    std::lock_guard lock(mutex_);
    next_ = std::move(response);
  }
  // The next request waits in the handler until release(); `arrived` says when it is there.
  void hold_next() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

  std::string current_token() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  std::vector<std::string> presented() const {
    std::lock_guard lock(mutex_);
    return presented_;
  }

 private:
  HttpTestResponse answer(const HttpTestRequest& request) {
    std::unique_lock lock(mutex_);
    const auto body = nlohmann::json::parse(request.body);
    const std::string token = body.at("refreshToken").get<std::string>();
    presented_.push_back(token);
    if (hold_) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 30s, [&] { return !hold_; });
      holding_ = false;
    }
    if (next_) {
      HttpTestResponse response = std::move(*next_);
      next_.reset();
      return response;
    }
    if (token != current_)
      return json_answer(401, error_envelope(used_.contains(token) ? "AUTH_REVOKED" : "AUTH_INVALID"));
    used_.insert(token);
    current_ = "rotated-refresh-token-" + std::to_string(++rotations_) + "-" + std::string(40, 'x');
    return json_answer(200, issued_session(current_, tenant_).dump());
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string current_;
  std::set<std::string> used_;
  std::vector<std::string> presented_;
  std::string tenant_{kTenantA};
  std::optional<HttpTestResponse> next_;
  bool hold_ = false;
  bool holding_ = false;
  int rotations_ = 0;
  HttpTestServer server_;
};

platform::Task<void> refresh_into(std::promise<RefreshReply>* answer, shell::Application* app,
                                  IdentitySessionVault* vault, platform::Runtime* runtime,
                                  std::string base_url, std::string installation_id) {
  answer->set_value(co_await identity_session::refresh_identity_session(
      *app, *vault, *runtime, std::move(base_url), std::move(installation_id)));
}

// The refresh task on the run time of the test, waited for on the calling thread.
RefreshReply refresh_on(platform::Runtime& runtime, IdentityHarness& harness, std::string base_url,
                        std::string installation_id = std::string(kInstallationId)) {
  std::promise<RefreshReply> answer;
  auto reply = answer.get_future();
  runtime.spawn(refresh_into(&answer, &harness.app(), &harness.vault(), &runtime, std::move(base_url),
                             std::move(installation_id)));
  return reply.get();
}

class IdentitySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_session::set_identity_test_origin(identity.origin());
    harness.put_token(kRefreshTokenAccount, kFirstToken);
  }
  void TearDown() override { identity_session::set_identity_test_origin(std::nullopt); }

  RefreshReply refresh(std::string base_url = {},
                       std::string installation_id = std::string(kInstallationId)) {
    if (base_url.empty()) base_url = identity.base_url();
    return refresh_on(runtime, harness, std::move(base_url), std::move(installation_id));
  }

  static void expect_code(const RefreshReply& reply, Code code) {
    ASSERT_FALSE(reply.has_value()) << "a session came back";
    EXPECT_EQ(reply.error(), code);
  }

  IdentityHarness harness;
  IdentityDouble identity{kFirstToken};
  // Ends before the harness: no refresh outlives the application it works on.
  platform::Runtime runtime{2, 2};
};

// ---------------------------------------------------------------------------------------------------
// The vault

// Fails the reads of one account, passing everything else to the in-memory keychain.
class AccountFailingKeychain final : public platform::Keychain {
 public:
  explicit AccountFailingKeychain(platform::InMemoryKeychain& inner) : inner_(inner) {}
  void fail_reads(std::string account, KeychainError error) { failures_[std::move(account)] = error; }

  std::expected<platform::SecretBytes, KeychainError> read(std::string_view service,
                                                           std::string_view account) override {
    if (auto found = failures_.find(std::string(account)); found != failures_.end())
      return std::unexpected(found->second);
    return inner_.read(service, account);
  }
  std::expected<void, KeychainError> add(std::string_view service, std::string_view account,
                                         const platform::SecretBytes& secret) override {
    return inner_.add(service, account, secret);
  }
  std::expected<void, KeychainError> replace(std::string_view service, std::string_view account,
                                             const platform::SecretBytes& secret) override {
    return inner_.replace(service, account, secret);
  }
  std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override {
    return inner_.remove(service, account);
  }

 private:
  platform::InMemoryKeychain& inner_;
  std::map<std::string, KeychainError> failures_;
};

TEST(IdentitySessionVaultTest, ReadsTheCurrentItemThenTheLegacyOne) {
  const std::string token(64, 'v');
  const std::string broken(20, 'v');
  const std::string not_utf8 = std::string(50, 'v') + "\xFF";
  struct Case {
    const char* name;
    std::string current;  // empty: no item
    std::optional<KeychainError> current_error;
    std::string legacy;
    std::optional<KeychainError> legacy_error;
    bool probe_fails;
    std::expected<std::string, Code> expected;  // "": no session
  };
  const auto failed = [](Code code) { return std::expected<std::string, Code>(std::unexpected(code)); };
  const Case cases[] = {
      {"current item", token, {}, "", {}, false, token},
      {"current item breaks the token rule",
       broken,
       {},
       token,
       {},
       false,
       failed(kIdentitySessionTokenInvalid)},
      {"current item locked",
       token,
       KeychainError::Locked,
       token,
       {},
       false,
       failed(kIdentitySessionVaultReadFailed)},
      {"current item failed",
       token,
       KeychainError::Failed,
       token,
       {},
       false,
       failed(kIdentitySessionVaultReadFailed)},
      {"current item not UTF-8", not_utf8, {}, token, {}, false, failed(kIdentitySessionVaultReadFailed)},
      {"legacy item", "", {}, token, {}, false, token},
      {"legacy item breaks the token rule", "", {}, broken, {}, false, ""},
      {"nothing stored", "", {}, "", {}, false, ""},
      {"legacy item failed", "", {}, token, KeychainError::Failed, false, ""},
      {"legacy item locked, keychain works", "", {}, token, KeychainError::Locked, false, ""},
      {"legacy item locked, keychain cannot work",
       "",
       {},
       token,
       KeychainError::Denied,
       true,
       failed(kIdentitySessionVaultReadFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::InMemoryKeychain keychain;
    AccountFailingKeychain failing(keychain);
    const std::string service = "de.zez-ov.cti.test.identity-session";
    IdentitySessionVault vault(service, failing);
    if (!c.current.empty()) keychain.put(service, kRefreshTokenAccount, bytes_of(c.current));
    if (!c.legacy.empty()) keychain.put(service, kLegacyRefreshTokenAccount, bytes_of(c.legacy));
    if (c.current_error) failing.fail_reads(std::string(kRefreshTokenAccount), *c.current_error);
    if (c.legacy_error) failing.fail_reads(std::string(kLegacyRefreshTokenAccount), *c.legacy_error);
    if (c.probe_fails) keychain.fail_always(KeychainOperation::Add, KeychainError::Denied);

    auto read = vault.read();
    keychain.clear_failures();
    if (!c.expected) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.expected.error());
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read ? (*read)->value() : "", *c.expected);
    }
    // Reading writes nothing: the legacy item is not copied over and no probe item stays.
    EXPECT_EQ(keychain.size(), std::size_t{!c.current.empty()} + std::size_t{!c.legacy.empty()});
  }
}

TEST(IdentitySessionVaultTest, AReadTokenIsCachedForTheRun) {
  IdentityHarness harness;
  harness.put_token(kRefreshTokenAccount, kFirstToken);
  ASSERT_TRUE(harness.vault().read().has_value());
  harness.keychain().fail_always(KeychainOperation::Read, KeychainError::Locked);
  auto again = harness.vault().read();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->value(), kFirstToken);
}

TEST(IdentitySessionVaultTest, AFailedWriteKeepsTheTokenInMemoryAndTheStaleItemUnread) {
  IdentityHarness harness;
  harness.put_token(kRefreshTokenAccount, kFirstToken);
  const std::string next(64, 'n');
  harness.keychain().fail_always(KeychainOperation::Replace, KeychainError::Failed);
  auto installed = harness.vault().install(platform::SecretString(next));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), kIdentitySessionVaultWriteFailed);
  auto read = harness.vault().read();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->value(), next);
  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), kFirstToken);

  // A refresh in the same run presents the cached token.
  harness.keychain().clear_failures();
  IdentityDouble identity(next);
  identity_session::set_identity_test_origin(identity.origin());
  platform::Runtime runtime(1, 1);
  auto refreshed = refresh_on(runtime, harness, identity.base_url());
  identity_session::set_identity_test_origin(std::nullopt);
  ASSERT_TRUE(refreshed.has_value() && refreshed->has_value());
  EXPECT_EQ(identity.presented(), std::vector{next});
  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), identity.current_token());
}

// ---------------------------------------------------------------------------------------------------
// The refresh

TEST_F(IdentitySessionTest, ASuccessfulRefreshStoresTheRotatedTokenAndAnswersTheSession) {
  harness.write_scope_file(scope_record(kTenantA));
  const platform::Uuid scope_before = harness.current_scope();

  auto reply = refresh();
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ(
      nlohmann::ordered_json(**reply).dump(),
      std::string(R"({"specVersion":"1.0","tokenType":"Bearer","accessToken":")") + kAccessToken +
          R"(","accessExpiresInSeconds":900,"refreshExpiresAt":"2027-01-14T22:00:00.000Z","user":{"id":")" +
          std::string(kUserId) + R"(","tenantId":")" + std::string(kTenantA) + R"("},"device":{"id":")" +
          std::string(kDeviceId) + R"(","status":"active"}})");

  ASSERT_EQ(identity.server().request_count(), 1u);
  const HttpTestRequest sent = identity.server().requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/auth/refresh");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("authorization"), std::nullopt);
  EXPECT_EQ(sent.header("cookie"), std::nullopt);
  EXPECT_EQ(sent.body, R"({"refreshToken":")" + kFirstToken + R"(","deviceInstallationId":")" +
                           std::string(kInstallationId) + R"("})");

  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), identity.current_token());
  EXPECT_EQ(harness.current_scope(), scope_before);
  EXPECT_TRUE(harness.recorder().purged().empty());
}

TEST_F(IdentitySessionTest, ARefreshForAnotherTenantPurgesInOrderAndRotatesTheScope) {
  harness.write_scope_file(scope_record(kTenantA));
  identity.issue_tenant(kTenantB);
  const platform::Uuid scope_before = harness.current_scope();

  auto reply = refresh();
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  EXPECT_EQ(platform::format_uuid((*reply)->user.tenant_id), kTenantB);
  EXPECT_EQ(harness.recorder().purged(), std::vector(kAccountPurgeOrder.begin(), kAccountPurgeOrder.end()));
  EXPECT_NE(harness.current_scope(), scope_before);
  EXPECT_EQ(harness.scope_file_content(), scope_record(kTenantB));
  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), identity.current_token());
}

TEST_F(IdentitySessionTest, ARefreshWithoutStoredTenantBindsTheDataWithoutPurge) {
  harness.recorder().set_journal_has_records(true);
  const platform::Uuid scope_before = harness.current_scope();
  auto reply = refresh();
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  EXPECT_TRUE(harness.recorder().purged().empty());
  EXPECT_EQ(harness.scope_file_content(), scope_record(kTenantA));
  EXPECT_NE(harness.current_scope(), scope_before);
}

TEST_F(IdentitySessionTest, AFailingPurgeIsTheAnswerButTheRotatedTokenIsKept) {
  harness.write_scope_file(scope_record(kTenantA));
  identity.issue_tenant(kTenantB);
  harness.recorder().fail_step(AccountPurgeStep::PopupLayout, Code{"POPUP_LAYOUT_DELETE_FAILED"});
  auto reply = refresh();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().text, "POPUP_LAYOUT_DELETE_FAILED");
  EXPECT_EQ(harness.scope_file_content(), scope_record(kTenantA));
  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), identity.current_token());

  // The next refresh presents the kept token and finishes the purge.
  harness.recorder().fail_step(AccountPurgeStep::PopupLayout, std::nullopt);
  harness.recorder().clear_log();
  auto again = refresh();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(harness.recorder().purged().size(), kAccountPurgeOrder.size());
  EXPECT_EQ(harness.scope_file_content(), scope_record(kTenantB));
}

TEST_F(IdentitySessionTest, OverlappingRefreshesShareOneExchangeAndItsAnswer) {
  harness.write_scope_file(scope_record(kTenantA));
  identity.hold_next();
  auto first = std::async(std::launch::async, [&] { return refresh(); });
  ASSERT_TRUE(identity.wait_until_held());
  std::vector<std::future<RefreshReply>> joined;
  for (int i = 0; i < 5; ++i) joined.push_back(std::async(std::launch::async, [&] { return refresh(); }));
  // Another installation asks something else: it waits for the flight, then makes its own exchange.
  const std::string other_installation(32, 'o');
  auto other = std::async(std::launch::async, [&] { return refresh({}, other_installation); });
  eventually([&] { return harness.vault().refreshes_waiting() >= 6u; }, 20s, 2ms);
  ASSERT_EQ(harness.vault().refreshes_waiting(), 6u);
  identity.release();

  auto first_reply = first.get();
  ASSERT_TRUE(first_reply.has_value() && first_reply->has_value()) << first_reply.error().text;
  for (auto& reply : joined) {
    auto answer = reply.get();
    ASSERT_TRUE(answer.has_value() && answer->has_value()) << answer.error().text;
    EXPECT_EQ((*answer)->access_token, (*first_reply)->access_token);
  }
  auto other_reply = other.get();
  ASSERT_TRUE(other_reply.has_value() && other_reply->has_value()) << other_reply.error().text;

  // Two exchanges in all, the second with the token the first one stored.
  const std::vector<std::string> presented = identity.presented();
  ASSERT_EQ(presented.size(), 2u);
  EXPECT_EQ(presented[0], kFirstToken);
  EXPECT_NE(presented[1], kFirstToken);
  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), identity.current_token());
  EXPECT_EQ(nlohmann::json::parse(identity.server().requests()[1].body)["deviceInstallationId"],
            other_installation);

  // Once landed, the next refresh makes an exchange of its own again.
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(identity.presented().size(), 3u);
}

TEST_F(IdentitySessionTest, ASignOutDuringTheRequestMakesTheRefreshDropItsResult) {
  identity.hold_next();
  auto pending = std::async(std::launch::async, [&] { return refresh(); });
  ASSERT_TRUE(identity.wait_until_held());
  ASSERT_TRUE(identity_session::clear_identity_refresh_token(harness.vault(), harness.scope()).has_value());
  identity.release();
  expect_code(pending.get(), kBusinessConnectorAccountChanged);
  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), std::nullopt);
  auto read = harness.vault().read();
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
}

TEST_F(IdentitySessionTest, ARevokedTokenClearsTheStoreAndRenewsTheScope) {
  for (std::string_view code : {"AUTH_REVOKED", "AUTH_INVALID"}) {
    SCOPED_TRACE(code);
    harness.put_token(kRefreshTokenAccount, kFirstToken);
    harness.put_token(kLegacyRefreshTokenAccount, kFirstToken);
    const platform::Uuid scope_before = harness.current_scope();
    identity.answer_next(json_answer(401, error_envelope(code)));
    auto reply = refresh();
    expect_code(reply, Code{code});
    EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), std::nullopt);
    EXPECT_EQ(harness.stored_token(kLegacyRefreshTokenAccount), std::nullopt);
    EXPECT_NE(harness.current_scope(), scope_before);
  }
}

TEST_F(IdentitySessionTest, BadAnswersGiveTheirCodeAndChangeNothingStored) {
  harness.write_scope_file(scope_record(kTenantB));
  const auto session = [](const std::function<void(ordered_json&)>& change) {
    ordered_json value = issued_session("rotated-but-not-stored-" + std::string(40, 'z'), kTenantA);
    change(value);
    return value.dump();
  };
  const auto unchanged = [](ordered_json&) {};
  HttpTestResponse declared_too_long = json_answer(200, session(unchanged));
  declared_too_long.headers.push_back({"Content-Length", "65537"});
  declared_too_long.framing = BodyFraming::UntilClose;
  HttpTestResponse broken_off = json_answer(200, session(unchanged));
  broken_off.faults.close_after_body_bytes = 20;
  broken_off.headers.push_back({"Content-Length", std::to_string(broken_off.body.size())});
  HttpTestResponse redirect = json_answer(302, "");
  redirect.headers.push_back({"Location", identity.base_url()});

  struct Case {
    const char* name;
    HttpTestResponse response;
    Code code;
  };
  const Case cases[] = {
      {"an extra key", json_answer(200, session([](ordered_json& s) { s["extra"] = 1; })),
       kIdentitySessionResponseInvalid},
      {"an extra key in user", json_answer(200, session([](ordered_json& s) { s["user"]["role"] = "x"; })),
       kIdentitySessionResponseInvalid},
      {"a missing key", json_answer(200, session([](ordered_json& s) { s.erase("refreshExpiresAt"); })),
       kIdentitySessionResponseInvalid},
      {"a wrong specVersion", json_answer(200, session([](ordered_json& s) { s["specVersion"] = "2.0"; })),
       kIdentitySessionResponseInvalid},
      {"another token type", json_answer(200, session([](ordered_json& s) { s["tokenType"] = "MAC"; })),
       kIdentitySessionResponseInvalid},
      {"a signed-out device",
       json_answer(200, session([](ordered_json& s) { s["device"]["status"] = "signed_out"; })),
       kIdentitySessionResponseInvalid},
      {"no lifetime", json_answer(200, session([](ordered_json& s) { s["accessExpiresInSeconds"] = 0; })),
       kIdentitySessionResponseInvalid},
      {"too long a lifetime",
       json_answer(200, session([](ordered_json& s) { s["accessExpiresInSeconds"] = 3601; })),
       kIdentitySessionResponseInvalid},
      {"a negative lifetime",
       json_answer(200, session([](ordered_json& s) { s["accessExpiresInSeconds"] = -1; })),
       kIdentitySessionResponseInvalid},
      {"a short access token",
       json_answer(200, session([](ordered_json& s) { s["accessToken"] = std::string(42, 'a'); })),
       kIdentitySessionTokenInvalid},
      {"a refresh token with a space", json_answer(200, session([](ordered_json& s) {
                                                     s["refreshToken"] =
                                                         std::string(30, 'r') + " " + std::string(30, 'r');
                                                   })),
       kIdentitySessionTokenInvalid},
      {"a short expiry",
       json_answer(200, session([](ordered_json& s) { s["refreshExpiresAt"] = std::string(19, '2'); })),
       kIdentitySessionResponseInvalid},
      {"a tenant that is no UUID",
       json_answer(200, session([](ordered_json& s) { s["user"]["tenantId"] = "tenant-a"; })),
       kIdentitySessionResponseInvalid},
      {"malformed JSON", json_answer(200, R"({"specVersion":"1.0",)"), kIdentitySessionResponseInvalid},
      {"a repeated key", json_answer(200, R"({"specVersion":"1.0","specVersion":"1.0"})"),
       kIdentitySessionResponseInvalid},
      {"a body over the bound", json_answer(200, session(unchanged) + std::string(65537, ' ')),
       kIdentitySessionResponseInvalid},
      {"a declared length over the bound", declared_too_long, kIdentitySessionResponseInvalid},
      {"a body that breaks off", broken_off, kIdentitySessionNetworkError},
      {"a valid session with 201", json_answer(201, session(unchanged)), kIdentitySessionNetworkError},
      {"a redirect", redirect, kIdentitySessionNetworkError},
      {"another error code", json_answer(401, error_envelope("RATE_LIMITED")), kIdentitySessionNetworkError},
      {"an HTML gateway error", json_answer(502, "<html><body>Bad Gateway</body></html>"),
       kIdentitySessionNetworkError},
      {"an envelope without code", json_answer(401, R"({"error":{"requestId":"r1"}})"),
       kIdentitySessionNetworkError},
  };
  const platform::Uuid scope_before = harness.current_scope();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    identity.answer_next(c.response);
    expect_code(refresh(), c.code);
    EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), kFirstToken);
    EXPECT_EQ(harness.current_scope(), scope_before);
    EXPECT_EQ(harness.scope_file_content(), scope_record(kTenantB));
    EXPECT_TRUE(harness.recorder().purged().empty());
    auto cached = harness.vault().read();
    ASSERT_TRUE(cached.has_value() && cached->has_value());
    EXPECT_EQ((*cached)->value(), kFirstToken);
  }
}

TEST_F(IdentitySessionTest, AcceptsTheArrayFormAndABodyOfExactlyTheBound) {
  const ordered_json object = issued_session("rotated-array-form-" + std::string(40, 'y'), kTenantA);
  ordered_json array = ordered_json::array();
  for (const auto& [key, value] : object.items())
    array.push_back(value.is_object()
                        ? ordered_json::array({value.begin().value(), std::next(value.begin()).value()})
                        : value);
  identity.answer_next(json_answer(200, array.dump()));
  auto reply = refresh();
  ASSERT_TRUE(reply.has_value() && reply->has_value()) << reply.error().text;
  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), "rotated-array-form-" + std::string(40, 'y'));

  std::string exact = issued_session("rotated-exact-bound-" + std::string(40, 'w'), kTenantA).dump();
  exact += std::string(65536 - exact.size(), ' ');
  identity.answer_next(json_answer(200, exact));
  reply = refresh();
  ASSERT_TRUE(reply.has_value() && reply->has_value()) << reply.error().text;
}

TEST_F(IdentitySessionTest, ChecksComeFirstAndNothingStoredMeansNoRequest) {
  struct Case {
    const char* name;
    std::string url;
    std::string installation_id;
    std::optional<Code> code;  // nullopt: null reply
  };
  const Case cases[] = {
      {"no URL", "no url", std::string(kInstallationId), kIdentitySessionUrlInvalid},
      {"a loopback origin the flavour does not allow", "http://127.0.0.1:1/", std::string(kInstallationId),
       kIdentitySessionUrlForbidden},
      {"a path", "", std::string(kInstallationId), kIdentitySessionUrlForbidden},
      {"a short installation id", "", "short", kIdentitySessionInstallationInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = c.url.empty() ? identity.base_url() : c.url;
    if (std::string_view(c.name) == "a path") url = identity.origin() + "/v1/";
    auto reply = refresh(url, c.installation_id);
    expect_code(reply, *c.code);
  }
  EXPECT_EQ(identity.server().request_count(), 0u);

  // The double's own origin is refused once the test flavour no longer knows it: before any byte is sent.
  identity_session::set_identity_test_origin(std::nullopt);
  expect_code(refresh(), kIdentitySessionUrlForbidden);
  identity_session::set_identity_test_origin(identity.origin());
  EXPECT_EQ(identity.server().request_count(), 0u);

  harness.keychain().clear();
  auto reply = refresh();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->has_value());
  EXPECT_EQ(identity.server().request_count(), 0u);
}

TEST_F(IdentitySessionTest, AStoredTokenThatBreaksTheRuleOrALockedKeychainIsNoMissingSession) {
  harness.put_token(kRefreshTokenAccount, std::string(20, 's'));
  expect_code(refresh(), kIdentitySessionTokenInvalid);
  harness.put_token(kRefreshTokenAccount, kFirstToken);
  harness.keychain().fail_always(KeychainOperation::Read, KeychainError::Locked);
  expect_code(refresh(), kIdentitySessionVaultReadFailed);
  harness.keychain().clear_failures();
  EXPECT_EQ(identity.server().request_count(), 0u);
  auto reply = refresh();
  ASSERT_TRUE(reply.has_value() && reply->has_value());
}

TEST_F(IdentitySessionTest, TheLegacyTokenIsUsedUntilARefreshWritesTheCurrentItem) {
  harness.keychain().clear();
  harness.put_token(kLegacyRefreshTokenAccount, kFirstToken);
  auto reply = refresh();
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  EXPECT_EQ(identity.presented(), std::vector{kFirstToken});
  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), identity.current_token());
  EXPECT_EQ(harness.stored_token(kLegacyRefreshTokenAccount), kFirstToken);
}

TEST_F(IdentitySessionTest, AnAnswerThatMissesTheDeadlineIsANetworkError) {
  HttpTestResponse slow = json_answer(200, issued_session("late-" + std::string(60, 'l'), kTenantA).dump());
  slow.faults.delay_before_head = 12s;
  identity.answer_next(slow);
  expect_code(refresh(), kIdentitySessionNetworkError);
  EXPECT_EQ(harness.stored_token(kRefreshTokenAccount), kFirstToken);
}

}  // namespace
}  // namespace vir::test
