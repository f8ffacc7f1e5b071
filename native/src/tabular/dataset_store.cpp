#include "tabular/dataset_store.h"

#include <openssl/crypto.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>

#include "connectors/business_credential_vault.h"
#include "identity/account_data_key.h"
#include "platform/codec.h"
#include "platform/crypto.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/secret.h"
#include "shell/application.h"

namespace vir::local_tabular_connector {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::size_t kMaxProviderKeyBytes = 80;
// A dataset from the largest CSV the catalog admits stays far below this; it only bounds a stray file.
constexpr std::size_t kMaxDatasetFileBytes = std::size_t{256} << 20;

// --- Writing ---------------------------------------------------------------------------------------

// Counts what Appender writes, so the plaintext buffer is sized once and never reallocated (a grown
// buffer would leave an unwiped copy behind).
struct Counter {
  std::size_t size = 0;
  void put(std::string_view text) { size += text.size(); }
  void put(char) { ++size; }
};
struct Appender {
  std::string& out;
  void put(std::string_view text) { out.append(text); }
  void put(char c) { out.push_back(c); }
};

// Seals the dataset's text as it is written and hands the file its Base64 in pieces, so neither the
// plaintext nor the file's text is ever held whole. Pieces are whole groups of three bytes: their
// encodings joined are the encoding of the whole. Only the last piece, with the tag, is shorter.
class SealingWriter {
 public:
  static constexpr std::size_t kPieceBytes = 3 * 16384;

  SealingWriter(platform::AesGcmKey& key, platform::FileReplacement& file) : key_(key), file_(file) {
    piece_.mutable_value().resize(kPieceBytes + platform::kAesGcmTagBytes);
    encoded_.reserve((kPieceBytes + platform::kAesGcmTagBytes) / 3 * 4 + 4);
  }

  void put(std::string_view text) {
    while (!text.empty() && !failure_) {
      const std::string_view chunk = text.substr(0, kPieceBytes - used_);
      std::ranges::copy(chunk, piece_.mutable_value().data() + used_);
      used_ += chunk.size();
      text.remove_prefix(chunk.size());
      if (used_ == kPieceBytes) flush(kPieceBytes);
    }
  }
  void put(char c) { put(std::string_view(&c, 1)); }

  // Seals the rest, appends the tag and closes the file's text.
  std::expected<void, Code> finish() {
    if (failure_) return std::unexpected(*failure_);
    std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(piece_.mutable_value().data());
    if (!key_.seal_update(std::span(bytes, used_))) return std::unexpected(kLocalTabularEncryptionFailed);
    auto tag = key_.seal_finish();
    if (!tag) return std::unexpected(kLocalTabularEncryptionFailed);
    std::copy(tag->begin(), tag->end(), bytes + used_);
    if (!write_encoded(std::span(bytes, used_ + tag->size()), "\"}"))
      return std::unexpected(kLocalTabularWriteFailed);
    return {};
  }

 private:
  void flush(std::size_t size) {
    std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(piece_.mutable_value().data());
    if (!key_.seal_update(std::span(bytes, size))) {
      failure_ = kLocalTabularEncryptionFailed;
      return;
    }
    if (!write_encoded(std::span(bytes, size))) failure_ = kLocalTabularWriteFailed;
  }

  // Hands the file the sealed piece's Base64 and starts the next piece.
  bool write_encoded(std::span<const std::uint8_t> sealed, std::string_view suffix = {}) {
    encoded_.clear();
    platform::base64_append(encoded_, sealed, platform::Base64Variant::StandardUnpadded);
    encoded_.append(suffix);
    used_ = 0;
    return file_.write(encoded_).has_value();
  }

  platform::AesGcmKey& key_;
  platform::FileReplacement& file_;
  platform::SecretString piece_;  // plaintext until sealed, wiped when dropped
  std::size_t used_ = 0;
  std::string encoded_;
  std::optional<Code> failure_;
};

template <typename Out>
void put_string(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.put(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out.put("\\\"");
        break;
      case '\\':
        out.put("\\\\");
        break;
      case '\n':
        out.put("\\n");
        break;
      case '\r':
        out.put("\\r");
        break;
      case '\t':
        out.put("\\t");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.put(std::string_view(escape, sizeof escape));
      }
    }
  }
  out.put(text.substr(plain));
  out.put('"');
}

