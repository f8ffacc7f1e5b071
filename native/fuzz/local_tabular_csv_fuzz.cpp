// The CSV reader of the local tabular connector, on any text. Beyond not crashing: a read that
// succeeds has rows of exactly h trimmed UTF-8 cells with 2 <= h <= the column limit, its inspection
// stays within what the web UI's schema accepts, quoting every cell and reading the result again with
// the chosen delimiter gives the same rows, and every number the cells normalise to is in the dataset's
// form and normalises to itself.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/unicode.h"
#include "tabular/csv_reader.h"
#include "tabular/dataset_import.h"

namespace {

using namespace vir::local_tabular_connector;

std::string csv_quoted(std::string_view cell) {
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::size_t units(std::string_view text) {
  auto length = vir::platform::utf16_length(text);
  VIR_FUZZ_CHECK(length.has_value());
  return *length;
}

bool is_dataset_number(std::string_view number) {
  if (number.size() < 9 || number.size() > 16 || number[0] != '+' || number[1] < '1' || number[1] > '9')
    return false;
  for (std::size_t i = 1; i < number.size(); ++i) {
    if (number[i] < '0' || number[i] > '9') return false;
  }
  return true;
}

void check(std::string_view text, const LocalTabularLimits& limits) {
  auto parsed = parse_csv(text, limits);
  if (!parsed) {
    VIR_FUZZ_CHECK(parsed.error() == kLocalTabularCsvInvalid ||
                   parsed.error() == kLocalTabularFileSizeInvalid);
    return;
  }
  const std::size_t h = parsed->headers.size();
  VIR_FUZZ_CHECK(h >= 2 && h <= limits.maximum_columns);
  VIR_FUZZ_CHECK(!parsed->rows.empty() && parsed->rows.size() <= limits.maximum_rows);
  for (const auto& row : parsed->rows) {
    VIR_FUZZ_CHECK(row.size() == h);
    for (const std::string& cell : row) {
      VIR_FUZZ_CHECK(vir::platform::is_valid_utf8(cell));
      VIR_FUZZ_CHECK(vir::platform::trim_white_space(cell) == cell);
    }
  }

  // The web schema: rowCount 1 to 100,000, 2 to 250 columns, labels 1 to 80 units after trimming,
  // at most 5 preview rows of at most 250 cells of at most 120 units.
  const nlohmann::ordered_json inspection = inspect("fuzz.csv", *parsed);
  const auto row_count = inspection["rowCount"].get<std::size_t>();
  VIR_FUZZ_CHECK(row_count >= 1 && row_count <= 100'000);
  VIR_FUZZ_CHECK(inspection["columns"].size() >= 2 && inspection["columns"].size() <= 250);
  for (const auto& column : inspection["columns"]) {
    const auto label = column["label"].get<std::string>();
    const std::string_view trimmed = vir::platform::trim_white_space(label);
    VIR_FUZZ_CHECK(units(trimmed) >= 1 && units(trimmed) <= 80);
  }
  VIR_FUZZ_CHECK(inspection["previewRows"].size() <= 5);
  for (const auto& row : inspection["previewRows"]) {
    VIR_FUZZ_CHECK(row.size() == h);
    for (const auto& cell : row) VIR_FUZZ_CHECK(units(cell.get<std::string>()) <= 120);
  }
  (void)inspection.dump();

  std::string again;
  for (std::size_t i = 0; i < h; ++i) {
    if (i > 0) again.push_back(parsed->delimiter);
    again += csv_quoted(parsed->headers[i]);
  }
  again.push_back('\n');
  for (const auto& row : parsed->rows) {
    for (std::size_t i = 0; i < h; ++i) {
      if (i > 0) again.push_back(parsed->delimiter);
      again += csv_quoted(row[i]);
    }
    again.push_back('\n');
  }
  auto reread = parse_with_delimiter(again, parsed->delimiter, limits);
  VIR_FUZZ_CHECK(reread.has_value());
  VIR_FUZZ_CHECK(reread->rows == parsed->rows);

  const std::optional<std::string> code = "+49";
  for (const std::string& cell : parsed->rows.front()) {
    for (const auto& with : {code, std::optional<std::string>()}) {
      auto number = normalize_phone(cell, with);
      if (!number) continue;
      VIR_FUZZ_CHECK(is_dataset_number(*number));
      VIR_FUZZ_CHECK(normalize_phone(*number, std::nullopt) == number);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vir::fuzz::as_text(data, size);
  // The catalog's limits, and small ones that the fuzzer can reach the edges of.
  check(text, LocalTabularLimits{5'242'880, 50'000, 100});
  check(text, LocalTabularLimits{64, 3, 4});
  return 0;
}
