#pragma once

// How a journal row is sealed: the row's record key, a keyed hash of the call under the journal key,
// and the payload's plaintext sealed with AES-256-GCM under the same key, the record key text as
// associated data. Every stored journal was written this way; rows sealed otherwise do not open.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ipc/code.h"
#include "journal/call_journal_record.h"
#include "platform/crypto.h"
#include "platform/secret.h"

namespace vir::call_journal {

// The journal key set up for many records: the HMAC of the record keys and AES-256-GCM are each
// prepared once per key rather than once per record. One object serves one operation at a time.
class RecordCipher {
 public:
  // "CALL_JOURNAL_KEY_INVALID" for a key that is not 32 bytes.
  static std::expected<RecordCipher, Code> create(const platform::SecretBytes& key);

  // The record key: lower-case hex of HMAC-SHA-256(journal key, label ‖ 0 ‖ provider key ‖ 0 ‖ call id).
  std::expected<std::string, Code> call_key_hash(std::string_view provider_key, std::string_view call_id);
  // The payload's plaintext ({"callId":…,"entry":{…}}, compact) sealed with the record key text as
  // associated data.
  std::expected<platform::AesGcmSealed, Code> seal(const EncryptedCallJournalPayload& payload,
                                                   std::string_view call_key_hash);
  // Authenticates and parses one row's ciphertext (associated data: the row's record key text).
  std::expected<EncryptedCallJournalPayload, Code> open(std::string_view call_key_hash,
                                                        std::span<const std::uint8_t> nonce,
                                                        std::span<const std::uint8_t> ciphertext);
  // The same for a list: only the entry, read into `entry` (the call id is checked, not kept).
  std::expected<void, Code> open_entry(std::string_view call_key_hash, std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> ciphertext, CallJournalEntry& entry);

 private:
  RecordCipher(platform::HmacSha256Key record_keys, platform::AesGcmKey sealing);
  // The record's plaintext, opened into plaintext_ (which the caller wipes); none when the nonce or
  // the authentication fails.
  std::optional<std::string_view> open_plaintext(std::string_view call_key_hash,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> ciphertext);
  platform::HmacSha256Key record_keys_;
  platform::AesGcmKey sealing_;
  // The plaintext of the record being read or sealed, each wiped before the next record; kept so
  // that a record costs no allocation.
  platform::SecretBytes plaintext_;
  platform::SecretString written_;
};

// RecordCipher::call_key_hash and RecordCipher::open for one record, the key set up for it alone.
std::expected<std::string, Code> call_key_hash(const platform::SecretBytes& key,
                                               std::string_view provider_key, std::string_view call_id);
std::expected<EncryptedCallJournalPayload, Code> open_payload(const platform::SecretBytes& key,
                                                              std::string_view call_key_hash,
                                                              std::span<const std::uint8_t> nonce,
                                                              std::span<const std::uint8_t> ciphertext);

}  // namespace vir::call_journal
