#pragma once

// The business connector commands: running a catalog operation for the web UI, and the connection
// life of one provider (status, connect with a typed token or key, hydrate with field discovery,
// persist an OAuth credential kept in memory, disconnect), opening a record page, and the account
// purge's clearing of every provider. No reply carries a stored secret.
//
// The local tabular provider ("csv") is answered from its dataset, which lives above this folder; the
// program hands the dataset's functions in as a LocalDatasetProvider.

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "connectors/operation_execution.h"
#include "connectors/provider_catalog.h"
#include "connectors/request_spacing.h"
#include "ipc/code.h"
#include "platform/codec.h"
#include "platform/runtime.h"

namespace vir::shell {
class Application;
}  // namespace vir::shell

namespace vir {

class BusinessCredentialVault;
class IpcDispatcher;
class LocalAccountScope;

namespace business_connectors {

inline constexpr Code kBusinessConnectorCallerForbidden{"BUSINESS_CONNECTOR_CALLER_FORBIDDEN"};
inline constexpr Code kBusinessConnectorRecordUrlInvalid{"BUSINESS_CONNECTOR_RECORD_URL_INVALID"};
inline constexpr Code kBusinessConnectorRecordUrlForbidden{"BUSINESS_CONNECTOR_RECORD_URL_FORBIDDEN"};
inline constexpr Code kBusinessConnectorRecordOpenFailed{"BUSINESS_CONNECTOR_RECORD_OPEN_FAILED"};

// Reply of status, connect, persist and disconnect: {providerKey, connected}.
struct BusinessConnectorStatus {
  std::string provider_key;
  bool connected = false;
};
void to_json(nlohmann::ordered_json& json, const BusinessConnectorStatus& status);

// Reply of hydrate: {providerKey, connected, refreshRequired, reauthorizationRequired,
// discoveryPayload}; the payload is always written, null included.
struct BusinessConnectorHydration {
  std::string provider_key;
  bool connected = false;
  bool refresh_required = false;
  bool reauthorization_required = false;
  std::optional<nlohmann::json> discovery_payload;
};
void to_json(nlohmann::ordered_json& json, const BusinessConnectorHydration& hydration);

// The argument `input` of execute_business_connector_operation: an object {providerKey, operationId,
// body?, query?, expectedAccountScope?} or the same five values as an array; null is an absent value.
struct BusinessOperationInput {
  std::string provider_key;
  std::string operation_id;
  std::optional<nlohmann::json> body;
  std::optional<QueryPairs> query;  // every value a string
  std::optional<platform::Uuid> expected_account_scope;
};
// The refusal names what is wrong, never a value.
std::expected<BusinessOperationInput, std::string> read_ipc_argument(
    const nlohmann::json& value, std::type_identity<BusinessOperationInput>);

// The local tabular provider's dataset functions.
struct LocalDatasetProvider {
  // The dataset's discovery payload, none when no dataset exists.
  std::function<std::expected<std::optional<nlohmann::json>, Code>(
      shell::Application&, BusinessCredentialVault&, std::string_view provider_key)>
      hydrate;
  // Removes the dataset file; a missing file counts as removed.
  std::function<std::expected<void, Code>(shell::Application&, std::string_view provider_key)> delete_dataset;
  // The lookup and the search over the dataset, given the operation's body.
  using Answer = std::function<std::expected<nlohmann::json, Code>(
      shell::Application&, BusinessCredentialVault&, std::string_view provider_key,
      const std::optional<nlohmann::json>& body)>;
  Answer lookup;
  Answer search;
};

// What the commands run with besides their arguments.
struct ConnectorEnvironment {
  LocalDatasetProvider datasets;
  ConnectorClock clock = ConnectorClock::system();
  // Shared by every command of the run, so that concurrent lookups of one account share its limit.
  std::shared_ptr<RequestSpacing> spacing = std::make_shared<RequestSpacing>();
};
using SharedConnectorEnvironment = std::shared_ptr<const ConnectorEnvironment>;

// A typed token or key: 20 to 512 UTF-8 bytes, no white space and no control character.
std::expected<void, Code> validate_secret(std::string_view secret);

// Runs the provider's "discover-" operations one after another with the token; the answers of those
// that succeed, {operations: [{operationId, payload}]}, or null when none did.
platform::Task<std::optional<nlohmann::json>> discover_fields(const RuntimeProvider& provider,
                                                              const std::string& token,
                                                              const ConnectorClock& clock);

// The account purge's first step: every provider in catalog order, the local tabular provider's
// dataset before its key, each credential by BusinessCredentialVault::delete_for_account_change. The
// first error ends the walk; what was deleted before stays deleted.
std::expected<void, Code> clear_all_business_credentials(shell::Application& app,
                                                         BusinessCredentialVault& vault,
                                                         const LocalDatasetProvider& datasets);

// ---------------------------------------------------------------------------------------------------
// The commands. Each goes through its steps in order; the first failure is the answer.

// Answers the provider's JSON (a paginated read's pages merged) as text.
platform::Task<CommandResult<JsonText>> execute_business_connector_operation(
    shell::Application& app, BusinessCredentialVault& vault, LocalAccountScope& account_scope,
    BusinessOperationInput input, SharedConnectorEnvironment environment);

platform::Task<CommandResult<BusinessConnectorStatus>> business_connector_status(
    shell::Application& app, BusinessCredentialVault& vault, std::string provider_key,
    SharedConnectorEnvironment environment);

// Stores the secret only after one validation request with it succeeded, and only when the account
// scope is still the one of the command's start.
platform::Task<CommandResult<BusinessConnectorStatus>> connect_business_connector(
    BusinessCredentialVault& vault, LocalAccountScope& account_scope, std::string provider_key,
    std::string secret, SharedConnectorEnvironment environment);

platform::Task<CommandResult<BusinessConnectorHydration>> hydrate_business_connector(
    shell::Application& app, BusinessCredentialVault& vault, std::string provider_key,
    SharedConnectorEnvironment environment);

// Under the account scope lock, so a purge never falls between the cached copy and its keychain write.
CommandResult<BusinessConnectorStatus> persist_business_connector_credential(BusinessCredentialVault& vault,
                                                                             LocalAccountScope& account_scope,
                                                                             std::string provider_key);

CommandResult<BusinessConnectorStatus> disconnect_business_connector(shell::Application& app,
                                                                     BusinessCredentialVault& vault,
                                                                     std::string provider_key,
                                                                     const ConnectorEnvironment& environment);

// Opens a record page whose origin the provider lists; what reaches the opener is the URL as it was
// checked, parsed and written again.
CommandResult<void> open_business_record(shell::Application& app, std::string provider_key, std::string url);

// Adds the seven commands above to the dispatcher's table.
void add_business_connector_commands(IpcDispatcher& dispatcher, SharedConnectorEnvironment environment);

}  // namespace business_connectors
}  // namespace vir
