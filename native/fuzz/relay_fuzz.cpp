// What the native side checks of the relay: the acknowledgements the page hands over, the relay base
// URL the access token goes to, and the relay's texts passed on to the page. An accepted
// acknowledgement is canonical (a second check gives the same text); an endpoint goes only to the
// build's own relay hosts and maps back to itself; every relay text reaches the page as one JSON string.

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "context/application_config.h"
#include "delivery/call_delivery.h"
#include "fuzz_support.h"
#include "platform/codec.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace {

namespace delivery = vir::call_delivery;
using delivery::Flavour;

constexpr std::string_view kSocketPath = "/v1/delivery/socket";

void check_acknowledgement(std::string_view text) {
  auto canonical = delivery::canonical_acknowledgement(text);
  if (!canonical) {
    VIR_FUZZ_CHECK(canonical.error() == vir::kRelayAckInvalid);
    return;
  }
  auto again = delivery::canonical_acknowledgement(*canonical);
  VIR_FUZZ_CHECK(again.has_value() && *again == *canonical);
  auto value = vir::platform::parse_json(*canonical, 4096);
  VIR_FUZZ_CHECK(value.has_value() && value->is_object() && value->size() == 3);
  auto original = vir::platform::parse_json(text, 4096);
  VIR_FUZZ_CHECK(original.has_value());
  auto id = vir::platform::parse_uuid((*original)["eventId"].get<std::string>());
  VIR_FUZZ_CHECK(id.has_value() && (*value)["eventId"] == vir::platform::format_uuid(*id));
}

std::string_view host_of(std::string_view origin) { return origin.substr(origin.find("://") + 3); }

void check_endpoint(std::string_view base_url) {
  auto production = delivery::delivery_endpoint(base_url, Flavour::Production);
  auto test = delivery::delivery_endpoint(base_url, Flavour::Test);
  if (production) {
    // The production build reaches its own host over TLS only.
    const std::string expected_prefix = "wss://" + std::string(host_of(vir::kProductionApiOrigin));
    VIR_FUZZ_CHECK(production->starts_with(expected_prefix));
    VIR_FUZZ_CHECK(test.has_value() && *test == *production);
  }
  if (!test) return;
  const std::string& endpoint = *test;
  VIR_FUZZ_CHECK(endpoint.ends_with(kSocketPath));
  std::string_view authority = std::string_view(endpoint).substr(0, endpoint.size() - kSocketPath.size());
  bool tls = authority.starts_with("wss://");
  VIR_FUZZ_CHECK(tls || authority.starts_with("ws://"));
  authority.remove_prefix(tls ? 6 : 5);
  std::string_view host = authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1)
                                                     : authority.substr(0, authority.find(':'));
  if (tls)
    VIR_FUZZ_CHECK(host == host_of(vir::kProductionApiOrigin) || host == host_of(vir::kRelayStagingOrigin));
  else
    VIR_FUZZ_CHECK(host == "localhost" || host == "127.0.0.1" || host == "[::1]");
  // The endpoint's own base URL leads to the same endpoint.
  std::string base = (tls ? "https://" : "http://") + std::string(authority) + "/";
  auto again = delivery::delivery_endpoint(base, Flavour::Test);
  VIR_FUZZ_CHECK(again.has_value() && *again == endpoint);
}

void check_message(std::string_view text) {
  std::string payload = delivery::message_payload(text);
  auto value = vir::platform::parse_json(payload, std::numeric_limits<std::size_t>::max());
  VIR_FUZZ_CHECK(value.has_value() && value->is_string());
  if (vir::platform::is_valid_utf8(text)) VIR_FUZZ_CHECK(value->get<std::string>() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text = vir::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_acknowledgement(text);
      break;
    case 1:
      check_endpoint(text);
      break;
    default:
      check_message(text);
      break;
  }
  return 0;
}
