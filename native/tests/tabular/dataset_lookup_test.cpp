/*
 * Checks how a phone number or a search text is answered from an imported table. The fixture tests
 * import rows through the harness, which leaves a sealed dataset file and its key, then call
 * lookup or search and compare the dumped JSON or the error code. The SearchDataset tests need
 * neither file nor vault: they build a dataset and a row by hand and pass them to search_dataset
 * with a parsed query. The last two tests import first to obtain a key, then overwrite the file
 * with a text sealed under that key, so that the stored text is chosen exactly.
 */
#include "tabular/dataset_lookup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/tabular_harness.h"
#include "tabular/dataset_import.h"

namespace vir::test {
namespace {

using namespace local_tabular_connector;
using nlohmann::json;

// GoogleTest builds a new fixture for each test, so a test starts with its own harness and no
// dataset until it imports one.
class DatasetLookup : public ::testing::Test {
 protected:
  // The phones are zero-based column indexes: {1, 2} takes the second and third columns as
  // numbers. The code is what turns a national number such as 030 1234567 into +49301234567. A
  // failed ASSERT here leaves this helper but not the test that called it.
  void import(const std::vector<std::vector<std::string>>& rows, std::vector<std::uint64_t> phones,
              std::optional<std::string> code = "+49") {
    auto imported = harness.import(import_input(csv_text(rows), std::move(phones), std::move(code)));
    ASSERT_TRUE(imported) << imported.error().text;
  }
  // An answer becomes its JSON text and a failure its code, so one string comparison covers both
  // outcomes.
  std::string lookup_of(const std::optional<json>& body) {
    auto answer = lookup(harness.app(), harness.vault(), "csv", body);
    return answer ? answer->dump() : std::string(answer.error().text);
  }
  std::string search_of(const std::optional<json>& body) {
    auto answer = search(harness.app(), harness.vault(), "csv", body);
    return answer ? answer->dump() : std::string(answer.error().text);
  }
  std::string search_for(std::string query) { return search_of(json{{"query", std::move(query)}}); }
  // Expects a successful answer. An error code is not JSON, so json::parse throws on it and the
  // test fails rather than seeing an empty list.
  std::vector<std::string> references(const std::string& answer) {
    std::vector<std::string> out;
    const json parsed = json::parse(answer);
    for (const auto& hit : parsed["results"]) out.push_back(hit["recordReference"]);
    return out;
  }

