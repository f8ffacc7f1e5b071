// The update feed reader and the semantic versions it offers. What is accepted must write back to a feed
// that reads as the same feed; an accepted version must write back to the same version, and precedence
// must be a total order (antisymmetric, and equal exactly for equal versions).

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "platform/json.h"
#include "shell/updater_feed.h"

namespace {

namespace feed = vir::shell::update_feed;
using nlohmann::ordered_json;

std::string write_version(const feed::Version& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  for (std::size_t i = 0; i < version.pre_release.size(); ++i)
    text += (i == 0 ? "-" : ".") + version.pre_release[i];
  return text;
}

ordered_json write_feed(const feed::Feed& f) {
  ordered_json out;
  out["version"] = f.version;
  if (f.notes) out["notes"] = *f.notes;
  if (f.date) out["pub_date"] = *f.date;
  if (f.platforms) {
    out["platforms"] = ordered_json::object();
    for (const auto& [key, package] : *f.platforms) {
      if (package)
        out["platforms"][key] = {{"url", package->url}, {"signature", package->signature}};
      else
        out["platforms"][key] = nullptr;
    }
  }
  if (f.url) out["url"] = *f.url;
  if (f.signature) out["signature"] = *f.signature;
  return out;
}

void check_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  auto version = feed::parse_version(text);
  if (!version) return;
  auto again = feed::parse_version(write_version(*version));
  VIR_FUZZ_CHECK(again.has_value());
  VIR_FUZZ_CHECK(*again == *version);
  VIR_FUZZ_CHECK(feed::compare(*version, *again) == 0);
}

void check_order(const feed::Version& a, const feed::Version& b) {
  const int ab = feed::compare(a, b), ba = feed::compare(b, a);
  VIR_FUZZ_CHECK(ab == -ba);
  VIR_FUZZ_CHECK((ab == 0) == (a == b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = vir::fuzz::as_text(data, size);
  auto read = feed::read_feed(text);
  if (!read) {
    // A feed that is no feed, or the version texts alone ("1.2.3 1.2.4-rc.1"), for the order.
    auto space = text.find(' ');
    check_version(text.substr(0, space));
    if (space != std::string_view::npos) {
      auto a = feed::parse_version(text.substr(0, space));
      auto b = feed::parse_version(text.substr(space + 1));
      if (a && b) check_order(*a, *b);
    }
    return 0;
  }
  if (read->date) VIR_FUZZ_CHECK(feed::is_rfc3339(*read->date));
  check_version(read->version);

  auto written = vir::platform::write_json(write_feed(*read));
  VIR_FUZZ_CHECK(written.has_value());
  auto again = feed::read_feed(*written);
  VIR_FUZZ_CHECK(again.has_value());
  VIR_FUZZ_CHECK(*again == *read);

  auto package = feed::package_for(*read, "linux-x86_64");
  auto package_again = feed::package_for(*again, "linux-x86_64");
  VIR_FUZZ_CHECK(package.has_value() == package_again.has_value());
  if (package) VIR_FUZZ_CHECK(*package == *package_again);
  return 0;
}
