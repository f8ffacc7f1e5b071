/*
 * Turns the built-in catalog text into provider records and answers lookups on them. The text is
 * parsed to JSON, each array entry goes through a record reader that fills a provider, its
 * operations and their paging, and one bad entry fails the whole catalog. Callers look a provider
 * up by key first, then an operation inside that provider, so the operation's lifetime hangs on
 * the provider's. Reading checks shape only; the credential and local file checks further down
 * judge the values when a caller asks for them.
 */
#include "connectors/provider_catalog.h"

#include <algorithm>
#include <limits>

#include "platform/json.h"

namespace vir::business_connectors {

// Written at build time from provider_catalog.json.
extern const char kProviderCatalogText[];
// Without extern a const at namespace scope would be local to this source and would not link to
// the generated definition.
extern const std::size_t kProviderCatalogTextSize;

namespace {

// The catalog's readers bound no value; ranges and lengths are checked where a value is used.
using platform::kUnbounded;

// Which optional fields must be present depends on the strategy, so a record that lacks them still
// reads without error here.
void read_pagination(platform::JsonRecordReader& reader, RuntimePagination& pagination) {
  pagination.strategy = reader.required_string("strategy", kUnbounded);
  pagination.page_parameter = reader.optional_string("pageParameter", kUnbounded);
  pagination.size_parameter = reader.optional_string("sizeParameter", kUnbounded);
  pagination.page_size = reader.optional_uint("pageSize");
  pagination.maximum_pages = reader.required_uint("maximumPages");
  pagination.maximum_items = reader.optional_uint("maximumItems");
  pagination.content_property = reader.required_string("contentProperty", kUnbounded);
  pagination.last_page_property = reader.optional_string("lastPageProperty", kUnbounded);
  pagination.next_link_property = reader.optional_string("nextLinkProperty", kUnbounded);
  pagination.next_link_container_property = reader.optional_string("nextLinkContainerProperty", kUnbounded);
  // No value_or here, unlike allowedQueryParameters: a list left out stays distinct from an empty
  // one.
  pagination.continuation_query_parameters =
      reader.optional_string_array("continuationQueryParameters", kUnbounded, kUnbounded);
  pagination.minimum_delay_milliseconds = reader.required_uint("minimumDelayMilliseconds");
  pagination.maximum_accumulated_response_bytes = reader.required_uint("maximumAccumulatedResponseBytes");
}

void read_operation(platform::JsonRecordReader& reader, RuntimeOperation& operation) {
  operation.id = reader.required_string("id", kUnbounded);
  operation.method = reader.required_string("method", kUnbounded);
  operation.path = reader.required_string("path", kUnbounded);
  // May be left out; a null is refused before the reader runs (null_allowed_query_parameters).
  operation.allowed_query_parameters =
      reader.optional_string_array("allowedQueryParameters", kUnbounded, kUnbounded)
          .value_or(std::vector<std::string>());
  operation.timeout_milliseconds = reader.required_uint("timeoutMilliseconds");
  operation.maximum_request_bytes = reader.required_uint("maximumRequestBytes");
  operation.maximum_response_bytes = reader.required_uint("maximumResponseBytes");
  // Filled on the side and moved in only when the reader reports a record, so an operation without
  // paging keeps an empty optional rather than a default record with zero limits.
  RuntimePagination pagination;
  if (reader.optional_record(
          "pagination", [&](platform::JsonRecordReader& nested) { read_pagination(nested, pagination); }))
    operation.pagination = std::move(pagination);
}

void read_provider(platform::JsonRecordReader& reader, RuntimeProvider& provider) {
  provider.provider_key = reader.required_string("providerKey", kUnbounded);
  provider.credential_strategy = reader.required_string("credentialStrategy", kUnbounded);
  provider.required_scopes = reader.required_string_array("requiredScopes", kUnbounded, kUnbounded);
  provider.credential_kind = reader.required_string("credentialKind", kUnbounded);
  provider.credential_header_name = reader.optional_string("credentialHeaderName", kUnbounded);
  provider.api_origin = reader.optional_string("apiOrigin", kUnbounded);
  provider.validation_operation_id = reader.required_string("validationOperationId", kUnbounded);
  // Each nested record is read straight into a new element at the back of the vector, which keeps
  // the operations in catalog order.
  reader.required_records("operations", kUnbounded, [&](platform::JsonRecordReader& nested) {
    read_operation(nested, provider.operations.emplace_back());
  });
  provider.record_url_origins = reader.required_string_array("recordUrlOrigins", kUnbounded, kUnbounded);
  provider.maximum_file_bytes = reader.optional_uint("maximumFileBytes");
  provider.maximum_rows = reader.optional_uint("maximumRows");
  provider.maximum_columns = reader.optional_uint("maximumColumns");
}

// The one optional field that may be left out but not be null.
bool null_allowed_query_parameters(const nlohmann::json& catalog) {
  for (const nlohmann::json& provider : catalog) {
    const auto operations = provider.find("operations");
    // Entries of the wrong shape are passed over, not refused, because the strict reader refuses
    // them afterwards. Calling find before the is_object test is harmless: on a non-object it
    // gives end().
    if (!provider.is_object() || operations == provider.end() || !operations->is_array()) continue;
    for (const nlohmann::json& operation : *operations) {
      if (!operation.is_object()) continue;
      const auto allowed = operation.find("allowedQueryParameters");
      // The reader treats null and absent alike for an optional field, so the two can only be told
      // apart here, on the parsed JSON.
      if (allowed != operation.end() && allowed->is_null()) return true;
    }
  }
  return false;
}

bool is_upper_header_byte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::string_view provider_catalog_text() { return {kProviderCatalogText, kProviderCatalogTextSize}; }

std::expected<std::vector<RuntimeProvider>, Code> read_runtime_catalog(std::string_view text) {
  auto parsed = platform::parse_json(text, kUnbounded);
  // The order matters: the value may be touched only once parsing succeeded, and the null check
  // expects an array to walk.
  if (!parsed || !parsed->is_array() || null_allowed_query_parameters(*parsed))
    return std::unexpected(kBusinessConnectorCatalogInvalid);
  std::vector<RuntimeProvider> providers;
  providers.reserve(parsed->size());
  for (const nlohmann::json& entry : *parsed) {
    RuntimeProvider provider;
    platform::JsonRecordReader reader(entry);
    read_provider(reader, provider);
    // The read functions return no errors of their own, so finish() is where a failed field shows.
    // Leaving it out would let a half-filled provider into the list.
    if (auto done = reader.finish(); !done) return std::unexpected(kBusinessConnectorCatalogInvalid);
    providers.push_back(std::move(provider));
  }
  return providers;
}

std::expected<std::vector<RuntimeProvider>, Code> runtime_catalog() {
  // Built in, so read once: every operation looks its provider up.
  static const auto catalog = read_runtime_catalog(provider_catalog_text());
  // Returns a copy, so a caller may change or move from its result without touching the shared
  // catalog. A failed read is kept as well and comes back on every call.
  return catalog;
}

// Upper case is refused, not folded: "lookup-contact" passes, "Lookup-Contact" does not.
bool is_catalog_key(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

std::expected<RuntimeProvider, Code> find_provider(std::string_view provider_key) {
  if (!is_catalog_key(provider_key)) return std::unexpected(kBusinessConnectorProviderInvalid);
  auto catalog = runtime_catalog();
  if (!catalog) return std::unexpected(catalog.error());
  for (RuntimeProvider& provider : *catalog) {
    // Moving out is fine because the vector is this call's own copy.
    if (provider.provider_key == provider_key) return std::move(provider);
  }
  return std::unexpected(kBusinessConnectorProviderUnavailable);
}

// The pointer leads into provider.operations, so the provider must outlive it and its operations
// must not be added to or moved meanwhile. Never pass a temporary provider.
std::expected<const RuntimeOperation*, Code> find_operation(const RuntimeProvider& provider,
                                                            std::string_view operation_id) {
  if (!is_catalog_key(operation_id)) return std::unexpected(kBusinessConnectorOperationInvalid);
  for (const RuntimeOperation& operation : provider.operations) {
    if (operation.id == operation_id) return &operation;
  }
  return std::unexpected(kBusinessConnectorOperationUnavailable);
}

// Matching is case-sensitive: "X-API-KEY" is accepted, "X-Api-Key" fails on its first lower-case
// letter.
std::expected<std::string, Code> credential_header_name(const RuntimeProvider& provider) {
  if (!provider.credential_header_name) return std::unexpected(kBusinessConnectorCatalogInvalid);
  const std::string& name = *provider.credential_header_name;
  // Upper-case ASCII letters, digits and '-' are always an HTTP token, so the name is a header name.
  if (name.size() < 2 || name.size() > 80 || !name.starts_with("X-") ||
      !std::ranges::all_of(name, is_upper_header_byte))
    return std::unexpected(kBusinessConnectorCatalogInvalid);
  return name;
}

// A bearer provider must not name a header at all, while an API key provider must name a valid
// one. A bad header name gives the catalog error; any other mismatch, the local file kind
// included, gives the unsupported kind error.
std::expected<void, Code> validate_credential_configuration(const RuntimeProvider& provider) {
  if (provider.credential_kind == "api-key-header") {
    auto header = credential_header_name(provider);
    if (!header) return std::unexpected(header.error());
    return {};
  }
  if (provider.credential_kind == "bearer" && !provider.credential_header_name) return {};
  return std::unexpected(kBusinessConnectorCredentialKindUnsupported);
}

// Strategy and kind must both be the local file ones, and an API origin rules the provider out.
// The three limits need only be present; their values are passed on as they stand.
std::expected<LocalTabularLimits, Code> local_tabular_limits(const RuntimeProvider& provider) {
  if (provider.credential_strategy != kLocalTabularFileStrategy ||
      provider.credential_kind != kLocalTabularFileKind || provider.api_origin ||
      !provider.maximum_file_bytes || !provider.maximum_rows || !provider.maximum_columns)
    return std::unexpected(kLocalTabularConfigurationInvalid);
  return LocalTabularLimits{*provider.maximum_file_bytes, *provider.maximum_rows, *provider.maximum_columns};
}

}  // namespace vir::business_connectors
