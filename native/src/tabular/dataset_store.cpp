// The store itself: where a provider's file lies, its key in the vault, and the file's replacement,
// load and removal. The text's writer and readers are modules of their own (dataset_writer.cpp,
// dataset_reader.cpp, dataset_fast_reader.cpp).

#include "tabular/dataset_store.h"

#include <sys/stat.h>

#include <algorithm>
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
#include "tabular/dataset_store_internal.h"

namespace vir::local_tabular_connector {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// With 80 bytes of key the file name comes to 23 + 80 + 7 = 110 bytes, and 115 with the sibling's
// ".next", well within the usual limit of 255.
constexpr std::size_t kMaxProviderKeyBytes = 80;
// A dataset from the largest CSV the catalog admits stays far below this; it only bounds a stray file.
constexpr std::size_t kMaxDatasetFileBytes = std::size_t{256} << 20;

// For a caller that needs the head and summary alone. The rows are still read and checked on the
// way, so a damaged row fails the scan all the same.
class RowsIgnored final : public RowVisitor {
 public:
  void head(const StoredDataset&) override {}
  void row(const RowView&) override {}
};

using platform::wipe_text;

bool is_dataset_provider_key(std::string_view key) {
  // The empty key needs its own test, since all_of is true for an empty range. The key becomes
  // part of a file name: without '/' and '.' it cannot lead to another directory, and without
  // capitals no two keys differ by case alone.
  if (key.empty() || key.size() > kMaxProviderKeyBytes) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Sealing and opening must build exactly the same bytes. The label has a fixed length, so where
// the provider key begins is never in doubt: "abc" gives 29 + 3 = 32 bytes.
std::string associated_data(std::string_view provider_key) {
  std::string aad(kDatasetLabel);
  aad.append(provider_key);
  return aad;
}

// The provider's key from the vault, or a new one stored there first.
std::expected<platform::SecretBytes, Code> dataset_key_for_writing(BusinessCredentialVault& vault,
                                                                   std::string_view provider_key) {
  auto stored = vault.read(provider_key);
  // A vault that fails is not the same as a vault without the item. Minting a key after a failure
  // could replace the one an existing file is sealed under, and that file would never open again.
  if (!stored) return std::unexpected(stored.error());
  // An item that is present but does not decode is answered as an error too and is not
  // overwritten.
  if (const std::optional<platform::SecretString>& encoded = *stored)
    return decode_dataset_key(encoded->value());
  auto minted = mint_data_key(platform::Base64Variant::StandardUnpadded);
  if (!minted) return std::unexpected(kLocalTabularEncryptionFailed);
  const platform::SecretString text(std::string(minted->text.value().begin(), minted->text.value().end()));
  // The key is handed out only once the vault holds it; a file sealed under an unsaved key could
  // not be opened later.
  if (auto written = vault.write(provider_key, text); !written) return std::unexpected(written.error());
  return std::move(minted->key);
}

}  // namespace

// The ordered variant keeps the keys as inserted, while plain nlohmann::json would sort them and
// put duplicatePhoneNumbers first.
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
    // Bound by reference, so the zeros land in the stored strings and not in copies.
    for (auto& [id, value] : row.values) {
      wipe_text(id);
      wipe_text(value);
    }
  }
  wipe_text(dataset.summary.file_name);
  wipe_text(dataset.summary.imported_at);
  // Comes last: the assignment gives up the strings, and after it their bytes could no longer be
  // reached. It also resets the counts and brings the version back to 2.
  dataset = StoredDataset{};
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

// concat adds to the last name without a separator, giving "….enc.next" beside the file, where
// operator/ would name a child of it. Being in the same directory, the rename stays within one
// file system.
fs::path sibling_of(const fs::path& path) { return fs::path(path).concat(".next"); }

// Held while a write's sibling exists, so that the leftover cleanup never takes one in flight.
std::mutex sibling_mutex;

std::expected<void, Code> persist_text(shell::Application& app, BusinessCredentialVault& vault,
                                       std::string_view provider_key, const StoredDataset& dataset,
                                       const RowsText* rows) {
  // dataset_path makes the same check, but only after the vault has been asked. Testing here keeps
  // a malformed key from becoming a vault item.
  if (!is_dataset_provider_key(provider_key)) return std::unexpected(kLocalTabularProviderInvalid);
  // The key comes before any work on the file. If a later step fails, a newly made key stays in
  // the vault and the next write picks it up.
  auto key = dataset_key_for_writing(vault, provider_key);
  if (!key) return std::unexpected(key.error());
  auto sealing = platform::AesGcmKey::create(*key);
  if (!sealing) return std::unexpected(kLocalTabularEncryptionFailed);

  auto path = dataset_path(app, provider_key);
  if (!path) return std::unexpected(path.error());
  const fs::path directory = path->parent_path();
  if (directory.empty()) return std::unexpected(kLocalTabularPathUnavailable);
  std::error_code error;
  // A directory that already exists is no error here, so this is harmless on every later write.
  fs::create_directories(directory, error);
  if (error) return std::unexpected(kLocalTabularWriteFailed);
  // Owner-only from the first byte, synced before the rename, the directory synced after it; a
  // failure on the way removes the sibling and leaves the earlier file.
  std::lock_guard writing(sibling_mutex);
  auto file = platform::FileReplacement::begin(*path, sibling_of(*path), platform::Mode::OwnerOnly);
  if (!file) return std::unexpected(kLocalTabularWriteFailed);

  const std::string aad = associated_data(provider_key);
  if (auto written = write_sealed_dataset(*sealing, aad, *file, dataset, rows); !written)
    return std::unexpected(written.error());
  auto replaced = file->commit();
  // NotDurable: the new file is in place, only its directory entry may not have reached the disk.
  if (!replaced && replaced.error() != platform::FileError::NotDurable)
    return std::unexpected(kLocalTabularWriteFailed);
  return {};
}

}  // namespace

