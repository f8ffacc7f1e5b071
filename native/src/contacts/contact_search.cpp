/*
 * Turns a search request into a checked query, decides whether a contact matches it and shapes the
 * hit as JSON. A request body passes SearchInput::read, which judges only its shape, then
 * SearchQuery::parse, which applies the text rules and sets the digits if the text reads as a
 * phone number. Whether those digits are set then picks number or name matching. All refusals of a
 * request carry the same code.
 */
#include "contacts/contact_search.h"

#include <cstdlib>
#include <limits>

#include "contacts/calling_codes.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace vir {
namespace {

constexpr std::size_t kMinQueryUnits = 2;
constexpr std::size_t kMaxQueryUnits = 120;
constexpr std::size_t kMinDigits = 2;

// One Unicode control or format character. Compiled on first use, then shared by every search.
const platform::UnicodePattern& invalid_query_characters() {
  // The language runs a static local's initialiser once even if threads race to it, and the
  // returned reference stays valid after the call.
  static const platform::UnicodePattern pattern = [] {
    auto compiled = platform::UnicodePattern::compile(R"([\p{Cc}\p{Cf}])");
    // A fixed pattern that always compiles; nothing to recover from if the engine disagrees.
    if (!compiled) std::abort();
    return std::move(*compiled);
  }();
  return pattern;
}

bool is_phone_character(char c) {
  return (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '+' || c == '-' || c == '.' ||
         c == '/';
}

bool has_alphanumeric(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    auto c = platform::next_code_point(text, index);
    if (!c) return false;
    if (platform::is_alphanumeric(*c)) return true;
  }
  return false;
}

// Leading zeros are never stored, so "030 12" gives "3012" and can be found inside an
// international number. "+49 030 12" collects "4903012" and becomes "493012". "05" leaves one
// digit, so it answers none and is searched as a name.
std::optional<std::string> phone_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (!is_phone_character(c)) return std::nullopt;
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits.push_back(c);
  }
  // An international query ("+49 030 12", "0049 (0)30 12") drops the trunk 0 after its country
  // code, as the stored international numbers do not hold it.
  const std::size_t begin = text.find_first_of("+0123456789");
  // The search for `begin` skips brackets and spaces in front, so "(+49) 30" also counts as
  // international.
  if (begin != std::string_view::npos && (text[begin] == '+' || text.substr(begin).starts_with("00")))
    calling_codes::drop_trunk_zero(digits);
  if (digits.size() < kMinDigits) return std::nullopt;
  return digits;
}

}  // namespace

std::expected<SearchInput, Code> SearchInput::read(const nlohmann::json& body) {
  platform::JsonRecordReader reader(body, platform::UnknownKeys::Refuse, platform::ArrayForm::Accept);
  SearchInput input;
  // No length limit here, as parse() measures the text after trimming it.
  input.query = reader.required_string("query", std::numeric_limits<std::size_t>::max());
  if (!reader.finish()) return std::unexpected(kContactSearchInvalid);
  return input;
}

std::expected<SearchQuery, Code> SearchQuery::parse(std::string_view query) {
  const std::string_view trimmed = platform::trim_white_space(query);
  auto units = platform::utf16_length(trimmed);
  if (!units || *units < kMinQueryUnits || *units > kMaxQueryUnits)
    return std::unexpected(kContactSearchInvalid);
  // On the text as received: a tab or line break at either end refuses the query, although trimming
  // would have removed it.
  auto invalid = invalid_query_characters().search(query);
  // A search that fails refuses the query just like a character found.
  if (!invalid || *invalid) return std::unexpected(kContactSearchInvalid);
  if (!has_alphanumeric(trimmed)) return std::unexpected(kContactSearchInvalid);
  auto lower = platform::to_lower(trimmed);
  if (!lower) return std::unexpected(kContactSearchInvalid);
  return SearchQuery{std::move(*lower), phone_digits(trimmed)};
}

void to_json(nlohmann::ordered_json& json, const SearchContact& contact) {
  json = nlohmann::ordered_json::object();
  json["recordReference"] = contact.record_reference;
  json["displayName"] = contact.display_name;
  json["phoneNumbers"] = contact.phone_numbers;
}

void to_json(nlohmann::ordered_json& json, const SearchProjection& projection) {
  json = nlohmann::ordered_json::object();
  json["results"] = nlohmann::ordered_json::array();
  for (const SearchContact& contact : projection.results) json["results"].push_back(contact);
  json["truncated"] = projection.truncated;
}

namespace contact_search {

// With 319 ASCII letters and then an emoji of two units, the cut falls before the emoji and leaves
// 319 units.
std::string bounded_display_name(std::string_view name) {
  return std::string(platform::utf16_prefix(name, kMaxDisplayNameUnits));
}

bool matches_local_contact(const SearchQuery& query, std::string_view phone_number,
                           std::string_view display_name) {
  // Digits rule out the name: "42" does not find a contact named "Studio 42" unless its number
  // contains 42.
  if (query.digits) return phone_number.find(*query.digits) != std::string_view::npos;
  auto lower = platform::to_lower(display_name);
  // A name that cannot be lower-cased is no match, not an error.
  return lower && lower->find(query.text) != std::string::npos;
}

// The reference is built from the position alone, so it fits a contact only while the order of the
// stored contacts stays the same.
SearchContact local_hit(std::size_t position, std::string_view phone_number, std::string_view display_name) {
  return SearchContact{
      "local-" + std::to_string(position), bounded_display_name(display_name), {std::string(phone_number)}};
}

}  // namespace contact_search

}  // namespace vir