  TabularHarness harness;
};

// Nothing is imported here, so the code tells how far a call came: an INVALID code means the body
// was refused first, READ_FAILED means the body passed and the missing file was the obstacle.
TEST_F(DatasetLookup, ChecksTheBodyBeforeTheFileAndLoadsBeforeNormalising) {
  EXPECT_EQ(lookup_of(std::nullopt), "LOCAL_TABULAR_LOOKUP_INVALID");
  EXPECT_EQ(lookup_of(json::object()), "LOCAL_TABULAR_LOOKUP_INVALID");
  EXPECT_EQ(lookup_of(json{{"phoneNumber", 49}}), "LOCAL_TABULAR_LOOKUP_INVALID");
  EXPECT_EQ(lookup_of(json::array({"+4930"})), "LOCAL_TABULAR_LOOKUP_INVALID");
  // A text without digits has the right JSON type, so it gets past the body check. The file is
  // missed before the number is normalised.
  EXPECT_EQ(lookup_of(json{{"phoneNumber", "no digits"}}), "LOCAL_TABULAR_READ_FAILED");
  EXPECT_EQ(search_for("Anna"), "LOCAL_TABULAR_READ_FAILED");
  EXPECT_EQ(search_of(std::nullopt), "CONTACT_SEARCH_INVALID");
  EXPECT_EQ(search_of(json::object()), "CONTACT_SEARCH_INVALID");
  // Search refuses an unknown key beside the query, while lookup accepts an extra one, as the next
  // test shows.
  EXPECT_EQ(search_of(json{{"query", "Anna"}, {"limit", 3}}), "CONTACT_SEARCH_INVALID");
  EXPECT_EQ(search_for("x"), "CONTACT_SEARCH_INVALID");
}

TEST_F(DatasetLookup, FindsOneRowManyOrNone) {
  import({{"Name", "Telefon", "Mobil", "E-Mail"},
          {"Anna", "030 1234567", "+49 30 1234567", "anna@example.org"},
          {"Bernd", "040 111111", "", ""},
          {"Carla", "040 111111", "0171 2345678", ""}},
         {1, 2});
  // Row references count the header as row 1, so Anna is row-2. Both of her number columns
  // normalise to +49301234567, which counts as one match and not as an ambiguity. The number
  // columns c1 and c2 are left out of the values.
  EXPECT_EQ(
      lookup_of(json{{"phoneNumber", "+49 30 1234567"}, {"extra", true}}),
      R"({"rowReference":"row-2","status":"resolved","values":{"column.c0":"Anna","column.c3":"anna@example.org"}})");
  // The national form, the 00 prefix and the bracketed trunk zero all come down to +49301234567.
  for (std::string form : {"030 1234567", "0049 30 1234567", "+49 (0)30 1234567"})
    EXPECT_EQ(json::parse(lookup_of(json{{"phoneNumber", form}}))["rowReference"], "row-2") << form;
  // Bernd and Carla share this number, so the answer names neither row. Carla's second number is
  // hers alone and resolves below, with her empty e-mail left out of the values.
  EXPECT_EQ(lookup_of(json{{"phoneNumber", "040 111111"}}), R"({"status":"ambiguous"})");
  EXPECT_EQ(lookup_of(json{{"phoneNumber", "0171 2345678"}}),
            R"({"rowReference":"row-4","status":"resolved","values":{"column.c0":"Carla"}})");
  // A well-formed number that no row holds is an answer, not-found, while the two digits of the
  // next line are no number and give an error.
  EXPECT_EQ(lookup_of(json{{"phoneNumber", "+1 555 0100 1"}}), R"({"status":"not-found"})");
  EXPECT_EQ(lookup_of(json{{"phoneNumber", "12"}}), "LOCAL_TABULAR_LOOKUP_INVALID");
}

TEST_F(DatasetLookup, WithoutAStoredCodeANationalNumberIsNoNumber) {
  import({{"Name", "Telefon"}, {"Anna", "+49 30 1234567"}}, {1}, std::nullopt);
  // With no country code stored, the leading 0 cannot be replaced by anything, so the number is
  // refused as input instead of being reported as not found. The international form needs no code
  // and still resolves.
  EXPECT_EQ(lookup_of(json{{"phoneNumber", "030 1234567"}}), "LOCAL_TABULAR_LOOKUP_INVALID");
  EXPECT_EQ(json::parse(lookup_of(json{{"phoneNumber", "+49301234567"}}))["status"], "resolved");
}

TEST_F(DatasetLookup, SearchMatchesDigitsAgainstNumbersAndTextAgainstNames) {
  import({{"Kontakt", "Telefon", "Firma", "Notiz"},
          {"Hans", "030 1234567", "BÄCKEREI SONNE", "Haus 12"},
          {"", "040 123456", "", "30123"},
          {"Ohne Nummer", "12", "Bäckerei", ""},
          {"Haus", "089 1234", "", ""}},
         {1});
  // The match ignores case beyond ASCII, as Ä equals ä here. The company in row 4 matches too, but
  // its number 12 is not usable, and a row without a number is no hit.
  EXPECT_EQ(search_for("Bäckerei"),
            R"({"results":[{"displayName":"Hans BÄCKEREI SONNE","phoneNumbers":["+49301234567"],)"
            R"("recordReference":"row-2"}],"truncated":false})");
  // The digits are sought inside the stored number: 30123 lies in +49301234567. Row 3 has the same
  // digits in its note, which is not searched.
  EXPECT_EQ(references(search_for("30123")), (std::vector<std::string>{"row-2"}));
  // The trunk zero has to go before the comparison, since 030123 does not occur in +49301234567
  // but 30123 does.
  EXPECT_EQ(references(search_for("030 123")), (std::vector<std::string>{"row-2"}));
  EXPECT_EQ(references(search_for("+49")), (std::vector<std::string>{"row-2", "row-3", "row-5"}));
  // A query with letters is matched as text against the name, so the note "Haus 12" gives no hit
  // and the digits are not tried against numbers.
  EXPECT_EQ(references(search_for("Haus 12")), (std::vector<std::string>{}));
  EXPECT_EQ(references(search_for("haus")), (std::vector<std::string>{"row-5"}));
  // Spaces between digits are dropped: 1234 lies in +49301234567, +4940123456 and +49891234.
  EXPECT_EQ(references(search_for("12 34")), (std::vector<std::string>{"row-2", "row-3", "row-5"}));
  // Row 3 has neither a contact nor a company, so a fixed text stands in for its name.
  EXPECT_EQ(json::parse(search_for("40123456"))["results"][0]["displayName"], "Ohne Namen");
}

TEST_F(DatasetLookup, SearchStopsAtTheTwentyFirstHitAndCutsTheShownNameOnly) {
  std::vector<std::vector<std::string>> rows = {{"Name", "Telefon"}};
  // Adding 10 keeps the suffix at two digits, 10 to 29, so the twenty numbers have equal length
  // and differ from each other.
  for (int i = 0; i < 20; ++i)
    rows.push_back({"Meier " + std::to_string(i), "030 10000" + std::to_string(10 + i)});
  import(rows, {1});
  auto twenty = json::parse(search_for("meier"));
  EXPECT_EQ(twenty["results"].size(), 20u);
  EXPECT_EQ(twenty["truncated"], false);
  // The vector still holds the first twenty rows, and the second import replaces the dataset with
  // all twenty-two.
  rows.push_back({"Meier x", "030 2000000"});
  rows.push_back({"Meier y", "030 2000001"});
  import(rows, {1});
  auto more = json::parse(search_for("meier"));
  EXPECT_EQ(more["results"].size(), 20u);
  // Hits start at row-2, so the twentieth is row-21. The further hits are not listed but set the
  // truncated flag; exactly twenty left it false.
  EXPECT_EQ(more["results"][19]["recordReference"], "row-21");
  EXPECT_EQ(more["truncated"], true);

  const std::string emoji = "\xF0\x9F\x98\x80";
  import({{"Name", "Telefon"}, {std::string(319, 'n') + emoji + "zz", "030 1234567"}}, {1});
  // The text zz lies behind the cut, so finding it proves that the match uses the full name. The
  // four-byte emoji after 319 letters is dropped whole, never split into broken UTF-8.
  auto cut = json::parse(search_for("zz"));
  ASSERT_EQ(cut["results"].size(), 1u);
  EXPECT_EQ(cut["results"][0]["displayName"], std::string(319, 'n'));
}

TEST(SearchDataset, TakesOnlyNumbersInNormalFormOnceAndNamesInColumnOrder) {
  StoredDataset dataset;
  dataset.columns = {{"column.c0", 0, "Kontakt", "person"},
                     {"column.c1", 1, "Firma", "company"},
                     {"column.c2", 2, "Ort", "text"}};
  // The list holds one number twice and one that is not in normal form. The single number comes
  // first in the row but last in the result.
  StoredRow row{9, "+49301110000", {"+49302220000", "0049 30 1", "+49302220000", "+49301110001"}, {}};
  row.values = {{"column.c0", "Anna"}, {"column.c1", "ACME"}, {"column.c2", "Berlin"}};
  auto query = SearchQuery::parse("anna acme");
  ASSERT_TRUE(query);
  auto hit = search_dataset(dataset, row, *query);
  ASSERT_TRUE(hit);
  // The list keeps its order without the repeated and the malformed entry, and the single number
  // follows. The name joins the person and company columns; the text column takes no part, so
  // berlin finds nothing below.
  EXPECT_EQ(*hit, (SearchContact{"row-9", "Anna ACME", {"+49302220000", "+49301110001", "+49301110000"}}));
  EXPECT_FALSE(search_dataset(dataset, row, *SearchQuery::parse("berlin")));

  // The single number is enough to make a row a hit, even with an empty list and no name.
  StoredRow single{3, "+49301234567", {}, {}};
  auto digits = search_dataset(dataset, single, *SearchQuery::parse("1234"));
  ASSERT_TRUE(digits);
  EXPECT_EQ(digits->phone_numbers, (std::vector<std::string>{"+49301234567"}));
  StoredRow none{4, std::nullopt, {"030 1"}, {{"column.c0", "Anna"}}};
  EXPECT_FALSE(search_dataset(dataset, none, *query));
}

// A name matches as the local book's rule has it: the text within the lower-cased name, whatever the
// name's script, with an ASCII name lower-cased on the way and any other one whole.
TEST(SearchDataset, MatchesNamesAsTheLocalBookDoes) {
  // The company column stands before the person column, so the name reads company first, the
  // reverse of the test above.
  StoredDataset dataset;
  dataset.columns = {{"column.c0", 0, "Firma", "company"}, {"column.c1", 1, "Kontakt", "person"}};
  struct Case {
    std::string company;
    std::string person;
    std::string query;
  };
  const std::string sigma = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3";  // ΟΔΟΣ
  // The table holds no expected answers, as those come from matches_local_contact in the loop
  // below. Literals are split after some escapes because \x takes in every hex digit that follows:
  // \x9F directly before e would be read as one escape.
  const Case cases[] = {
      {"ACME GmbH", "Anna Muster", "acme"},
      {"ACME GmbH", "Anna Muster", "gmbh anna"},  // across the two columns
      {"ACME GmbH", "Anna Muster", "ACME"},
      {"ACME GmbH", "", "acme gmbh"},
      {"", "Anna", "anna"},
      {"M\xC3\x9C"
       "LLER",
       "Anna",
       "m\xC3\xBC"
       "ller anna"},  // MÜLLER, müller
      {"M\xC3\x9C"
       "LLER",
       "Anna", "muller"},
      {"Mu\xCC\x88"
       "ller",
       "",
       "m\xC3\xBC"
       "ller"},  // a combining diaeresis is not ü
      {"Mu\xCC\x88"
       "ller",
       "", "mu\xCC\x88"},
      {"STRASSE", "",
       "stra\xC3\x9F"
       "e"},
      {"Stra\xC3\x9F"
       "e",
       "", "strasse"},
      {"\xE1\xBA\x9E"
       "UDE",
       "",
       "\xC3\x9F"
       "ude"},  // ẞ lower-cases to ß
      {"\xE2\x84\xAA"
       "arl",
       "", "karl"},  // so does the Kelvin sign to k
      {"\xC4\xB0"
       "stanbul",
       "",
       "i\xCC\x87"
       "stanbul"},
      {"\xC4\xB0"
       "stanbul",
       "", "istanbul"},
      {sigma, "Anna", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 anna"},  // a final sigma before the space
      {sigma, "Anna", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},
      {"Caf\xC3\xA9", "ANNA", "caf\xC3\xA9 anna"},
  };
  // Every ASCII character at every place of an eight-byte word, the letters' neighbours among them.
  std::vector<Case> all = {std::begin(cases), std::end(cases)};
  std::string ascii;
  for (char c = ' '; c <= '~'; ++c) ascii.push_back(c);
  // Rotating the 95 characters by 0 to 7 moves them through the byte positions of a word. The
  // person of 0 to 7 letters Q also varies the length of the joined name from 96 to 103 bytes,
  // which gives each remainder modulo eight.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    const std::string text = ascii.substr(shift) + ascii.substr(0, shift);
    // The characters @, [, ` and { sit right beside the letter ranges in ASCII, so a range check
    // that is off by one would change them and miss.
    for (const char* query :
         {"@ABCDEFGHIJKLMNOPQRSTUVWXYZ[", "`abcdefghijklmnopqrstuvwxyz{", "xyz[\\]^_`abc", "?@a", "ab"})
      all.push_back({text, std::string(shift, 'Q'), query});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.company + " / " + c.person + " / " + c.query);
    // The row always has a usable number, so a miss can come from the name alone.
    StoredRow row{2, std::nullopt, {"+49301234567"}, {}};
    // An empty company is left out of the row, and the name built below then has no leading space.
    if (!c.company.empty()) row.values.emplace_back("column.c0", c.company);
    row.values.emplace_back("column.c1", c.person);
    auto query = SearchQuery::parse(c.query);
    ASSERT_TRUE(query);
    const std::string name = c.company.empty() ? c.person : c.company + " " + c.person;
    // The number passed to the local book's rule is empty, so both sides decide by the name.
    EXPECT_EQ(search_dataset(dataset, row, *query).has_value(),
              contact_search::matches_local_contact(*query, "", name));
  }
}

// A stored text may put the head after the rows: its country code and name columns still apply.
TEST_F(DatasetLookup, ReadsTheHeadWhereverTheTextPutsIt) {
  import({{"Name", "Telefon"}, {"Anna", "030 1234567"}}, {1});
  // The import is needed for its key: the text below must be sealed under the key in the vault, or
  // it would fail to decrypt.
  auto key = decode_dataset_key(*harness.stored_key());
  ASSERT_TRUE(key);
  const std::string text =
      R"({"rows":[{"sourceRowNumber":2,"phoneNumbers":["+49301234567"],"values":{"column.c0":"Anna"}}],)"
      R"("summary":{"fileName":"a.csv","sourceRowCount":1,"importedRowCount":1,"invalidPhoneRows":0,)"
      R"("duplicatePhoneNumbers":0,"importedAt":"x"},"columns":[{"id":"column.c0","sourceIndex":0,)"
      R"("label":"Name","presentation":"person"}],"defaultCountryCode":"+49","providerKey":"csv","version":2})";
  std::ofstream(harness.dataset_file(), std::ios::binary | std::ios::trunc) << sealed_envelope(text, *key);
  // The national number resolves only if +49 was picked up although it stands behind the rows. The
  // search after it likewise needs the person column.
  EXPECT_EQ(lookup_of(json{{"phoneNumber", "030 1234567"}}),
            R"({"rowReference":"row-2","status":"resolved","values":{"column.c0":"Anna"}})");
  EXPECT_EQ(references(search_for("anna")), std::vector<std::string>{"row-2"});
}

// An earlier import kept the trunk 0 of "+49 030 1234567": the lookup still finds the row by the
// caller's number, and the search shows the number as today's import stores it.
TEST_F(DatasetLookup, ReadsAnEarlierImportsTrunkZeroAsTodaysNumber) {
  import({{"Name", "Telefon"}, {"Anna", "030 1234567"}}, {1});
  auto key = decode_dataset_key(*harness.stored_key());
  ASSERT_TRUE(key);
  // Row 2 holds one German number with and without the trunk zero, and an Italian one whose zero
  // is part of the number. Row 3 has its number in the single field and an empty list.
  const std::string text =
      R"({"version":2,"providerKey":"csv","defaultCountryCode":"+49","columns":[{"id":"column.c0",)"
      R"("sourceIndex":0,"label":"Name","presentation":"person"}],"rows":[{"sourceRowNumber":2,)"
      R"("phoneNumbers":["+490301234567","+49301234567","+390612345678"],"values":{"column.c0":"Anna"}},)"
      R"({"sourceRowNumber":3,"phoneNumber":"+490401111111","phoneNumbers":[],"values":{"column.c0":"Bernd"}}],)"
      R"("summary":{"fileName":"a.csv","sourceRowCount":2,"importedRowCount":2,"invalidPhoneRows":0,)"
      R"("duplicatePhoneNumbers":0,"importedAt":"x"}})";
  std::ofstream(harness.dataset_file(), std::ios::binary | std::ios::trunc) << sealed_envelope(text, *key);
  EXPECT_EQ(json::parse(lookup_of(json{{"phoneNumber", "+49301234567"}}))["rowReference"], "row-2");
  EXPECT_EQ(json::parse(lookup_of(json{{"phoneNumber", "+49 40 1111111"}}))["rowReference"], "row-3");
  EXPECT_EQ(json::parse(lookup_of(json{{"phoneNumber", "+39 06 1234 5678"}}))["rowReference"], "row-2");
  // Without its zero the Italian number is a different one, so the zero must not be dropped for
  // every country.
  EXPECT_EQ(lookup_of(json{{"phoneNumber", "+39 6 1234 5678"}}), R"({"status":"not-found"})");
  const json found = json::parse(search_for("anna"));
  // Once the trunk zero is gone the first two numbers are equal and appear once, so three stored
  // numbers give two.
  EXPECT_EQ(found["results"][0]["phoneNumbers"], json::array({"+49301234567", "+390612345678"}));
  EXPECT_EQ(json::parse(search_for("bernd"))["results"][0]["phoneNumbers"], json::array({"+49401111111"}));
  // The query loses its trunk zero as well: 493012 lies in 49301234567, while 4903012 would not.
  EXPECT_EQ(references(search_for("+49 030 12")), std::vector<std::string>{"row-2"});
}

}  // namespace
}  // namespace vir::test
