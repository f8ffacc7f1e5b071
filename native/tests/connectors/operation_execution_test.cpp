#include "connectors/operation_execution.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/business_oauth.h"
#include "platform/http.h"
#include "support/connector_harness.h"
#include "support/printers.h"

namespace vir::business_connectors {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BusinessApiServer;
using test::HttpTestRequest;
using test::HttpTestResponse;
using test::json_answer;
using test::RecordingClock;
using test::run_to_end;

using test::operation;
using test::provider;

std::string url_of(std::string_view key, std::string_view id,
                   std::optional<QueryPairs> query = std::nullopt) {
  auto url = operation_url_with_query(provider(key), operation(key, id), query);
  return url ? *url : std::string(url.error().text);
}

TEST(OperationUrl, TheFixedQueryIsKeptAndPermittedPairsFollowItFormEncoded) {
  const std::string vouchers =
      "https://api.lexware.io/v1/"
      "voucherlist?voucherType=invoice,downpaymentinvoice&voucherStatus=any&archived="
      "false&sort=voucherDate,DESC";
  EXPECT_EQ(url_of("lexware", "lookup-vouchers"), vouchers);
  EXPECT_EQ(url_of("lexware", "lookup-vouchers", QueryPairs{{"contactId", "a b&c=d/ä"}}),
            vouchers + "&contactId=a+b%26c%3Dd%2F%C3%A4");
  EXPECT_EQ(url_of("lexware", "lookup-vouchers", QueryPairs{}), vouchers);
  // An empty query on a path without one leaves an empty query.
  EXPECT_EQ(url_of("lexware", "validate-profile", QueryPairs{}), "https://api.lexware.io/v1/profile?");
  EXPECT_EQ(url_of("microsoft-365", "validate-contacts"),
            "https://graph.microsoft.com/v1.0/me/contacts?$select=id&$top=1");

  struct Case {
    const char* name;
    QueryPairs query;
  };
  QueryPairs seventeen;
  for (int i = 0; i < 17; ++i) seventeen.emplace("p" + std::to_string(i), "v");
  const Case refused[] = {
      {"a name the operation does not allow", {{"contactid", "x"}}},
      {"a value of 2,049 bytes", {{"contactId", std::string(2049, 'x')}}},
      {"an empty value", {{"contactId", ""}}},
      {"a tab", {{"contactId", "a\tb"}}},
      {"a C1 control", {{"contactId", "a\xc2\x85"}}},
      {"17 pairs", seventeen},
  };
  for (const Case& c : refused)
    EXPECT_EQ(url_of("lexware", "lookup-vouchers", c.query), kBusinessConnectorQueryForbidden.text) << c.name;
  EXPECT_EQ(url_of("lexware", "lookup-contacts", QueryPairs{{"contactId", "x"}}),
            kBusinessConnectorQueryForbidden.text);
  EXPECT_NE(url_of("lexware", "lookup-vouchers", QueryPairs{{"contactId", std::string(2048, 'x')}}),
            kBusinessConnectorQueryForbidden.text);
}

TEST(OperationUrl, TheOriginAndThePathMustStayAnHttpsOrigin) {
  struct Case {
    std::optional<std::string> origin;
    std::string path;
  };
  const Case cases[] = {
      {std::nullopt, "/v1/profile"},
      {"http://api.lexware.io", "/v1/profile"},
      {"HTTPS://api.lexware.io", "/v1/profile"},
      {"https://user@api.lexware.io", "/v1/profile"},
      {"https://api.lexware.io/v1", "/profile"},
      {"https://api.lexware.io?x=1", "/v1/profile"},
      {"https://api.lexware.io#f", "/v1/profile"},
      {"https://api.lexware.io", "//evil.example/v1/profile"},
      {"https://api.lexware.io", "https://evil.example/v1/profile"},
      {"https://api.lexware.io", "/v1/profile#top"},
      {"https://api.lexware.io", "https://api.lexware.io:8443/v1/profile"},
  };
  for (const Case& c : cases) {
    RuntimeProvider changed = provider("lexware");
    changed.api_origin = c.origin;
    RuntimeOperation path = operation("lexware", "validate-profile");
    path.path = c.path;
    EXPECT_EQ(operation_url_with_query(changed, path, std::nullopt).error(), kBusinessConnectorCatalogInvalid)
        << c.origin.value_or("(none)") << " " << c.path;
  }
  RuntimeProvider slash = provider("lexware");
  slash.api_origin = "https://api.lexware.io/";
  EXPECT_EQ(*operation_url_with_query(slash, operation("lexware", "validate-profile"), std::nullopt),
            "https://api.lexware.io/v1/profile");
}

TEST(OperationUrl, SafeQueryParameterNames) {
  for (const std::string& name :
       std::vector<std::string>{"a", "contactId", "x.y_z-1", "a" + std::string(79, 'b')})
    EXPECT_TRUE(safe_query_parameter_name(name)) << name;
  for (const std::string& name :
       std::vector<std::string>{"", "1a", "_a", "$top", "a b", "a$", std::string(81, 'a')})
    EXPECT_FALSE(safe_query_parameter_name(name)) << name;
}

TEST(OperationBody, APostSendsCompactSortedJsonWithinItsLimit) {
  const RuntimeOperation& create = operation("superchat", "create-contact");
  EXPECT_EQ(*operation_request_body(create, std::nullopt), "null");
  EXPECT_EQ(*operation_request_body(create, json::parse(R"({"z": 1, "a": {"y": [1, 2], "b": null}})")),
            R"({"a":{"b":null,"y":[1,2]},"z":1})");
  const std::size_t limit = create.maximum_request_bytes;
  const json exact = std::string(limit - 2, 'x');
  EXPECT_EQ(operation_request_body(create, exact)->value().size(), limit);
  EXPECT_EQ(operation_request_body(create, json(std::string(limit - 1, 'x'))).error(),
            kBusinessConnectorRequestTooLarge);

  const RuntimeOperation& read = operation("superchat", "discover-contact-attributes");
  EXPECT_EQ(*operation_request_body(read, std::nullopt), std::nullopt);
  EXPECT_EQ(operation_request_body(read, json::object()).error(), kBusinessConnectorRequestInvalid);
  for (const char* method : {"PUT", "get", "Post", ""}) {
    RuntimeOperation other = read;
    other.method = method;
    EXPECT_EQ(operation_request_body(other, std::nullopt).error(), kBusinessConnectorRequestInvalid)
        << method;
  }
}

TEST(OperationCredential, TheHeaderFollowsTheCredentialKindAndNeverCarriesAControlCharacter) {
  platform::HttpRequest bearer;
  ASSERT_TRUE(apply_credential(bearer, provider("lexware"), "token-1").has_value());
  ASSERT_EQ(bearer.headers.size(), 1u);
  EXPECT_EQ(bearer.headers[0].name, "Authorization");
  EXPECT_EQ(bearer.headers[0].value, "Bearer token-1");

  platform::HttpRequest key;
  ASSERT_TRUE(apply_credential(key, provider("superchat"), "key-ä-1").has_value());
  EXPECT_EQ(key.headers[0].name, "X-API-KEY");
  EXPECT_EQ(key.headers[0].value, "key-ä-1");

  platform::HttpRequest unused;
  RuntimeProvider named = provider("lexware");
  named.credential_header_name = "X-API-KEY";
  EXPECT_EQ(apply_credential(unused, named, "t").error(), kBusinessConnectorCredentialKindUnsupported);
  EXPECT_EQ(apply_credential(unused, provider("csv"), "t").error(),
            kBusinessConnectorCredentialKindUnsupported);
  RuntimeProvider bad_header = provider("superchat");
  bad_header.credential_header_name = "x-api-key";
  EXPECT_EQ(apply_credential(unused, bad_header, "t").error(), kBusinessConnectorCatalogInvalid);

  for (const std::string& token : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", "a\tb",
                                                           std::string("a\0b", 3), "a\x7f", "a\xc2\x9f"}) {
    EXPECT_EQ(apply_credential(unused, provider("hubspot"), token).error(), kBusinessOAuthCredentialInvalid);
    EXPECT_EQ(apply_credential(unused, provider("superchat"), token).error(),
              kBusinessConnectorCredentialInvalid);
  }
  EXPECT_TRUE(unused.headers.empty());
}

