#pragma once

// What the modules of the dataset store share, and no caller needs: the record keys and checks both
// readers apply, the reference reader the fast one falls back to, the fast reader's buffers and
// envelope reading for a load, and the writer's sealing of the file's text. Callers include
// dataset_store.h.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ipc/code.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "tabular/dataset_store.h"

namespace vir::local_tabular_connector {

// --- The records' keys and checks (dataset_reader.cpp, dataset_fast_reader.cpp) ---------------------

// The keys of the dataset's records in their written order; the readers number the fields by them.
inline constexpr std::array<std::string_view, 6> kDatasetKeys = {
    "version", "providerKey", "defaultCountryCode", "columns", "rows", "summary"};
inline constexpr std::array<std::string_view, 4> kColumnKeys = {"id", "sourceIndex", "label", "presentation"};
inline constexpr std::array<std::string_view, 4> kRowKeys = {"sourceRowNumber", "phoneNumber", "phoneNumbers",
                                                             "values"};
inline constexpr std::array<std::string_view, 6> kSummaryKeys = {
    "fileName",         "sourceRowCount",        "importedRowCount",
    "invalidPhoneRows", "duplicatePhoneNumbers", "importedAt"};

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
inline bool note_key(std::uint32_t& seen, int index) {
  const std::uint32_t bit = 1u << index;
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

// --- The reference reader (dataset_reader.cpp) ------------------------------------------------------

// The reference reading: the SAX reader's dataset handed over row by row, then wiped.
std::expected<StoredDataset, Code> read_by_sax(std::string_view text, RowVisitor& visitor);

// --- The fast reader (dataset_fast_reader.cpp) ------------------------------------------------------

// The spare bytes the fast reader needs after a text it reads where it lies.
inline constexpr std::size_t kDatasetReadPadding = 64;

// The rows kept as StoredRow, for the readers that answer the whole dataset.
class RowCollector final : public RowVisitor {
 public:
  ~RowCollector();
  void head(const StoredDataset&) override {}
  void row(const RowView& row) override;
  std::vector<StoredRow> rows;
};

// A set of buffers for one load, taken from the few kept from load to load; the plaintext's bytes are
// wiped when it is put back.
struct LoadBuffers;
class BorrowedBuffers {
 public:
  BorrowedBuffers();
  ~BorrowedBuffers();
  BorrowedBuffers(const BorrowedBuffers&) = delete;
  BorrowedBuffers& operator=(const BorrowedBuffers&) = delete;

  // The file is read into it with kDatasetReadPadding bytes to spare, and decoded and opened where it
  // lies.
  platform::ReadBuffer& file();
  // Reads the plaintext in the file buffer's first `size` bytes.
  std::expected<StoredDataset, Code> read(std::size_t size, RowVisitor& visitor);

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

// The envelope's fields; a text as this program writes it is read without a copy, anything else by
// the reference reader. `texts` may point into itself, so it is filled where it stays.
std::expected<void, Code> read_envelope_texts(std::string_view text, EnvelopeTexts& texts);

// --- The writer (dataset_writer.cpp) ----------------------------------------------------------------

// Writes the envelope {"version":2,"nonce":"…","ciphertext":"…"} into `file`: the dataset's text sealed
// under `key` with `aad`, encoded and handed over piece by piece as it is written. `rows`, when given,
// is written in place of dataset.rows.
std::expected<void, Code> write_sealed_dataset(platform::AesGcmKey& key, std::string_view aad,
                                               platform::FileReplacement& file, const StoredDataset& dataset,
                                               const RowsText* rows);

}  // namespace vir::local_tabular_connector
