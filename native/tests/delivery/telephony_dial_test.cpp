/*
 * Checks how a dial request is validated, sent to a relay and answered, first on the endpoint
 * rules and the register of request ids alone, then through the whole command. For the command, a
 * fixture runs an in-process HTTP server as the relay and points the command at it with an origin
 * override, while the relay address in the arguments is still checked against the bundle's rules.
 * Tests choose the server's next response, dial, and compare the reply or error code. The server's
 * request count tells a refusal made before sending from one that followed a response.
 */
#include "delivery/telephony_dial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/headless_shell.h"
#include "support/http_test_server.h"

namespace vir::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using telephony_dial::Bundle;
using telephony_dial::endpoint;

// 64 characters lie between the lengths refused further down, 42 and 513.
const std::string kToken(64, 'T');
constexpr std::string_view kProvider = "webex-calling";
constexpr std::string_view kNumber = "+4930123456";

// A failed command answers with the code's text as a bare JSON string, so this can be compared
// with a body directly.
json code_of(Code code) { return std::string(code.text); }

HttpTestResponse respond(int status, std::string body = {}) {
  HttpTestResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// A fresh id for each dial keeps the register from refusing it as a repeat.
std::string new_request_id() { return platform::format_uuid(*platform::make_uuid_v4()); }

// The json object sorts its keys, so the text starts with callId, not specVersion.
std::string dial_answer(std::string_view provider = kProvider) {
  return json{
      {"specVersion", "1.0"}, {"providerKey", provider}, {"callId", "call-1"}, {"callSessionId", "session-1"}}
      .dump();
}

// ---------------------------------------------------------------------------------------------------

TEST(DialEndpoint, EachBundleDialsOnlyItsOwnRelayTexts) {
  struct Case {
    std::string base;
    Bundle bundle;
    std::optional<std::string> origin;  // none: forbidden
  };
  const std::string production = "https://api.zez-ov.de";
  const std::string staging = "https://relay.staging.zez-ov.de";
  // Addresses are compared as text, with one trailing slash allowed. Upper case, a second slash, a
  // path, an explicit :443 or another spelling of the loopback host is therefore refused, even
  // where a URL parser would see the same origin. Neither bundle accepts the other's addresses.
  for (const Case& c : std::vector<Case>{
           {production, Bundle::Production, production},
           {production + "/", Bundle::Production, production},
           {"http://127.0.0.1:3102", Bundle::Production, std::nullopt},
           {staging, Bundle::Production, std::nullopt},
           {"http://127.0.0.1:3102", Bundle::Other, "http://127.0.0.1:3102"},
           {"http://127.0.0.1:3102/", Bundle::Other, "http://127.0.0.1:3102"},
           {"http://localhost:3102/", Bundle::Other, "http://localhost:3102"},
           {staging + "/", Bundle::Other, staging},
           {production, Bundle::Other, std::nullopt},
           {"http://127.0.0.1:3103", Bundle::Other, std::nullopt},
           {"http://127.0.0.1:3102//", Bundle::Other, std::nullopt},
           {"http://127.0.0.1:3102/v1", Bundle::Other, std::nullopt},
           {"HTTP://127.0.0.1:3102", Bundle::Other, std::nullopt},
           {"http://LOCALHOST:3102", Bundle::Other, std::nullopt},
           {"http://[::1]:3102", Bundle::Other, std::nullopt},
           {"https://relay.staging.zez-ov.de:443", Bundle::Other, std::nullopt},
       }) {
    auto url = endpoint(c.base, kProvider, c.bundle);
    if (c.origin) {
      ASSERT_TRUE(url) << c.base;
      // The origin is expected without its slash, so a base ending in one does not yield `//v1`.
      EXPECT_EQ(*url, *c.origin + "/v1/providers/webex-calling/calls/dial") << c.base;
    } else {
      ASSERT_FALSE(url) << c.base;
      EXPECT_EQ(url.error(), kTelephonyForbidden) << c.base;
    }
  }
}

TEST(DialEndpoint, ProviderKeysAreLowerCaseLettersDigitsAndHyphens) {
  // Keys of 1 and 80 characters pass; the empty key and one of 81 do not.
  for (std::string key : {std::string("a"), std::string(80, 'z'), std::string("placetel-2")})
    EXPECT_TRUE(endpoint("http://127.0.0.1:3102", key, Bundle::Other)) << key;
  for (std::string key :
       {std::string(), std::string(81, 'z'), std::string("Webex"), std::string("webex_calling"),
        std::string("webex/calling"), std::string("webex calling")})
    EXPECT_FALSE(endpoint("http://127.0.0.1:3102", key, Bundle::Other)) << key;
}

TEST(DialRequestRegister, AnIdIsRefusedFor300SecondsAndAtMost100AreHeld) {
  DialRequestState requests;
  const auto start = DialRequestState::Clock::time_point{} + 1h;
  auto generate = [] { return *platform::make_uuid_v4(); };
  auto first = generate();
  ASSERT_TRUE(requests.admit(first, start));
  EXPECT_EQ(requests.admit(first, start + 299s + 999ms).error(), kTelephonyForbidden);
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(requests.admit(generate(), start + 1s)) << i;
  EXPECT_EQ(requests.size(), 100u);
  // This id is new, so the refusal comes from the count: at 299 seconds nothing has expired and
  // all 100 places are taken.
  EXPECT_EQ(requests.admit(generate(), start + 299s).error(), kTelephonyForbidden);
  // Pruned before the count: the first id has gone, so a new one fits, but then 100 are held again.
  EXPECT_TRUE(requests.admit(generate(), start + 300s));
  EXPECT_EQ(requests.size(), 100u);
  // The first id has expired and is no repeat any more, but the id admitted just before took the
  // free place.
  EXPECT_EQ(requests.admit(first, start + 300s).error(), kTelephonyForbidden);
  // A second later the 99 of the next second have gone too, and the first id may return.
  EXPECT_TRUE(requests.admit(first, start + 301s));
  // One id from second 300 and the first id, admitted again at 301.
  EXPECT_EQ(requests.size(), 2u);
  // Once all are older than 300 seconds the register is empty again.
  EXPECT_TRUE(requests.admit(generate(), start + 1000s));
  EXPECT_EQ(requests.size(), 1u);
}

// ---------------------------------------------------------------------------------------------------
// The command against an in-process relay.

class DialCommandTest : public ::testing::Test {
 protected:
  // The bundle identifier decides which relay addresses the command accepts; this default allows
  // the local one that dial() sends.
  explicit DialCommandTest(std::string bundle = "de.zez-ov.cti.test")
      : shell_([](shell::ApplicationBuilder& builder) { (void)builder.manage<DialRequestState>(); },
               dispatcher_, std::move(bundle)) {
    telephony_dial::add_telephony_dial_commands(*dispatcher_);
    telephony_dial::set_relay_origin_override("http://127.0.0.1:" + std::to_string(server_.port()));
  }
  ~DialCommandTest() override {
    // Jobs are joined first, so none is still running when the override is cleared and the members
    // are destroyed.
    jobs_.join();
    telephony_dial::set_relay_origin_override(std::nullopt);
  }

  IpcAnswer dial(json overrides = json::object(), std::string caller = "main") {
    json arguments{{"relayBaseUrl", "http://127.0.0.1:3102"},
                   {"accessToken", kToken},
                   {"providerKey", kProvider},
                   {"phoneNumber", kNumber},
                   {"requestId", new_request_id()}};
    // Overrides replace single arguments by key, so a test names just the value it varies and the
    // rest stay valid.
    arguments.update(overrides);
    return shell_.call(std::move(caller), "dial_telephony_number", arguments);
  }
  void answer_with(HttpTestResponse response) {
    // The handler reads the response while serving a request, so both sides take the lock.
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }

  std::mutex mutex_;
  HttpTestResponse response_ = respond(201, dial_answer());
  HttpTestServer server_{[this](const HttpTestRequest&) {
    std::lock_guard lock(mutex_);
    return response_;
  }};
  JobThreads jobs_;
  std::shared_ptr<IpcDispatcher> dispatcher_ = std::make_shared<IpcDispatcher>(jobs_.runner());
  HeadlessShell shell_;
};

TEST_F(DialCommandTest, PostsTheDestinationWithTheBearerTokenAndRepliesTheRelaysAnswer) {
  auto answer = dial();
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The relay's answer arrives with its keys sorted; the reply lists them in its own order.
  EXPECT_EQ(
      answer.text,
      R"({"specVersion":"1.0","providerKey":"webex-calling","callId":"call-1","callSessionId":"session-1"})");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/providers/webex-calling/calls/dial");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"destination":"+4930123456"})");
}