TEST(RetryAfter, WholeAndFractionalSecondsUpToTheCap) {
  struct Case {
    std::string_view header;
    std::optional<std::chrono::milliseconds> delay;
  };
  const Case cases[] = {
      {"2", 2000ms},
      {"0", 0ms},
      {"+3", 3000ms},
      {"4.999", 4999ms},
      {"120", 5000ms},
      {"2.128", 2128ms},
      {"2.5", 2500ms},
      {"0.0001", 1ms},
      {"0.0010", 1ms},
      {"1.0000", 1000ms},
      {"99999999999999999999999", 5000ms},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1 2", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"2\x01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(retry_after_delay(c.header), c.delay) << c.header;
}

TEST(BoundedJson, ExactlyOneJsonValue) {
  EXPECT_EQ(*read_bounded_json(" \n{\"b\":1,\"a\":[true]}\t "), json::parse(R"({"a":[true],"b":1})"));
  for (std::string_view body : {"", " ", "{} {}", "{}x", "{\"a\":", "\"\xff\""})
    EXPECT_EQ(read_bounded_json(body).error(), kBusinessConnectorResponseInvalid) << body;
  EXPECT_EQ(read_bounded_json(std::string(600, '[') + std::string(600, ']')).error(),
            kBusinessConnectorResponseInvalid);
  EXPECT_TRUE(read_bounded_json(std::string(500, '[') + std::string(500, ']')).has_value());
}

// ---------------------------------------------------------------------------------------------------
// Requests against the HTTPS double.

// Answers the scripted responses in order, then the last one again.
class Script {
 public:
  explicit Script(std::vector<HttpTestResponse> responses) : responses_(responses.begin(), responses.end()) {}
  test::HttpTestHandler handler() {
    return [this](const HttpTestRequest&) {
      std::lock_guard lock(mutex_);
      HttpTestResponse next = responses_.front();
      if (responses_.size() > 1) responses_.pop_front();
      return next;
    };
  }

 private:
  std::mutex mutex_;
  std::deque<HttpTestResponse> responses_;
};

HttpTestResponse status(int code, std::vector<test::HttpTestHeader> headers = {}) {
  HttpTestResponse response = json_answer(code, json::object({{"status", code}}));
  for (auto& header : headers) response.headers.push_back(header);
  return response;
}

HttpTestResponse ok(const json& body = json::object({{"ok", true}})) { return json_answer(200, body); }

HttpTestResponse raw(int code, std::string body,
                     test::BodyFraming framing = test::BodyFraming::ContentLength) {
  HttpTestResponse response;
  response.status = code;
  response.body = std::move(body);
  response.framing = framing;
  return response;
}

class OperationRequests : public ::testing::Test {
 protected:
  std::expected<json, Code> execute(const RuntimeProvider& p, const RuntimeOperation& op,
                                    std::optional<json> body = std::nullopt,
                                    std::optional<QueryPairs> query = std::nullopt,
                                    std::string token = "token-0123456789abcdef") {
    const ConnectorClock connector_clock = clock.clock();
    auto answer = run_to_end(runtime, execute_operation(p, op, token, query, body, connector_clock));
    if (!answer) return std::unexpected(answer.error());
    return json::parse(answer->text);
  }
  std::expected<json, Code> execute(std::string_view key, std::string_view id,
                                    std::optional<json> body = std::nullopt) {
    return execute(provider(key), operation(key, id), std::move(body));
  }
  std::vector<std::chrono::milliseconds> waits() const { return clock.waits(); }

  platform::Runtime runtime{2};
  RecordingClock clock;
};

TEST_F(OperationRequests, ARequestIsSentAsTheCatalogSaysAndTheAnswerComesBackParsed) {
  Script script({ok(json::parse(R"({"z":1,"content":[{"y":1,"x":2}],"last":true,"a":{"d":2,"c":3}})"))});
  BusinessApiServer server(script.handler());
  auto answer = execute(provider("lexware"), operation("lexware", "lookup-vouchers"), std::nullopt,
                        QueryPairs{{"contactId", "a b"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(answer->dump(),
            R"({"a":{"c":3,"d":2},"content":[{"x":2,"y":1}],"first":true,"last":true,"number":0,)"
            R"("numberOfElements":1,"z":1})");

  auto post = execute("superchat", "create-contact", json::parse(R"({"last_name":"B","first_name":"A"})"));
  ASSERT_TRUE(post.has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(
      requests[0].target,
      "/v1/"
      "voucherlist?voucherType=invoice,downpaymentinvoice&voucherStatus=any&archived=false&sort=voucherDate,"
      "DESC&contactId=a+b&page=0&size=250");
  EXPECT_EQ(requests[0].header("host"), "api.lexware.io");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer token-0123456789abcdef");
  EXPECT_EQ(requests[0].header("content-type"), std::nullopt);
  EXPECT_EQ(requests[0].header("cookie"), std::nullopt);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/v1.0/contacts");
  EXPECT_EQ(requests[1].header("host"), "api.superchat.com");
  EXPECT_EQ(requests[1].header("x-api-key"), "token-0123456789abcdef");
  EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"first_name":"A","last_name":"B"})");
}

TEST_F(OperationRequests, AGetIsTriedThreeTimesWithGrowingWaits) {
  {
    Script script({status(503), status(503), ok()});
    BusinessApiServer server(script.handler());
    EXPECT_TRUE(execute("lexware", "validate-profile").has_value());
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(waits(), (std::vector{500ms, 1000ms}));
  }
  clock.clear();
  {
    Script script({status(503)});
    BusinessApiServer server(script.handler());
    EXPECT_EQ(execute("lexware", "validate-profile").error(), kBusinessConnectorProviderRejected);
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(waits(), (std::vector{500ms, 1000ms}));
  }
}

TEST_F(OperationRequests, ARateLimitWaitsWhatRetryAfterNames) {
  struct Case {
    std::optional<std::string> retry_after;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {"2", 2000ms},
      {"120", 5000ms},
      {"0", 0ms},
      {"2.128", 2128ms},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 500ms},
      {"-1", 500ms},
      {"+", 500ms},
      {"", 500ms},
      {std::nullopt, 500ms},
  };
  for (const Case& c : cases) {
    clock.clear();
    std::vector<test::HttpTestHeader> headers;
    if (c.retry_after) headers.push_back({"Retry-After", *c.retry_after});
    Script script({status(429, headers), ok()});
    BusinessApiServer server(script.handler());
    EXPECT_TRUE(execute("lexware", "validate-profile").has_value());
    EXPECT_EQ(waits(), std::vector{c.wait}) << c.retry_after.value_or("(none)");
    EXPECT_EQ(server.request_count(), 2u);
  }
}

TEST_F(OperationRequests, AWriteIsNeverRepeatedWhileASearchPostWaitsOutARateLimit) {
  for (int code : {429, 500, 503}) {
    clock.clear();
    Script script({status(code, {{"Retry-After", "1"}}), ok()});
    BusinessApiServer server(script.handler());
    EXPECT_EQ(execute("hubspot", "create-contact", json::object()).error(),
              kBusinessConnectorProviderRejected)
        << code;
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(waits().empty());
  }
  {
    Script script({status(429, {{"Retry-After", "2.128"}}), status(429), ok()});
    BusinessApiServer server(script.handler());
    EXPECT_TRUE(execute("hubspot", "lookup-contact", json::object()).has_value());
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(waits(), (std::vector{2128ms, 1000ms}));
    const auto requests = server.requests();
    for (const auto& request : requests) EXPECT_EQ(request.body, "{}");
  }
  clock.clear();
  {
    // Only the rate limit makes a search POST wait; a server error is its answer.
    Script script({status(503), ok()});
    BusinessApiServer server(script.handler());
    EXPECT_EQ(execute("superchat", "lookup-contact", json::object()).error(),
              kBusinessConnectorProviderRejected);
    EXPECT_EQ(server.request_count(), 1u);
  }
}

std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(OperationRequests, SendFailuresAreRetriedForAGetOnly) {
  platform::set_http_test_overrides(platform::HttpTestOverrides{
      {}, {"api.lexware.io:443:127.0.0.1:" + std::to_string(closed_port())}, test::test_ca().ca_file});
  EXPECT_EQ(execute("lexware", "validate-profile").error(), kBusinessConnectorRequestFailed);
  EXPECT_EQ(waits(), (std::vector{500ms, 1000ms}));
  clock.clear();
  EXPECT_EQ(execute("lexware", "create-contact", json::object()).error(), kBusinessConnectorRequestFailed);
  EXPECT_TRUE(waits().empty());
  platform::set_http_test_overrides(platform::HttpTestOverrides{});
}

TEST_F(OperationRequests, ARedirectIsARefusalAndItsTargetIsNeverAsked) {
  HttpTestResponse moved = status(302, {{"Location", "https://api.lexware.io/v1/elsewhere"}});
  Script script({moved, ok()});
  BusinessApiServer server(script.handler());
  EXPECT_EQ(execute("lexware", "validate-profile").error(), kBusinessConnectorProviderRejected);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/profile");
}

// A 401 is the credential refused, told apart from every other refusal and never repeated; a 403
// (a missing permission) stays a refusal of the request.
TEST_F(OperationRequests, A401RefusesTheCredentialAndIsNotRetried) {
  struct Case {
    const char* provider;
    const char* operation;
    std::optional<json> body;
    int status;
    Code code;
  };
  const Case cases[] = {
      {"lexware", "validate-profile", std::nullopt, 401, kBusinessConnectorCredentialRejected},
      {"lexware", "lookup-contacts", std::nullopt, 401, kBusinessConnectorCredentialRejected},
      {"superchat", "lookup-contact", json::object(), 401, kBusinessConnectorCredentialRejected},
      {"hubspot", "create-contact", json::object(), 401, kBusinessConnectorCredentialRejected},
      {"lexware", "validate-profile", std::nullopt, 403, kBusinessConnectorProviderRejected},
      {"lexware", "validate-profile", std::nullopt, 400, kBusinessConnectorProviderRejected},
  };
  for (const Case& c : cases) {
    clock.clear();
    Script script({status(c.status), ok()});
    BusinessApiServer server(script.handler());
    EXPECT_EQ(execute(c.provider, c.operation, c.body).error(), c.code) << c.provider << " " << c.operation;
    EXPECT_EQ(server.request_count(), 1u) << c.provider << " " << c.operation;
    EXPECT_TRUE(waits().empty());
  }
}

TEST_F(OperationRequests, AnAnswerMustBeOneJsonValueWithinTheLimit) {
  RuntimeOperation small = operation("lexware", "validate-profile");
  small.maximum_response_bytes = 64;
  const std::string exact = "\"" + std::string(62, 'x') + "\"";
  const std::string over = "\"" + std::string(63, 'x') + "\"";
  struct Case {
    const char* name;
    HttpTestResponse response;
    std::optional<Code> code;
  };
  const Case cases[] = {
      {"204", raw(204, ""), kBusinessConnectorResponseInvalid},
      {"empty 200", raw(200, ""), kBusinessConnectorResponseInvalid},
      {"trailing text", raw(200, "{\"a\":1} x"), kBusinessConnectorResponseInvalid},
      {"white space around", raw(200, " \r\n{\"a\":1}\n "), std::nullopt},
      {"declared, exactly the limit", raw(200, exact), std::nullopt},
      {"declared, one byte over", raw(200, over), kBusinessConnectorResponseTooLarge},
      {"streamed, exactly the limit", raw(200, exact, test::BodyFraming::UntilClose), std::nullopt},
      {"streamed, one byte over", raw(200, over, test::BodyFraming::UntilClose),
       kBusinessConnectorResponseTooLarge},
  };
  for (const Case& c : cases) {
    Script script({c.response, ok()});
    BusinessApiServer server(script.handler());
    auto answer = execute(provider("lexware"), small);
    if (c.code)
      EXPECT_EQ(answer.error(), *c.code) << c.name;
    else
      EXPECT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(server.request_count(), 1u) << c.name;
  }
}

TEST_F(OperationRequests, ABodyThatBreaksOffOrOutlastsTheDeadlineIsNotRetried) {
  RuntimeOperation quick = operation("lexware", "validate-profile");
  quick.timeout_milliseconds = 1000;
  HttpTestResponse broken = raw(200, "{\"a\":\"" + std::string(1000, 'x') + "\"}");
  broken.faults.close_after_body_bytes = 100;
  HttpTestResponse trickling = raw(200, "{\"a\":\"" + std::string(3000, 'x') + "\"}");
  trickling.faults.trickle_bytes = 100;
  trickling.faults.trickle_interval = 100ms;
  for (const HttpTestResponse& response : {broken, trickling}) {
    Script script({response, ok()});
    BusinessApiServer server(script.handler());
    EXPECT_EQ(execute(provider("lexware"), quick).error(), kBusinessConnectorResponseFailed);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(waits().empty());
  }
  // A head that does not come before the deadline is a send failure: a GET tries again.
  HttpTestResponse slow = ok();
  slow.faults.delay_before_head = 1500ms;
  Script script({slow, ok()});
  BusinessApiServer server(script.handler());
  EXPECT_TRUE(execute(provider("lexware"), quick).has_value());
  EXPECT_EQ(waits(), std::vector{500ms});
}

TEST_F(OperationRequests, ATokenWithALineBreakNeverLeavesTheProgram) {
  Script script({ok()});
  BusinessApiServer server(script.handler());
  EXPECT_EQ(execute(provider("lexware"), operation("lexware", "validate-profile"), std::nullopt, std::nullopt,
                    "token\r\nX-Injected: yes")
                .error(),
            kBusinessConnectorCredentialInvalid);
  EXPECT_EQ(execute(provider("hubspot"), operation("hubspot", "get-account-details"), std::nullopt,
                    std::nullopt, "token\nHost: evil.example")
                .error(),
            kBusinessOAuthCredentialInvalid);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(OperationRequests, AClientNeedsADeadline) {
  RuntimeOperation endless = operation("lexware", "validate-profile");
  endless.timeout_milliseconds = 0;
  EXPECT_EQ(execute(provider("lexware"), endless).error(), kBusinessConnectorClientFailed);
}

}  // namespace
}  // namespace vir::business_connectors
