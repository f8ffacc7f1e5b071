/*
 * Checks the helpers of the dataset import on their own, through tables of phone numbers, column
 * labels and times, and then runs whole imports through TabularHarness. An import takes CSV text,
 * the indexes of the phone columns and a default country code; the tests compare the returned
 * summary and reply and read the dataset back with load_dataset. Tests of failure also look at the
 * dataset file and the stored key, to show that nothing was left behind.
 */
#include "tabular/dataset_import.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "identity/identity_session.h"
#include "support/tabular_harness.h"
#include "tabular/local_tabular_connector.h"

namespace vir::test {
namespace {

using namespace local_tabular_connector;
namespace fs = std::filesystem;

TEST(NormalizePhone, GivesTheDatasetsNumberForm) {
  const std::optional<std::string> de = "+49";
  const std::optional<std::string> none;
  struct Case {
    // Some texts below are split after a hex escape when a digit follows, since the escape would
    // otherwise take in that digit.
    std::string text;
    std::optional<std::string> code;
    std::optional<std::string> number;
  };
  // A number starting with + or 00 is international; otherwise the default code replaces one
  // leading zero, so 030 1234567 with +49 gives +49301234567, and without a code there is no
  // result. One trunk zero is dropped after a country code, but +39 keeps its zero. 000049 reads
  // as 00 twice and passes, while 00049 leaves a zero before 49 and fails. Letters do not stand
  // for digits: 0800 123-FLOWERS has eight digits with the code, 0800-FLOWERS just five, too few.
  const std::vector<Case> cases = {
      {"030 1234567", de, "+49301234567"},
      {"0049 30 1234567", de, "+49301234567"},
      {"+49 30 1234567", de, "+49301234567"},
      {"  +49/30-123.45 67 ", none, "+49301234567"},
      {"000049 30 1234567", none, "+49301234567"},
      {"00049 30 1234567", none, std::nullopt},
      // The trunk zero in brackets after the country code is dropped.
      {"+49 (0)30 1234567", de, "+49301234567"},
      {"+49(0)30 1234567", none, "+49301234567"},
      {"+49\xC2\xA0(0) 30 1234567", none, "+49301234567"},
      {"0049 (0)30 1234567", none, "+49301234567"},
      {"+1 (0)555 0100 99", none,
       "+155501009"
       "9"},
      {"+4930 (0)1234567", none,
       "+49300123456"
       "7"},
      {"030 1234567", none, std::nullopt},
      {"1234", de, std::nullopt},
      {"+" + std::string(15, '1'), none, "+" + std::string(15, '1')},
      {"+" + std::string(16, '1'), none, std::nullopt},
      {"+0301234567", none, std::nullopt},
      // A trunk 0 after the country code, however written, except where national numbers may
      // begin with 0.
      {"+49 030 1234567", de, "+49301234567"},
      {"+49-030-1234567", none, "+49301234567"},
      {"+49 (030) 1234567", de, "+49301234567"},
      {"0049 030 1234567", none, "+49301234567"},
      {"0049 (0) 30 1234567", de, "+49301234567"},
      {"+43 (0)664 1234567", none, "+436641234567"},
      {"+41 (0)44 123 45 67", none, "+41441234567"},
      {"+39 06 1234 5678", none, "+390612345678"},
      {"+39 (0)6 1234 5678", none, "+390612345678"},
      {"+49 00 30 1234567", none, std::nullopt},
      {"+49 (0) 030 1234567", none, std::nullopt},
      // The international prefix where the number begins, after a label, a bracket or a scheme;
      // invisible format characters, full-width forms and a stray byte that is no UTF-8.
      {"Tel.: +49 211 1234567", de, "+492111234567"},
      {"(+49) 30 1234567", de, "+49301234567"},
      {"(+49) (0)30 1234567", de, "+49301234567"},
      {"tel:+49-30-1234567", de, "+49301234567"},
      {"Fax 0049 30 1234567", de, "+49301234567"},
      {"\xE2\x80\x8E+49 30 1234567", de, "+49301234567"},
      {"\xE2\x80\xAA+49 30 1234567\xE2\x80\xAC", de, "+49301234567"},
      {"\xEF\xBB\xBF"
       "0049\xE2\x80\x8B"
       "30\xE2\x80\x8B"
       "1234567",
       de, "+49301234567"},
      {"\xEF\xBC\x8B"
       "49 30 1234567",
       de, "+49301234567"},
      {"\xEF\xBC\x8B\xEF\xBC\x94\xEF\xBC\x99 \xEF\xBC\x93\xEF\xBC\x90 1234567", de, "+49301234567"},
      {"+49 30\xFF 1234567", none, "+49301234567"},
      // Without "+" or "00" the number is national, as before.
      {"Tel. 030 1234567", de, "+49301234567"},
      {"\xE2\x80\x8E"
       "030 1234567",
       de, "+49301234567"},
      {"06 1234 5678", "+39", "+39612345678"},
      // An extension and two numbers in one cell read as the digits they hold.
      {"+49 30 1234567-12", de, "+4930123456712"},
      {"+49 30 1234567 / +49 30 7654321", de, std::nullopt},
      {"030 1234567, 030 7654321", de, std::nullopt},
      {"0800-FLOWERS", de, std::nullopt},
      {"0800 123-FLOWERS", de, "+49800123"},
      {"", de, std::nullopt},
      {" \t", de, std::nullopt},
      {"301234567", "+1", "+1301234567"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_phone(c.text, c.code), c.number) << c.text;

  // The search's check for numbers already in normal form agrees with normalizing them.
  std::vector<std::string> candidates = {"+490301234567",
                                         "+4900301234567",
                                         "+4901234567",
                                         "+390612345678",
                                         "+12345678",
                                         "+123456789",
                                         "+1234567",
                                         "+49301234567 ",
                                         " +49301234567",
                                         "+49 301234567",
                                         "+4930123456a",
                                         "++49301234567",
                                         "+",
                                         ""};
  for (const Case& c : cases) {
    candidates.push_back(c.text);
    if (c.number) candidates.push_back(*c.number);
  }
  // A number is in normal form when normalizing leaves it unchanged without a default code. When
  // normalizing gives nothing, the optional compares unequal to the candidate, so is_normal_phone
  // must be false as well.
  for (const std::string& candidate : candidates)
    EXPECT_EQ(is_normal_phone(candidate), normalize_phone(candidate, none) == candidate) << candidate;
}

TEST(NormalizePhone, ReadsTheFormAnEarlierImportStoredForATrunkZero) {
  // The stored form kept the trunk zero after the country code, and the function takes it out.
  // +49012345 gives nothing, as removing the zero would leave just seven digits.
  EXPECT_EQ(from_earlier_import("+490301234567"), "+49301234567");
  EXPECT_EQ(from_earlier_import("+4901234567"), "+491234567");
  EXPECT_EQ(from_earlier_import("+49012345"), std::nullopt);
  // Nothing is returned for a number without such a zero, for +39, where the zero belongs to the
  // number, or for text not in the plain + form.
  for (std::string text : {"+49301234567", "+390612345678", "+49 030 1234567", "0301234567", ""})
    EXPECT_EQ(from_earlier_import(text), std::nullopt) << text;
  // The reverse direction puts the zero back after the country code. It gives nothing for +39, and
  // nothing for a 15-digit number, which would grow to 16 digits, past the limit.
  EXPECT_EQ(earlier_import_form("+49301234567"), "+490301234567");
  EXPECT_EQ(earlier_import_form("+15550100"), "+105550100");
  EXPECT_EQ(earlier_import_form("+390612345678"), std::nullopt);
  EXPECT_EQ(earlier_import_form("+" + std::string(15, '4')), std::nullopt);
}

TEST(Presentation, TakesTheFirstMatchingRuleOnTheLowerCasedLabel) {
  // Order decides when a label fits two rules: FIRMA alone gives company, but E-Mail Firma gives
  // email, so email is tried first. Labels that match no rule are text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"E-Mail Firma", "email"},
      {"Firmenname", "person"},
      {"FIRMA", "company"},
      {"Company", "company"},
      {"Organisation", "company"},
      {"Kontakt", "person"},
      {"Kundennr", "person"},
      {"Geburtstag", "date"},
      {"Letztes Update", "date"},
      {"Datum", "date"},
      {"Status", "status"},
      {"Phase", "status"},
      {"Notizen", "note"},
      {"Notes", "note"},
      {"Bemerkung", "note"},
      {"Website", "link"},
      {"URL", "link"},
      {"Link", "link"},
      {"Telefon privat", "text"},
      {"ÄÖÜ", "text"},
  };
  for (const auto& [label, presentation] : cases) EXPECT_EQ(presentation_of(label), presentation) << label;
}

TEST(ImportTime, IsUtcWithThreeFractionalDigits) {
  using namespace std::chrono;
  // 26,535 milliseconds carry over into 26 seconds and 535 milliseconds. A time on the full second
  // still prints .000.
  EXPECT_EQ(rfc3339_millis(sys_days(year{2026} / 3 / 14) + hours(9) + milliseconds(26535)),
            "2026-03-14T09:00:26.535Z");
  EXPECT_EQ(rfc3339_millis(sys_days(year{1970} / 1 / 1)), "1970-01-01T00:00:00.000Z");
}

class Import : public ::testing::Test {
 protected:
  TabularHarness harness;
};

TEST_F(Import, StoresRowsWithNumbersAndSummarisesWhatItLeftOut) {
  // Columns 3 and 1 hold the phone numbers. The first row has the same number in both, written
  // differently, and stores it once. The second has 12 and an empty cell, so it is left out. The
  // third repeats the first row's number, and its 0171 2 is too short and ignored. That makes
  // three rows, two imported, one without a valid number and one duplicate number.
  const std::string text =
      csv_text({{"Firma", "Telefon", "Name", "Mobil", "Notiz", "A", "B", "C", "D", "E", "F"},
                {"Bäckerei", "030 1234567", "Anna", "+49 30 1234567", "", "", "", "", "", "", "x"},
                {"Ohne", "12", "Bernd", "", "n", "", "", "", "", "", ""},
                {"Zwei", "0049 30 1234567", "", "0171 2", "", "", "", "", "", "", ""}});
  auto result = harness.import(import_input(text, {3, 1}));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->summary, (ImportSummary{"kontakte.csv", 3, 2, 1, 1, "2026-03-14T09:00:26.535Z"}));
  nlohmann::ordered_json reply = *result;
  EXPECT_EQ(reply["connected"], true);
  EXPECT_EQ(reply["discoveryPayload"]["rowCount"], 2);
  EXPECT_EQ(reply["discoveryPayload"]["columns"][0],
            nlohmann::json::parse(R"({"id":"column.c0","label":"Firma","presentation":"company"})"));
  EXPECT_FALSE(reply["discoveryPayload"]["columns"][0].contains("sourceIndex"));
  EXPECT_EQ(reply.dump().substr(0, 40), R"({"providerKey":"csv","connected":true,"d)");

