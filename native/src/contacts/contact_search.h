#pragma once

// The rules every on-device contact search follows (the local contact book's and the imported
// contact list's): how a query is checked and split into name text and phone digits, how a shown
// name is cut, and the result record of at most 20 hits.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/code.h"

namespace vir {

inline constexpr Code kContactSearchInvalid{"CONTACT_SEARCH_INVALID"};

// The request body of a search operation: {"query": text}, or the one-element array form.
struct SearchInput {
  std::string query;

  // "CONTACT_SEARCH_INVALID" for anything else (an unknown key included).
  static std::expected<SearchInput, Code> read(const nlohmann::json& body);
};

// A checked query: its trimmed text in lower case, and, when it looks like a phone number (only ASCII
// digits and the characters space ( ) + - . /), its ASCII digits without leading zeros, at least two;
// an international one ("+" or "00" first) also without a trunk 0 after its country code.
struct SearchQuery {
  std::string text;
  std::optional<std::string> digits;

  // "CONTACT_SEARCH_INVALID" unless the trimmed query has 2 to 120 UTF-16 units and an alphanumeric
  // character, and the query as received holds no control or format character (Cc, Cf), not even at
  // an end that trimming would remove.
  static std::expected<SearchQuery, Code> parse(std::string_view query);

  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

// One hit: keys recordReference, displayName, phoneNumbers in this order.
struct SearchContact {
  std::string record_reference;
  std::string display_name;
  std::vector<std::string> phone_numbers;

  friend bool operator==(const SearchContact&, const SearchContact&) = default;
};
void to_json(nlohmann::ordered_json& json, const SearchContact& contact);

// The answer of a search: at most 20 hits in source order, and whether more matched.
struct SearchProjection {
  std::vector<SearchContact> results;
  bool truncated = false;
};
void to_json(nlohmann::ordered_json& json, const SearchProjection& projection);

namespace contact_search {

inline constexpr std::size_t kMaxResults = 20;
inline constexpr std::size_t kMaxDisplayNameUnits = 320;

// The name's longest prefix of whole characters within 320 UTF-16 units; nothing trimmed or added.
std::string bounded_display_name(std::string_view name);

// Pulls hits from `next` (a callable answering std::optional<SearchContact>, none at the end) until
// it ends or has given 21; 21 give the first 20 and the truncation flag. Never asks for a 22nd.
template <typename Next>
SearchProjection bounded_results(Next&& next) {
  SearchProjection projection;
  while (projection.results.size() <= kMaxResults) {
    std::optional<SearchContact> hit = next();
    if (!hit) break;
    projection.results.push_back(std::move(*hit));
  }
  if (projection.results.size() > kMaxResults) {
    projection.results.resize(kMaxResults);
    projection.truncated = true;
  }
  return projection;
}

// The local contact book's matching rule: a query with digits against the number only (the digits
// as a contiguous part of it), one without against the lower-cased name only (text as a part of it).
bool matches_local_contact(const SearchQuery& query, std::string_view phone_number,
                           std::string_view display_name);

// The hit for the book's contact at `position` (counted from 0 over all stored contacts):
// "local-<position>", the bounded name, the one number.
SearchContact local_hit(std::size_t position, std::string_view phone_number, std::string_view display_name);

}  // namespace contact_search

}  // namespace vir
