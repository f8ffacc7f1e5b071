/*
 * Converts bytes to and from Base64, hex and UUID text. Base64 works in groups of three bytes and
 * four characters joined in one 24-bit number, with tables built at compile time for decoding; the
 * allocating functions only size a buffer and call the ones that write into given memory.
 * Malformed text is answered with an error value and not repaired. The UUID functions share the
 * hex digits and one parser for their textual forms.
 */
#include "platform/codec.h"

#include <openssl/crypto.h>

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

// Decoding tables, one per position in a group of four: the character's six bits already shifted to
// their place in the group's 24, or kOffAlphabet for a character outside the alphabet, so a group is
// four lookups joined with "or" and one test.
constexpr std::uint32_t kOffAlphabet = 1u << 24;
using DecodeTables = std::array<std::array<std::uint32_t, 256>, 4>;
// Bit 24 lies just above a group's 24 data bits, so the mark for a foreign character survives the
// "or" of four lookups. "B" has the value 1: it is stored as 1 << 18 for the first position and as
// 1 for the last.
constexpr DecodeTables decode_tables(std::string_view alphabet) {
  DecodeTables tables{};
  for (auto& table : tables) table.fill(kOffAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    for (std::size_t position = 0; position < 4; ++position)
      tables[position][c] = static_cast<std::uint32_t>(i) << (18 - 6 * position);
  }
  return tables;
}
constexpr DecodeTables kStandardDecode = decode_tables(kStandardAlphabet);
constexpr DecodeTables kUrlDecode = decode_tables(kUrlAlphabet);

// Answers -1 for a character that is no hex digit, so callers must test the sign before using the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, with hyphens at the canonical places when `hyphenated`.
std::expected<Uuid, CodecError> parse_digits(std::string_view text, bool hyphenated) {
  // The length is settled first: 36 less four hyphens, or 32, leaves exactly 32 digits, which
  // keeps the byte index below within 0 to 15.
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
    // The first digit of a pair fills the high half and the second is joined to it: "4d" gives
    // 0x40, then 0x4d. This relies on the bytes starting at zero.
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
  // Four bytes make one full group and one byte over: 8 characters when padded, 4 + 2 = 6 when
  // not. The writes below fill exactly this size.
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
    // Missing bytes count as zero bits. The single byte 0x4d becomes 0x4d0000, whose top two
    // sextets are 19 and 16, so the text is "TQ", or "TQ==" when padded.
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

// Padding is cut off first, after which all variants are read alike. A "=" still left is outside
// both alphabets and is refused by the table lookup, as in "Q===", where only two are removed.
std::expected<std::size_t, CodecError> base64_decode_into(std::string_view text, Base64Variant variant,
                                                          std::uint8_t* out) {
  const auto& tables = variant == Base64Variant::UrlUnpadded ? kUrlDecode : kStandardDecode;
  if (variant == Base64Variant::Standard) {
    if (text.size() % 4 != 0) return std::unexpected(CodecError::Invalid);
    // Up to two "=" close the text; the length check above makes them stand for missing characters.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    text.remove_suffix(padding);
  }
  // A single character in the last group cannot carry a whole byte.
  if (text.size() % 4 == 1) return std::unexpected(CodecError::Invalid);

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  std::uint8_t* next = out;
  // Each group is read whole before its bytes are written, so `out` may be the text itself.
  for (std::size_t g = 0; g < groups; ++g, in += 4) {
    // Four characters are read for three bytes written, so when decoding in place the writes never
    // overtake the reads.
    const std::uint32_t group = tables[0][in[0]] | tables[1][in[1]] | tables[2][in[2]] | tables[3][in[3]];
    if (group & kOffAlphabet) return std::unexpected(CodecError::Invalid);
    next[0] = static_cast<std::uint8_t>(group >> 16);
    next[1] = static_cast<std::uint8_t>(group >> 8);
    next[2] = static_cast<std::uint8_t>(group);
    next += 3;
  }
  const std::size_t rest = text.size() % 4;
  if (rest != 0) {
    // Two or three characters remain here. "TQ" gives 0x4d0000 and the byte 0x4d; "TR" gives
    // 0x4d1000, whose low 16 bits are not zero, so it is refused.
    std::uint32_t group = tables[0][in[0]] | tables[1][in[1]] | (rest == 3 ? tables[2][in[2]] : 0);
    if (group & kOffAlphabet) return std::unexpected(CodecError::Invalid);
    // The unused low bits of the last character must be zero.
    if ((group & (rest == 2 ? 0xffffu : 0xffu)) != 0) return std::unexpected(CodecError::Invalid);
    *next++ = static_cast<std::uint8_t>(group >> 16);
    if (rest == 3) *next++ = static_cast<std::uint8_t>(group >> 8);
  }
  return static_cast<std::size_t>(next - out);
}

// Padding is counted as if it were data: "TQ==" has a bound of 3 but decodes to 1 byte. Six
// characters give 3 + 1 = 4.
std::size_t base64_decoded_bound(std::string_view text) {
  return text.size() / 4 * 3 + (text.size() % 4 > 1 ? text.size() % 4 - 1 : 0);
}

std::expected<std::vector<std::uint8_t>, CodecError> base64_decode(std::string_view text,
                                                                   Base64Variant variant) {
  std::vector<std::uint8_t> out(base64_decoded_bound(text));
  auto decoded = base64_decode_into(text, variant, out.data());
  if (!decoded) {
    // The text may have been a key.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(decoded.error());
  }
  // Only shrinks: the bytes stay where they are.
  out.resize(*decoded);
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
  // The masks keep the random low bits and set the fixed high ones: 0xa7 becomes 0x47 here, and
  // 0xff in byte 8 becomes 0xbf. That leaves 122 random bits.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
  return uuid;
}

std::expected<Uuid, CodecError> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  // Braces add two characters to the hyphenated 36, so the inner part is cut at a fixed place.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_digits(text.substr(1, 36), true);
  }
  if (text.starts_with(kUrnPrefix)) return parse_digits(text.substr(kUrnPrefix.size()), true);
  // The length alone chooses the form, and parse_digits refuses a length that is neither 36 nor
  // 32. The prefix test above is case-sensitive, so "URN:UUID:" ends here and fails.
  return parse_digits(text, text.size() == 36);
}

std::string format_uuid(const Uuid& uuid) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at characters 8, 13, 18 and 23, the places
    // parse_digits expects.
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
