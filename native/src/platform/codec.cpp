#include "platform/codec.h"

#include <cstddef>

namespace vir::platform {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHexDigits = "0123456789abcdef";

constexpr std::string_view alphabet_of(Base64Variant variant) {
  return variant == Base64Variant::UrlUnpadded ? kUrlAlphabet : kStandardAlphabet;
}

// Reverse table: 0..63 for letters of the alphabet, kNotInAlphabet for everything else.
constexpr std::uint8_t kNotInAlphabet = 0xff;
struct ReverseAlphabet {
  std::array<std::uint8_t, 256> values{};
  constexpr explicit ReverseAlphabet(std::string_view alphabet) {
    values.fill(kNotInAlphabet);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
      values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
};
constexpr ReverseAlphabet kStandardReverse(kStandardAlphabet);
constexpr ReverseAlphabet kUrlReverse(kUrlAlphabet);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, with hyphens at the canonical places when `hyphenated`.
std::expected<Uuid, CodecError> parse_digits(std::string_view text, bool hyphenated) {
  if (text.size() != (hyphenated ? 36u : 32u)) return std::unexpected(CodecError::Invalid);
  Uuid uuid;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::unexpected(CodecError::Invalid);
      continue;
    }
    const int value = hex_value(text[i]);
    if (value < 0) return std::unexpected(CodecError::Invalid);
    uuid.bytes[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : value);
    ++nibble;
  }
  return uuid;
}

}  // namespace

void base64_append(std::string& out, std::span<const std::uint8_t> bytes, Base64Variant variant) {
  const std::string_view alphabet = alphabet_of(variant);
  const bool padded = variant == Base64Variant::Standard;
  const std::size_t full = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  const std::size_t at = out.size();
  out.resize(at + full * 4 + (rest == 0 ? 0 : (padded ? 4 : rest + 1)));
  char* next = out.data() + at;
  for (std::size_t i = 0; i < full * 3; i += 3) {
    const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    *next++ = alphabet[group >> 18 & 63];
    *next++ = alphabet[group >> 12 & 63];
    *next++ = alphabet[group >> 6 & 63];
    *next++ = alphabet[group & 63];
  }
  if (rest != 0) {
    const std::size_t i = full * 3;
    const std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    *next++ = alphabet[group >> 18 & 63];
    *next++ = alphabet[group >> 12 & 63];
    if (rest == 2) *next++ = alphabet[group >> 6 & 63];
    if (padded) {
      *next++ = '=';
      if (rest == 1) *next++ = '=';
    }
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant) {
  std::string out;
  base64_append(out, bytes, variant);
  return out;
}

std::expected<std::vector<std::uint8_t>, CodecError> base64_decode(std::string_view text,
                                                                   Base64Variant variant) {
  const auto& reverse = variant == Base64Variant::UrlUnpadded ? kUrlReverse : kStandardReverse;
  if (variant == Base64Variant::Standard) {
    if (text.size() % 4 != 0) return std::unexpected(CodecError::Invalid);
    // Up to two "=" close the text; the length check above makes them stand for missing characters.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    text.remove_suffix(padding);
  }
  // A single character in the last group cannot carry a whole byte.
  if (text.size() % 4 == 1) return std::unexpected(CodecError::Invalid);

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  std::uint32_t group = 0;
  std::size_t in_group = 0;
  for (const char c : text) {
    const std::uint8_t value = reverse.values[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet) return std::unexpected(CodecError::Invalid);
    group = group << 6 | static_cast<std::uint32_t>(value);
    if (++in_group == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      in_group = 0;
    }
  }
  if (in_group == 2) {
    if ((group & 0x0f) != 0) return std::unexpected(CodecError::Invalid);
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (in_group == 3) {
    if ((group & 0x03) != 0) return std::unexpected(CodecError::Invalid);
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

std::expected<Uuid, CryptoError> make_uuid_v4() {
  Uuid uuid;
  if (!random_bytes(uuid.bytes)) return std::unexpected(CryptoError::Failed);
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
  return uuid;
}

std::expected<Uuid, CodecError> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_digits(text.substr(1, 36), true);
  }
  if (text.starts_with(kUrnPrefix)) return parse_digits(text.substr(kUrnPrefix.size()), true);
  return parse_digits(text, text.size() == 36);
}

std::string format_uuid(const Uuid& uuid) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[uuid.bytes[i] >> 4]);
    out.push_back(kHexDigits[uuid.bytes[i] & 0x0f]);
  }
  return out;
}

bool is_version4(const Uuid& uuid) {
  return (uuid.bytes[6] & 0xf0) == 0x40 && (uuid.bytes[8] & 0xc0) == 0x80;
}

}  // namespace vir::platform
