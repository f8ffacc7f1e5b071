// The decoding of a vir://localhost/ request path into an asset key. A key is always absolute valid
// UTF-8, decoding is the only decoding (a fully percent-encoded key decodes to itself), and the lookup
// walks exactly the fallbacks, ending with the page itself, so any path gets an answer.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/unicode.h"
#include "shell/asset_protocol.h"

namespace {

namespace shell = vir::shell;

std::string percent_encode_all(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// Holds only the single page and remembers what it was asked for.
class PageOnly final : public shell::AssetProvider {
 public:
  std::optional<shell::Asset> lookup(std::string_view key) const override {
    asked.emplace_back(key);
    if (key != "/index.html") return std::nullopt;
    return shell::Asset{"text/html", "<!doctype html>", std::nullopt};
  }
  mutable std::vector<std::string> asked;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path = vir::fuzz::as_text(data, size);
  const std::string key = shell::asset_key(path);
  VIR_FUZZ_CHECK(key.starts_with('/'));
  VIR_FUZZ_CHECK(vir::platform::is_valid_utf8(key));
  VIR_FUZZ_CHECK(shell::asset_key(percent_encode_all(key)) == key);
  VIR_FUZZ_CHECK(shell::valid_utf8(key) == key);

  PageOnly assets;
  auto found = shell::find_asset(assets, path);
  VIR_FUZZ_CHECK(found.has_value());
  const std::vector<std::string> expected = {key, key + ".html", key + "/index.html", "/index.html"};
  const auto stop = std::find(expected.begin(), expected.end(), "/index.html");
  VIR_FUZZ_CHECK(std::vector<std::string>(expected.begin(), stop + 1) == assets.asked);
  return 0;
}
