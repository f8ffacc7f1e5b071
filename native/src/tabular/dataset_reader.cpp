// The reference readers of the file's two records, over nlohmann's SAX parser: strict (unknown or
// repeated keys, wrong types, trailing text refused) and building what they read as they go.

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "tabular/dataset_store.h"
#include "tabular/dataset_store_internal.h"

namespace vir::local_tabular_connector {
namespace {

using Json = nlohmann::json;

// A SAX handler that refuses every event; the readers below accept only what their records hold.
struct StrictSax {
  // None of these members is virtual. The parser is instantiated with the concrete reader, whose
  // members of the same name hide these, and an event that a reader does not define ends here. A
  // false answer stops the parse and becomes the result of the whole run.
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

// The handler's own type has to reach the parser: passed as a StrictSax it would refuse
// everything, since the readers' members hide the base ones and do not override them.
template <typename Sax>
bool run_sax(std::string_view text, Sax& sax) {
  // The JSON library skips a byte-order mark; the stored records never start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  // The last two arguments demand that the whole input be consumed and refuse comments. White
  // space after the value still passes.
  return Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true, false);
}

class EnvelopeReader : public StrictSax {
 public:
  static constexpr std::array<std::string_view, 3> kKeys = {"version", "nonce", "ciphertext"};

  // Only the outermost object is let in: the first call sees depth 0, an object nested in a field
  // sees 1 and is refused. Arrays are refused by the base.
  bool start_object(std::size_t) { return depth_++ == 0; }
  bool end_object() {
    --depth_;
    // One bit for each entry of kKeys, so an envelope that lacks a field fails at its closing
    // brace.
    return seen_ == 0b111;
  }
  bool key(Json::string_t& key) {
    // The position in kKeys serves twice, as the bit in seen_ and as the field the next value
    // belongs to: 0 version, 1 nonce, 2 ciphertext.
    auto index = field_index(kKeys, key);
    if (!index || !note_key(seen_, *index)) return false;
    field_ = *index;
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    // The range is checked before the cast, which would otherwise turn 257 into an acceptable
    // version 1. Negative numbers and fractions arrive as other events and are refused by the
    // base.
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

// Keeps one Level for each open object or array. An event is judged by the innermost level: its
// frame says what is being read, its field which key came last. Field numbers are positions in the
// key tables, so the order of those tables and the numbers here must change together.
class DatasetReader : public StrictSax {
 public:
  enum class Frame { Dataset, Columns, Column, Rows, Row, PhoneNumbers, Values, Summary };

  bool start_object(std::size_t) {
    if (stack_.empty()) return push(Frame::Dataset);
    switch (top().frame) {
      case Frame::Columns:
        // The element is appended before its fields arrive, so back() is the column or row being
        // read until its object closes.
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
    // A copy, because the level is popped before its frame and its seen bits are examined.
    const Level level = top();
    stack_.pop_back();
    switch (level.frame) {
      case Frame::Dataset:
        // Every key but the country code, which may be absent.
        return (level.seen & 0b111011) == 0b111011;
      case Frame::Column:
        return level.seen == 0b1111;
      // Bits 0 and 3, the row number and the values, are required. The single number and the list
      // of numbers may be missing and then stay empty.
      case Frame::Row:
        return (level.seen & 0b1001) == 0b1001;
      case Frame::Summary:
        return level.seen == 0b111111;
      // Ids of values are free text and have no bit in seen, so order and repeats are settled
      // here, once all of the row's values are in.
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
    // An array has no required keys to check. Popping it uncovers the object that owns it, whose
    // seen bits are untouched.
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
        // The empty text only holds the place until string() fills it. Any other kind of value is
        // refused in this frame, so no id is left without a text that was read.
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
        // Indexed by the summary's field number: 2, for instance, leads to imported_row_count. The
        // null entries at 0 and 5 are the text fields, for which a number is refused.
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
    // Nothing has to be stored, since both optionals start out empty. Null and a missing key
    // therefore read the same.
    const Level& level = top();
    return (level.frame == Frame::Dataset && level.field == 2) ||
           (level.frame == Frame::Row && level.field == 1);
  }

  StoredDataset dataset;

 private:
  // The state belongs to one open container, so keys inside a nested object do not disturb those
  // of its parent. Field -1, before the first key, matches no field.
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

}  // namespace

// The reference reading: the SAX reader's dataset handed over row by row, then wiped.
std::expected<StoredDataset, Code> read_by_sax(std::string_view text, RowVisitor& visitor) {
  DatasetReader reader;
  if (!run_sax(text, reader)) {
    // The reader may have stopped in the middle of a row, and what it had built by then is
    // plaintext too.
    wipe(reader.dataset);
    return std::unexpected(kLocalTabularDatasetInvalid);
  }
  // The visitor is called only after the whole text was accepted, so no row of an invalid text
  // reaches it here. The head it gets already carries the summary.
  StoredDataset head = std::move(reader.dataset);
  std::vector<StoredRow> rows = std::move(head.rows);
  head.rows.clear();
  visitor.head(head);
  // Both lists are refilled for each row and hold views into the stored strings, so a visitor that
  // keeps anything has to copy it.
  std::vector<std::string_view> numbers;
  std::vector<std::pair<std::string_view, std::string_view>> values;
  for (StoredRow& stored : rows) {
    numbers.assign(stored.phone_numbers.begin(), stored.phone_numbers.end());
    values.assign(stored.values.begin(), stored.values.end());
    RowView row{stored.source_row_number, stored.phone_number, numbers, values};
    visitor.row(row);
  }
  // wipe() works on a dataset, so the rows are put into an empty one. The head is returned unwiped
  // and is the caller's to wipe.
  StoredDataset emptied;
  emptied.rows = std::move(rows);
  wipe(emptied);
  return head;
}

std::expected<EncryptedEnvelope, Code> parse_envelope(std::string_view text) {
  EnvelopeReader reader;
  // What was read before a failure is dropped without wiping, as nonce and ciphertext stand in the
  // file just as they are. The version is left for the caller to judge.
  if (!run_sax(text, reader)) return std::unexpected(kLocalTabularDatasetInvalid);
  return std::move(reader.envelope);
}

}  // namespace vir::local_tabular_connector
