// The test flavour's switches read from the environment at start-up.

#include "lib/test_seams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"
#include "support/test_ca.h"

namespace vir::test {
namespace {

// Sends a real request for a public host name, which the overrides redirect to a local server. The
// URL, the Host header and the name checked in the certificate stay those of the real host; only
// the connection goes elsewhere.
TEST(HttpTestOverrides, TheEnvironmentRoutesARealHostToALoopbackDoubleKeepingHostAndServerName) {
  HttpTestServer server(
      [](const HttpTestRequest&) {
        HttpTestResponse response;
        response.body = R"({"ok":true})";
        return response;
      },
      HttpTestScheme::Https, issue_test_certificate("DNS:api.lexware.io"));
  TempHome home;
  // Entries are separated by commas and read as host, port, target address and target port; the
  // blanks around them are tolerated. The first entry is for a different host and must not affect
  // this request, which belongs to the second one.
  home.set_env(
      "VIR_TEST_HTTP_CONNECT_TO",
      " api.example.invalid:443:127.0.0.1:1 , api.lexware.io:443:127.0.0.1:" + std::to_string(server.port()));
  // The server's certificate is issued by the test authority, so that authority must be added for
  // the TLS check to succeed.
  home.set_env("VIR_TEST_HTTP_EXTRA_CA", test_ca().ca_file);
  // Reads the variables at this moment, so both must be set before the call.
  apply_http_test_overrides_from_environment();

  platform::HttpRequest request;
  request.method = "GET";
  request.url = "https://api.lexware.io/v1/profile";
  request.deadline = std::chrono::seconds(20);
  request.max_response_bytes = 1024;
  auto response = platform::http_perform(request);
  // The overrides apply to the whole process. They are reset before the first ASSERT, since a
  // failure there would leave the test with the redirection still active.
  platform::set_http_test_overrides(platform::HttpTestOverrides{});

  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("host"), "api.lexware.io");
  EXPECT_EQ(server.requests()[0].target, "/v1/profile");
}

TEST(RelayIdleLimit, OnlyAWholeNumberOfMillisecondsInRangeShortensTheLimit) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::chrono::milliseconds> limit;
  };
  TempHome home;
  // The accepted range is 1 to 3,600,000 ms, one hour, with both ends included. Signs, units and
  // blanks are refused, not skipped, and the last value is larger than 64 bits can hold, so it
  // must be rejected and not wrap round. A refused value gives no limit, just like an unset
  // variable.
  for (const Case& c : std::vector<Case>{{"2000", std::chrono::milliseconds(2000)},
                                         {"1", std::chrono::milliseconds(1)},
                                         {"3600000", std::chrono::milliseconds(3'600'000)},
                                         {std::nullopt, std::nullopt},
                                         {"", std::nullopt},
                                         {"0", std::nullopt},
                                         {"-5", std::nullopt},
                                         {"3600001", std::nullopt},
                                         {"2s", std::nullopt},
                                         {" 2000", std::nullopt},
                                         {"99999999999999999999", std::nullopt}}) {
    // An empty optional removes the variable, which is a different case from setting it to an
    // empty text; the list has both.
    home.set_env("VIR_TEST_RELAY_IDLE_LIMIT_MS", c.value);
    EXPECT_EQ(relay_idle_limit_from_environment(), c.limit) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vir::test
