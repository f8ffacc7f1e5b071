// The contact-search rules: query parsing, the bounded name and the bounded result list.

#include "contacts/contact_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/printers.h"

namespace vir {
namespace {

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Each of the two characters takes 4 bytes in UTF-8 but counts as 2 units. Sixty of them are 240
// bytes, 120 units and 60 characters, which tells a limit in units from one in bytes or
// characters.
const std::string kGrin = "\xF0\x9F\x98\x80";   // U+1F600, two UTF-16 units, a symbol
const std::string kBoldA = "\xF0\x9D\x90\x80";  // U+1D400, two UTF-16 units, a letter

// Only spaces are trimmed at the ends: a tab or line break there refuses the query. The length is
// taken after trimming, so "  a  " is refused as a single character.
TEST(SearchQueryParse, SplitsNameTextAndPhoneDigitsAndRefusesWhatCannotBeAQuery) {
  struct Case {
    const char* why;
    std::string query;
    std::optional<SearchQuery> parsed;  // none: refused
  };
  // Digits are gathered without separators, leading zeros are dropped, and a trunk 0 after 49 goes
  // too: "0049 030 12" becomes 004903012, then 4903012, then 493012. After 39 the 0 stays, giving
  // 390612. Fewer than two remaining digits leave a name query, as "0 1" with its single 1 shows.
  const Case cases[] = {
      {"leading zeros dropped, text trimmed", " 00 (0) 12 ", SearchQuery{"00 (0) 12", "12"}},
      {"an area code", "030", SearchQuery{"030", "30"}},
      {"one digit after the zeros is a name query", "0 1", SearchQuery{"0 1", std::nullopt}},
      {"a country code", "+49", SearchQuery{"+49", "49"}},
      {"a single digit is a name query", "+4", SearchQuery{"+4", std::nullopt}},
      {"a zero alone is alphanumeric", "(0)", SearchQuery{"(0)", std::nullopt}},
      {"separators of a number", "+49 (30) 123-45.6/7", SearchQuery{"+49 (30) 123-45.6/7", "49301234567"}},
      {"the trunk 0 after a country code", "+49 (0)30 12", SearchQuery{"+49 (0)30 12", "493012"}},
      {"the trunk 0 written with the area code", "(+49) 030 12", SearchQuery{"(+49) 030 12", "493012"}},
      {"the trunk 0 after 00", "0049 030 12", SearchQuery{"0049 030 12", "493012"}},
      {"Italy's 0 is part of the number", "+39 06 12", SearchQuery{"+39 06 12", "390612"}},
      {"other digits make a name query", "\xD9\xA0\xD9\xA1\xD9\xA2",
       SearchQuery{"\xD9\xA0\xD9\xA1\xD9\xA2", std::nullopt}},
      {"Unicode lower-casing", "ÄRZTEHAUS", SearchQuery{"ärztehaus", std::nullopt}},
      {"a final sigma", "ΟΔΟΣ", SearchQuery{"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", std::nullopt}},
      {"a dotted capital I", "İZMIR", SearchQuery{"i\xCC\x87zmir", std::nullopt}},
      {"one character", "a", std::nullopt},
      {"one character padded", "  a  ", std::nullopt},
      {"only dashes", "---", std::nullopt},
      {"only brackets", "()", std::nullopt},
      {"a zero-width space", "Anna\xE2\x80\x8B", std::nullopt},
      {"a line break at the end", "Anna\n", std::nullopt},
      {"a tab at the start", "\tAnna", std::nullopt},
      {"120 units", std::string(120, 'a'), SearchQuery{std::string(120, 'a'), std::nullopt}},
      {"121 units", std::string(121, 'a'), std::nullopt},
      // Emoji alone hold no alphanumeric character; letters outside the Basic Multilingual Plane do.
      {"60 emoji", repeat(kGrin, 60), std::nullopt},
      {"60 supplementary letters are 120 units", repeat(kBoldA, 60),
       SearchQuery{repeat(kBoldA, 60), std::nullopt}},
      {"61 supplementary letters are 122 units", repeat(kBoldA, 61), std::nullopt},
      {"not UTF-8", "Ann\xFF", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto parsed = SearchQuery::parse(c.query);
    if (c.parsed) {
      ASSERT_TRUE(parsed);
      // Text and digits are compared separately so that a failure shows which of them differs.
      EXPECT_EQ(parsed->text, c.parsed->text);
      EXPECT_EQ(parsed->digits, c.parsed->digits);
    } else {
      EXPECT_EQ(parsed, std::unexpected(kContactSearchInvalid));
    }
  }
}

TEST(SearchQueryParse, CountsUtf16UnitsButNeedsAnAlphanumeric) {
  // 60 emoji fit the bound but hold no alphanumeric character; with a letter they pass.
  EXPECT_FALSE(SearchQuery::parse(repeat(kGrin, 60)));
  EXPECT_TRUE(SearchQuery::parse("a" + repeat(kGrin, 59) + "b"));  // 2 + 118 units
  EXPECT_FALSE(SearchQuery::parse("a" + repeat(kGrin, 60)));       // 121 units
}

TEST(BoundedDisplayName, CutsAtWholeCharactersWithinThreeHundredTwentyUnits) {
  EXPECT_EQ(contact_search::bounded_display_name(std::string(400, 'a')), std::string(320, 'a'));
  // 200 emoji are 400 units; the 320 allowed hold 160 of them.
  EXPECT_EQ(contact_search::bounded_display_name(repeat(kGrin, 200)), repeat(kGrin, 160));
  // The supplementary character that would end at unit 321 is left out whole.
  EXPECT_EQ(contact_search::bounded_display_name("a" + repeat(kGrin, 160)), "a" + repeat(kGrin, 159));
  // Unlike a query, a display name keeps its outer spaces.
  EXPECT_EQ(contact_search::bounded_display_name("  Anna  "), "  Anna  ");
}

TEST(BoundedResults, TakesTwentyAndLooksAtMostOneFurther) {
  // The sizes sit on both sides of the limit, and 500 shows that a long source is not read to its
  // end.
  for (std::size_t available : {0u, 1u, 20u, 21u, 500u}) {
    SCOPED_TRACE(available);
    std::size_t pulled = 0;
    auto projection = contact_search::bounded_results([&]() -> std::optional<SearchContact> {
      // The end is reported before counting, so `pulled` counts only the rows handed out.
      if (pulled == available) return std::nullopt;
      ++pulled;
      return SearchContact{"row-" + std::to_string(pulled), "x", {}};
    });
    EXPECT_EQ(projection.results.size(), std::min<std::size_t>(available, 20));
    EXPECT_EQ(projection.truncated, available > 20);
    // With 21 or more rows, one row past the limit is taken to learn that the list is cut, and is
    // then dropped. With exactly 20 the source answers that it has ended, so nothing is marked as
    // truncated.
    EXPECT_EQ(pulled, std::min<std::size_t>(available, 21));
    if (!projection.results.empty()) {
      EXPECT_EQ(projection.results.front().record_reference, "row-1");
    }
  }
}

TEST(LocalBookMatching, DigitsMeetTheNumberAndTextTheLowerCasedName) {
  // The query is reduced to the digits "30", which occur in +4930123456. They do not occur in
  // +4989123456, and the "030" in that contact's name does not count for a query with digits.
  const auto digits = SearchQuery::parse("030").value();
  EXPECT_TRUE(contact_search::matches_local_contact(digits, "+4930123456", "Anna"));
  EXPECT_FALSE(contact_search::matches_local_contact(digits, "+4989123456", "Praxis 030"));
  // The parsed text is already lower case and is looked for in the lower-cased name, so "ÄRZTE"
  // finds "Ärzte". The spelling "Ae" is not treated as "Ä".
  const auto text = SearchQuery::parse("ÄRZTE").value();
  EXPECT_TRUE(contact_search::matches_local_contact(text, "+4989123456", "Praxis der Ärzte"));
  EXPECT_FALSE(contact_search::matches_local_contact(text, "+4989123456", "Aerzte"));
  // The number passed in becomes part of the reference: 2 gives "local-2".
  EXPECT_EQ(contact_search::local_hit(2, "+4930123456", "Anna"),
            (SearchContact{"local-2", "Anna", {"+4930123456"}}));
}

TEST(SearchInput, ReadsTheQueryAloneInEitherForm) {
  EXPECT_EQ(SearchInput::read(nlohmann::json::parse(R"({"query":"Anna"})"))->query, "Anna");
  EXPECT_EQ(SearchInput::read(nlohmann::json::parse(R"(["Anna"])"))->query, "Anna");
  // An extra key, a missing query, a wrong type, a second array element and a bare string get the
  // same code as a query that cannot be parsed.
  for (const char* body :
       {R"({"query":"Anna","limit":5})", "{}", R"({"query":1})", R"(["Anna",1])", "\"Anna\""}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(SearchInput::read(nlohmann::json::parse(body)), std::unexpected(kContactSearchInvalid));
  }
}

TEST(SearchProjectionJson, WritesTheKeysInTheirOrder) {
  SearchProjection projection{{SearchContact{"local-0", "Anna", {"+4930123456"}}}, true};
  // The ordered type keeps the keys as they were written; a plain json object would sort
  // "displayName" before "recordReference".
  nlohmann::ordered_json json = projection;
  EXPECT_EQ(
      json.dump(),
      R"({"results":[{"recordReference":"local-0","displayName":"Anna","phoneNumbers":["+4930123456"]}],)"
      R"("truncated":true})");
}

}  // namespace
}  // namespace vir