template <typename Out>
void put_uint(Out& out, std::uint64_t value) {
  std::array<char, 24> digits{};
  auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

template <typename Out>
void put_key(Out& out, std::string_view key, bool first = false) {
  if (!first) out.put(',');
  out.put('"');
  out.put(key);
  out.put("\":");
}

template <typename Out, typename Values>
void write_row(Out& out, std::uint64_t source_row_number, const std::optional<std::string>& phone_number,
               const std::vector<std::string>& phone_numbers, const Values& values) {
  out.put('{');
  put_key(out, "sourceRowNumber", true);
  put_uint(out, source_row_number);
  if (phone_number) {
    put_key(out, "phoneNumber");
    put_string(out, *phone_number);
  }
  if (!phone_numbers.empty()) {
    put_key(out, "phoneNumbers");
    out.put('[');
    for (std::size_t n = 0; n < phone_numbers.size(); ++n) {
      if (n > 0) out.put(',');
      put_string(out, phone_numbers[n]);
    }
    out.put(']');
  }
  put_key(out, "values");
  out.put('{');
  for (std::size_t v = 0; v < values.size(); ++v) {
    if (v > 0) out.put(',');
    put_string(out, values[v].first);
    out.put(':');
    put_string(out, values[v].second);
  }
  out.put('}');
  out.put('}');
}

// The dataset's text; `write_rows` writes what goes between the rows' brackets.
template <typename Out, typename Rows>
void write_dataset(Out& out, const StoredDataset& dataset, Rows&& write_rows) {
  out.put('{');
  put_key(out, "version", true);
  put_uint(out, dataset.version);
  put_key(out, "providerKey");
  put_string(out, dataset.provider_key);
  put_key(out, "defaultCountryCode");
  if (dataset.default_country_code) {
    put_string(out, *dataset.default_country_code);
  } else {
    out.put("null");
  }
  put_key(out, "columns");
  out.put('[');
  for (std::size_t i = 0; i < dataset.columns.size(); ++i) {
    const StoredColumn& column = dataset.columns[i];
    if (i > 0) out.put(',');
    out.put('{');
    put_key(out, "id", true);
    put_string(out, column.id);
    put_key(out, "sourceIndex");
    put_uint(out, column.source_index);
    put_key(out, "label");
    put_string(out, column.label);
    put_key(out, "presentation");
    put_string(out, column.presentation);
    out.put('}');
  }
  out.put(']');
  put_key(out, "rows");
  out.put('[');
  write_rows(out);
  out.put(']');
  const ImportSummary& summary = dataset.summary;
  put_key(out, "summary");
  out.put('{');
  put_key(out, "fileName", true);
  put_string(out, summary.file_name);
  put_key(out, "sourceRowCount");
  put_uint(out, summary.source_row_count);
  put_key(out, "importedRowCount");
  put_uint(out, summary.imported_row_count);
  put_key(out, "invalidPhoneRows");
  put_uint(out, summary.invalid_phone_rows);
  put_key(out, "duplicatePhoneNumbers");
  put_uint(out, summary.duplicate_phone_numbers);
  put_key(out, "importedAt");
  put_string(out, summary.imported_at);
  out.put('}');
  out.put('}');
}

template <typename Out>
void write_dataset(Out& out, const StoredDataset& dataset) {
  write_dataset(out, dataset, [&](Out& rows_out) {
    for (std::size_t i = 0; i < dataset.rows.size(); ++i) {
      const StoredRow& row = dataset.rows[i];
      if (i > 0) rows_out.put(',');
      write_row(rows_out, row.source_row_number, row.phone_number, row.phone_numbers, row.values);
    }
  });
}

// --- Reading ---------------------------------------------------------------------------------------

// A SAX handler that refuses every event; the readers below accept only what their records hold.
struct StrictSax {
  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(Json::number_integer_t) { return false; }
  bool number_unsigned(Json::number_unsigned_t) { return false; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return false; }
  bool string(Json::string_t&) { return false; }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return false; }
  bool key(Json::string_t&) { return false; }
  bool end_object() { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// The index of `key` among a record's keys, none when the record has no such key. Inlined: it runs for
// every key of every row, and the keys' lengths are known where it is called.
template <std::size_t N>
[[gnu::always_inline]] inline std::optional<int> field_index(const std::array<std::string_view, N>& keys,
                                                             std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return std::nullopt;
}

// The writer sorts a row's values by id; a reader accepts any order but no id twice.
template <typename Values>
bool sort_values_unique(Values& values) {
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  // As written, each id below the next: one look at each neighbour shows both.
  if (std::adjacent_find(values.begin(), values.end(),
                         [&](const auto& a, const auto& b) { return !by_key(a, b); }) == values.end())
    return true;
  if (!std::is_sorted(values.begin(), values.end(), by_key))
    std::stable_sort(values.begin(), values.end(), by_key);
  return std::adjacent_find(values.begin(), values.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }) == values.end();
}

// Marks a key as seen; false when it was seen before in this object.
bool note_key(std::uint32_t& seen, int index) {
  const std::uint32_t bit = 1u << index;
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

template <typename Sax>
bool run_sax(std::string_view text, Sax& sax) {
  // The JSON library skips a byte-order mark; the stored records never start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  return Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true, false);
}

class EnvelopeReader : public StrictSax {
 public:
  static constexpr std::array<std::string_view, 3> kKeys = {"version", "nonce", "ciphertext"};

  bool start_object(std::size_t) { return depth_++ == 0; }
  bool end_object() {
    --depth_;
    return seen_ == 0b111;
  }
  bool key(Json::string_t& key) {
    auto index = field_index(kKeys, key);
    if (!index || !note_key(seen_, *index)) return false;
    field_ = *index;
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (field_ != 0 || value > 255) return false;
    envelope.version = static_cast<std::uint8_t>(value);
    return true;
  }
  bool string(Json::string_t& value) {
    if (field_ == 1) {
      envelope.nonce = std::move(value);
    } else if (field_ == 2) {
      envelope.ciphertext = std::move(value);
    } else {
      return false;
    }
    return true;
  }

  EncryptedEnvelope envelope;

 private:
  int depth_ = 0;
  int field_ = -1;
  std::uint32_t seen_ = 0;
};

class DatasetReader : public StrictSax {
 public:
  enum class Frame { Dataset, Columns, Column, Rows, Row, PhoneNumbers, Values, Summary };

  static constexpr std::array<std::string_view, 6> kDatasetKeys = {
      "version", "providerKey", "defaultCountryCode", "columns", "rows", "summary"};
  static constexpr std::array<std::string_view, 4> kColumnKeys = {"id", "sourceIndex", "label",
                                                                  "presentation"};
  static constexpr std::array<std::string_view, 4> kRowKeys = {"sourceRowNumber", "phoneNumber",
                                                               "phoneNumbers", "values"};
  static constexpr std::array<std::string_view, 6> kSummaryKeys = {
      "fileName",         "sourceRowCount",        "importedRowCount",
      "invalidPhoneRows", "duplicatePhoneNumbers", "importedAt"};

  bool start_object(std::size_t) {
    if (stack_.empty()) return push(Frame::Dataset);
    switch (top().frame) {
      case Frame::Columns:
        dataset.columns.emplace_back();
        return push(Frame::Column);
      case Frame::Rows:
        dataset.rows.emplace_back();
        return push(Frame::Row);
      case Frame::Dataset:
        return top().field == 5 && push(Frame::Summary);
      case Frame::Row:
        return top().field == 3 && push(Frame::Values);
      default:
        return false;
    }
  }

  bool end_object() {
    const Level level = top();
    stack_.pop_back();
    switch (level.frame) {
      case Frame::Dataset:
        // Every key but the country code, which may be absent.
        return (level.seen & 0b111011) == 0b111011;
      case Frame::Column:
        return level.seen == 0b1111;
      case Frame::Row:
        return (level.seen & 0b1001) == 0b1001;
      case Frame::Summary:
        return level.seen == 0b111111;
      case Frame::Values:
        return sort_values_unique(dataset.rows.back().values);
      default:
        return false;
    }
  }

  bool start_array(std::size_t) {
    if (stack_.empty()) return false;
    const Level& level = top();
    if (level.frame == Frame::Dataset && level.field == 3) return push(Frame::Columns);
    if (level.frame == Frame::Dataset && level.field == 4) return push(Frame::Rows);
    if (level.frame == Frame::Row && level.field == 2) return push(Frame::PhoneNumbers);
    return false;
  }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool key(Json::string_t& key) {
    if (stack_.empty()) return false;
    Level& level = top();
    std::optional<int> index;
    switch (level.frame) {
      case Frame::Dataset:
        index = field_index(kDatasetKeys, key);
        break;
      case Frame::Column:
        index = field_index(kColumnKeys, key);
        break;
      case Frame::Row:
        index = field_index(kRowKeys, key);
        break;
      case Frame::Summary:
        index = field_index(kSummaryKeys, key);
        break;
      case Frame::Values:
        dataset.rows.back().values.emplace_back(std::move(key), std::string());
        return true;
      default:
        return false;
    }
    if (!index || !note_key(level.seen, *index)) return false;
    level.field = *index;
    return true;
  }

  bool string(Json::string_t& value) {
    if (stack_.empty()) return false;
    const Level& level = top();
    switch (level.frame) {
      case Frame::Values:
        dataset.rows.back().values.back().second = std::move(value);
        return true;
      case Frame::PhoneNumbers:
        dataset.rows.back().phone_numbers.push_back(std::move(value));
        return true;
      case Frame::Dataset:
        if (level.field == 1) {
          dataset.provider_key = std::move(value);
        } else if (level.field == 2) {
          dataset.default_country_code = std::move(value);
        } else {
          return false;
        }
        return true;
      case Frame::Column: {
        StoredColumn& column = dataset.columns.back();
        if (level.field == 0) {
          column.id = std::move(value);
        } else if (level.field == 2) {
          column.label = std::move(value);
        } else if (level.field == 3) {
          column.presentation = std::move(value);
        } else {
          return false;
        }
        return true;
      }
      case Frame::Row:
        if (level.field != 1) return false;
        dataset.rows.back().phone_number = std::move(value);
        return true;
      case Frame::Summary:
        if (level.field == 0) {
          dataset.summary.file_name = std::move(value);
        } else if (level.field == 5) {
          dataset.summary.imported_at = std::move(value);
        } else {
          return false;
        }
        return true;
      default:
        return false;
    }
  }

  bool number_unsigned(Json::number_unsigned_t value) {
    if (stack_.empty()) return false;
    const Level& level = top();
    switch (level.frame) {
      case Frame::Dataset:
        if (level.field != 0 || value > 255) return false;
        dataset.version = static_cast<std::uint8_t>(value);
        return true;
      case Frame::Column:
        if (level.field != 1) return false;
        dataset.columns.back().source_index = value;
        return true;
      case Frame::Row:
        if (level.field != 0) return false;
        dataset.rows.back().source_row_number = value;
        return true;
      case Frame::Summary: {
        ImportSummary& summary = dataset.summary;
        std::uint64_t* targets[] = {nullptr,
                                    &summary.source_row_count,
                                    &summary.imported_row_count,
                                    &summary.invalid_phone_rows,
                                    &summary.duplicate_phone_numbers,
                                    nullptr};
        if (level.field < 0 || !targets[level.field]) return false;
        *targets[level.field] = value;
        return true;
      }
      default:
        return false;
    }
  }

  // Null stands for an absent country code or single number, nowhere else.
  bool null() {
    if (stack_.empty()) return false;
    const Level& level = top();
    return (level.frame == Frame::Dataset && level.field == 2) ||
           (level.frame == Frame::Row && level.field == 1);
  }

  StoredDataset dataset;

 private:
  struct Level {
    Frame frame;
    std::uint32_t seen = 0;
    int field = -1;
  };

  bool push(Frame frame) {
    stack_.push_back(Level{frame});
    return true;
  }
  Level& top() { return stack_.back(); }

  std::vector<Level> stack_;
};

// --- Reading fast -----------------------------------------------------------------------------------

// simdjson reads the dataset's plaintext (10 MB at the catalog's caps) many times faster than the SAX
// reader above, which stays the reference: a text that the two could read differently goes to the SAX
// reader before any row is handed over, so every text gets the same answer from both.

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the text may hold the number "-0", which nlohmann reads as a signed 0 (refused where an
// unsigned number is due) and simdjson as the 0 of "0". In a valid text a number follows ':', ',' or
// '['; a "-0" there inside a string only sends the text to the reference reader.
bool may_hold_minus_zero(std::string_view text) {
  for (auto at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    std::size_t before = at;
    while (before > 0 && is_json_space(text[before - 1])) --before;
    if (before > 0 && (text[before - 1] == ':' || text[before - 1] == ',' || text[before - 1] == '['))
      return true;
  }
  return false;
}

// Where simdjson's reading of a valid text could differ from nlohmann's: a lone surrogate escaped,
// which simdjson lets through, and "-0"; a byte-order mark is refused by both readers of the store.
bool needs_reference_reader(std::string_view text) {
  return platform::escapes_a_surrogate(text) || may_hold_minus_zero(text);
}

// The rules of DatasetReader over simdjson's document; the head goes to the visitor before the rows
// whatever order the keys were written in.
class DocumentReader {
 public:
  explicit DocumentReader(RowVisitor& visitor) : visitor_(visitor) {}

  // False for a text the strict reader refuses; the text holds nothing it could read otherwise.
  bool read(simdjson::dom::element root, StoredDataset& head) {
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) return false;
    std::array<simdjson::dom::element, DatasetReader::kDatasetKeys.size()> fields{};
    std::uint32_t seen = 0;
    for (const simdjson::dom::key_value_pair field : object) {
      auto index = field_index(DatasetReader::kDatasetKeys, key_of(field));
      if (!index || !note_key(seen, *index)) return false;
      fields[static_cast<std::size_t>(*index)] = field.value;
    }
    // Every key but the country code, which may be absent.
    if ((seen & 0b111011) != 0b111011) return false;
    std::uint64_t version = 0;
    std::string_view provider_key;
    if (!unsigned_of(fields[0], version) || version > 255 || !text_of(fields[1], provider_key)) return false;
    head.version = static_cast<std::uint8_t>(version);
    head.provider_key = provider_key;
    if ((seen & 0b100) && !fields[2].is_null()) {
      std::string_view code;
      if (!text_of(fields[2], code)) return false;
      head.default_country_code = std::string(code);
    }
    if (!read_columns(fields[3], head.columns)) return false;
    visitor_.head(head);
    simdjson::dom::array rows;
    if (fields[4].get_array().get(rows) != simdjson::SUCCESS) return false;
    for (const simdjson::dom::element row : rows) {
      if (!read_row(row)) return false;
    }
    return read_summary(fields[5], head.summary);
  }

  // Where the strings the reader has looked at end in simdjson's string buffer, which holds them in
  // the order of the text.
  const char* strings_end() const { return strings_end_; }

 private:
  std::string_view key_of(const simdjson::dom::key_value_pair& field) {
    note(field.key);
    return field.key;
  }
  void note(std::string_view text) { strings_end_ = std::max(strings_end_, text.data() + text.size() + 1); }

  bool text_of(simdjson::dom::element element, std::string_view& out) {
    if (element.get_string().get(out) != simdjson::SUCCESS) return false;
    note(out);
    return true;
  }

  static bool unsigned_of(simdjson::dom::element element, std::uint64_t& out) {
    switch (element.type()) {
      case simdjson::dom::element_type::INT64: {
        const std::int64_t value = element.get_int64().value_unsafe();
        if (value < 0) return false;
        out = static_cast<std::uint64_t>(value);
        return true;
      }
      case simdjson::dom::element_type::UINT64:
        out = element.get_uint64().value_unsafe();
        return true;
      default:
        return false;
    }
  }

  bool read_columns(simdjson::dom::element element, std::vector<StoredColumn>& columns) {
    simdjson::dom::array array;
    if (element.get_array().get(array) != simdjson::SUCCESS) return false;
    for (const simdjson::dom::element item : array) {
      simdjson::dom::object object;
      if (item.get_object().get(object) != simdjson::SUCCESS) return false;
      StoredColumn& column = columns.emplace_back();
      std::uint32_t seen = 0;
      for (const simdjson::dom::key_value_pair field : object) {
        auto index = field_index(DatasetReader::kColumnKeys, key_of(field));
        if (!index || !note_key(seen, *index)) return false;
        std::string_view text;
        if (*index == 1) {
          if (!unsigned_of(field.value, column.source_index)) return false;
          continue;
        }
        if (!text_of(field.value, text)) return false;
        (*index == 0 ? column.id : *index == 2 ? column.label : column.presentation) = text;
      }
      if (seen != 0b1111) return false;
    }
    return true;
  }

  bool read_row(simdjson::dom::element element) {
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) return false;
    RowView row;
    numbers_.clear();
    values_.clear();
    std::uint32_t seen = 0;
    for (const simdjson::dom::key_value_pair field : object) {
      auto index = field_index(DatasetReader::kRowKeys, key_of(field));
      if (!index || !note_key(seen, *index)) return false;
      switch (*index) {
        case 0:
          if (!unsigned_of(field.value, row.source_row_number)) return false;
          break;
        case 1:
          // Null stands for no number.
          if (!field.value.is_null()) {
            std::string_view number;
            if (!text_of(field.value, number)) return false;
            row.phone_number = number;
          }
          break;
        case 2: {
          simdjson::dom::array numbers;
          if (field.value.get_array().get(numbers) != simdjson::SUCCESS) return false;
          for (const simdjson::dom::element item : numbers) {
            if (!text_of(item, numbers_.emplace_back())) return false;
          }
          break;
        }
        default: {
          simdjson::dom::object values;
          if (field.value.get_object().get(values) != simdjson::SUCCESS) return false;
          for (const simdjson::dom::key_value_pair value : values) {
            const std::string_view id = key_of(value);
            if (!text_of(value.value, values_.emplace_back(id, std::string_view()).second)) return false;
          }
        }
      }
    }
    if ((seen & 0b1001) != 0b1001 || !sort_values_unique(values_)) return false;
    row.phone_numbers = numbers_;
    row.values = values_;
    visitor_.row(row);
    return true;
  }

  bool read_summary(simdjson::dom::element element, ImportSummary& summary) {
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) return false;
    std::uint64_t* counts[] = {nullptr,
                               &summary.source_row_count,
                               &summary.imported_row_count,
                               &summary.invalid_phone_rows,
                               &summary.duplicate_phone_numbers,
                               nullptr};
    std::uint32_t seen = 0;
    for (const simdjson::dom::key_value_pair field : object) {
      auto index = field_index(DatasetReader::kSummaryKeys, key_of(field));
      if (!index || !note_key(seen, *index)) return false;
      if (std::uint64_t* count = counts[*index]) {
        if (!unsigned_of(field.value, *count)) return false;
        continue;
      }
      std::string_view text;
      if (!text_of(field.value, text)) return false;
      (*index == 0 ? summary.file_name : summary.imported_at) = text;
    }
    return seen == 0b111111;
  }

  RowVisitor& visitor_;
  const char* strings_end_ = nullptr;
  // The current row's numbers and values, reused from row to row.
  std::vector<std::string_view> numbers_;
  std::vector<std::pair<std::string_view, std::string_view>> values_;
};

