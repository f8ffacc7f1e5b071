/*
 * Drives http_perform against servers running inside the test process and checks what comes back
 * as well as what the servers recorded. A test gives HttpTestServer a handler that shapes the
 * reply, builds a request with get or post, performs it, and reads either the response or an error
 * holding a kind and, once a head has arrived, a status. Trusted certificates and host addresses
 * come from set_http_test_overrides, whose effect outlasts a single call, so the fixture clears it
 * after each test. Connections can also be kept from one http_perform call to the next, which the
 * last two tests measure by counting connections.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include "support/http_test_server.h"
#include "support/test_ca.h"

namespace vir::platform {
// Readable failure messages for the error enum.
void PrintTo(HttpError error, std::ostream* out) {
  // The enumerator's number is the index, so the names must stand in the order in which HttpError
  // declares its values: 0 prints InvalidRequest, 3 prints Timeout. GoogleTest finds PrintTo by
  // argument-dependent lookup, which is why it lives in the enum's own namespace.
  constexpr const char* names[] = {"InvalidRequest", "Connect",          "Tls",
                                   "Timeout",        "ResponseTooLarge", "Protocol"};
  *out << names[static_cast<int>(error)];
}
}  // namespace vir::platform

namespace {

using namespace std::chrono_literals;
using vir::platform::http_perform;
using vir::platform::HttpError;
using vir::platform::HttpRequest;
using vir::platform::set_http_test_overrides;
using vir::test::BodyFraming;
using vir::test::HttpTestRequest;
using vir::test::HttpTestResponse;
using vir::test::HttpTestScheme;
using vir::test::HttpTestServer;
using vir::test::test_ca;

// Gives a request that http_perform accepts as it is, so a test changes just the field it is
// about.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  // A deadline of zero is refused as InvalidRequest, so one is set here. Tests about timing
  // replace it with a shorter one.
  request.deadline = 20s;
  // Leaves room for the largest reply read under this default, the 30000 bytes of the observer
  // test. The cap test sets 4096 instead.
  request.max_response_bytes = 65536;
  return request;
}

// Leaves the status at its default, which the tests that never set one expect to be 200.
HttpTestResponse ok_text(std::string body) {
  HttpTestResponse response;
  response.body = std::move(body);
  return response;
}

class HttpTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early, so a trusted test CA or a forced address
  // cannot leak into the next test.
  void TearDown() override { set_http_test_overrides({}, std::nullopt); }
};

// A 429 is still a response, not an error: http_perform fails when the exchange fails, whatever
// the server's status says.
TEST_F(HttpTest, SendsRequestHeadersAndCollectsResponseHeaders) {
  HttpTestServer server([](const HttpTestRequest&) {
    HttpTestResponse response = ok_text(R"({"ok":true})");
    response.status = 429;
    // The same header name twice in different case. Lookup ignores case and gives the first in
    // order of arrival, so asking for X-TRACE below finds "first".
    response.headers = {{"Retry-After", "2.128"}, {"X-Trace", "first"}, {"x-trace", "second"}};
    return response;
  });
  HttpRequest request = get(server.url("/v1/search?q=a+b&limit=5"));
  // The empty value matters because curl drops a custom header written as a name and a colon with
  // nothing after it. It has to be passed in curl's special form to reach the server at all.
  request.headers = {{"Authorization", "Bearer token-value"}, {"X-Api-Key", "key"}, {"X-Empty", ""}};

  auto response = http_perform(request);

  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 429);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->header("retry-after"), "2.128");
  EXPECT_EQ(response->header("X-TRACE"), "first");
  // An absent header is nullopt, distinct from one that is present and empty, as X-Empty is on the
  // server side.
  EXPECT_EQ(response->header("Set-Cookie"), std::nullopt);

  // Fatal on purpose: front() on an empty list would be undefined behaviour.
  ASSERT_EQ(server.request_count(), 1u);
  const HttpTestRequest seen = server.requests().front();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/search?q=a+b&limit=5");
  EXPECT_EQ(seen.header("authorization"), "Bearer token-value");
  EXPECT_EQ(seen.header("x-api-key"), "key");
  EXPECT_EQ(seen.header("x-empty"), "");
  // Nothing may be added that the caller did not ask for: a GET carries neither a content type nor
  // a cookie.
  EXPECT_EQ(seen.header("content-type"), std::nullopt);
  EXPECT_EQ(seen.header("cookie"), std::nullopt);
}

TEST_F(HttpTest, DeliversRequestBodiesIntact) {
  std::string binary(300 * 1024, '\0');
  // As 7 and 256 share no factor, each run of 256 bytes holds every byte value once, among them
  // NUL, CR and LF. Index 1 gives 7 and index 37 gives 259 % 256 = 3. A body cut at a NUL or
  // altered at a line end would therefore show.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 % 256);
  // An empty content_type means that the request sets no such header, not that it sends an empty
  // one.
  struct Case {
    std::string method;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "application/json", R"({"destination":"+4930123456"})"},
      {"POST", "application/x-www-form-urlencoded", "grant_type=refresh_token&refresh_token=a%2Bb"},
      {"POST", "application/octet-stream", binary},  // large enough that curl would wait for 100-continue
      {"POST", "application/json", ""},
      {"POST", "", "no type of our own"},
      {"PUT", "application/json", R"({"revision":3})"},
      {"DELETE", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.content_type);
    // A new server for each case, so a count of one and the front of the list belong to this case
    // alone.
    HttpTestServer server([](const HttpTestRequest&) { return ok_text("done"); });
    HttpRequest request = get(server.url("/v1/items"));
    request.method = c.method;
    request.body = c.body;
    if (!c.content_type.empty()) request.headers = {{"Content-Type", c.content_type}};

    auto response = http_perform(request);

    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "done");
    ASSERT_EQ(server.request_count(), 1u);
    const HttpTestRequest seen = server.requests().front();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    // curl labels a POST body as a web form when told nothing else. The cases without a type check
    // that this default is held back and the server sees no Content-Type.
    EXPECT_EQ(seen.header("content-type"),
              c.content_type.empty() ? std::nullopt : std::optional<std::string>(c.content_type));
  }
}

// One server serves all cases, so the single count at the end covers every case whose URL points
// to it.
TEST_F(HttpTest, RefusesUnsafeHeadersAndBadRequestsWithoutSending) {
  HttpTestServer server([](const HttpTestRequest&) { return ok_text("reached"); });
  struct Case {
    const char* what;
    HttpRequest request;
  };
  // The bad header comes second, after a valid one, so a check that looked at the first header
  // alone would let it through.
  auto with_header = [&](std::string name, std::string value) {
    HttpRequest request = get(server.url());
    request.headers = {{"Accept", "application/json"}, {std::move(name), std::move(value)}};
    return request;
  };
  // Starts from a valid request and applies one change, so a refusal can be put down to that
  // change.
  auto changed = [&](auto change) {
    HttpRequest request = get(server.url());
    change(request);
    return request;
  };
  // A CR or LF in a value would end the header line and let the rest pass as a header of its own,
  // here X-Injected. The NUL value is built with an explicit length of 7, because a plain literal
  // would end at "abc" and be valid.
  const Case cases[] = {
      {"CRLF in value", with_header("Authorization", "Bearer abc\r\nX-Injected: 1")},
      {"LF in value", with_header("Authorization", "Bearer abc\nX-Injected: 1")},
      {"CR in value", with_header("Authorization", "Bearer abc\rX")},
      {"NUL in value", with_header("X-Api-Key", std::string("abc\0def", 7))},
      {"tab in value", with_header("X-Api-Key", "abc\tdef")},
      {"DEL in value", with_header("X-Api-Key", "abc\x7f")},
      {"space in name", with_header("X Api", "v")},
      {"colon in name", with_header("X-Api:Key", "v")},
      {"empty name", with_header("", "v")},
      {"ftp scheme", changed([](HttpRequest& r) { r.url = "ftp://127.0.0.1/file"; })},
      {"file scheme", changed([](HttpRequest& r) { r.url = "file:///etc/passwd"; })},
      {"no URL", changed([](HttpRequest& r) { r.url = "not a url"; })},
      {"space in URL", changed([&](HttpRequest& r) { r.url = server.url("/a b"); })},
      {"newline in URL", changed([&](HttpRequest& r) { r.url = server.url("/a\r\nX: y"); })},
      {"GET with body", changed([](HttpRequest& r) { r.body = "x"; })},
      {"method with space", changed([](HttpRequest& r) { r.method = "GET /x"; })},
      {"empty method", changed([](HttpRequest& r) { r.method = ""; })},
      {"no deadline", changed([](HttpRequest& r) { r.deadline = 0ms; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = http_perform(c.request);
    // Must be fatal, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().error, HttpError::InvalidRequest);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpTest, ReturnsRedirectsWithoutFollowingThem) {
  HttpTestServer server([](const HttpTestRequest& request) {
    // Following the redirect would give a 200 with "followed" and a second request. The checks on
    // the status and on the count each rule that out.
    if (request.target == "/target") return ok_text("followed");
    HttpTestResponse response;
    response.status = 302;
    response.headers = {{"Location", "/target"}};
    return response;
  });

  auto response = http_perform(get(server.url("/start")));

  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("location"), "/target");
  EXPECT_EQ(server.request_count(), 1u);
}

// The cap is inclusive: 4096 bytes fit and 4097 do not. With a declared length the head already
// tells. A body that ends when the connection closes has to be counted as it arrives.
TEST_F(HttpTest, CapsTheResponseBody) {
  struct Case {
    const char* what;
    BodyFraming framing;
    std::size_t body_size;
    bool fits;
  };
  const Case cases[] = {
      {"declared length at the cap", BodyFraming::ContentLength, 4096, true},
      {"declared length over the cap", BodyFraming::ContentLength, 4097, false},
      {"undeclared body at the cap", BodyFraming::UntilClose, 4096, true},
      {"undeclared body over the cap", BodyFraming::UntilClose, 4097, false},
      {"undeclared body far over the cap", BodyFraming::UntilClose, 1024 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The handler holds c by reference. That works because the server is destroyed at the end of
    // each round, while c is still alive.
    HttpTestServer server([&](const HttpTestRequest&) {
      HttpTestResponse response = ok_text(std::string(c.body_size, 'a'));
      response.framing = c.framing;
      return response;
    });
    HttpRequest request = get(server.url());
    request.max_response_bytes = 4096;

    auto response = http_perform(request);

    if (c.fits) {
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->body.size(), c.body_size);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().error, HttpError::ResponseTooLarge);
      // The head had arrived before the body was refused, so the error still carries its status.
      EXPECT_EQ(response.error().status, 200);
    }
  }

  // A declared length over the cap is refused from the head alone, before any of the body arrives.
  HttpTestServer declares_too_much([](const HttpTestRequest&) {
    HttpTestResponse response = ok_text(std::string(10, 'a'));
    // The head promises 5000000 bytes, the body has 10 and none is sent. The size error can then
    // come from the declared length alone; a client that waited for the body would see a broken
    // exchange instead.
    response.headers = {{"Content-Length", "5000000"}};
    response.faults.close_after_body_bytes = 0;
    return response;
  });
  HttpRequest request = get(declares_too_much.url());
  request.max_response_bytes = 4096;
  auto response = http_perform(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().error, HttpError::ResponseTooLarge);
}

// The limit is on total time, not on silence. In the trickling case a byte arrives every half
// second, so a timeout that restarted with each byte would let the exchange run to its end.
TEST_F(HttpTest, OneDeadlineCoversTheWholeExchange) {
  struct Case {
    const char* what;
    vir::test::HttpTestFaults faults;
    bool head_arrives;
  };
  vir::test::HttpTestFaults slow_head;
  slow_head.delay_before_head = 30s;
  vir::test::HttpTestFaults trickling;  // 60 bytes, one every 500 ms: 30 s in all
  trickling.trickle_bytes = 1;
  trickling.trickle_interval = 500ms;
  const Case cases[] = {{"head never comes", slow_head, false}, {"body still trickling", trickling, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer server([&](const HttpTestRequest&) {
      HttpTestResponse response = ok_text(std::string(60, 'a'));
      response.faults = c.faults;
      return response;
    });
    HttpRequest request = get(server.url());
    // Long enough for the head and about three of the 60 trickled bytes to arrive, and a twentieth
    // of the server's 30 s.
    request.deadline = 1500ms;

    // A steady clock, so an adjustment of the system time cannot distort the measured span.
    const auto start = std::chrono::steady_clock::now();
    auto response = http_perform(request);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().error, HttpError::Timeout);
    // The status tells the two timeouts apart: it is set when the head came before the deadline
    // and empty when it did not.
    EXPECT_EQ(response.error().status.has_value(), c.head_arrives);
    // Guards against a Timeout reported too early. The bound lies 500 ms under the deadline to
    // leave slack for timer rounding.
    EXPECT_GE(elapsed, 1000ms);
    EXPECT_LT(elapsed, 15s);  // far below the 30 s the server would take
  }
}

TEST_F(HttpTest, ReportsAConnectionDroppedMidBody) {
  HttpTestServer server([](const HttpTestRequest&) {
    HttpTestResponse response = ok_text(std::string(1000, 'a'));
    // The connection closes after 100 of the 1000 bytes. The short body must come back as an error
    // with the status kept, never as a shortened success.
    response.faults.close_after_body_bytes = 100;
    return response;
  });

  auto response = http_perform(get(server.url()));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().error, HttpError::Protocol);
  EXPECT_EQ(response.error().status, 200);
}

TEST_F(HttpTest, ReportsARefusedConnection) {
  // Declared outside the block because it must outlive the server. Once the block ends the server
  // is gone, so its port, in use a moment ago, has no listener.
  std::string url;
  {
    HttpTestServer gone([](const HttpTestRequest&) { return ok_text(""); });
    url = gone.url();
  }
  auto response = http_perform(get(url));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().error, HttpError::Connect);
}

TEST_F(HttpTest, IgnoresProxyEnvironmentVariables) {
  HttpTestServer server([](const HttpTestRequest&) { return ok_text("direct"); });
  // A proxy that does not exist: using it would fail the request.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("all_proxy", "http://127.0.0.1:9", 1);
  // No fatal check stands between setting and unsetting the variables. An early return there would
  // leave the proxy set for later tests in this process.
  auto response = http_perform(get(server.url()));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("all_proxy");

  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "direct");
}

TEST_F(HttpTest, TrustsOnlyVerifiedCertificatesForTheRightHost) {
  // The two servers differ in certificate, not in how they are reached, so the host name check is
  // the one thing that can tell them apart once the CA is trusted.
  HttpTestServer good([](const HttpTestRequest&) { return ok_text("secure"); }, HttpTestScheme::Https,
                      test_ca().localhost);
  HttpTestServer wrong_host([](const HttpTestRequest&) { return ok_text("wrong host"); },
                            HttpTestScheme::Https, test_ca().other_host);

  // Without the test CA the certificate chains to nothing the system trusts.
  auto untrusted = http_perform(get(good.url()));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().error, HttpError::Tls);

  // From here on the test CA is trusted, so a failure below can no longer be blamed on an unknown
  // issuer.
  set_http_test_overrides({}, test_ca().ca_file);
  auto trusted = http_perform(get(good.url()));
  ASSERT_TRUE(trusted.has_value());
  EXPECT_EQ(trusted->body, "secure");

  // Signed by the trusted CA, but for another host name.
  auto mismatched = http_perform(get(wrong_host.url()));
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().error, HttpError::Tls);

  // Two attempts were made on this server but one request arrived: the untrusted one failed in the
  // handshake, before any HTTP was sent. The same holds for the wrong host, which saw none.
  EXPECT_EQ(good.request_count(), 1u);
  EXPECT_EQ(wrong_host.request_count(), 0u);
}

TEST_F(HttpTest, TestOverridesSendARealHostNameToALoopbackDouble) {
  HttpTestServer server([](const HttpTestRequest&) { return ok_text("double"); }, HttpTestScheme::Https);
  // The port is known only once the server runs. The override entry has curl's form
  // host:port:address, so it applies to this port and no other.
  const std::string authority = "api.example.test:" + std::to_string(server.port());
  // The server uses its default certificate here. It has to cover api.example.test, because the
  // name in the URL is what gets verified, not 127.0.0.1.
  set_http_test_overrides({authority + ":127.0.0.1"}, test_ca().ca_file);

  auto response = http_perform(get("https://" + authority + "/v1/contacts"));

  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "double");
  ASSERT_EQ(server.request_count(), 1u);
  // The override changes where the connection goes and nothing else: the Host header still carries
  // the name and the non-default port.
  EXPECT_EQ(server.requests().front().header("host"), authority);
}

}  // namespace

namespace {

TEST_F(HttpTest, AnObserverSeesTheHeadAndEveryPieceAndMayStopTheExchange) {
  HttpTestServer server([](const HttpTestRequest&) {
    HttpTestResponse response = ok_text(std::string(30000, 'b'));
    // The body leaves in three pieces of 10000 bytes, 10 ms apart, so the observer has to cope
    // with a body that arrives in parts.
    response.faults.trickle_bytes = 10000;
    response.faults.trickle_interval = 10ms;
    return response;
  });

  long head_status = 0;
  std::string seen;
  vir::platform::HttpObserver observer;
  observer.on_head = [&](const vir::platform::HttpResponse& head) {
    head_status = head.status;
    // The head is shown before any of the body. A body already present would make this return
    // false, which stops the exchange and fails the test.
    return head.body.empty();
  };
  observer.on_body = [&](std::string_view chunk) {
    // Appending copies the bytes, so nothing depends on how long the chunk stays valid after the
    // callback returns.
    seen += chunk;
    return true;
  };
  auto response = http_perform(get(server.url()), observer);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(head_status, 200);
  // Observing does not use up the body: it is still collected in the response.
  EXPECT_EQ(seen, response->body);
  EXPECT_EQ(seen.size(), 30000u);

  // Each callback can end the exchange; it then fails as a broken one, with the status it had.
  struct Case {
    const char* name;
    vir::platform::HttpObserver observer;
  };
  std::vector<Case> cases(3);
  // Starts with no callback set, then gives each case exactly one, so the stop can come from that
  // callback alone.
  cases[0] = {"head", {}};
  cases[0].observer.on_head = [](const vir::platform::HttpResponse&) { return false; };
  cases[1] = {"body", {}};
  cases[1].observer.on_body = [](std::string_view) { return false; };
  cases[2] = {"keep going", {}};
  cases[2].observer.keep_going = [] { return false; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stopped = http_perform(get(server.url()), c.observer);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().error, HttpError::Protocol);
  }
}

}  // namespace

namespace {

// Takes the deadline and size cap from get. It does not mark the request as harmless to repeat,
// which decides below whether a kept connection may be used.
HttpRequest post(std::string url, std::string body) {
  HttpRequest request = get(std::move(url));
  request.method = "POST";
  request.body = std::move(body);
  return request;
}

TEST_F(HttpTest, RepeatedExchangesKeepTheirConnectionButARequestThatMustNotRunTwiceOpensANewOne) {
  set_http_test_overrides({}, test_ca().ca_file);
  HttpTestServer server([](const HttpTestRequest& request) { return ok_text(request.method + " answered"); },
                        HttpTestScheme::Https);
  // Without this the count of one after three requests could not hold, since reuse needs both
  // sides to leave the connection open.
  server.keep_connections();

  for (int i = 0; i < 3; ++i) {
    auto response = http_perform(get(server.url("/contacts")));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "GET answered");
  }
  EXPECT_EQ(server.connection_count(), 1u);

  // Had the peer dropped a kept connection unseen, curl would send the request once more.
  for (int i = 0; i < 2; ++i) {
    auto created = http_perform(post(server.url("/contacts"), "{}"));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->body, "POST answered");
  }
  // One connection from the three GETs plus a new one for each of the two POSTs makes 3.
  EXPECT_EQ(server.connection_count(), 3u);

  // A search sent as a POST may take the kept one.
  HttpRequest search = post(server.url("/contacts/search"), "{}");
  // The flag, not the method, decides: with it a POST reuses a connection and the count stays at
  // 3.
  search.harmless_to_repeat = true;
  ASSERT_TRUE(http_perform(search).has_value());
  EXPECT_EQ(server.connection_count(), 3u);
  // Three GETs, two creating POSTs and one search: each was sent exactly once.
  EXPECT_EQ(server.request_count(), 6u);
}

TEST_F(HttpTest, AKeptConnectionNeverOutlivesAChangeOfTrustOrAddress) {
  HttpTestServer server([](const HttpTestRequest&) { return ok_text("secure"); }, HttpTestScheme::Https);
  server.keep_connections();
  const std::string authority = "api.example.test:" + std::to_string(server.port());

  set_http_test_overrides({authority + ":127.0.0.1"}, test_ca().ca_file);
  ASSERT_TRUE(http_perform(get("https://" + authority + "/")).has_value());
  // The second request proves that a connection really is kept. Without one to reuse, the steps
  // below would prove nothing.
  ASSERT_TRUE(http_perform(get("https://" + authority + "/")).has_value());
  EXPECT_EQ(server.connection_count(), 1u);

  // The test CA no longer trusted: neither the open connection nor its TLS session may carry on.
  set_http_test_overrides({authority + ":127.0.0.1"}, std::nullopt);
  auto untrusted = http_perform(get("https://" + authority + "/"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().error, HttpError::Tls);

  // Nor the address the host name was given.
  set_http_test_overrides({}, test_ca().ca_file);
  auto unresolved = http_perform(get("https://" + authority + "/"));
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().error, HttpError::Connect);
  // Just the first two requests arrived; neither refused attempt got as far as sending one.
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
