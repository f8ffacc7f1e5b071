#include "identity/access_token.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vir {
namespace {

constexpr std::size_t kMinimumBytes = 43;
constexpr std::size_t kMaximumBytes = 512;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at `at` and advances past it; none for a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  if (length == 1) return text[at++];
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    std::uint8_t continuation = byte(at + i);
    if ((continuation >> 6) != 0x2) return std::nullopt;
    value = (value << 6) | (continuation & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  at += length;
  return value;
}

}  // namespace

bool is_acceptable_access_token(std::string_view token) {
  if (token.size() < kMinimumBytes || token.size() > kMaximumBytes) return false;
  for (std::size_t at = 0; at < token.size();) {
    auto c = next_code_point(token, at);
    // Text that is not UTF-8 cannot be told free of white space; it never came from the page anyway.
    if (!c || is_white_space(*c)) return false;
  }
  return true;
}

}  // namespace vir