// The reference reading: the SAX reader's dataset handed over row by row, then wiped.
std::expected<StoredDataset, Code> read_by_sax(std::string_view text, RowVisitor& visitor) {
  DatasetReader reader;
  if (!run_sax(text, reader)) {
    wipe(reader.dataset);
    return std::unexpected(kLocalTabularDatasetInvalid);
  }
  StoredDataset head = std::move(reader.dataset);
  std::vector<StoredRow> rows = std::move(head.rows);
  head.rows.clear();
  visitor.head(head);
  std::vector<std::string_view> numbers;
  std::vector<std::pair<std::string_view, std::string_view>> values;
  for (StoredRow& stored : rows) {
    numbers.assign(stored.phone_numbers.begin(), stored.phone_numbers.end());
    values.assign(stored.values.begin(), stored.values.end());
    RowView row{stored.source_row_number, stored.phone_number, numbers, values};
    visitor.row(row);
  }
  StoredDataset emptied;
  emptied.rows = std::move(rows);
  wipe(emptied);
  return head;
}

// The bytes simdjson's string buffer may hold for a text of `size` bytes: its own sizing of that
// buffer (the most a text of that length can unescape to).
std::size_t string_buffer_bytes(std::size_t size) { return 5 * size / 3 + simdjson::SIMDJSON_PADDING; }

