#pragma once

// The import of an inspected CSV list: the user's phone columns and default country code turn the data
// rows into the stored dataset (value columns with their presentation, rows with at least one valid
// number, a summary), which replaces the provider's dataset whole. Also the connector's phone form,
// which the lookup applies to a calling number.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "connectors/provider_catalog.h"
#include "ipc/code.h"
#include "platform/wall_clock.h"
#include "tabular/csv_reader.h"
#include "tabular/dataset_store.h"

namespace vir {
class BusinessCredentialVault;
class LocalAccountScope;
}  // namespace vir

namespace vir::local_tabular_connector {

inline constexpr Code kLocalTabularPhoneColumnsInvalid{"LOCAL_TABULAR_PHONE_COLUMNS_INVALID"};
inline constexpr Code kLocalTabularCountryCodeInvalid{"LOCAL_TABULAR_COUNTRY_CODE_INVALID"};
inline constexpr Code kLocalTabularNoValidPhoneRows{"LOCAL_TABULAR_NO_VALID_PHONE_ROWS"};

inline constexpr std::size_t kValueUnits = 4096;

// The argument `input` of import_business_connector_file: {providerKey, fileName, contents,
// phoneColumnIndexes, defaultCountryCode?}, or the same values as an array (the last one optional).
struct LocalTabularImportInput {
  std::string provider_key;
  std::string file_name;
  std::string contents;
  std::vector<std::uint64_t> phone_column_indexes;
  std::optional<std::string> default_country_code;
};
// Unknown and repeated keys refused; the refusal names what is wrong, never a value. The file's text is
// moved out of `value`.
std::expected<LocalTabularImportInput, std::string> read_ipc_argument(
    nlohmann::json& value, std::type_identity<LocalTabularImportInput>);

// The reply: {providerKey, connected: true, discoveryPayload, summary}.
struct LocalTabularImportResult {
  std::string provider_key;
  nlohmann::json discovery_payload;
  ImportSummary summary;
};
void to_json(nlohmann::ordered_json& json, const LocalTabularImportResult& result);

// "+" and 8 to 15 digits, the first not 0, from a cell or a calling number. Invisible format
// characters (Cf) go first, a full-width plus and full-width digits count as ASCII. Where the first
// "+" or digit is "+" or "00", whatever label or bracket stands before it ("Tel.: +49 …", "(+49) …",
// "tel:+49 …"), the number is international: "+…" keeps its digits, "00…" loses every leading pair
// of zeros, and a 0 right after the country code, however written ("+49 (0)30", "+49 030",
// "0049 (0)30"), is dropped unless that code's national numbers may begin with 0 (Italy's +39 06 …).
// Otherwise a national number takes the country code in place of its leading zeros.
std::optional<std::string> normalize_phone(std::string_view text,
                                           const std::optional<std::string>& country_code);
// Whether `text` is a number in normal form already, exactly when normalize_phone(text, none) == text:
// "+", a digit 1 to 9 and further digits, 9 to 16 characters in all, no trunk 0 after the code.
bool is_normal_phone(std::string_view text);

// A stored number in the form an earlier import gave "+49 030 …" ("+490301234567": "+" and digits,
// the trunk 0 kept), in today's normal form; none for a number in normal form and for any other text.
std::optional<std::string> from_earlier_import(std::string_view stored);
// The other way round: the form an earlier import may have stored for this normal number, or none
// when there is no other form.
std::optional<std::string> earlier_import_form(std::string_view number);

// The row's distinct numbers over the phone columns in ascending position, first occurrence kept.
std::vector<std::string> normalized_phone_numbers(const std::vector<std::string>& row,
                                                  const std::set<std::uint64_t>& phone_columns,
                                                  const std::optional<std::string>& country_code);

// email, company, person, date, status, note, link or text, from the lower-cased label.
std::string_view presentation_of(std::string_view label);

// Milliseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string rfc3339_millis(std::chrono::system_clock::time_point time);

using ImportClock = platform::WallClock;

// The import in its order; a failure before the store step writes nothing. The account scope is noted
// at the start and held, unchanged, across the store step: after an account change the answer is
// "BUSINESS_CONNECTOR_ACCOUNT_CHANGED" and neither key nor file is written.
std::expected<LocalTabularImportResult, Code> import_dataset(
    shell::Application& app, BusinessCredentialVault& vault, LocalAccountScope& account_scope,
    LocalTabularImportInput input, const LocalTabularLimits& limits, const ImportClock& clock);

}  // namespace vir::local_tabular_connector
