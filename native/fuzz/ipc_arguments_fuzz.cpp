// Every reader of an IPC command argument, behind the strict JSON reader as the dispatcher uses it.
// The first byte picks the reader, the rest is the argument's JSON. What a reader accepts must write
// back to JSON that the same reader accepts as the same value (compared in its written form).

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "connectors/business_connectors.h"
#include "connectors/sealed_credential_envelope.h"
#include "contacts/contact_destination.h"
#include "contacts/popup_layout_store.h"
#include "contacts/popup_window_placement.h"
#include "contacts/unknown_caller_contacts.h"
#include "fuzz_support.h"
#include "ipc/ipc_dispatcher.h"
#include "journal/call_journal.h"
#include "journal/call_journal_storage.h"
#include "platform/json.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace platform = vir::platform;

// Writers for the argument records that no command answers with.
ordered_json write(const std::string& value) { return value; }
ordered_json write(bool value) { return value; }
// Goes through the program's own answer writer, so a Uuid is checked in the form the page would be
// sent.
ordered_json write(const platform::Uuid& value) { return vir::write_ipc_answer(value); }
ordered_json write(vir::CallJournalStorageMode mode) { return vir::to_string(mode); }
ordered_json write(const vir::PopupLayout& layout) { return layout; }
ordered_json write(const vir::ContactDestinationPreference& preference) { return preference; }
ordered_json write(const vir::business_oauth::SealedCredentialEnvelope& envelope) { return envelope; }

// Keys go in one fixed order, which ordered_json keeps, so two equal records give the same text.
// An empty local_number leaves its key out instead of writing null.
ordered_json write(const vir::CallJournalWrite& record) {
  ordered_json out;
  out["callId"] = record.call_id;
  out["providerKey"] = record.provider_key;
  out["direction"] = record.direction;
  out["status"] = record.status;
  out["remoteNumber"] = record.remote_number;
  if (record.local_number) out["localNumber"] = *record.local_number;
  out["startedAtEpochMs"] = record.started_at_epoch_ms;
  out["endedAtEpochMs"] = record.ended_at_epoch_ms;
  out["durationSeconds"] = record.duration_seconds;
  return out;
}

// Must start as an object: a default ordered_json is null, so a filter with neither bound would be
// written as null instead of {}.
ordered_json write(const vir::CallJournalFilter& filter) {
  ordered_json out = ordered_json::object();
  if (filter.from_epoch_ms) out["fromEpochMs"] = *filter.from_epoch_ms;
  if (filter.to_epoch_ms) out["toEpochMs"] = *filter.to_epoch_ms;
  return out;
}

// The strategy is written as a constant, taken from no field of the placement; only the window's
// measures vary.
ordered_json write(const vir::PopupDefaultPlacement& placement) {
  const vir::ReferenceWindow& window = placement.reference_window;
  ordered_json out;
  out["strategy"] = "above_provider_window";
  out["referenceWindow"] = {{"widthPx", window.width_px},
                            {"heightPx", window.height_px},
                            {"rightInsetPx", window.right_inset_px},
                            {"bottomInsetPx", window.bottom_inset_px},
                            {"gapPx", window.gap_px}};
  return out;
}

ordered_json write(const vir::HistoryContactSaveInput& input) {
  ordered_json out;
  out["journalId"] = platform::format_uuid(input.journal_id);
  out["displayName"] = input.display_name;
  out["expectedAccountScope"] = platform::format_uuid(input.expected_account_scope);
  return out;
}

ordered_json write(const vir::business_connectors::BusinessOperationInput& input) {
  ordered_json out;
  out["providerKey"] = input.provider_key;
  out["operationId"] = input.operation_id;
  // The body is carried over as text, dumped and parsed again, to become an ordered_json value
  // inside the record.
  if (input.body) out["body"] = ordered_json::parse(input.body->dump());
  if (input.query) out["query"] = *input.query;
  if (input.expected_account_scope)
    out["expectedAccountScope"] = platform::format_uuid(*input.expected_account_scope);
  return out;
}

// An empty result means the value could not be written; round_trip treats that as a broken
// property.
std::optional<std::string> compact(const ordered_json& value) {
  auto text = platform::write_json(value);
  if (!text) return std::nullopt;
  return *text;
}

using vir::read_ipc_argument;

// Reads, writes, parses and reads again. The write overloads have to be declared above this
// template: the argument types live in other namespaces, so lookup at instantiation would not find
// a later one.
template <typename T>
void round_trip(const json& given) {
  // A reader may take what it reads out of the arguments, as the dispatcher lets it.
  json value = given;
  // The type_identity tag carries no data; it selects the reader by the type wanted.
  auto read = read_ipc_argument(value, std::type_identity<T>{});
  if (!read) {
    // A refusal is free text for the page: it must be writable as a JSON string.
    VIR_FUZZ_CHECK(!json(read.error()).dump(-1, ' ', false, json::error_handler_t::replace).empty());
    return;
  }
  std::optional<std::string> written = compact(write(*read));
  VIR_FUZZ_CHECK(written.has_value());
  // No size bound here, since the written form may be longer than the input and must not be
  // refused for its length.
  auto reparsed = platform::parse_json(*written, std::numeric_limits<std::size_t>::max());
  VIR_FUZZ_CHECK(reparsed.has_value());
  auto again = read_ipc_argument(*reparsed, std::type_identity<T>{});
  VIR_FUZZ_CHECK(again.has_value());
  // Comparing texts spares the records an equality operator. If the second write fails, its empty
  // result differs from the text already held and the check stops the run.
  VIR_FUZZ_CHECK(compact(write(*again)) == written);
}

// The position is part of the input format: reordering or inserting entries changes which reader a
// saved input reaches. With twelve entries the digit '1' (49) gives 49 % 12 = 1, so the input
// 1true reads true as a bool.
const std::vector<void (*)(const json&)> kReaders = {
    &round_trip<std::string>,
    &round_trip<bool>,
    &round_trip<platform::Uuid>,
    &round_trip<vir::CallJournalWrite>,
    &round_trip<vir::CallJournalFilter>,
    &round_trip<vir::CallJournalStorageMode>,
    &round_trip<vir::PopupDefaultPlacement>,
    &round_trip<vir::PopupLayout>,
    &round_trip<vir::ContactDestinationPreference>,
    &round_trip<vir::HistoryContactSaveInput>,
    &round_trip<vir::business_oauth::SealedCredentialEnvelope>,
    &round_trip<vir::business_connectors::BusinessOperationInput>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no reader to pick, and size - 1 below would wrap around.
  if (size == 0) return 0;
  auto value =
      platform::parse_json(vir::fuzz::as_text(data + 1, size - 1), std::numeric_limits<std::size_t>::max());
  // Text that the strict reader refuses, including the empty text after a lone first byte, is no
  // failure; it just never reaches an argument reader.
  if (!value) return 0;
  kReaders[data[0] % kReaders.size()](*value);
  return 0;
}