// Reads a plaintext followed by simdjson's padding with `parser`, whose string buffer is wiped after.
std::expected<StoredDataset, Code> read_plaintext(std::string_view text, simdjson::dom::parser& parser,
                                                  RowVisitor& visitor) {
  // nlohmann's reader skips a byte-order mark; the stored records never start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(kLocalTabularDatasetInvalid);
  if (needs_reference_reader(text)) return read_by_sax(text, visitor);
  simdjson::dom::element root;
  const simdjson::error_code parsed = parser.parse(text.data(), text.size(), false).get(root);
  auto* const strings = reinterpret_cast<char*>(parser.doc.string_buf.get());
  const std::size_t string_bytes = string_buffer_bytes(std::min(text.size(), parser.capacity()));
  if (parsed != simdjson::SUCCESS) {
    // Before any row was handed over; how far the tape was written is not known.
    if (strings) OPENSSL_cleanse(strings, string_bytes);
    if (parser.doc.tape)
      OPENSSL_cleanse(parser.doc.tape.get(),
                      SIMDJSON_ROUNDUP_N(parser.doc.capacity() + 3, 64) * sizeof(std::uint64_t));
    return read_by_sax(text, visitor);
  }
  // The tape holds the text's numbers (row numbers, counts): wiped with the strings. Its first word
  // names its last one.
  const struct TapeWipe {
    std::uint64_t* tape;
    ~TapeWipe() {
      OPENSSL_cleanse(tape, ((tape[0] & simdjson::internal::JSON_VALUE_MASK) + 1) * sizeof(std::uint64_t));
    }
  } tape_wipe{parser.doc.tape.get()};
  StoredDataset head;
  DocumentReader reader(visitor);
  const bool valid = reader.read(root, head);
  // A whole read has looked at every string; one that stopped early may not have.
  const char* const end = reader.strings_end();
  OPENSSL_cleanse(strings, valid && end ? static_cast<std::size_t>(end - strings) : string_bytes);
  if (!valid) {
    wipe(head);
    return std::unexpected(kLocalTabularDatasetInvalid);
  }
  return head;
}

