/*
 * Fixes the behaviour of the CSV reader in stages: how one given delimiter splits text into
 * records and fields, how parse_csv picks among delimiters and reports errors, and how headers,
 * previews and file names are treated. Limits come from csv_limits(), and a test that needs a
 * narrower one changes its own copy.
 */
#include "tabular/csv_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tabular_harness.h"

namespace vir::test {
namespace {

using namespace local_tabular_connector;
using Rows = std::vector<std::vector<std::string>>;

std::optional<ParsedCsv> read(std::string_view text, char delimiter = ';') {
  return parse_with_delimiter(text, delimiter, csv_limits());
}

TEST(CsvDialect, ReadsTheNarrowDialectExactly) {
  struct Case {
    std::string name;
    std::string text;
    Rows rows;  // data rows; the header is always a;b
  };
  // A quote opens a quoted part only as the first character of a field: "abc"def gives abcdef,
  // while ab"c keeps its quote. Trimming comes after unquoting, so blanks inside quotes go too,
  // but a blank before the quote has already made it text. In 1;2 followed by CR CR LF, the first
  // CR ends the record and the CRLF is an empty line, which is skipped.
  const std::vector<Case> cases = {
      {"plain", "a;b\n1;2\n", {{"1", "2"}}},
      {"text after the closing quote is appended", "a;b\n\"abc\"def;x\n", {{"abcdef", "x"}}},
      {"a quote inside a field is text", "a;b\nab\"c;x\n", {{"ab\"c", "x"}}},
      {"a blank before the quote makes it text", "a;b\n \"x\";z\n", {{"\"x\"", "z"}}},
      {"a doubled quote is one quote", "a;b\n\"say \"\"hi\"\"\";x\n", {{"say \"hi\"", "x"}}},
      {"delimiters and line breaks inside quotes", "a;b\n\"1;\r\n2\";x\n", {{"1;\r\n2", "x"}}},
      {"an open quote runs to the end", "a;b\nx;\"open;\nrest", {{"x", "open;\nrest"}}},
      {"CR, LF and CRLF end records", "a;b\r1;2\n3;4\r\n5;6", {{"1", "2"}, {"3", "4"}, {"5", "6"}}},
      {"empty lines are skipped", "\n\r\na;b\n\n\r\n1;2\r\r\n", {{"1", "2"}}},
      {"a leading byte-order mark is skipped", "\xEF\xBB\xBF\"a\";b\n1;2\n", {{"1", "2"}}},
      {"white space is trimmed after unquoting", "a;b\n\" \t1 \";\xE2\x80\x83 2\xC2\xA0\n", {{"1", "2"}}},
      {"U+FEFF is trimmed like white space, as the dialog trims",
       "a;b\xEF\xBB\xBF\n\xEF\xBB\xBF 1;2 \xEF\xBB\xBF\xEF\xBB\xBF\n",
       {{"1", "2"}}},
      {"a trailing delimiter is an empty field", "a;b\n1;\n", {{"1", ""}}},
      {"an empty quoted field", "a;b\n\"\";2\n", {{"", "2"}}},
  };
  for (const Case& c : cases) {
    auto parsed = read(c.text);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->headers, (std::vector<std::string>{"a", "b"})) << c.name;
    EXPECT_EQ(parsed->rows, c.rows) << c.name;
  }
}

TEST(CsvDialect, RejectsWhatBreaksTheShapeOrTheLimits) {
  auto limits = csv_limits();
  struct Case {
    std::string name;
    std::string text;
  };
  // A table needs at least two columns, one data row, and as many fields in each record as in the
  // header. One record that breaks this rejects the whole text, with no partial result.
  const std::vector<Case> cases = {
      {"one column", "name\nAnna\n"},
      {"header only", "a;b\n"},
      {"no record", "\r\n\n"},
      {"a field too many", "a;b\n1;2;3\n"},
      {"a field too few", "a;b\n1;2\n3\n"},
      {"a line of blanks is a record of one field", "a;b\n1;2\n   \n"},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_with_delimiter(c.text, ';', limits)) << c.name;
}

TEST(CsvDialect, HoldsTheRowAndColumnLimitsToTheRecord) {
  auto limits = csv_limits();
  std::string rows = "a;b\n";
  // The header is not counted: these 50,000 rows make 50,001 records and still pass, while one
  // more row is refused rather than cut off.
  for (int i = 0; i < 50'000; ++i) rows += "1;2\n";
  auto at_limit = parse_with_delimiter(rows, ';', limits);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->rows.size(), 50'000u);
  EXPECT_FALSE(parse_with_delimiter(rows + "1;2\n", ';', limits));
  // Blank lines after the last row are no records.
  EXPECT_TRUE(parse_with_delimiter(rows + "\n\r\n", ';', limits));

  auto columns = [](int n) {
    std::string header, row;
    for (int i = 0; i < n; ++i) {
      header += (i ? ";" : "") + ("c" + std::to_string(i));
      row += (i ? ";" : "") + std::to_string(i);
    }
    return header + "\n" + row + "\n";
  };
  auto hundred = parse_with_delimiter(columns(100), ';', limits);
  ASSERT_TRUE(hundred);
  EXPECT_EQ(hundred->headers.size(), 100u);
  EXPECT_FALSE(parse_with_delimiter(columns(101), ';', limits));
}

TEST(CsvChoice, TakesMostColumnsThenMostRowsThenTheLaterDelimiter) {
  const auto limits = csv_limits();
  struct Case {
    std::string name;
    std::string text;
    char delimiter;
    std::size_t columns;
    std::size_t rows;
  };
  // In a;b,c over 1;2,3 the semicolon and the comma both give two columns and one row, so the
  // later one, the comma, wins; a tab with the same counts beats both. In a;b;c,d the semicolon
  // gives three columns against two and wins although it is first in order.
  const std::vector<Case> cases = {
      {"semicolon", "name;phone\nAnna;123\n", ';', 2, 1},
      {"a full tie goes to the comma", "a;b,c\n1;2,3\n", ',', 2, 1},
      {"more columns win", "a;b;c,d\n1;2;3,4\n", ';', 3, 1},
      {"tab beats both on a tie", "a;b\tc,d\n1;2\t3,4\n", '\t', 2, 1},
      {"comma where the semicolon read fails", "a,b\n1,2\n", ',', 2, 1},
  };
  for (const Case& c : cases) {
    auto parsed = parse_csv(c.text, limits);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->delimiter, c.delimiter) << c.name;
    EXPECT_EQ(parsed->headers.size(), c.columns) << c.name;
    EXPECT_EQ(parsed->rows.size(), c.rows) << c.name;
  }
  EXPECT_EQ(parse_csv("name\nAnna\n", limits), std::unexpected(kLocalTabularCsvInvalid));
  EXPECT_EQ(parse_csv("a;b\n", limits), std::unexpected(kLocalTabularCsvInvalid));
}

TEST(CsvChoice, BoundsTheTextInBytesAndRefusesTextThatWasNotUtf8) {
  auto limits = csv_limits();
  // The accepted text below is 4 + 4 + 4 = 12 bytes and just fits. Empty text gets the size error
  // too, not the one for invalid CSV.
  limits.maximum_file_bytes = 12;
  EXPECT_EQ(parse_csv("", limits), std::unexpected(kLocalTabularFileSizeInvalid));
  EXPECT_TRUE(parse_csv("a;b\n1;2\n3;45", limits));
  EXPECT_EQ(parse_csv("a;b\n1;2\n3;456", limits), std::unexpected(kLocalTabularFileSizeInvalid));
  // Two bytes of "ä": 12 characters but 13 bytes.
  EXPECT_EQ(parse_csv("a;b\n1;2\n3;\xC3\xA4"
                      "5",
                      limits),
            std::unexpected(kLocalTabularFileSizeInvalid));

  // Back to the full limits, or the texts below would fail on size first. EF BF BD is U+FFFD,
  // which a decoder puts in place of bytes it could not read, so it is refused like the raw byte
  // FC, which is not valid UTF-8 here.
  limits = csv_limits();
  EXPECT_EQ(parse_csv("name;phone\nM\xEF\xBF\xBDller;030\n", limits),
            std::unexpected(kLocalTabularCsvInvalid));
  EXPECT_EQ(parse_csv("name;phone\nM\xFCller;030\n", limits), std::unexpected(kLocalTabularCsvInvalid));
  EXPECT_TRUE(parse_csv("name;phone\nM\xC3\xBCller;030\n", limits));
}

TEST(CsvLabels, NamesBlanksCutsAtWholeCharactersAndNumbersRepeatsAgainstBaseLabels) {
  // Blank headers are named by their position, counted from one. Repeats are counted per base
  // label: Name in first, fourth and fifth place becomes Name, Name (2), Name (3), while the
  // header that already read Name (2) is a different base label and stays. Two labels can
  // therefore be equal, so a label does not identify a column.
  EXPECT_EQ(display_headers({"\xEF\xBB\xBF\xEF\xBB\xBF Name", "", " ", "Name", "Name", "Name (2)"}),
            (std::vector<std::string>{"Name", "Spalte 2", "Spalte 3", "Name (2)", "Name (3)", "Name (2)"}));
  EXPECT_EQ(display_headers({"A", "A", "A (2)"}), (std::vector<std::string>{"A", "A (2)", "A (2)"}));
  // A cell of only U+FEFF is blank to the dialog, and so here.
  EXPECT_EQ(display_headers({"A", "\xEF\xBB\xBF", " \xEF\xBB\xBF B"}),
            (std::vector<std::string>{"A", "Spalte 2", "B"}));

  // Labels are cut to 70 units before repeats are counted, so these two become equal and the
  // second gets a suffix on top of the 70.
  const std::string seventy(70, 'x');
  EXPECT_EQ(display_headers({seventy + "a", seventy + "b"}),
            (std::vector<std::string>{seventy, seventy + " (2)"}));
  // An emoji is two UTF-16 units: at unit 70 it does not fit and is left out whole.
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(display_headers({std::string(69, 'x') + emoji, "b"})[0], std::string(69, 'x'));
  EXPECT_EQ(display_headers({std::string(68, 'x') + emoji, "b"})[0], std::string(68, 'x') + emoji);
}

TEST(CsvInspection, AnswersTheFixedKeysAndCutsPreviewCells) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string text = "Name;Telefon\n";
  // 119 units plus a two-unit emoji would make 121, so the preview drops the emoji whole. With the
  // six rows that follow there are seven in total, but the preview holds five: this one and n0 to
  // n3.
  text += std::string(119, 'a') + emoji + ";030 1\n";
  for (int i = 0; i < 6; ++i) text += "n" + std::to_string(i) + ";" + std::to_string(i) + "\n";
  auto parsed = parse_csv(text, csv_limits());
  ASSERT_TRUE(parsed);
  const nlohmann::ordered_json reply = inspect("Liste.CSV", *parsed);
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"specVersion", "fileName", "detectedDelimiter", "rowCount",
                                            "columns", "previewRows"}));
  EXPECT_EQ(reply["specVersion"], "1.0");
  EXPECT_EQ(reply["fileName"], "Liste.CSV");
  EXPECT_EQ(reply["detectedDelimiter"], "Semikolon");
  EXPECT_EQ(reply["rowCount"], 7);
  EXPECT_EQ(reply["columns"],
            nlohmann::ordered_json::parse(R"([{"index":0,"label":"Name"},{"index":1,"label":"Telefon"}])"));
  ASSERT_EQ(reply["previewRows"].size(), 5u);
  EXPECT_EQ(reply["previewRows"][0][0], std::string(119, 'a'));
  EXPECT_EQ(reply["previewRows"][4][0], "n3");
}

TEST(CsvFileName, FollowsTheNameRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The limit for these ASCII names is 180 with the extension: 176 + 4 passes and 177 + 4 does
  // not. Control characters are refused, including DEL and U+0085, the bytes C2 85. A trailing
  // blank is not trimmed, so that name does not end in .csv.
  const std::vector<Case> cases = {
      {"kontakte.csv", true},
      {"KONTAKTE.CSV", true},
      {".csv", true},
      {"Müller.Csv", true},
      {std::string(176, 'a') + ".csv", true},
      {"", false},
      {std::string(177, 'a') + ".csv", false},
      {"a.csv.txt", false},
      {"a\t.csv", false},
      {"a\x7f.csv", false},
      {"a\xC2\x85.csv", false},
      {"kontakte.csv ", false},
      {"csv", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_file_name(c.name).has_value(), c.valid) << c.name;
  EXPECT_EQ(validate_file_name("a.txt"), std::unexpected(kLocalTabularFileNameInvalid));
}

}  // namespace
}  // namespace vir::test