// Every response here carries a well-formed answer, so the status alone decides. The listed 4xx
// codes mean the relay refused the call; for the others, including 2xx codes that are not 201, the
// call may or may not have been placed.
TEST_F(DialCommandTest, EveryStatusMapsToItsCode) {
  struct Case {
    int status;
    Code code;
  };
  for (const Case& c : std::vector<Case>{{400, kTelephonyUnavailable},
                                         {401, kTelephonyUnavailable},
                                         {403, kTelephonyUnavailable},
                                         {404, kTelephonyUnavailable},
                                         {409, kTelephonyUnavailable},
                                         {429, kTelephonyUnavailable},
                                         {200, kTelephonyOutcomeUnknown},
                                         {202, kTelephonyOutcomeUnknown},
                                         {204, kTelephonyOutcomeUnknown},
                                         {302, kTelephonyOutcomeUnknown},
                                         {500, kTelephonyOutcomeUnknown},
                                         {503, kTelephonyOutcomeUnknown}}) {
    HttpTestResponse response = respond(c.status, dial_answer());
    if (c.status == 302) response.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
    answer_with(response);
    EXPECT_EQ(dial().body, code_of(c.code)) << c.status;
  }
  // A refusal whose body is too large is still a refusal; a 201 whose body is too large is not an answer.
  answer_with(respond(409, std::string(9'000, 'x')));
  EXPECT_EQ(dial().body, code_of(kTelephonyUnavailable));
}

TEST_F(DialCommandTest, OnlyAStrictAnswerOfTheRequestedProviderIsAReply) {
  auto with = [](const std::string& key, json value) {
    // Assigning to a key that is not there adds it, which is how the `extra` case is made.
    json record = json::parse(dial_answer());
    record[key] = std::move(value);
    return record.dump();
  };
  std::string exact = dial_answer();
  // Trailing spaces are valid JSON whitespace, so the body stays a correct answer at exactly 8,192
  // bytes. One byte more, below, is refused for its size alone.
  exact += std::string(8'192 - exact.size(), ' ');
  answer_with(respond(201, exact));
  EXPECT_EQ(dial().status, 200);

  std::string oversized = dial_answer();
  oversized += std::string(8'193 - oversized.size(), ' ');
  // The duplicate callId is written as raw text because a json object cannot hold one key twice.
  // Ids must be non-empty strings of at most 2,048 characters; 2,049 fails here and 2,048 passes
  // at the end.
  for (
      const std::string& body : std::vector<std::string>{
          oversized,
          with("specVersion", "1.1"),
          with("providerKey", "placetel"),
          with("callId", ""),
          with("callSessionId", std::string(2'049, 's')),
          with("callId", 7),
          with("extra", "x"),
          R"({"specVersion":"1.0","providerKey":"webex-calling","callId":"a","callId":"b","callSessionId":"s"})",
          R"({"specVersion":"1.0","providerKey":"webex-calling","callId":"a"})",
          dial_answer() + " {}",
          "",
      }) {
    answer_with(respond(201, body));
    EXPECT_EQ(dial().body, code_of(kTelephonyOutcomeUnknown)) << body.substr(0, 120);
  }
  answer_with(respond(201, with("callSessionId", std::string(2'048, 's'))));
  EXPECT_EQ(dial().status, 200);
}

TEST_F(DialCommandTest, ArgumentsOutsideTheRulesAreRefusedBeforeAnythingIsSent) {
  // The third number has 16 digits after the plus and the fifth has one. The token with the
  // non-breaking space is longer than the refused 42 characters, so its length is not what the
  // short-token case already covers.
  for (const json& overrides : std::vector<json>{
           {{"phoneNumber", "+0301234567"}},
           {{"phoneNumber", "+49 30123456"}},
           {{"phoneNumber", "+4930123456789012"}},
           {{"phoneNumber", "4930123456"}},
           {{"phoneNumber", "+4"}},
           {{"accessToken", std::string(42, 't')}},
           {{"accessToken", std::string(513, 't')}},
           {{"accessToken", std::string(40, 't') + "\u00a0tt"}},
           {{"providerKey", "Webex"}},
           {{"relayBaseUrl", "https://api.zez-ov.de"}},
           {{"relayBaseUrl", "http://127.0.0.1:3103"}},
           {{"relayBaseUrl", "http://127.0.0.1:3102/v1"}},
       }) {
    EXPECT_EQ(dial(overrides).body, code_of(kTelephonyForbidden)) << overrides;
  }
  EXPECT_EQ(dial(json::object(), "call-popup").body, code_of(kTelephonyForbidden));
  // Checked before the valid dial below, whose count of one shows that the server does record what
  // reaches it.
  EXPECT_EQ(server_.request_count(), 0u);
  // The shortest number the command takes goes out.
  EXPECT_EQ(dial({{"phoneNumber", "+12"}}).status, 200);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(DialCommandTest, ARepeatedRequestIdAndThe101stIdAreForbidden) {
  answer_with(respond(500));
  std::string id = new_request_id();
  // The id stays used although the relay answered 500: the call may have been placed, and a repeat
  // could place it twice.
  EXPECT_EQ(dial({{"requestId", id}}).body, code_of(kTelephonyOutcomeUnknown));
  EXPECT_EQ(dial({{"requestId", id}}).body, code_of(kTelephonyForbidden));
  answer_with(respond(409));
  // The first id and these 99 fill the register; refusals by the relay use up places too.
  for (int i = 1; i < 100; ++i) ASSERT_EQ(dial().body, code_of(kTelephonyUnavailable)) << i;
  EXPECT_EQ(dial().body, code_of(kTelephonyForbidden));
  // 1 + 99 requests arrived; the repeat and the 101st id were stopped before sending.
  EXPECT_EQ(server_.request_count(), 100u);
  // A request id that is no UUID never reaches the command.
  auto refused = dial({{"requestId", "not-a-uuid"}});
  // Has to hold before the next line, since get<std::string>() throws on a value that is not a
  // string.
  ASSERT_TRUE(refused.body.is_string());
  EXPECT_THAT(refused.body.get<std::string>(), ::testing::HasSubstr("requestId"));
}

TEST_F(DialCommandTest, AnUnreachableRelayLeavesTheOutcomeUnknown) {
  // Replaces the fixture's override with a port where no relay is expected to listen; the
  // destructor clears it as usual.
  telephony_dial::set_relay_origin_override("http://127.0.0.1:1");
  EXPECT_EQ(dial().body, code_of(kTelephonyOutcomeUnknown));
}

// Same relay and arguments as the base fixture, but with the production identifier, so dial()'s
// default local address is now refused.
class ProductionBundleDialTest : public DialCommandTest {
 protected:
  ProductionBundleDialTest() : DialCommandTest("de.zez-ov.cti") {}
};

TEST_F(ProductionBundleDialTest, DialsOnlyTheProductionOrigin) {
  EXPECT_EQ(dial({{"relayBaseUrl", "http://127.0.0.1:3102"}}).body, code_of(kTelephonyForbidden));
  EXPECT_EQ(dial({{"relayBaseUrl", "https://relay.staging.zez-ov.de/"}}).body, code_of(kTelephonyForbidden));
  EXPECT_EQ(server_.request_count(), 0u);
  // The seam sends the production origin's request to the in-process relay instead.
  EXPECT_EQ(dial({{"relayBaseUrl", "https://api.zez-ov.de/"}}).status, 200);
}

}  // namespace
}  // namespace vir::test