// The rows kept as StoredRow, for the readers that answer the whole dataset.
class RowCollector final : public RowVisitor {
 public:
  ~RowCollector() {
    StoredDataset emptied;
    emptied.rows = std::move(rows);
    wipe(emptied);
  }
  void head(const StoredDataset&) override {}
  void row(const RowView& row) override {
    StoredRow& stored = rows.emplace_back();
    stored.source_row_number = row.source_row_number;
    if (row.phone_number) stored.phone_number = std::string(*row.phone_number);
    stored.phone_numbers.assign(row.phone_numbers.begin(), row.phone_numbers.end());
    stored.values.reserve(row.values.size());
    for (const auto& [id, value] : row.values) stored.values.emplace_back(id, value);
  }
  std::vector<StoredRow> rows;
};

class RowsIgnored final : public RowVisitor {
 public:
  void head(const StoredDataset&) override {}
  void row(const RowView&) override {}
};

// What one load works in: the file, decoded and opened where it lies into the plaintext, and the JSON
// reader's buffers. A fresh page costs more to fault in than the reading of it, and blocks this large
// go back to the system when freed, so a few sets are kept from load to load; they are wiped before
// they are put back and hold nothing of a dataset in between.
struct LoadBuffers {
  platform::ReadBuffer file;
  simdjson::dom::parser parser;
};

class LoadBufferPool {
 public:
  std::unique_ptr<LoadBuffers> take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return std::make_unique<LoadBuffers>();
    std::unique_ptr<LoadBuffers> buffers = std::move(kept_.back());
    kept_.pop_back();
    return buffers;
  }
  void give(std::unique_ptr<LoadBuffers> buffers) {
    std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) kept_.push_back(std::move(buffers));
  }

 private:
  // One set (some 40 MB at the caps) serves loads one after another; a load beside it (a caller
  // lookup during a search) works in fresh buffers, given back afterwards.
  static constexpr std::size_t kKept = 1;
  std::mutex mutex_;
  std::vector<std::unique_ptr<LoadBuffers>> kept_;
};

