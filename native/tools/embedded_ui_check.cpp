// Build check: reads the web UI this build embeds and refuses one built for another flavour. The web
// build bakes its channel and the four service origins into the bundle as one settings object; the
// production program must carry the production channel (so no test banner shows) and only HTTPS
// origins that are no loopback address.
// Usage: vir_embedded_ui_check production|test

#include <cstdio>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "context/embedded_assets.h"

namespace {

constexpr std::string_view kSettingKeys[] = {"appChannel", "identityBaseUrl", "relayBaseUrl",
                                             "configurationBaseUrl", "businessOAuthBaseUrl"};

bool is_loopback_origin(const std::string& origin) {
  static const std::regex loopback(R"(^[a-z]+://(127\.|localhost|\[::1\]|0\.0\.0\.0))", std::regex::icase);
  return std::regex_search(origin, loopback);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::string_view(argv[1]) != "production" && std::string_view(argv[1]) != "test")) {
    std::fprintf(stderr, "usage: %s production|test\n", argv[0]);
    return 2;
  }
  const std::string expected_channel = argv[1];
  const vir::EmbeddedAssetTable table = vir::compiled_embedded_asset_table();

  // The settings object: the five keys in this order, each a text or null, as the bundler writes the
  // object literal (keys bare or quoted, texts in any quotes).
  std::string pattern;
  for (std::string_view key : kSettingKeys) {
    if (!pattern.empty()) pattern += "\\s*,\\s*";
    pattern += "[\"'`]?" + std::string(key) + "[\"'`]?\\s*:\\s*(null|\"[^\"]*\"|'[^']*'|`[^`$]*`)";
  }
  const std::regex settings_object(pattern);

  std::vector<std::vector<std::string>> found;  // per settings object: the five values, unquoted
  for (const vir::EmbeddedAsset& asset : table.assets()) {
    if (!asset.key.ends_with(".js") && !asset.key.ends_with(".html")) continue;
    auto body = table.lookup(asset.key);
    if (!body) {
      std::fprintf(stderr, "embedded UI: %.*s does not decompress\n", static_cast<int>(asset.key.size()),
                   asset.key.data());
      return 1;
    }
    const std::string text(body->begin(), body->end());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), settings_object);
         it != std::sregex_iterator(); ++it) {
      std::vector<std::string> values;
      for (std::size_t i = 1; i <= std::size(kSettingKeys); ++i) {
        std::string value = (*it)[i].str();
        values.push_back(value == "null" ? "" : value.substr(1, value.size() - 2));
      }
      found.push_back(std::move(values));
    }
  }

  std::vector<std::string> faults;
  if (found.empty()) faults.push_back("no build settings found in the embedded UI");
  for (const std::vector<std::string>& values : found) {
    if (values[0] != expected_channel)
      faults.push_back("the embedded UI is built for the \"" + values[0] + "\" channel, not \"" +
                       expected_channel + "\"");
    if (expected_channel != "production") continue;
    for (std::size_t i = 1; i < values.size(); ++i) {
      if (is_loopback_origin(values[i]) || !values[i].starts_with("https://"))
        faults.push_back(std::string(kSettingKeys[i]) + " is \"" + values[i] +
                         "\", not an HTTPS service origin");
    }
  }
  if (!faults.empty()) {
    for (const std::string& fault : faults) std::fprintf(stderr, "embedded UI: %s\n", fault.c_str());
    return 1;
  }
  std::printf("embedded UI: %s channel, service origins as that flavour wants them\n",
              expected_channel.c_str());
  return 0;
}
