#pragma once

// The built-in provider catalog: the five business providers the native side knows, everything it may
// do with each of them, and the small lookups every connector command starts with. The catalog is one
// JSON text (provider_catalog.json beside this header) compiled into the program and read afresh by a
// strict reader at every lookup; nothing of it is cached or shared between calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/code.h"

namespace vir::business_connectors {

inline constexpr Code kBusinessConnectorCatalogInvalid{"BUSINESS_CONNECTOR_CATALOG_INVALID"};
inline constexpr Code kBusinessConnectorProviderInvalid{"BUSINESS_CONNECTOR_PROVIDER_INVALID"};
inline constexpr Code kBusinessConnectorProviderUnavailable{"BUSINESS_CONNECTOR_PROVIDER_UNAVAILABLE"};
inline constexpr Code kBusinessConnectorOperationInvalid{"BUSINESS_CONNECTOR_OPERATION_INVALID"};
inline constexpr Code kBusinessConnectorOperationUnavailable{"BUSINESS_CONNECTOR_OPERATION_UNAVAILABLE"};
inline constexpr Code kBusinessConnectorCredentialKindUnsupported{
    "BUSINESS_CONNECTOR_CREDENTIAL_KIND_UNSUPPORTED"};
inline constexpr Code kLocalTabularConfigurationInvalid{"LOCAL_TABULAR_CONFIGURATION_INVALID"};

inline constexpr std::string_view kPrivateAppTokenStrategy = "edge_private_app_token";
inline constexpr std::string_view kOAuthAuthorizationCodeStrategy = "edge_oauth2_authorization_code";
inline constexpr std::string_view kLocalTabularFileStrategy = "edge_local_tabular_file";
inline constexpr std::string_view kLocalTabularFileKind = "local-tabular-file";

// The paging of a paginated read; which fields a strategy needs is checked where the read runs.
struct RuntimePagination {
  std::string strategy;  // "page-number" or "next-link"
  std::optional<std::string> page_parameter;
  std::optional<std::string> size_parameter;
  std::optional<std::uint64_t> page_size;
  std::uint64_t maximum_pages = 0;
  std::optional<std::uint64_t> maximum_items;
  std::string content_property;
  std::optional<std::string> last_page_property;
  std::optional<std::string> next_link_property;
  std::optional<std::string> next_link_container_property;
  std::optional<std::vector<std::string>> continuation_query_parameters;
  std::uint64_t minimum_delay_milliseconds = 0;
  std::uint64_t maximum_accumulated_response_bytes = 0;
};

struct RuntimeOperation {
  std::string id;
  std::string method;
  std::string path;  // begins "/", possibly with a fixed query
  std::vector<std::string> allowed_query_parameters;
  std::uint64_t timeout_milliseconds = 0;
  std::uint64_t maximum_request_bytes = 0;
  std::uint64_t maximum_response_bytes = 0;
  std::optional<RuntimePagination> pagination;
};

struct RuntimeProvider {
  std::string provider_key;
  std::string credential_strategy;
  std::vector<std::string> required_scopes;
  std::string credential_kind;  // "bearer", "api-key-header" or "local-tabular-file"
  std::optional<std::string> credential_header_name;
  std::optional<std::string> api_origin;
  std::string validation_operation_id;
  std::vector<RuntimeOperation> operations;
  std::vector<std::string> record_url_origins;
  std::optional<std::uint64_t> maximum_file_bytes;
  std::optional<std::uint64_t> maximum_rows;
  std::optional<std::uint64_t> maximum_columns;
};

struct LocalTabularLimits {
  std::uint64_t maximum_file_bytes = 0;
  std::uint64_t maximum_rows = 0;
  std::uint64_t maximum_columns = 0;
};

// The compiled-in catalog text.
std::string_view provider_catalog_text();

// Reads a catalog text strictly: an unknown or repeated key, a missing required field, a value of the
// wrong type, a number that is not a non-negative integer within 64 bits, or anything but white space
// after the closing bracket fails the whole text. Null stands for an absent optional field. Nothing
// beyond the types is checked.
std::expected<std::vector<RuntimeProvider>, Code> read_runtime_catalog(std::string_view text);

// Every provider of the built-in catalog, in catalog order.
std::expected<std::vector<RuntimeProvider>, Code> runtime_catalog();

// Whether `text` is 1 to 80 bytes of a-z, 0-9, '.', '_' and '-' (the form of provider keys and
// operation ids).
bool is_catalog_key(std::string_view text);

// The provider with that key; the key's form is checked before the catalog is read.
std::expected<RuntimeProvider, Code> find_provider(std::string_view provider_key);

// The provider's first operation with that id.
std::expected<const RuntimeOperation*, Code> find_operation(const RuntimeProvider& provider,
                                                            std::string_view operation_id);

// Whether the provider's credential kind and header name fit together and have a header rule.
std::expected<void, Code> validate_credential_configuration(const RuntimeProvider& provider);

// The header that carries an API key: "X-" and upper-case letters, digits and '-', 2 to 80 bytes.
std::expected<std::string, Code> credential_header_name(const RuntimeProvider& provider);

// The limits of an imported list, for a correctly declared local tabular provider only.
std::expected<LocalTabularLimits, Code> local_tabular_limits(const RuntimeProvider& provider);

// A provider answered from a local dataset rather than over HTTPS.
inline bool is_local_tabular(const RuntimeProvider& provider) {
  return provider.credential_kind == kLocalTabularFileKind;
}

}  // namespace vir::business_connectors