std::expected<void, Code> persist_dataset(shell::Application& app, BusinessCredentialVault& vault,
                                          std::string_view provider_key, const StoredDataset& dataset) {
  // Null means that the rows are taken from the dataset itself.
  return persist_text(app, vault, provider_key, dataset, nullptr);
}

std::expected<void, Code> persist_dataset(shell::Application& app, BusinessCredentialVault& vault,
                                          std::string_view provider_key, const StoredDataset& dataset,
                                          const RowsText& rows) {
  return persist_text(app, vault, provider_key, dataset, &rows);
}

std::expected<StoredDataset, Code> scan_dataset(shell::Application& app, BusinessCredentialVault& vault,
                                                std::string_view provider_key, RowVisitor& visitor) {
  auto path = dataset_path(app, provider_key);
  if (!path) return std::unexpected(path.error());
  BorrowedBuffers buffers;
  platform::ReadBuffer& file = buffers.file();
  // The padding leaves room behind the content, because simdjson may read past the end of its
  // input. A missing file ends here as a failed read, before the vault is asked.
  auto size = platform::read_file_into(*path, kMaxDatasetFileBytes, file, kDatasetReadPadding);
  if (!size) return std::unexpected(kLocalTabularReadFailed);
  // Starts as an error so that it can be declared outside the block below. The block ends the life
  // of the vault's key text before the file is decoded and opened.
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
  // The decoder is given a bare pointer and no size, so the bound has to be tested before it
  // writes into the fixed array. The nonce is decoded ahead of the ciphertext, whose bytes will
  // overwrite the buffer from its start.
  if (platform::base64_decoded_bound(envelope.nonce) > nonce.size())
    return std::unexpected(kLocalTabularDatasetInvalid);
  auto nonce_size =
      platform::base64_decode_into(envelope.nonce, platform::Base64Variant::StandardUnpadded, nonce.data());
  if (!nonce_size) return std::unexpected(kLocalTabularDatasetInvalid);
  // The ciphertext is decoded to the buffer's start, behind the text it is read from, and opened there.
  auto* const bytes = reinterpret_cast<std::uint8_t*>(file.data());
  // Set before the plaintext appears, so that a return from any step below leaves the whole file's
  // length marked. Once the opening has succeeded, the mark shrinks to the plaintext's size.
  buffers.secret_bytes = *size;
  auto sealed_size =
      platform::base64_decode_into(envelope.ciphertext, platform::Base64Variant::StandardUnpadded, bytes);
  if (!sealed_size) return std::unexpected(kLocalTabularDatasetInvalid);
  // The bound above caught only a nonce that is too long. A shorter one would leave zeros at the
  // end of the array.
  if (*nonce_size != platform::kAesGcmNonceBytes) return std::unexpected(kLocalTabularDatasetInvalid);

  auto opening = platform::AesGcmKey::create(*key);
  if (!opening) return std::unexpected(kLocalTabularDecryptionFailed);
  const std::string aad = associated_data(provider_key);
  // AES-GCM authenticates as it opens, so a wrong key, a changed byte and another provider's
  // associated data all end in the same error.
  auto plain_size = opening->open_in_place(nonce, std::span(bytes, *sealed_size), platform::byte_span(aad));
  if (!plain_size) return std::unexpected(kLocalTabularDecryptionFailed);
  buffers.secret_bytes = *plain_size;

  // The visitor gets its rows during this call, before the checks below, so it must discard them
  // when the scan answers an error.
  auto dataset = buffers.read(*plain_size, visitor);
  if (!dataset) return std::unexpected(dataset.error());
  // This version stands inside the plaintext and is checked apart from the envelope's; the two are
  // not compared. The dataset is wiped here because the caller will receive only the code.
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
  // The rows are joined to the head only after the scan has passed every check; a failed scan
  // returns its code alone.
  if (dataset) dataset->rows = std::move(collector.rows);
  return dataset;
}

Json discovery_payload(std::string_view file_name, std::string_view imported_at,
                       const std::vector<StoredColumn>& columns, std::uint64_t row_count) {
  Json payload = Json::object();
  // Created as an array, so that a dataset without columns yields [] and not null.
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
  // Tested apart from the scan, which would report a missing file as a failed read. Here it means
  // that nothing is connected, which is an answer and not an error.
  if (::stat(path->c_str(), &status) != 0) return std::optional<Json>();
  RowsIgnored rows;
  // The file is fully opened and parsed just for its head and summary, so a lost key or a damaged
  // dataset shows up already at this point.
  auto dataset = scan_dataset(app, vault, provider_key, rows);
  if (!dataset) return std::unexpected(dataset.error());
  // The count comes from the summary, since the scanned dataset carries no rows. The payload takes
  // its own copies of the texts, so the wipe has to follow it.
  Json payload = discovery_payload(dataset->summary.file_name, dataset->summary.imported_at, dataset->columns,
                                   dataset->summary.imported_row_count);
  wipe(*dataset);
  return payload;
}

std::expected<void, Code> delete_dataset(shell::Application& app, std::string_view provider_key) {
  auto path = dataset_path(app, provider_key);
  if (!path) return std::unexpected(path.error());
  auto removed = platform::remove_file(*path);
  // Removing twice gives the same answer as removing once. As the vault item is not touched, a
  // later import seals under the same key.
  if (!removed && removed.error() != platform::FileError::NotFound)
    return std::unexpected(kLocalTabularDeleteFailed);
  return {};
}

}  // namespace vir::local_tabular_connector