  auto stored = load_dataset(harness.app(), harness.vault(), "csv");
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(stored->default_country_code, "+49");
  // Eleven columns less two phone columns leave nine. The ids keep the index from the file, so the
  // gaps at 1 and 3 remain: the second stored column is c2 and the last is c10.
  ASSERT_EQ(stored->columns.size(), 9u);
  EXPECT_EQ(stored->columns[1].id, "column.c2");
  EXPECT_EQ(stored->columns[8].id, "column.c10");
  ASSERT_EQ(stored->rows.size(), 2u);
  EXPECT_EQ(stored->rows[0].source_row_number, 2u);
  EXPECT_EQ(stored->rows[0].phone_numbers, (std::vector<std::string>{"+49301234567"}));
  // Byte order of the ids, empty cells left out.
  EXPECT_EQ(stored->rows[0].values,
            (RowValues{{"column.c0", "Bäckerei"}, {"column.c10", "x"}, {"column.c2", "Anna"}}));
  // The header is row 1, so the data rows are 2 to 4. The skipped row keeps its number, which
  // leaves the third data row at 4.
  EXPECT_EQ(stored->rows[1].source_row_number, 4u);
  EXPECT_EQ(stored->summary, result->summary);
}

TEST_F(Import, ChecksItsInputInOrderAndWritesNothingOnAFailure) {
  const std::string good = csv_text({{"Name", "Telefon", "Mobil"}, {"Anna", "030 1234567", ""}});
  struct Case {
    std::string name;
    LocalTabularImportInput input;
    Code code;
  };
  // The cases follow the order of the checks: file name, size, CSV shape, phone columns, country
  // code, then the rows. The input of a case is valid up to the check it aims at. A code of blanks
  // counts as none, so it fails for lack of a valid number and not with the country code error.
  const std::vector<Case> cases = {
      {"name", import_input(good, {1}, "+49", "kontakte.txt"), kLocalTabularFileNameInvalid},
      {"empty", import_input("", {1}), kLocalTabularFileSizeInvalid},
      {"one column", import_input("Telefon\n030 1\n", {0}), kLocalTabularCsvInvalid},
      {"no columns", import_input(good, {}), kLocalTabularPhoneColumnsInvalid},
      {"repeated column", import_input(good, {1, 1}), kLocalTabularPhoneColumnsInvalid},
      {"column out of range", import_input(good, {3}), kLocalTabularPhoneColumnsInvalid},
      {"too many columns", import_input(good, {0, 1, 2, 0}), kLocalTabularPhoneColumnsInvalid},
      {"code without plus", import_input(good, {1}, "49"), kLocalTabularCountryCodeInvalid},
      {"code with zero", import_input(good, {1}, "+049"), kLocalTabularCountryCodeInvalid},
      {"code too long", import_input(good, {1}, "+12345"), kLocalTabularCountryCodeInvalid},
      {"national without code", import_input(good, {1}, std::nullopt), kLocalTabularNoValidPhoneRows},
      {"blank code is none", import_input(good, {1}, " \t"), kLocalTabularNoValidPhoneRows},
      {"no valid number", import_input(good, {2}), kLocalTabularNoValidPhoneRows},
  };
  for (const Case& c : cases) {
    // The cases share one harness, so a file or key left by one of them would show up in the
    // checks that follow.
    EXPECT_EQ(harness.import(c.input), std::unexpected(c.code)) << c.name;
    EXPECT_FALSE(fs::exists(harness.dataset_file())) << c.name;
    EXPECT_FALSE(harness.stored_key()) << c.name;
  }
  // The earlier dataset stays as it was.
  ASSERT_TRUE(harness.import(import_input(good, {1})));
  const auto before = file_bytes(harness.dataset_file());
  EXPECT_EQ(harness.import(import_input(good, {2})), std::unexpected(kLocalTabularNoValidPhoneRows));
  EXPECT_EQ(file_bytes(harness.dataset_file()), before);
}

TEST_F(Import, TakesEveryColumnAsPhoneColumnsAndCountsEachNumberOncePerRow) {
  const std::string text = csv_text({{"Telefon", "Mobil"},
                                     {"030 1234567", "+49 30 1234567"},
                                     {"030 1234567", "030 7654321"},
                                     {"040 1", "040 2"}});
  // Both columns are phone columns here, given in reverse order, and the blanks around the code
  // are trimmed before it is stored. The third row's numbers are too short, so it counts as
  // invalid.
  auto result = harness.import(import_input(text, {1, 0}, " +49 "));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->summary.imported_row_count, 2u);
  EXPECT_EQ(result->summary.invalid_phone_rows, 1u);
  EXPECT_EQ(result->summary.duplicate_phone_numbers, 1u);
  EXPECT_EQ(result->discovery_payload["columns"], nlohmann::json::array());
  auto stored = load_dataset(harness.app(), harness.vault(), "csv");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->default_country_code, "+49");
  EXPECT_EQ(stored->rows[0].phone_numbers, (std::vector<std::string>{"+49301234567"}));
  // The Telefon number comes first although the column list was 1, 0.
  EXPECT_EQ(stored->rows[1].phone_numbers, (std::vector<std::string>{"+49301234567", "+49307654321"}));
  EXPECT_TRUE(stored->rows[0].values.empty());

  // A number on three rows and another on two are two duplicates, whatever their order.
  const std::string repeated = csv_text({{"Telefon", "Name"},
                                         {"030 3333333", "C"},
                                         {"030 1111111", "A"},
                                         {"030 2222222", "B"},
                                         {"030 1111111", "A"},
                                         {"030 2222222", "B"},
                                         {"030 1111111", "A"}});
  result = harness.import(import_input(repeated, {0}, "+49"));
  ASSERT_TRUE(result) << result.error().text;
  // Counted by number, not by extra row: the rows beyond the first would make 2 + 1 = 3.
  EXPECT_EQ(result->summary.duplicate_phone_numbers, 2u);
}

