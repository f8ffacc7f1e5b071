#pragma once

// Test-flavour switches read from the environment; a production build has none of them.

#if VIR_TEST_FLAVOUR

#include <chrono>
#include <optional>

#include "lib/startup.h"

namespace vir {

// VIR_TEST_BUNDLE_IDENTIFIER stands in for the compiled-in bundle identifier (to test the setup
// step's refusal); VIR_TEST_SINGLE_INSTANCE_KEY gives a test run its own single-instance key.
ShellOverrides shell_overrides_from_environment();

// VIR_TEST_URL_OPENER names a program (an absolute path) started in place of xdg-open with the URL,
// so a test reads what was opened and no browser starts.
std::optional<std::string> url_opener_program_from_environment();

// VIR_TEST_APPLICATION_CONTEXT_FAILURE makes the context build fail with its text.
std::optional<std::string> application_context_failure_from_environment();

// The HTTP layer's loopback routing for the business-API doubles, from VIR_TEST_HTTP_RESOLVE
// ("host:port:address" entries) and VIR_TEST_HTTP_CONNECT_TO ("host:port:connect-host:connect-port"
// entries), each a comma-separated list, and VIR_TEST_HTTP_EXTRA_CA (a PEM file trusted beside the
// system roots). Applied once at start-up; nothing set changes nothing.
void apply_http_test_overrides_from_environment();

// VIR_TEST_RELAY_IDLE_LIMIT_MS shortens the relay connection's idle limit, so a test sees a silent
// relay given up within seconds: a whole number of milliseconds from 1 to 3,600,000; anything else
// leaves the real limit.
std::optional<std::chrono::milliseconds> relay_idle_limit_from_environment();

}  // namespace vir

#endif