LoadBufferPool& load_buffer_pool() {
  static LoadBufferPool pool;
  return pool;
}

// A set of buffers for one load; the plaintext's bytes are wiped when it is put back.
class BorrowedBuffers {
 public:
  BorrowedBuffers() : buffers_(load_buffer_pool().take()) {}
  ~BorrowedBuffers() {
    buffers_->file.wipe(secret_bytes);
    load_buffer_pool().give(std::move(buffers_));
  }
  BorrowedBuffers(const BorrowedBuffers&) = delete;
  BorrowedBuffers& operator=(const BorrowedBuffers&) = delete;
  LoadBuffers* operator->() const { return buffers_.get(); }

  // How many of the file buffer's first bytes may hold plaintext.
  std::size_t secret_bytes = 0;

 private:
  std::unique_ptr<LoadBuffers> buffers_;
};

// The envelope's fields as texts: views into the file, or into `kept` when the reference reader read it.
struct EnvelopeTexts {
  std::uint8_t version = 0;
  std::string_view nonce;
  std::string_view ciphertext;
  EncryptedEnvelope kept;
};

// The envelope as this program writes it, {"version":N,"nonce":"…","ciphertext":"…"} with only white
// space after it, read without a copy. Its strings hold no quote and no backslash, so each is exactly
// its text between the quotes: one that is not Base64 fails the decoding just as it would after the
// reference reader. Anything else is left to that reader.
std::optional<EnvelopeTexts> written_envelope(std::string_view text) {
  constexpr std::string_view kHead = R"({"version":)";
  constexpr std::string_view kNonce = R"(,"nonce":")";
  constexpr std::string_view kCiphertext = R"(","ciphertext":")";
  if (!text.starts_with(kHead)) return std::nullopt;
  std::size_t at = kHead.size();
  unsigned version = 0;
  const std::size_t digits_at = at;
  while (at < text.size() && at - digits_at < 3 && text[at] >= '0' && text[at] <= '9')
    version = version * 10 + static_cast<unsigned>(text[at++] - '0');
  const std::size_t digits = at - digits_at;
  if (digits == 0 || version > 255 || (digits > 1 && text[digits_at] == '0')) return std::nullopt;
  if (text.substr(at, kNonce.size()) != kNonce) return std::nullopt;
  at += kNonce.size();
  const std::size_t nonce_end = text.find('"', at);
  if (nonce_end == std::string_view::npos) return std::nullopt;
  const std::string_view nonce = text.substr(at, nonce_end - at);
  if (text.substr(nonce_end, kCiphertext.size()) != kCiphertext) return std::nullopt;
  at = nonce_end + kCiphertext.size();
  const std::size_t ciphertext_end = text.find('"', at);
  if (ciphertext_end == std::string_view::npos) return std::nullopt;
  const std::string_view ciphertext = text.substr(at, ciphertext_end - at);
  if (text.substr(ciphertext_end, 2) != "\"}") return std::nullopt;
  const std::string_view rest = text.substr(ciphertext_end + 2);
  if (!std::all_of(rest.begin(), rest.end(), is_json_space)) return std::nullopt;
  if (nonce.find('\\') != std::string_view::npos || ciphertext.find('\\') != std::string_view::npos)
    return std::nullopt;
  EnvelopeTexts texts;
  texts.version = static_cast<std::uint8_t>(version);
  texts.nonce = nonce;
  texts.ciphertext = ciphertext;
  return texts;
}

// `texts` may point into itself, so it is filled where it stays.
std::expected<void, Code> read_envelope_texts(std::string_view text, EnvelopeTexts& texts) {
  if (auto written = written_envelope(text)) {
    texts = *written;
    return {};
  }
  auto envelope = parse_envelope(text);
  if (!envelope) return std::unexpected(envelope.error());
  texts.version = envelope->version;
  texts.kept = std::move(*envelope);
  texts.nonce = texts.kept.nonce;
  texts.ciphertext = texts.kept.ciphertext;
  return {};
}

using platform::wipe_text;

bool is_dataset_provider_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxProviderKeyBytes) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string associated_data(std::string_view provider_key) {
  std::string aad(kDatasetLabel);
  aad.append(provider_key);
  return aad;
}

// The provider's key from the vault, or a new one stored there first.
std::expected<platform::SecretBytes, Code> dataset_key_for_writing(BusinessCredentialVault& vault,
                                                                   std::string_view provider_key) {
  auto stored = vault.read(provider_key);
  if (!stored) return std::unexpected(stored.error());
  if (const std::optional<platform::SecretString>& encoded = *stored)
    return decode_dataset_key(encoded->value());
  auto minted = mint_data_key(platform::Base64Variant::StandardUnpadded);
  if (!minted) return std::unexpected(kLocalTabularEncryptionFailed);
  const platform::SecretString text(std::string(minted->text.value().begin(), minted->text.value().end()));
  if (auto written = vault.write(provider_key, text); !written) return std::unexpected(written.error());
  return std::move(minted->key);
}

}  // namespace

nlohmann::ordered_json summary_json(const ImportSummary& summary) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["fileName"] = summary.file_name;
  json["sourceRowCount"] = summary.source_row_count;
  json["importedRowCount"] = summary.imported_row_count;
  json["invalidPhoneRows"] = summary.invalid_phone_rows;
  json["duplicatePhoneNumbers"] = summary.duplicate_phone_numbers;
  json["importedAt"] = summary.imported_at;
  return json;
}

