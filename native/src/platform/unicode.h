#pragma once

// Unicode text rules over UTF-8: validation, lengths in UTF-16 code units (what the web UI counts),
// cuts at whole characters, white space, character properties, lower-casing (ICU), and patterns with
// Unicode properties (PCRE2 in UTF and UCP mode).

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vir::platform {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The code point starting at `index`, advancing `index` past it; none (and `index` unchanged) at the
// end of the text or where the bytes are not well-formed UTF-8.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& index);

// The length in UTF-16 code units: 2 for a character outside the Basic Multilingual Plane, else 1.
// None when the text is not well-formed UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

// The longest prefix of whole characters whose UTF-16 length is at most `max_units`; a character that
// would pass the bound is left out whole. Stops at the first byte that is not well-formed UTF-8.
std::string_view utf16_prefix(std::string_view text, std::size_t max_units);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The text without White_Space characters at either end; a text that is not well-formed UTF-8 is
// answered unchanged.
std::string_view trim_white_space(std::string_view text);

// The ASCII letters lower-cased and every other byte kept, for the names protocols compare without regard
// to case (schemes, hosts, header names).
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowered(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The ASCII letters and digits, whatever the process locale (std::isalpha and std::isdigit follow it).
inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A C0 control or DEL, the ASCII controls.
inline bool is_ascii_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}
// Printable ASCII, U+0020 to U+007E: no control and no byte of a longer UTF-8 character.
inline bool is_printable_ascii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte <= 0x7E;
}

// Whether the text holds a C0 control, DEL or a C1 control (U+0080 to U+009F, as UTF-8).
bool has_control_character(std::string_view text);

// Alphabetic, or a number of the categories Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Of the general category Cf: invisible format characters such as direction marks, the zero-width
// space and the byte-order mark.
bool is_format_character(char32_t c);

// Full Unicode lower-casing, language-neutral (final sigma included); none when the text is not
// well-formed UTF-8.
std::optional<std::string> to_lower(std::string_view text);

// to_lower for many texts one after another (a name per row of a list): one case map for all, and the
// answer in a buffer of its own, reused from call to call and wiped before it grows and when dropped.
class LowerCasing {
 public:
  LowerCasing();
  ~LowerCasing();
  LowerCasing(const LowerCasing&) = delete;
  LowerCasing& operator=(const LowerCasing&) = delete;

  // What to_lower answers, valid until the next call.
  std::optional<std::string_view> lower(std::string_view text);

 private:
  struct CaseMap;
  std::unique_ptr<CaseMap> map_;
  std::string out_;
};

// A compiled regular expression over Unicode characters (\p{...} classes by Unicode property). One
// pattern may be searched from several threads at once.
class UnicodePattern {
 public:
  // None when the pattern does not compile.
  static std::optional<UnicodePattern> compile(std::string_view pattern);

  // Whether the pattern matches anywhere in the text; none when the text is not well-formed UTF-8 or
  // the match fails for another reason.
  std::optional<bool> search(std::string_view text) const;

 private:
  struct Code;
  explicit UnicodePattern(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace vir::platform
