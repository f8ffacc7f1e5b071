#pragma once

// The encrypted dataset of a local tabular provider: one file per provider key in the application
// configuration directory ("business-local-dataset-<key>-v1.enc"), sealed with AES-256-GCM under a
// 32-byte key kept as the provider's item of the business credential vault (43 characters of unpadded
// Base64). Nothing is cached: every load reads, opens and parses the whole file again.
//
// The file holds {"version","nonce","ciphertext"}; the associated data is a fixed 29-byte label
// followed by the provider key, so a file sealed for one provider never opens as another. Both records
// are read strictly (unknown or repeated keys, wrong types, trailing text refused). A load reads the
// file into a buffer of its size, decodes and opens it where it lies and reads the plaintext with
// simdjson, handing the rows over one at a time instead of building them; the buffers are wiped and
// kept for the next load. The key, the key text and the plaintext are wiped on every way out.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/code.h"
#include "platform/secret.h"

namespace vir {
class BusinessCredentialVault;
}
namespace vir::shell {
class Application;
}

namespace vir::local_tabular_connector {

inline constexpr Code kLocalTabularProviderInvalid{"LOCAL_TABULAR_PROVIDER_INVALID"};
inline constexpr Code kLocalTabularPathUnavailable{"LOCAL_TABULAR_PATH_UNAVAILABLE"};
inline constexpr Code kLocalTabularSerializeFailed{"LOCAL_TABULAR_SERIALIZE_FAILED"};
inline constexpr Code kLocalTabularEncryptionFailed{"LOCAL_TABULAR_ENCRYPTION_FAILED"};
inline constexpr Code kLocalTabularWriteFailed{"LOCAL_TABULAR_WRITE_FAILED"};
inline constexpr Code kLocalTabularReadFailed{"LOCAL_TABULAR_READ_FAILED"};
inline constexpr Code kLocalTabularKeyUnavailable{"LOCAL_TABULAR_KEY_UNAVAILABLE"};
inline constexpr Code kLocalTabularKeyInvalid{"LOCAL_TABULAR_KEY_INVALID"};
inline constexpr Code kLocalTabularDatasetInvalid{"LOCAL_TABULAR_DATASET_INVALID"};
inline constexpr Code kLocalTabularDecryptionFailed{"LOCAL_TABULAR_DECRYPTION_FAILED"};
inline constexpr Code kLocalTabularDeleteFailed{"LOCAL_TABULAR_DELETE_FAILED"};

// Domain separation of the dataset's associated data (docs/values.md); 29 ASCII bytes, never changed.
inline constexpr std::string_view kDatasetLabel = "vir-evazove local dataset v1:";
static_assert(kDatasetLabel.size() == 29);

struct StoredColumn {
  std::string id;
  std::uint64_t source_index = 0;
  std::string label;
  std::string presentation;
  friend bool operator==(const StoredColumn&, const StoredColumn&) = default;
};

// A row's values by column id, ascending in byte order, each id once.
using RowValues = std::vector<std::pair<std::string, std::string>>;

struct StoredRow {
  std::uint64_t source_row_number = 0;
  std::optional<std::string> phone_number;  // never written by the import; matched when stored
  std::vector<std::string> phone_numbers;
  RowValues values;
  friend bool operator==(const StoredRow&, const StoredRow&) = default;
};

struct ImportSummary {
  std::string file_name;
  std::uint64_t source_row_count = 0;
  std::uint64_t imported_row_count = 0;
  std::uint64_t invalid_phone_rows = 0;
  std::uint64_t duplicate_phone_numbers = 0;
  std::string imported_at;
  friend bool operator==(const ImportSummary&, const ImportSummary&) = default;
};
nlohmann::ordered_json summary_json(const ImportSummary& summary);

struct StoredDataset {
  std::uint8_t version = 2;
  std::string provider_key;
  std::optional<std::string> default_country_code;
  std::vector<StoredColumn> columns;
  std::vector<StoredRow> rows;
  ImportSummary summary;
  friend bool operator==(const StoredDataset&, const StoredDataset&) = default;
};

// Overwrites every text of the dataset with zeros and empties it.
void wipe(StoredDataset& dataset);

// The dataset's compact JSON text, keys in their fixed order, in a buffer that is wiped when dropped.
platform::SecretString serialize_dataset(const StoredDataset& dataset);
// The rows of a dataset as their JSON text, built row by row (the import's form: a row takes a few
// hundred bytes here instead of its strings and vectors). Kept in pieces that never move, since a
// grown buffer would leave an unwiped copy; wiped when dropped.
class RowsText {
 public:
  // One row record as serialize_dataset writes it; `values` in ascending id order, ids unique.
  void add(std::uint64_t source_row_number, const std::vector<std::string>& phone_numbers,
           const std::vector<std::pair<std::string_view, std::string_view>>& values);
  std::size_t count() const { return rows_; }
  const std::vector<platform::SecretString>& pieces() const { return pieces_; }