TEST_F(Import, CutsValuesAtWholeCharactersWithinTheWebsUnits) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string long_value(5000, 'v');
  const std::string emoji_value = std::string(4095, 'e') + emoji;
  const std::string text = csv_text({{"Name", "Telefon", "Info"}, {long_value, "030 1234567", emoji_value}});
  ASSERT_TRUE(harness.import(import_input(text, {1})));
  auto stored = load_dataset(harness.app(), harness.vault(), "csv");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rows[0].values[0].second, std::string(4096, 'v'));
  // 4095 units plus two for the emoji would be 4097, one over the limit of 4096, so the emoji is
  // left out whole.
  EXPECT_EQ(stored->rows[0].values[1].second, std::string(4095, 'e'));
}

TEST_F(Import, APurgeDuringTheImportLeavesNothingForTheNextAccount) {
  const std::string text = csv_text({{"Name", "Telefon"}, {"Anna", "030 1234567"}});
  IdentitySessionVault identity("de.zez-ov.cti.test.identity-session", harness.memory_keychain());
  // What an account change does while the list is being read: a new scope, the datasets and keys gone.
  harness.during_import = [&] {
    ASSERT_TRUE(harness.scope().clear_session(std::nullopt, identity));
    ASSERT_TRUE(business_connectors::clear_all_business_credentials(harness.app(), harness.vault(),
                                                                    dataset_provider()));
  };
  // The change made in the hook has to be noticed before anything is stored; otherwise rows read
  // for the former account would be written after the purge, under the new one.
  EXPECT_EQ(harness.import(import_input(text, {1})), std::unexpected(kBusinessConnectorAccountChanged));
  EXPECT_FALSE(fs::exists(harness.dataset_file()));
  EXPECT_FALSE(fs::exists(harness.sibling_file()));
  EXPECT_FALSE(harness.stored_key());

  // The same input now succeeds, so the refusal came from the account change and not from the text
  // or the cleared session.
  harness.during_import = nullptr;
  EXPECT_TRUE(harness.import(import_input(text, {1})));
}

}  // namespace
}  // namespace vir::test
