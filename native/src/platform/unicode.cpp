/*
 * Decodes, measures, trims, classifies, lower-cases and searches UTF-8 text. A strict decoder that
 * moves an index one character at a time carries the UTF-16 counting, the prefix cut and the
 * trimming, while simdjson validates whole texts in bulk. ICU supplies character properties and
 * case mapping, and PCRE2 the patterns. Lower-casing keeps a case map and an output buffer between
 * calls, so each answer lasts only until the next call on the same object.
 */
#include "platform/unicode.h"

#include <algorithm>

// Must be defined before pcre2.h is included: it makes the unsuffixed PCRE2 names mean the 8-bit
// functions, which take UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <simdjson.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <cstdint>

#include "platform/secret.h"

namespace vir::platform {
namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

}  // namespace

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& index) {
  if (index >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(index);
  if (lead < 0x80) return static_cast<char32_t>(text[index++]);

  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  char32_t value = 0;
  // Leads 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and
  // 0xF5 and up would pass U+10FFFF, so all of these end in the last branch.
  if (in_range(lead, 0xC2, 0xDF)) {
    length = 2;
    value = lead & 0x1F;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (in_range(lead, 0xF0, 0xF4)) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;   // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return std::nullopt;
  }
  if (index + length > text.size()) return std::nullopt;
  // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC,
  // the euro sign. Only the second byte has a narrowed range, which is enough to rule out overlong
  // forms, surrogates and values that are too large.
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(index + k);
    const bool ok = k == 1 ? in_range(next, second_low, second_high) : in_range(next, 0x80, 0xBF);
    if (!ok) return std::nullopt;
    value = value << 6 | (next & 0x3F);
  }
  // The index moves only after the whole sequence has passed, so a failure leaves it at the
  // offending lead byte.
  index += length;
  return value;
}

// The same rules as next_code_point (no overlong forms, no surrogates, nothing above U+10FFFF),
// checked many bytes at a time: a contact list is megabytes.
bool is_valid_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t index = 0;
  while (index < text.size()) {
    auto c = next_code_point(text, index);
    if (!c) return std::nullopt;
    // Above U+FFFF a character needs a surrogate pair: U+1F600 is four bytes here but two units.
    units += *c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::string_view utf16_prefix(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t index = 0;
  while (index < text.size()) {
    // Decoding advances a copy, so a character that does not fit leaves index at the cut. With
    // max_units 2, "a" followed by U+1F600 would need 3 units, and the answer is "a".
    std::size_t next = index;
    auto c = next_code_point(text, next);
    if (!c) break;
    const std::size_t width = *c > 0xFFFF ? 2 : 1;
    if (units + width > max_units) break;
    units += width;
    index = next;
  }
  return text.substr(0, index);
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_ascii_control(text[i])) return true;
    // C1 controls are encoded as C2 80 to C2 9F. So C2 85 is reported, while C2 A0, the no-break
    // space, is not.
    if (static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_white_space(std::string_view text) {
  // The whole text is checked before any cut, so an ill-formed byte anywhere leaves even the
  // leading white space in place.
  if (!is_valid_utf8(text)) return text;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    auto c = next_code_point(text, next);
    if (!c || !is_white_space(*c)) break;
    start = next;
  }
  // The end is found walking forwards: UTF-8 can be read backwards, but one direction is simpler.
  std::size_t end = start;
  std::size_t index = start;
  while (index < text.size()) {
    auto c = next_code_point(text, index);
    if (!c) break;
    // end moves past each character that is not white space, so inner spaces stay. For " a b "
    // start is 1 and end is 4, giving "a b"; for white space alone both equal the size and the
    // answer is empty.
    if (!is_white_space(*c)) end = index;
  }
  return text.substr(start, end - start);
}

bool is_alphanumeric(char32_t c) {
  const auto code_point = static_cast<UChar32>(c);
  // Alphabetic is wider than the letter categories: it also covers many combining vowel signs.
  if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(code_point);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_format_character(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR; }

// Holds the ICU handle outside the header; it stays null until a text beyond ASCII arrives.
struct LowerCasing::CaseMap {
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map{nullptr, &ucasemap_close};
};

LowerCasing::LowerCasing() : map_(std::make_unique<CaseMap>()) {}

LowerCasing::~LowerCasing() { wipe_capacity(out_); }

std::optional<std::string_view> LowerCasing::lower(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // Growing frees the old block with the previous text still in it, hence the wipe before reserve.
  // The input must not be a view into out_, since this may replace the buffer before the input is
  // read.
  auto room = [&](std::size_t size) {
    if (size > out_.capacity()) {
      wipe_capacity(out_);
      out_.reserve(size);
    }
    out_.resize(size);
  };
  // ASCII lower-cases to ASCII, one byte at a time, without the case map.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    room(text.size());
    std::transform(text.begin(), text.end(), out_.begin(), ascii_lower);
    return out_;
  }
  if (!map_->map) {
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: no language-specific mappings.
    map_->map.reset(ucasemap_open("", 0, &status));
    if (U_FAILURE(status) || !map_->map) {
      // The map stays null after a failure, so the next call tries to open it again.
      map_->map.reset();
      return std::nullopt;
    }
  }
  // Lower-casing grows a text at most threefold (U+0130 and its kin); one retry covers any estimate.
  std::size_t size = text.size() + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    room(size);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucasemap_utf8ToLower(map_->map.get(), out_.data(), static_cast<int32_t>(out_.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    // On overflow ICU returns the length it needs, which becomes the size of the second attempt.
    // An exact fit leaves no room for a terminating NUL, but that is a warning, which U_FAILURE
    // does not count.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      size = static_cast<std::size_t>(length);
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    return std::string_view(out_.data(), static_cast<std::size_t>(length));
  }
  return std::nullopt;
}

std::optional<std::string> to_lower(std::string_view text) {
  LowerCasing casing;
  auto lower = casing.lower(text);
  if (!lower) return std::nullopt;
  // The view points into casing's buffer, which goes when this function returns, so the answer
  // must be copied.
  return std::string(*lower);
}

struct UnicodePattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::optional<UnicodePattern> UnicodePattern::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UTF matches whole characters instead of bytes, and PCRE2_UCP makes \w, \d and \b follow
  // Unicode properties.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) return std::nullopt;
  auto owned = std::make_shared<Code>();
  owned->code = code;
  return UnicodePattern(std::move(owned));
}

std::optional<bool> UnicodePattern::search(std::string_view text) const {
  // Match data per search: the compiled code is shared, the data is not.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  if (!data) return std::nullopt;
  const int result = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                                 data.get(), nullptr);
  // A match returns the highest captured group number plus one, so 1 when the pattern has no
  // groups. Failures are negative, including the one for a subject that is not valid UTF-8, which
  // PCRE2 checks here because no flag turns that off.
  if (result >= 0) return true;
  if (result == PCRE2_ERROR_NOMATCH) return false;
  return std::nullopt;
}

}  // namespace vir::platform
