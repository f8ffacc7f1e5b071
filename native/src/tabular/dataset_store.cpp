#include "tabular/dataset_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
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

// The index of `key` among a record's keys, none when the record has no such key.
template <std::size_t N>
std::optional<int> field_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return std::nullopt;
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
        return values_unique(dataset.rows.back().values);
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

  // The writer sorts the values; a reader accepts any order but no id twice.
  static bool values_unique(RowValues& values) {
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(values.begin(), values.end(), by_key))
      std::stable_sort(values.begin(), values.end(), by_key);
    return std::adjacent_find(values.begin(), values.end(), [](const auto& a, const auto& b) {
             return a.first == b.first;
           }) == values.end();
  }

  std::vector<Level> stack_;
};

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
  DatasetReader reader;
  if (!run_sax(text, reader)) {
    wipe(reader.dataset);
    return std::unexpected(kLocalTabularDatasetInvalid);
  }
  return std::move(reader.dataset);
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

std::expected<StoredDataset, Code> load_dataset(shell::Application& app, BusinessCredentialVault& vault,
                                                std::string_view provider_key) {
  auto path = dataset_path(app, provider_key);
  if (!path) return std::unexpected(path.error());
  auto file = platform::read_file(*path, kMaxDatasetFileBytes);
  if (!file) return std::unexpected(kLocalTabularReadFailed);
  std::expected<platform::SecretBytes, Code> key = std::unexpected(kLocalTabularKeyUnavailable);
  {
    auto stored = vault.read(provider_key);
    if (!stored) return std::unexpected(stored.error());
    const std::optional<platform::SecretString>& text = *stored;
    if (!text) return std::unexpected(kLocalTabularKeyUnavailable);
    key = decode_dataset_key(text->value());
  }
  if (!key) return std::unexpected(key.error());

  auto envelope = parse_envelope(*file);
  if (!envelope) return std::unexpected(envelope.error());
  *file = {};
  if (envelope->version != 1 && envelope->version != 2) return std::unexpected(kLocalTabularDatasetInvalid);
  auto nonce = platform::base64_decode(envelope->nonce, platform::Base64Variant::StandardUnpadded);
  if (!nonce) return std::unexpected(kLocalTabularDatasetInvalid);
  auto ciphertext = platform::base64_decode(envelope->ciphertext, platform::Base64Variant::StandardUnpadded);
  if (!ciphertext) return std::unexpected(kLocalTabularDatasetInvalid);
  envelope->ciphertext = {};
  if (nonce->size() != platform::kAesGcmNonceBytes) return std::unexpected(kLocalTabularDatasetInvalid);

  const std::string aad = associated_data(provider_key);
  auto plaintext = platform::aes_gcm_open(*key, *nonce, *ciphertext, platform::byte_span(aad));
  if (!plaintext) return std::unexpected(kLocalTabularDecryptionFailed);
  *ciphertext = {};
  const std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  auto dataset = parse_dataset(text);
  if (!dataset) return std::unexpected(dataset.error());
  if ((dataset->version != 1 && dataset->version != 2) || dataset->provider_key != provider_key) {
    wipe(*dataset);
    return std::unexpected(kLocalTabularDatasetInvalid);
  }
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
  auto dataset = load_dataset(app, vault, provider_key);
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
