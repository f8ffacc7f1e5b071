// The invitation link check, for both builds' links. Beyond the link itself (with or without one "/"),
// a match must not depend on what the URL standard removes or folds: tabs and newlines anywhere,
// C0 controls and spaces around, the letter case of the scheme. A match carries no query, fragment,
// credentials or port.

#include <algorithm>
#include <cctype>
#include <string>

#include "context/application_config.h"
#include "desktop/invitation_link.h"
#include "fuzz_support.h"

namespace {

namespace link = vir::invitation_link;

void check(std::string_view url, std::string_view invitation) {
  const bool matched = link::matches(url, invitation);
  const std::size_t middle = url.size() / 2;
  const std::string with_tab = std::string(url.substr(0, middle)) + "\t" + std::string(url.substr(middle));
  const std::string with_newline =
      std::string(url.substr(0, middle)) + "\r\n" + std::string(url.substr(middle));
  VIR_FUZZ_CHECK(link::matches(with_tab, invitation) == matched);
  VIR_FUZZ_CHECK(link::matches(with_newline, invitation) == matched);
  VIR_FUZZ_CHECK(link::matches(" \x01" + std::string(url) + "\x1f ", invitation) == matched);
  std::string upper(url);
  for (char& c : upper) {
    if (c == ':') break;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  VIR_FUZZ_CHECK(link::matches(upper, invitation) == matched);
  if (!matched) return;
  // What the URL standard reads: without tabs and newlines, and without C0 controls and spaces around.
  std::string read;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') read.push_back(c);
  }
  const auto outside = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!read.empty() && outside(read.back())) read.pop_back();
  std::string_view rest = std::string_view(read).substr(read.find("//") + 2);
  VIR_FUZZ_CHECK(rest.find_first_of("?#") == std::string_view::npos);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host =
      authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  VIR_FUZZ_CHECK(host.find(':') == std::string_view::npos || host.ends_with(':'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool links_match_themselves = [] {
    for (auto id : {vir::kProductionBundleIdentifier, vir::kTestBundleIdentifier}) {
      std::string own(*vir::invitation_link_for(id));
      VIR_FUZZ_CHECK(link::matches(own, own) && link::matches(own + "/", own) &&
                     !link::matches(own + "//", own));
    }
    return true;
  }();
  (void)links_match_themselves;
  std::string_view url = vir::fuzz::as_text(data, size);
  for (auto id : {vir::kProductionBundleIdentifier, vir::kTestBundleIdentifier})
    check(url, *vir::invitation_link_for(id));
  return 0;
}