void wipe(StoredDataset& dataset) {
  wipe_text(dataset.provider_key);
  if (dataset.default_country_code) wipe_text(*dataset.default_country_code);
  for (StoredColumn& column : dataset.columns) {
    wipe_text(column.id);
    wipe_text(column.label);
    wipe_text(column.presentation);
  }
  for (StoredRow& row : dataset.rows) {
    if (row.phone_number) wipe_text(*row.phone_number);
    for (std::string& number : row.phone_numbers) wipe_text(number);
    for (auto& [id, value] : row.values) {
      wipe_text(id);
      wipe_text(value);
    }
  }
  wipe_text(dataset.summary.file_name);
  wipe_text(dataset.summary.imported_at);
  dataset = StoredDataset{};
}

platform::SecretString serialize_dataset(const StoredDataset& dataset) {
  Counter counter;
  write_dataset(counter, dataset);
  platform::SecretString text;
  text.mutable_value().reserve(counter.size);
  Appender appender{text.mutable_value()};
  write_dataset(appender, dataset);
  return text;
}

std::expected<StoredDataset, Code> parse_dataset(std::string_view text) {
  platform::ReadBuffer padded;
  padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  std::copy(text.begin(), text.end(), padded.data());
  std::fill_n(padded.data() + text.size(), simdjson::SIMDJSON_PADDING, '\0');
  simdjson::dom::parser parser;
  RowCollector collector;
  auto dataset = read_plaintext(std::string_view(padded.data(), text.size()), parser, collector);
  padded.wipe(text.size());
  if (dataset) dataset->rows = std::move(collector.rows);
  return dataset;
}

std::expected<EncryptedEnvelope, Code> parse_envelope(std::string_view text) {
  EnvelopeReader reader;
  if (!run_sax(text, reader)) return std::unexpected(kLocalTabularDatasetInvalid);
  return std::move(reader.envelope);
}

std::expected<fs::path, Code> dataset_path(shell::Application& app, std::string_view provider_key) {
  if (!is_dataset_provider_key(provider_key)) return std::unexpected(kLocalTabularProviderInvalid);
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kLocalTabularPathUnavailable);
  return *directory / ("business-local-dataset-" + std::string(provider_key) + "-v1.enc");
}

std::expected<platform::SecretBytes, Code> decode_dataset_key(std::string_view text) {
  return decode_data_key(platform::byte_span(text), platform::Base64Variant::StandardUnpadded,
                         kLocalTabularKeyInvalid);
}

namespace {

fs::path sibling_of(const fs::path& path) { return fs::path(path).concat(".next"); }

// Held while a write's sibling exists, so that the leftover cleanup never takes one in flight.
std::mutex sibling_mutex;

template <typename Write>
std::expected<void, Code> persist_text(shell::Application& app, BusinessCredentialVault& vault,
                                       std::string_view provider_key, const Write& write) {
  if (!is_dataset_provider_key(provider_key)) return std::unexpected(kLocalTabularProviderInvalid);
  auto key = dataset_key_for_writing(vault, provider_key);
  if (!key) return std::unexpected(key.error());
  auto sealing = platform::AesGcmKey::create(*key);
  if (!sealing) return std::unexpected(kLocalTabularEncryptionFailed);

  auto path = dataset_path(app, provider_key);
  if (!path) return std::unexpected(path.error());
  const fs::path directory = path->parent_path();
  if (directory.empty()) return std::unexpected(kLocalTabularPathUnavailable);
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return std::unexpected(kLocalTabularWriteFailed);
  // Owner-only from the first byte, synced before the rename, the directory synced after it; a
  // failure on the way removes the sibling and leaves the earlier file.
  std::lock_guard writing(sibling_mutex);
  auto file = platform::FileReplacement::begin(*path, sibling_of(*path), platform::Mode::OwnerOnly);
  if (!file) return std::unexpected(kLocalTabularWriteFailed);

  const std::string aad = associated_data(provider_key);
  auto nonce = sealing->seal_begin(platform::byte_span(aad));
  if (!nonce) return std::unexpected(kLocalTabularEncryptionFailed);
  std::string head = R"({"version":2,"nonce":")";
  platform::base64_append(head, *nonce, platform::Base64Variant::StandardUnpadded);
  head.append(R"(","ciphertext":")");
  if (!file->write(head)) return std::unexpected(kLocalTabularWriteFailed);
  {
    SealingWriter writer(*sealing, *file);
    write(writer);
    if (auto finished = writer.finish(); !finished) return std::unexpected(finished.error());
  }
  auto replaced = file->commit();
  // NotDurable: the new file is in place, only its directory entry may not have reached the disk.
  if (!replaced && replaced.error() != platform::FileError::NotDurable)
    return std::unexpected(kLocalTabularWriteFailed);
  return {};
}

}  // namespace

std::expected<void, Code> persist_dataset(shell::Application& app, BusinessCredentialVault& vault,
                                          std::string_view provider_key, const StoredDataset& dataset) {
  return persist_text(app, vault, provider_key, [&](SealingWriter& out) { write_dataset(out, dataset); });
}

std::expected<void, Code> persist_dataset(shell::Application& app, BusinessCredentialVault& vault,
                                          std::string_view provider_key, const StoredDataset& dataset,
                                          const RowsText& rows) {
  return persist_text(app, vault, provider_key, [&](SealingWriter& out) {
    write_dataset(out, dataset, [&](SealingWriter& rows_out) {
      for (const platform::SecretString& piece : rows.pieces()) rows_out.put(piece.value());
    });
  });
}

void RowsText::add(std::uint64_t source_row_number, const std::vector<std::string>& phone_numbers,
                   const std::vector<std::pair<std::string_view, std::string_view>>& values) {
  if (rows_++ > 0) put(',');
  write_row(*this, source_row_number, std::nullopt, phone_numbers, values);
}

