#include "tabular/dataset_import.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <type_traits>

#include "contacts/calling_codes.h"
#include "identity/local_account_scope.h"
#include "platform/json.h"
#include "platform/secret.h"
#include "platform/unicode.h"

namespace vir::local_tabular_connector {
namespace {

using platform::kUnbounded;
constexpr std::size_t kMinNumberLength = 9;   // "+" and 8 digits
constexpr std::size_t kMaxNumberLength = 16;  // "+" and 15 digits

using platform::is_ascii_digit;

// A cell's "+" and digits in order, a blank for every other character, after the invisible format
// characters (direction marks, zero-width spaces, a byte-order mark) are removed and a full-width
// plus and full-width digits are read as ASCII. A byte that is no UTF-8 counts as another character.
std::string phone_characters(std::string_view text) {
  std::string out;
  std::size_t index = 0;
  while (index < text.size()) {
    const char byte = text[index];
    if (static_cast<unsigned char>(byte) < 0x80) {
      out.push_back(byte == '+' || is_ascii_digit(byte) ? byte : ' ');
      ++index;
      continue;
    }
    auto c = platform::next_code_point(text, index);
    if (!c) {
      out.push_back(' ');
      ++index;
    } else if (*c == U'\uFF0B') {
      out.push_back('+');
    } else if (*c >= U'\uFF10' && *c <= U'\uFF19') {
      out.push_back(static_cast<char>('0' + (*c - U'\uFF10')));
    } else if (!platform::is_format_character(*c)) {
      out.push_back(' ');
    }
  }
  return out;
}

// Whether `text` is "+" and 8 to 15 digits, the first not 0: the form of the dataset's numbers.
bool is_plus_and_digits(std::string_view text) {
  return text.size() >= kMinNumberLength && text.size() <= kMaxNumberLength && text[0] == '+' &&
         text[1] != '0' &&
         std::all_of(text.begin() + 1, text.end(), [](char c) { return is_ascii_digit(c); });
}

bool is_country_code(std::string_view code) {
  if (code.size() < 2 || code.size() > 5 || code[0] != '+' || code[1] < '1' || code[1] > '9') return false;
  return std::all_of(code.begin() + 1, code.end(), is_ascii_digit);
}

struct PresentationRule {
  std::string_view needle;
  std::string_view presentation;
};
constexpr PresentationRule kPresentationRules[] = {
    {"mail", "email"},  {"firma", "company"},  {"company", "company"}, {"organisation", "company"},
    {"name", "person"}, {"kontakt", "person"}, {"kunde", "person"},    {"datum", "date"},
    {"date", "date"},   {"geburt", "date"},    {"status", "status"},   {"phase", "status"},
    {"notiz", "note"},  {"note", "note"},      {"bemerk", "note"},     {"url", "link"},
    {"link", "link"},   {"website", "link"},
};

using platform::wipe_text;

// Overwrites a list's texts or numbers with zeros when the scope ends, whichever way it is left.
template <typename T>
struct WipedOnExit {
  std::vector<T>& items;
  ~WipedOnExit() {
    if constexpr (std::is_same_v<T, std::string>) {
      for (std::string& item : items) {
        if (!item.empty()) OPENSSL_cleanse(item.data(), item.size());
      }
    } else {
      if (!items.empty()) OPENSSL_cleanse(items.data(), items.size() * sizeof(T));
    }
  }
};

}  // namespace

std::expected<LocalTabularImportInput, std::string> read_ipc_argument(
    nlohmann::json& value, std::type_identity<LocalTabularImportInput>) {
  if (!value.is_object() && !value.is_array())
    return std::unexpected("expected a LocalTabularImportInput object");
  if (value.is_array() && (value.size() < 4 || value.size() > 5))
    return std::unexpected("expected a LocalTabularImportInput array of four or five values");
  LocalTabularImportInput input;
  platform::JsonRecordReader reader(value, platform::UnknownKeys::Refuse, platform::ArrayForm::Accept);
  input.provider_key = reader.required_string("providerKey", kUnbounded);
  input.file_name = reader.required_string("fileName", kUnbounded);
  const nlohmann::json* contents = reader.required_value("contents");
  if (contents && !contents->is_string()) return std::unexpected("invalid LocalTabularImportInput record");
  const nlohmann::json* indexes = reader.required_value("phoneColumnIndexes");
  input.default_country_code = reader.optional_string("defaultCountryCode", kUnbounded);
  if (auto done = reader.finish(); !done) return std::unexpected("invalid LocalTabularImportInput record");
  // The reader only looked; the value is ours to take from.
  input.contents = std::move(const_cast<nlohmann::json*>(contents)->get_ref<std::string&>());
  if (!indexes || !indexes->is_array())
    return std::unexpected("invalid LocalTabularImportInput: phoneColumnIndexes is not an array");
  for (const nlohmann::json& index : *indexes) {
    if (!index.is_number_unsigned())
      return std::unexpected(
          "invalid LocalTabularImportInput: a phone column index is not a non-negative integer");
    input.phone_column_indexes.push_back(index.get<std::uint64_t>());
  }
  return input;
}

void to_json(nlohmann::ordered_json& json, const LocalTabularImportResult& result) {
  json = nlohmann::ordered_json::object();
  json["providerKey"] = result.provider_key;
  json["connected"] = true;
  json["discoveryPayload"] = result.discovery_payload;
  json["summary"] = summary_json(result.summary);
}

std::optional<std::string> normalize_phone(std::string_view text,
                                           const std::optional<std::string>& country_code) {
  const std::string characters = phone_characters(text);
  // The international prefix counts where the number begins, whatever label, bracket or scheme
  // stands before it: "Tel.: +49 …", "(+49) …", "tel:+49 …".
  const std::size_t begin = characters.find_first_not_of(' ');
  if (begin == std::string::npos) return std::nullopt;
  const std::string_view number = std::string_view(characters).substr(begin);
  std::string digits;
  for (char c : number) {
    if (is_ascii_digit(c)) digits.push_back(c);
  }
  // Appended, not "+" + text: GCC 12's -O3 sees a false overlap in that operator (-Wrestrict).
  std::string candidate;
  if (number.starts_with('+') || number.starts_with("00")) {
    std::size_t start = 0;
    if (!number.starts_with('+')) {
      while (digits.compare(start, 2, "00") == 0) start += 2;
    }
    digits.erase(0, start);
    // A trunk 0 after the code, however written ("+49 (0)30", "+49 030", "0049 (0)30"), is no part
    // of the international number.
    calling_codes::drop_trunk_zero(digits);
    candidate.append(1, '+').append(digits);
  } else if (country_code) {
    const std::size_t start = std::min(digits.find_first_not_of('0'), digits.size());
    candidate = *country_code + digits.substr(start);
  } else {
    return std::nullopt;
  }
  // "+49 00 30 …" still has a 0 after the code: no number, so that every answer is in normal form.
  if (!is_normal_phone(candidate)) return std::nullopt;
  return candidate;
}

bool is_normal_phone(std::string_view text) {
  // What normalize_phone answers is always "+" and digits without a trunk 0 after the code, which it
  // gives back unchanged. Run for every number of every row a search reads: the test is given
  // inline, not by address.
  if (!is_plus_and_digits(text)) return false;
  const std::string_view digits = text.substr(1);
  const std::size_t code = calling_codes::code_length(digits);
  return digits[code] != '0' || calling_codes::keeps_national_zero(digits.substr(0, code));
}

std::optional<std::string> from_earlier_import(std::string_view stored) {
  if (!is_plus_and_digits(stored) || is_normal_phone(stored)) return std::nullopt;
  return normalize_phone(stored, std::nullopt);
}

std::optional<std::string> earlier_import_form(std::string_view number) {
  const std::string_view digits = number.substr(1);
  const std::size_t code = calling_codes::code_length(digits);
  if (calling_codes::keeps_national_zero(digits.substr(0, code))) return std::nullopt;
  std::string form(number.substr(0, 1 + code));
  form.append(1, '0').append(digits.substr(code));
  if (!is_plus_and_digits(form)) return std::nullopt;
  return form;
}

std::vector<std::string> normalized_phone_numbers(const std::vector<std::string>& row,
                                                  const std::set<std::uint64_t>& phone_columns,
                                                  const std::optional<std::string>& country_code) {
  std::vector<std::string> numbers;
  for (std::uint64_t column : phone_columns) {
    auto number = normalize_phone(row[column], country_code);
    if (number && std::find(numbers.begin(), numbers.end(), *number) == numbers.end())
      numbers.push_back(std::move(*number));
  }
  return numbers;
}

std::string_view presentation_of(std::string_view label) {
  auto lower = platform::to_lower(label);
  if (!lower) return "text";
  for (const PresentationRule& rule : kPresentationRules) {
    if (lower->find(rule.needle) != std::string::npos) return rule.presentation;
  }
  return "text";
}

std::string rfc3339_millis(std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
  const long fraction = static_cast<long>(((millis % 1000) + 1000) % 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[40];
  std::snprintf(out, sizeof out, "%.*s.%03ldZ", static_cast<int>(length), text, fraction);
  return out;
}

std::expected<LocalTabularImportResult, Code> import_dataset(
    shell::Application& app, BusinessCredentialVault& vault, LocalAccountScope& account_scope,
    LocalTabularImportInput input, const LocalTabularLimits& limits, const ImportClock& clock) {
  // The account the list is imported for: a purge meanwhile must not find it stored in the next one.
  platform::Uuid noted;
  {
    auto guard = account_scope.guard_operation(std::nullopt, ScopeExpectation::Optional);
    if (!guard) return std::unexpected(guard.error());
    noted = guard->scope();
  }
  if (auto valid = validate_file_name(input.file_name); !valid) return std::unexpected(valid.error());

  // The rows are made as the file is read, so the list is never held twice. What the read must come
  // first for (its own refusals, the phone columns against its header) is settled in that order after it.
  std::optional<std::string> country_code;
  bool country_code_valid = true;
  if (input.default_country_code) {
    const std::string_view trimmed = platform::trim_white_space(*input.default_country_code);
    if (!trimmed.empty()) {
      country_code_valid = is_country_code(trimmed);
      if (country_code_valid) country_code = std::string(trimmed);
    }
  }
  const std::set<std::uint64_t> phone_columns(input.phone_column_indexes.begin(),
                                              input.phone_column_indexes.end());
  StoredDataset dataset;
  dataset.provider_key = input.provider_key;
  dataset.default_country_code = country_code;
  bool phone_columns_valid = false;
  // Column ids in byte order ("column.c10" before "column.c2"), the order every row's values take.
  std::vector<const StoredColumn*> by_id;
  std::uint64_t invalid_rows = 0;
  std::size_t record_number = 0;
  // The rows go straight into their stored text; only their numbers are kept apart, as integers ("+"
  // and up to 15 digits, the first not 0, so one integer is one number), for the count of repeats.
  RowsText rows;
  std::vector<std::uint64_t> numbers;
  const WipedOnExit wiped_numbers{numbers};
  std::vector<std::pair<std::string_view, std::string_view>> values;
  const CsvSink sink{
      [&](std::vector<std::string> headers) {
        const std::size_t columns = headers.size();
        phone_columns_valid =
            !input.phone_column_indexes.empty() && input.phone_column_indexes.size() <= columns &&
            phone_columns.size() == input.phone_column_indexes.size() && *phone_columns.rbegin() < columns;
        for (std::size_t i = 0; i < columns; ++i) {
          if (phone_columns.contains(i)) continue;
          dataset.columns.push_back(StoredColumn{"column.c" + std::to_string(i), i, headers[i],
                                                 std::string(presentation_of(headers[i]))});
        }
        // Sized once, so no grown copy is left unwiped.
        if (phone_columns_valid) numbers.reserve(limits.maximum_rows * phone_columns.size());
        for (const StoredColumn& column : dataset.columns) by_id.push_back(&column);
        std::sort(by_id.begin(), by_id.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
      },
      [&](std::vector<std::string>& cells) {
        // The reader reuses the cells' buffers; what they held lives on in the rows' text alone.
        const WipedOnExit wiped{cells};
        const std::size_t r = record_number++;
        if (!phone_columns_valid || !country_code_valid) return;
        std::vector<std::string> row_numbers = normalized_phone_numbers(cells, phone_columns, country_code);
        if (row_numbers.empty()) {
          ++invalid_rows;
          return;
        }
        for (const std::string& number : row_numbers) {
          std::uint64_t value = 0;
          for (std::size_t i = 1; i < number.size(); ++i)
            value = value * 10 + static_cast<std::uint64_t>(number[i] - '0');
          numbers.push_back(value);
        }
        values.clear();
        for (const StoredColumn* column : by_id) {
          std::string& cell = cells[column->source_index];
          if (cell.empty()) continue;
          // Cells are valid UTF-8, which never has more UTF-16 units than bytes.
          std::string_view value = cell;
          if (cell.size() > kValueUnits) value = concise(cell, kValueUnits);
          values.emplace_back(column->id, value);
        }
        rows.add(r + 2, row_numbers, values);
        for (std::string& number : row_numbers) wipe_text(number);
      }};
  auto read = read_csv(input.contents, limits, sink);
  wipe_text(input.contents);
  if (!read) {
    wipe(dataset);
    return std::unexpected(read.error());
  }
  if (!phone_columns_valid) {
    wipe(dataset);
    return std::unexpected(kLocalTabularPhoneColumnsInvalid);
  }
  if (!country_code_valid) {
    wipe(dataset);
    return std::unexpected(kLocalTabularCountryCodeInvalid);
  }
  if (rows.count() == 0) return std::unexpected(kLocalTabularNoValidPhoneRows);

  // Numbers on two or more rows, counted once each.
  std::sort(numbers.begin(), numbers.end());
  std::uint64_t duplicate_numbers = 0;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] == numbers[i - 1] && (i == 1 || numbers[i - 1] != numbers[i - 2])) ++duplicate_numbers;
  }

  ImportSummary& summary = dataset.summary;
  summary.file_name = input.file_name;
  summary.source_row_count = *read;
  summary.imported_row_count = rows.count();
  summary.invalid_phone_rows = invalid_rows;
  summary.duplicate_phone_numbers = duplicate_numbers;
  summary.imported_at = rfc3339_millis(clock());

  {
    auto guard = account_scope.guard_operation(noted, ScopeExpectation::Required);
    if (!guard) {
      wipe(dataset);
      return std::unexpected(guard.error());
    }
    auto persisted = persist_dataset(app, vault, input.provider_key, dataset, rows);
    if (!persisted) {
      wipe(dataset);
      return std::unexpected(persisted.error());
    }
  }
  LocalTabularImportResult result{
      input.provider_key,
      discovery_payload(summary.file_name, summary.imported_at, dataset.columns, summary.imported_row_count),
      summary};
  wipe(dataset);
  return result;
}

}  // namespace vir::local_tabular_connector
