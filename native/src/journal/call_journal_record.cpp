#include "journal/call_journal_record.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "journal/call_journal.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace vir {

namespace {

using platform::kUnbounded;
// Far above any valid payload (numbers, ids and a 128-byte call id); a larger plaintext is not ours.
constexpr std::size_t kPayloadMaxBytes = 16 * 1024;

bool is_international_number(std::string_view number) {
  if (number.size() < 8 || number.size() > 16 || number[0] != '+' || number[1] < '1' || number[1] > '9')
    return false;
  for (char c : number.substr(2))
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_provider_key(std::string_view key) {
  if (key.empty() || key.size() > 80) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The entry's fields from a reader, in key order; `journalId` must be a UUID.
CallJournalEntry read_entry_fields(platform::JsonRecordReader& reader, bool& valid) {
  CallJournalEntry entry;
  const auto journal_id = reader.required_string("journalId", 64);
  entry.provider_key = reader.required_string("providerKey", kUnbounded);
  entry.direction = reader.required_string("direction", kUnbounded);
  entry.status = reader.required_string("status", kUnbounded);
  entry.remote_number = reader.required_string("remoteNumber", kUnbounded);
  entry.local_number = reader.optional_string("localNumber", kUnbounded);
  entry.started_at_epoch_ms = reader.required_int("startedAtEpochMs");
  entry.ended_at_epoch_ms = reader.required_int("endedAtEpochMs");
  entry.duration_seconds = static_cast<std::uint32_t>(
      reader.required_uint("durationSeconds", std::numeric_limits<std::uint32_t>::max()));
  auto uuid = platform::parse_uuid(journal_id);
  if (uuid) entry.journal_id = *uuid;
  valid = uuid.has_value();
  return entry;
}

std::optional<EncryptedCallJournalPayload> parse_payload_strictly(std::string_view text) {
  auto json = platform::parse_json(text, kPayloadMaxBytes);
  if (!json) return std::nullopt;
  EncryptedCallJournalPayload payload;
  bool valid_id = false;
  platform::JsonRecordReader reader(*json);
  payload.call_id = reader.required_string("callId", kUnbounded);
  reader.required_record("entry", [&](platform::JsonRecordReader& inner) {
    payload.entry = read_entry_fields(inner, valid_id);
  });
  if (!reader.finish() || !valid_id) return std::nullopt;
  return payload;
}

nlohmann::ordered_json payload_json(const EncryptedCallJournalPayload& payload) {
  nlohmann::ordered_json json;
  json["callId"] = payload.call_id;
  json["entry"] = entry_json(payload.entry);
  return json;
}

// Text that goes into JSON as it stands: printable ASCII without a quote or a backslash. Every field
// but the call id is so by the write rules.
bool is_plain_json_text(std::string_view text) {
  for (const char c : text)
    if (!platform::is_printable_ascii(c) || c == '"' || c == '\\') return false;
  return true;
}

// Reads a plaintext laid out exactly as write_payload_plaintext writes it, without building a JSON tree.
// It accepts nothing the strict reader refuses and reads the same values; anything else (white
// space, another key order, escapes, non-ASCII text, a null) is not taken here but left to the
// strict reader, which decides.
class CanonicalPayloadReader {
 public:
  explicit CanonicalPayloadReader(std::string_view text) : rest_(text) {}

  // Into `entry`, which a list reads in place; the call id stays a view into the text. On false
  // `entry` may hold part of the fields.
  bool read(std::string_view& call_id, CallJournalEntry& entry) {
    std::string_view journal_id;
    std::int64_t duration = 0;
    if (!literal("{") || !view_field("callId", call_id) || !literal(",\"entry\":{") ||
        !view_field("journalId", journal_id) || journal_id.size() > 64 || !literal(",") ||
        !string_field("providerKey", entry.provider_key) || !literal(",") ||
        !string_field("direction", entry.direction) || !literal(",") ||
        !string_field("status", entry.status) || !literal(",") ||
        !string_field("remoteNumber", entry.remote_number) || !literal(","))
      return false;
    if (rest_.starts_with("\"localNumber\":")) {
      if (!string_field("localNumber", entry.local_number.emplace()) || !literal(",")) return false;
    } else {
      entry.local_number.reset();
    }
    if (!integer_field("startedAtEpochMs", entry.started_at_epoch_ms) || !literal(",") ||
        !integer_field("endedAtEpochMs", entry.ended_at_epoch_ms) || !literal(",") ||
        !integer_field("durationSeconds", duration) || duration < 0 ||
        duration > std::numeric_limits<std::uint32_t>::max() || !literal("}}") || !rest_.empty())
      return false;
    entry.duration_seconds = static_cast<std::uint32_t>(duration);
    auto uuid = platform::parse_uuid(journal_id);
    if (!uuid) return false;
    entry.journal_id = *uuid;
    return true;
  }

 private:
  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  bool key(std::string_view name) {
    return rest_.size() > name.size() + 3 && rest_[0] == '"' && rest_.substr(1, name.size()) == name &&
           rest_.substr(1 + name.size(), 2) == "\":" && (rest_.remove_prefix(name.size() + 3), true);
  }
  bool view_field(std::string_view name, std::string_view& value) {
    if (!key(name) || !literal("\"")) return false;
    std::size_t end = 0;
    while (end < rest_.size() && rest_[end] != '"') {
      const char c = rest_[end];
      if (!platform::is_printable_ascii(c) || c == '\\') return false;
      ++end;
    }
    if (end == rest_.size()) return false;
    value = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return true;
  }
  bool string_field(std::string_view name, std::string& value) {
    std::string_view view;
    if (!view_field(name, view)) return false;
    value.assign(view);
    return true;
  }
  // JSON's integer form only: no sign but "-", no leading zero, no "-0", within 64 bits.
  bool integer_field(std::string_view name, std::int64_t& value) {
    if (!key(name) || rest_.empty()) return false;
    const std::size_t digits_at = rest_[0] == '-' ? 1 : 0;
    if (rest_.size() <= digits_at || rest_[digits_at] < '0' || rest_[digits_at] > '9') return false;
    if (rest_[digits_at] == '0' &&
        (digits_at == 1 || (rest_.size() > 1 && rest_[1] >= '0' && rest_[1] <= '9')))
      return false;
    const auto [end, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
    if (error != std::errc{}) return false;
    rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()));
    return true;
  }

  std::string_view rest_;
};

}  // namespace

bool is_valid_write(const CallJournalWrite& record) {
  return !record.call_id.empty() && record.call_id.size() <= 128 && is_provider_key(record.provider_key) &&
         (record.direction == "inbound" || record.direction == "outbound") &&
         (record.status == "ended" || record.status == "failed") &&
         is_international_number(record.remote_number) &&
         (!record.local_number || is_international_number(*record.local_number)) &&
         record.started_at_epoch_ms >= 0 && record.ended_at_epoch_ms >= record.started_at_epoch_ms &&
         record.duration_seconds <= 604'800;
}

bool is_valid_filter(const CallJournalFilter& filter) {
  if (filter.from_epoch_ms && *filter.from_epoch_ms < 0) return false;
  if (filter.to_epoch_ms && *filter.to_epoch_ms < 0) return false;
  if (filter.from_epoch_ms && filter.to_epoch_ms && *filter.to_epoch_ms < *filter.from_epoch_ms) return false;
  return true;
}

std::expected<CallJournalWrite, std::string> read_ipc_argument(const nlohmann::json& value,
                                                               std::type_identity<CallJournalWrite>) {
  if (!value.is_object()) return std::unexpected("expected a CallJournalWrite object");
  CallJournalWrite record;
  platform::JsonRecordReader reader(value);
  record.call_id = reader.required_string("callId", kUnbounded);
  record.provider_key = reader.required_string("providerKey", kUnbounded);
  record.direction = reader.required_string("direction", kUnbounded);
  record.status = reader.required_string("status", kUnbounded);
  record.remote_number = reader.required_string("remoteNumber", kUnbounded);
  record.local_number = reader.optional_string("localNumber", kUnbounded);
  record.started_at_epoch_ms = reader.required_int("startedAtEpochMs");
  record.ended_at_epoch_ms = reader.required_int("endedAtEpochMs");
  record.duration_seconds = static_cast<std::uint32_t>(
      reader.required_uint("durationSeconds", std::numeric_limits<std::uint32_t>::max()));
  if (auto done = reader.finish(); !done) return std::unexpected("invalid CallJournalWrite record");
  return record;
}

std::expected<CallJournalFilter, std::string> read_ipc_argument(const nlohmann::json& value,
                                                                std::type_identity<CallJournalFilter>) {
  if (!value.is_object()) return std::unexpected("expected a CallJournalFilter object");
  CallJournalFilter filter;
  platform::JsonRecordReader reader(value);
  filter.from_epoch_ms = reader.optional_int("fromEpochMs");
  filter.to_epoch_ms = reader.optional_int("toEpochMs");
  if (auto done = reader.finish(); !done) return std::unexpected("invalid CallJournalFilter record");
  return filter;
}

nlohmann::ordered_json entry_json(const CallJournalEntry& entry) {
  nlohmann::ordered_json json;
  json["journalId"] = platform::format_uuid(entry.journal_id);
  json["providerKey"] = entry.provider_key;
  json["direction"] = entry.direction;
  json["status"] = entry.status;
  json["remoteNumber"] = entry.remote_number;
  if (entry.local_number) json["localNumber"] = *entry.local_number;
  json["startedAtEpochMs"] = entry.started_at_epoch_ms;
  json["endedAtEpochMs"] = entry.ended_at_epoch_ms;
  json["durationSeconds"] = entry.duration_seconds;
  return json;
}

void to_json(nlohmann::ordered_json& json, const CallJournalEntry& entry) { json = entry_json(entry); }

namespace call_journal {

// The payload's plaintext, byte for byte what nlohmann's compact dump of payload_json gives (the
// form every stored record has), written straight into `out`, whose earlier text is wiped. A call id
// that would need escaping takes the library's writer.
std::expected<void, Code> write_payload_plaintext(const EncryptedCallJournalPayload& payload,
                                                  platform::SecretString& out) {
  out.wipe();
  const CallJournalEntry& entry = payload.entry;
  const std::string_view local_number = entry.local_number ? std::string_view(*entry.local_number) : "";
  const std::string_view texts[] = {payload.call_id, entry.provider_key,  entry.direction,
                                    entry.status,    entry.remote_number, local_number};
  // Keys, punctuation, the journal id and three numbers of at most 20 characters stay under this.
  std::size_t size = 512;
  for (std::string_view text : texts) {
    if (!is_plain_json_text(text)) {
      auto written = platform::write_json_wiping(payload_json(payload));
      if (!written) return std::unexpected(kCallJournalEncryptFailed);
      out = std::move(*written);
      return {};
    }
    size += text.size();
  }
  std::string& text = out.mutable_value();
  // Sized once for the longest form and cut to the written length after, so the buffer never moves
  // and leaves no unwiped copy behind.
  text.resize(size);
  char* at = text.data();
  auto put = [&](std::string_view piece) { at = std::ranges::copy(piece, at).out; };
  auto put_number = [&](auto value) { at = std::to_chars(at, at + 24, value).ptr; };
  put(R"({"callId":")");
  put(payload.call_id);
  put(R"(","entry":{"journalId":")");
  put(platform::format_uuid(entry.journal_id));
  put(R"(","providerKey":")");
  put(entry.provider_key);
  put(R"(","direction":")");
  put(entry.direction);
  put(R"(","status":")");
  put(entry.status);
  put(R"(","remoteNumber":")");
  put(entry.remote_number);
  if (entry.local_number) {
    put(R"(","localNumber":")");
    put(*entry.local_number);
  }
  put(R"(","startedAtEpochMs":)");
  put_number(entry.started_at_epoch_ms);
  put(R"(,"endedAtEpochMs":)");
  put_number(entry.ended_at_epoch_ms);
  put(R"(,"durationSeconds":)");
  put_number(entry.duration_seconds);
  put("}}");
  text.resize(static_cast<std::size_t>(at - text.data()));
  return {};
}

std::expected<platform::SecretString, Code> payload_plaintext(const EncryptedCallJournalPayload& payload) {
  platform::SecretString out;
  if (auto written = write_payload_plaintext(payload, out); !written) return std::unexpected(written.error());
  return out;
}

// The entry of a plaintext into `entry`: the written form read where it lies, anything else by the
// strict reader.
bool read_entry_plaintext(std::string_view text, CallJournalEntry& entry) {
  if (text.size() > kPayloadMaxBytes) return false;
  std::string_view call_id;
  if (CanonicalPayloadReader(text).read(call_id, entry)) return true;
  auto payload = parse_payload_strictly(text);
  if (!payload) return false;
  entry = std::move(payload->entry);
  return true;
}

std::optional<EncryptedCallJournalPayload> parse_payload_plaintext(std::string_view text) {
  if (text.size() > kPayloadMaxBytes) return std::nullopt;
  std::optional<EncryptedCallJournalPayload> payload(std::in_place);
  std::string_view call_id;
  if (CanonicalPayloadReader(text).read(call_id, payload->entry)) {
    payload->call_id.assign(call_id);
    return payload;
  }
  return parse_payload_strictly(text);
}

}  // namespace call_journal

}  // namespace vir
