#pragma once

// Text encodings of binary values: Base64 in the three forms the program stores and exchanges,
// lower-case hex, and UUIDs.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"

namespace vir::platform {

enum class CodecError { Invalid };

enum class Base64Variant {
  Standard,          // A-Z a-z 0-9 + /, padded with "=" to a multiple of four
  StandardUnpadded,  // the same alphabet, no "="
  UrlUnpadded,       // A-Z a-z 0-9 - _, no "="
};

// The output is sized once up front, so moving it into a SecretString leaves no copy behind.
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant);
// The same text appended to `out`, with no string of its own.
void base64_append(std::string& out, std::span<const std::uint8_t> bytes, Base64Variant variant);

// Strict: refuses characters outside the variant's alphabet (white space included), "=" where the
// variant has none or in the wrong place, a length no encoder produces, and non-zero unused bits in
// the last character, so every value has exactly one accepted text. The output is sized once up
// front and may be moved into a SecretBytes.
std::expected<std::vector<std::uint8_t>, CodecError> base64_decode(std::string_view text,
                                                                   Base64Variant variant);
// The same reading into `out`, which holds at least base64_decoded_bound(text) bytes and may be the
// text's own bytes (decoding in place); answers how many it wrote. On failure `out` holds a part.
std::expected<std::size_t, CodecError> base64_decode_into(std::string_view text, Base64Variant variant,
                                                          std::uint8_t* out);
// The most bytes a text of this length decodes to.
std::size_t base64_decoded_bound(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> bytes);

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A fresh random version-4 UUID from the operating system's random source.
std::expected<Uuid, CryptoError> make_uuid_v4();

// Reads the usual textual forms, hex digits in either case: hyphenated 8-4-4-4-12, 32 digits without
// hyphens, hyphenated in braces, and "urn:uuid:" followed by the hyphenated form. Any version.
std::expected<Uuid, CodecError> parse_uuid(std::string_view text);

// The canonical form: 36 characters, hyphenated, lower case.
std::string format_uuid(const Uuid& uuid);

// Version nibble 4 and the RFC 4122 variant (binary 10).
bool is_version4(const Uuid& uuid);

}  // namespace vir::platform