void RowsText::put_across(std::string_view text) {
  while (!text.empty()) {
    if (pieces_.empty() || pieces_.back().size() == kPieceBytes) {
      pieces_.emplace_back();
      pieces_.back().mutable_value().reserve(kPieceBytes);
    }
    std::string& piece = pieces_.back().mutable_value();
    const std::size_t n = std::min(text.size(), kPieceBytes - piece.size());
    piece.append(text.substr(0, n));
    text.remove_prefix(n);
  }
}

std::expected<StoredDataset, Code> scan_dataset(shell::Application& app, BusinessCredentialVault& vault,
                                                std::string_view provider_key, RowVisitor& visitor) {
  auto path = dataset_path(app, provider_key);
  if (!path) return std::unexpected(path.error());
  BorrowedBuffers buffers;
  platform::ReadBuffer& file = buffers->file;
  auto size = platform::read_file_into(*path, kMaxDatasetFileBytes, file, simdjson::SIMDJSON_PADDING);
  if (!size) return std::unexpected(kLocalTabularReadFailed);
  std::expected<platform::SecretBytes, Code> key = std::unexpected(kLocalTabularKeyUnavailable);
  {
    auto stored = vault.read(provider_key);
    if (!stored) return std::unexpected(stored.error());
    const std::optional<platform::SecretString>& text = *stored;
    if (!text) return std::unexpected(kLocalTabularKeyUnavailable);
    key = decode_dataset_key(text->value());
  }
  if (!key) return std::unexpected(key.error());

  EnvelopeTexts envelope;
  if (auto read = read_envelope_texts(std::string_view(file.data(), *size), envelope); !read)
    return std::unexpected(read.error());
  if (envelope.version != 1 && envelope.version != 2) return std::unexpected(kLocalTabularDatasetInvalid);
  platform::AesGcmNonce nonce{};
  if (platform::base64_decoded_bound(envelope.nonce) > nonce.size())
    return std::unexpected(kLocalTabularDatasetInvalid);
  auto nonce_size =
      platform::base64_decode_into(envelope.nonce, platform::Base64Variant::StandardUnpadded, nonce.data());
  if (!nonce_size) return std::unexpected(kLocalTabularDatasetInvalid);
  // The ciphertext is decoded to the buffer's start, behind the text it is read from, and opened there.
  auto* const bytes = reinterpret_cast<std::uint8_t*>(file.data());
  buffers.secret_bytes = *size;
  auto sealed_size =
      platform::base64_decode_into(envelope.ciphertext, platform::Base64Variant::StandardUnpadded, bytes);
  if (!sealed_size) return std::unexpected(kLocalTabularDatasetInvalid);
  if (*nonce_size != platform::kAesGcmNonceBytes) return std::unexpected(kLocalTabularDatasetInvalid);

  auto opening = platform::AesGcmKey::create(*key);
  if (!opening) return std::unexpected(kLocalTabularDecryptionFailed);
  const std::string aad = associated_data(provider_key);
  auto plain_size = opening->open_in_place(nonce, std::span(bytes, *sealed_size), platform::byte_span(aad));
  if (!plain_size) return std::unexpected(kLocalTabularDecryptionFailed);
  buffers.secret_bytes = *plain_size;
  std::fill_n(file.data() + *plain_size, simdjson::SIMDJSON_PADDING, '\0');

  auto dataset = read_plaintext(std::string_view(file.data(), *plain_size), buffers->parser, visitor);
  if (!dataset) return std::unexpected(dataset.error());
  if ((dataset->version != 1 && dataset->version != 2) || dataset->provider_key != provider_key) {
    wipe(*dataset);
    return std::unexpected(kLocalTabularDatasetInvalid);
  }
  return dataset;
}

std::expected<StoredDataset, Code> load_dataset(shell::Application& app, BusinessCredentialVault& vault,
                                                std::string_view provider_key) {
  RowCollector collector;
  auto dataset = scan_dataset(app, vault, provider_key, collector);
  if (dataset) dataset->rows = std::move(collector.rows);
  return dataset;
}

Json discovery_payload(std::string_view file_name, std::string_view imported_at,
                       const std::vector<StoredColumn>& columns, std::uint64_t row_count) {
  Json payload = Json::object();
  Json listed = Json::array();
  for (const StoredColumn& column : columns)
    listed.push_back(Json{{"id", column.id}, {"label", column.label}, {"presentation", column.presentation}});
  payload["columns"] = std::move(listed);
  payload["fileName"] = file_name;
  payload["importedAt"] = imported_at;
  payload["rowCount"] = row_count;
  return payload;
}

std::expected<std::optional<Json>, Code> hydrate(shell::Application& app, BusinessCredentialVault& vault,
                                                 std::string_view provider_key) {
  auto path = dataset_path(app, provider_key);
  if (!path) return std::unexpected(path.error());
  // A sibling that a write killed half way left behind; one of a write in flight is left alone.
  if (std::unique_lock idle(sibling_mutex, std::try_to_lock); idle)
    (void)platform::remove_file(sibling_of(*path));
  struct stat status{};
  if (::stat(path->c_str(), &status) != 0) return std::optional<Json>();
  RowsIgnored rows;
  auto dataset = scan_dataset(app, vault, provider_key, rows);
  if (!dataset) return std::unexpected(dataset.error());
  Json payload = discovery_payload(dataset->summary.file_name, dataset->summary.imported_at, dataset->columns,
                                   dataset->summary.imported_row_count);
  wipe(*dataset);
  return payload;
}

std::expected<void, Code> delete_dataset(shell::Application& app, std::string_view provider_key) {
  auto path = dataset_path(app, provider_key);
  if (!path) return std::unexpected(path.error());
  auto removed = platform::remove_file(*path);
  if (!removed && removed.error() != platform::FileError::NotFound)
    return std::unexpected(kLocalTabularDeleteFailed);
  return {};
}

}  // namespace vir::local_tabular_connector
