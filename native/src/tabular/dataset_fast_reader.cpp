// simdjson reads the dataset's plaintext (10 MB at the catalog's caps) many times faster than the SAX
// reader of dataset_reader.cpp, which stays the reference: a text that the two could read differently
// goes to the SAX reader before any row is handed over, so every text gets the same answer from both.

#include <openssl/crypto.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "platform/files.h"
#include "platform/json.h"
#include "tabular/dataset_store.h"
#include "tabular/dataset_store_internal.h"

namespace vir::local_tabular_connector {

static_assert(kDatasetReadPadding == simdjson::SIMDJSON_PADDING);

namespace {

using platform::is_json_space;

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
    std::array<simdjson::dom::element, kDatasetKeys.size()> fields{};
    std::uint32_t seen = 0;
    for (const simdjson::dom::key_value_pair field : object) {
      auto index = field_index(kDatasetKeys, key_of(field));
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
        auto index = field_index(kColumnKeys, key_of(field));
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
      auto index = field_index(kRowKeys, key_of(field));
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
      auto index = field_index(kSummaryKeys, key_of(field));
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

}  // namespace

// What one load works in: the file, decoded and opened where it lies into the plaintext, and the JSON
// reader's buffers. A fresh page costs more to fault in than the reading of it, and blocks this large
// go back to the system when freed, so a few sets are kept from load to load; they are wiped before
// they are put back and hold nothing of a dataset in between.
struct LoadBuffers {
  platform::ReadBuffer file;
  simdjson::dom::parser parser;
};

namespace {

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

}  // namespace

BorrowedBuffers::BorrowedBuffers() : buffers_(load_buffer_pool().take()) {}

BorrowedBuffers::~BorrowedBuffers() {
  buffers_->file.wipe(secret_bytes);
  load_buffer_pool().give(std::move(buffers_));
}

platform::ReadBuffer& BorrowedBuffers::file() { return buffers_->file; }

std::expected<StoredDataset, Code> BorrowedBuffers::read(std::size_t size, RowVisitor& visitor) {
  std::fill_n(buffers_->file.data() + size, simdjson::SIMDJSON_PADDING, '\0');
  return read_plaintext(std::string_view(buffers_->file.data(), size), buffers_->parser, visitor);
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

RowCollector::~RowCollector() {
  StoredDataset emptied;
  emptied.rows = std::move(rows);
  wipe(emptied);
}

void RowCollector::row(const RowView& row) {
  StoredRow& stored = rows.emplace_back();
  stored.source_row_number = row.source_row_number;
  if (row.phone_number) stored.phone_number = std::string(*row.phone_number);
  stored.phone_numbers.assign(row.phone_numbers.begin(), row.phone_numbers.end());
  stored.values.reserve(row.values.size());
  for (const auto& [id, value] : row.values) stored.values.emplace_back(id, value);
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

}  // namespace vir::local_tabular_connector
