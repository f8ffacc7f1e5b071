/*
 * Turns the journal key into record keys and sealed payloads, and sealed rows back into records.
 * One 32-byte key feeds both an HMAC, which names a call's row, and AES-256-GCM, which seals its
 * contents. A writer derives the record key first, since its hex text goes into the seal as
 * associated data; a reader must hand in the same text along with the row's nonce and ciphertext.
 * The free functions at the end do the same work for a single record.
 */
#include "journal/call_journal_cipher.h"

#include <utility>

#include "journal/call_journal.h"
#include "platform/codec.h"

namespace vir::call_journal {

using platform::SecretBytes;

namespace {

// Fixed for the life of every stored journal: it decides the record key of each call.
constexpr std::string_view kRecordKeyLabel = "vir-journal-key";
// Counts the label without its terminating null, so an edit that changes the length does not
// compile; one that keeps the length still does.
static_assert(kRecordKeyLabel.size() == 15);

// HMAC as such takes a key of any length, so the length is settled here, by the AES key size,
// before either primitive is set up.
std::expected<void, Code> check_key(const SecretBytes& key) {
  if (key.size() != platform::kAesGcmKeyBytes) return std::unexpected(kCallJournalKeyInvalid);
  return {};
}

}  // namespace

// Takes both keys ready-made because a constructor cannot return a Code; callers go through
// create.
RecordCipher::RecordCipher(platform::HmacSha256Key record_keys, platform::AesGcmKey sealing)
    : record_keys_(std::move(record_keys)), sealing_(std::move(sealing)) {}

std::expected<RecordCipher, Code> RecordCipher::create(const SecretBytes& key) {
  if (auto valid = check_key(key); !valid) return std::unexpected(valid.error());
  auto record_keys = platform::HmacSha256Key::create(key);
  auto sealing = platform::AesGcmKey::create(key);
  if (!record_keys || !sealing) return std::unexpected(kCallJournalKeyInvalid);
  return RecordCipher(std::move(*record_keys), std::move(*sealing));
}

std::expected<std::string, Code> RecordCipher::call_key_hash(std::string_view provider_key,
                                                             std::string_view call_id) {
  // The zero bytes mark where each part ends: without them, provider "ab" with call "c" would hash
  // the same bytes as "a" with "bc". This holds as long as the provider key contains no zero byte
  // itself.
  static constexpr std::uint8_t kSeparator[] = {0};
  auto digest =
      record_keys_.mac({platform::byte_span(kRecordKeyLabel), kSeparator, platform::byte_span(provider_key),
                        kSeparator, platform::byte_span(call_id)});
  if (!digest) return std::unexpected(kCallJournalKeyInvalid);
  // The 32-byte digest becomes 64 characters; this text, not the raw digest, is what seal and open
  // bind to the row.
  return platform::hex_encode(*digest);
}

// The hash is not checked against the payload: pass the one derived for the same call, since the
// row opens only with the exact text it was sealed with.
std::expected<platform::AesGcmSealed, Code> RecordCipher::seal(const EncryptedCallJournalPayload& payload,
                                                               std::string_view call_key_hash) {
  if (auto written = write_payload_plaintext(payload, written_); !written)
    return std::unexpected(written.error());
  auto sealed = sealing_.seal(platform::byte_span(written_.value()), platform::byte_span(call_key_hash));
  // Wiped before the result is looked at, so the plaintext also goes when sealing fails.
  written_.wipe();
  if (!sealed) return std::unexpected(kCallJournalEncryptFailed);
  return std::move(*sealed);
}

std::expected<EncryptedCallJournalPayload, Code> RecordCipher::open(
    std::string_view call_key_hash, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> ciphertext) {
  auto text = open_plaintext(call_key_hash, nonce, ciphertext);
  if (!text) return std::unexpected(kCallJournalIntegrityFailed);
  auto payload = parse_payload_plaintext(*text);
  // The text is a view into plaintext_, so the wipe has to wait for the parser; it precedes the
  // check so that text which does not parse is cleared too.
  plaintext_.wipe();
  if (!payload) return std::unexpected(kCallJournalIntegrityFailed);
  return std::move(*payload);
}

// When authentication fails, the entry is untouched; once parsing has begun nothing here restores
// it, so use it only after success.
std::expected<void, Code> RecordCipher::open_entry(std::string_view call_key_hash,
                                                   std::span<const std::uint8_t> nonce,
                                                   std::span<const std::uint8_t> ciphertext,
                                                   CallJournalEntry& entry) {
  auto text = open_plaintext(call_key_hash, nonce, ciphertext);
  if (!text) return std::unexpected(kCallJournalIntegrityFailed);
  const bool read = read_entry_plaintext(*text, entry);
  plaintext_.wipe();
  if (!read) return std::unexpected(kCallJournalIntegrityFailed);
  return {};
}

std::optional<std::string_view> RecordCipher::open_plaintext(std::string_view call_key_hash,
                                                             std::span<const std::uint8_t> nonce,
                                                             std::span<const std::uint8_t> ciphertext) {
  // The length test comes first and short-circuits, so the cipher is not called with a nonce of
  // another size.
  if (nonce.size() != platform::kAesGcmNonceBytes ||
      !sealing_.open(nonce, ciphertext, platform::byte_span(call_key_hash), plaintext_))
    return std::nullopt;
  // Valid only until plaintext_ is wiped or the next record is opened into it.
  return std::string_view(reinterpret_cast<const char*>(plaintext_.data()), plaintext_.size());
}

// Sets up AES too, though only the HMAC is used; for many hashes, keep one RecordCipher.
std::expected<std::string, Code> call_key_hash(const SecretBytes& key, std::string_view provider_key,
                                               std::string_view call_id) {
  auto cipher = RecordCipher::create(key);
  if (!cipher) return std::unexpected(cipher.error());
  return cipher->call_key_hash(provider_key, call_id);
}

std::expected<EncryptedCallJournalPayload, Code> open_payload(const SecretBytes& key,
                                                              std::string_view call_key_hash,
                                                              std::span<const std::uint8_t> nonce,
                                                              std::span<const std::uint8_t> ciphertext) {
  // Tested before the key, so a bad nonce together with a bad key reports an integrity failure,
  // not an invalid key.
  if (nonce.size() != platform::kAesGcmNonceBytes) return std::unexpected(kCallJournalIntegrityFailed);
  auto cipher = RecordCipher::create(key);
  if (!cipher) return std::unexpected(cipher.error());
  return cipher->open(call_key_hash, nonce, ciphertext);
}

}  // namespace vir::call_journal