  // Most writes are a few bytes that fit the current piece.
  void put(std::string_view text) {
    if (!pieces_.empty()) {
      std::string& piece = pieces_.back().mutable_value();
      if (text.size() <= kPieceBytes - piece.size()) {
        piece.append(text);
        return;
      }
    }
    put_across(text);
  }
  void put(char c) {
    if (!pieces_.empty() && pieces_.back().size() < kPieceBytes) {
      pieces_.back().mutable_value().push_back(c);
      return;
    }
    put_across(std::string_view(&c, 1));
  }

 private:
  // Each piece is filled within its first capacity.
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
  void put_across(std::string_view text);

  std::vector<platform::SecretString> pieces_;
  std::size_t rows_ = 0;
};

// The strict reader of that text (white space after it allowed).
std::expected<StoredDataset, Code> parse_dataset(std::string_view text);

// A row as a read hands it over; its texts lie in the reader's buffers, valid during the call only.
struct RowView {
  std::uint64_t source_row_number = 0;
  std::optional<std::string_view> phone_number;
  std::span<const std::string_view> phone_numbers;
  std::span<const std::pair<std::string_view, std::string_view>> values;  // ascending by id, unique
};

// What a read hands over: first the head (version, provider key, country code and columns; no rows,
// no summary yet), then every row in stored order. A row comes from a text that may still turn out
// invalid further on: nothing is final before the read has answered.
class RowVisitor {
 public:
  virtual void head(const StoredDataset& head) = 0;
  virtual void row(const RowView& row) = 0;

 protected:
  ~RowVisitor() = default;
};

// load_dataset without building the rows: each goes to `visitor` as it is read. Answers the dataset
// without its rows, after every check of load_dataset.
std::expected<StoredDataset, Code> scan_dataset(shell::Application& app, BusinessCredentialVault& vault,
                                                std::string_view provider_key, RowVisitor& visitor);

// The envelope as read; version 0 to 255 (only 1 and 2 are accepted by the load).
struct EncryptedEnvelope {
  std::uint8_t version = 2;
  std::string nonce;
  std::string ciphertext;
};
std::expected<EncryptedEnvelope, Code> parse_envelope(std::string_view text);

// "<config dir>/business-local-dataset-<key>-v1.enc"; the key must be 1 to 80 bytes of a-z, 0-9, '-'.
std::expected<std::filesystem::path, Code> dataset_path(shell::Application& app,
                                                        std::string_view provider_key);

// The 32 key bytes of a vault text: unpadded standard Base64 of exactly 32 bytes.
std::expected<platform::SecretBytes, Code> decode_dataset_key(std::string_view text);

// Seals the dataset under the provider's key (made and stored in the vault first when it has none) and
// replaces the file through its ".enc.next" sibling (0600 from the first byte, synced, renamed, the
// directory synced). A failure leaves the earlier file as it was.
std::expected<void, Code> persist_dataset(shell::Application& app, BusinessCredentialVault& vault,
                                          std::string_view provider_key, const StoredDataset& dataset);

// The same, with the rows given as their text (`dataset.rows` is not written).
std::expected<void, Code> persist_dataset(shell::Application& app, BusinessCredentialVault& vault,
                                          std::string_view provider_key, const StoredDataset& dataset,
                                          const RowsText& rows);

// The file is read before the vault is asked, so without a file the keychain is never touched.
std::expected<StoredDataset, Code> load_dataset(shell::Application& app, BusinessCredentialVault& vault,
                                                std::string_view provider_key);

// {columns [{id, label, presentation}], fileName, importedAt, rowCount}, keys ascending.
nlohmann::json discovery_payload(std::string_view file_name, std::string_view imported_at,
                                 const std::vector<StoredColumn>& columns, std::uint64_t row_count);

// None when the file's metadata cannot be read (not connected); else the loaded dataset's payload. A
// ".enc.next" sibling that a killed write left behind is removed first.
std::expected<std::optional<nlohmann::json>, Code> hydrate(shell::Application& app,
                                                           BusinessCredentialVault& vault,
                                                           std::string_view provider_key);

// Removes the dataset file; a missing file counts as removed. The sibling and the vault item stay.
std::expected<void, Code> delete_dataset(shell::Application& app, std::string_view provider_key);

}  // namespace vir::local_tabular_connector
