/*
 * Reads each switch from the process environment and turns it into a typed value, with nullopt or
 * an empty list where the variable is unset. The HTTP routing is the exception: it is not returned
 * but handed straight to the HTTP layer.
 */
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/test_seams.h"
#include "platform/http.h"

namespace vir {
namespace {

// Keeps unset apart from set but empty: the first is nullopt, the second an empty string.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

ShellOverrides shell_overrides_from_environment() {
  return ShellOverrides{environment("VIR_TEST_BUNDLE_IDENTIFIER"),
                        environment("VIR_TEST_SINGLE_INSTANCE_KEY")};
}

std::optional<std::string> url_opener_program_from_environment() {
  return environment("VIR_TEST_URL_OPENER");
}

std::optional<std::string> application_context_failure_from_environment() {
  return environment("VIR_TEST_APPLICATION_CONTEXT_FAILURE");
}

void apply_http_test_overrides_from_environment() {
  // Cuts at commas, trims spaces and drops empty pieces: "a:1:x, ,b:2:y" gives the two entries
  // "a:1:x" and "b:2:y".
  auto entries = [](const char* name) {
    std::vector<std::string> list;
    std::string_view text = std::getenv(name) != nullptr ? std::getenv(name) : "";
    while (!text.empty()) {
      const auto comma = text.find(',');
      std::string_view entry = text.substr(0, comma);
      while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
      while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
      if (!entry.empty()) list.emplace_back(entry);
      text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return list;
  };
  platform::HttpTestOverrides overrides{entries("VIR_TEST_HTTP_RESOLVE"), entries("VIR_TEST_HTTP_CONNECT_TO"),
                                        environment("VIR_TEST_HTTP_EXTRA_CA")};
  if (overrides.resolve.empty() && overrides.connect_to.empty() && !overrides.extra_ca_file) return;
  platform::set_http_test_overrides(std::move(overrides));
}

std::optional<std::chrono::milliseconds> relay_idle_limit_from_environment() {
  constexpr long long kLongest = 3'600'000;
  auto text = environment("VIR_TEST_RELAY_IDLE_LIMIT_MS");
  if (!text || text->empty()) return std::nullopt;
  long long value = 0;
  // from_chars takes no leading space or plus sign and reports overflow as an error. The end check
  // refuses trailing text, so "250" is taken and "250ms" is not.
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < 1 || value > kLongest)
    return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace vir
