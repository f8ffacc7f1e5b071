/*
 * Turns a request's path into an asset. find_asset gets the key from asset_key, which trims one
 * slash, percent-decodes and then repairs the UTF-8, in that order because decoding can itself
 * produce invalid bytes. Nothing here keeps state between calls.
 */
#include "shell/asset_protocol.h"

namespace vir::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  // The second byte's range narrows after four lead bytes: E0 and F0 rule out overlong forms, ED
  // the surrogates, F4 code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

}  // namespace

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = utf8_sequence(bytes);
    if (length == 0) {
      // One U+FFFD for each rejected byte, then on by a single byte: a truncated E2 82 gives two
      // of them.
      out += "\xEF\xBF\xBD";
      length = 1;
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist, so "%4" at the end is copied as it stands; "%2F" gives 2 * 16 + 15 =
    // 47, a slash.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string asset_key(std::string_view encoded_path) {
  if (encoded_path.ends_with('/')) encoded_path.remove_suffix(1);
  std::string path = valid_utf8(percent_decode(encoded_path));
  if (path.empty()) return "/index.html";
  // Dropped here and put back below, so "a" and "/a" give the same key.
  if (path.front() == '/') path.erase(0, 1);
  return "/" + path;
}

std::optional<Asset> find_asset(const AssetProvider& assets, std::string_view encoded_path) {
  std::string key = asset_key(encoded_path);
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto asset = assets.lookup(candidate)) return asset;
  }
  return std::nullopt;
}

}  // namespace vir::shell
