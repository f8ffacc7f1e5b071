#pragma once

// The call journal's records and their codec: what a write takes, the decrypted entry, the plaintext
// sealed into each row (written byte for byte as the library's compact JSON, read back on a fast path
// for that exact form and by the strict reader for any other), and the IPC readers.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ipc/code.h"
#include "platform/codec.h"
#include "platform/secret.h"

namespace vir {

// What `upsert_call_journal` takes (IPC argument `record`). Direction is "inbound" or "outbound",
// status "ended" or "failed"; the numbers are "+" and 7 to 15 digits, the first not 0.
struct CallJournalWrite {
  std::string call_id;
  std::string provider_key;
  std::string direction;
  std::string status;
  std::string remote_number;
  std::optional<std::string> local_number;
  std::int64_t started_at_epoch_ms = 0;
  std::int64_t ended_at_epoch_ms = 0;
  std::uint32_t duration_seconds = 0;
};

// A decrypted record. It carries no call id.
struct CallJournalEntry {
  platform::Uuid journal_id{};
  std::string provider_key;
  std::string direction;
  std::string status;
  std::string remote_number;
  std::optional<std::string> local_number;
  std::int64_t started_at_epoch_ms = 0;
  std::int64_t ended_at_epoch_ms = 0;
  std::uint32_t duration_seconds = 0;

  friend bool operator==(const CallJournalEntry&, const CallJournalEntry&) = default;
};

// The plaintext of one row: {"callId":…,"entry":{…}}, compact, keys in this order.
struct EncryptedCallJournalPayload {
  std::string call_id;
  CallJournalEntry entry;
};

// Bounds of `list_call_journal` and `count_call_journal`, inclusive, on the end time.
struct CallJournalFilter {
  std::optional<std::int64_t> from_epoch_ms;
  std::optional<std::int64_t> to_epoch_ms;
};

// The rules of a write, checked in field order.
bool is_valid_write(const CallJournalWrite& record);
bool is_valid_filter(const CallJournalFilter& filter);

// The IPC readers: exact keys (unknown keys refused), JSON types; the rules above are the commands'.
std::expected<CallJournalWrite, std::string> read_ipc_argument(const nlohmann::json& value,
                                                               std::type_identity<CallJournalWrite>);
std::expected<CallJournalFilter, std::string> read_ipc_argument(const nlohmann::json& value,
                                                                std::type_identity<CallJournalFilter>);

// The entry with its keys in their fixed order; `localNumber` is left out when absent.
nlohmann::ordered_json entry_json(const CallJournalEntry& entry);
void to_json(nlohmann::ordered_json& json, const CallJournalEntry& entry);

namespace call_journal {

// The plaintext of one row, byte for byte the compact JSON every stored row holds; and its reader,
// as strict as the JSON records everywhere (repeated or unknown keys, wrong types refused).
std::expected<platform::SecretString, Code> payload_plaintext(const EncryptedCallJournalPayload& payload);
std::optional<EncryptedCallJournalPayload> parse_payload_plaintext(std::string_view text);

// payload_plaintext into `out`, whose earlier text is wiped; a sealer that writes many rows keeps
// one buffer.
std::expected<void, Code> write_payload_plaintext(const EncryptedCallJournalPayload& payload,
                                                  platform::SecretString& out);
// Only the entry of a plaintext, read into `entry` in place (a list reads many); the call id is
// checked, not kept. False for what parse_payload_plaintext refuses; `entry` may then hold part of it.
bool read_entry_plaintext(std::string_view text, CallJournalEntry& entry);

}  // namespace call_journal

}  // namespace vir
