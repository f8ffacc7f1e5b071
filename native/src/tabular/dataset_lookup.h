#pragma once

// The two operations of a local tabular provider, answered from its dataset: the caller lookup (exactly
// one row for a number?) and the contact search (rows whose numbers hold the digits typed or whose name
// holds the text typed). Every call reads, opens and parses the dataset afresh and keeps nothing.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "contacts/contact_search.h"
#include "ipc/code.h"
#include "tabular/dataset_store.h"

namespace vir {
class BusinessCredentialVault;
}
namespace vir::shell {
class Application;
}

namespace vir::local_tabular_connector {

inline constexpr Code kLocalTabularLookupInvalid{"LOCAL_TABULAR_LOOKUP_INVALID"};
inline constexpr Code kContactSearchUnavailable{"CONTACT_SEARCH_UNAVAILABLE"};

inline constexpr std::size_t kMaxSearchNumbers = 100;

// Body {"phoneNumber": text} (other keys ignored), checked before any file access. The answer is
// {"status":"not-found"}, {"status":"resolved","rowReference":"row-<n>","values":{…}} or
// {"status":"ambiguous"}.
std::expected<nlohmann::json, Code> lookup(shell::Application& app, BusinessCredentialVault& vault,
                                           std::string_view provider_key,
                                           const std::optional<nlohmann::json>& body);

// Body {"query": text}; the answer is the SearchProjection of at most 20 rows.
std::expected<nlohmann::json, Code> search(shell::Application& app, BusinessCredentialVault& vault,
                                           std::string_view provider_key,
                                           const std::optional<nlohmann::json>& body);

// The hit for one row: its numbers already in normal form (at most 100), the name from its company
// and person columns; digits match the numbers only, text the lower-cased name only.
std::optional<SearchContact> search_dataset(const StoredDataset& dataset, const StoredRow& row,
                                            const SearchQuery& query);

}  // namespace vir::local_tabular_connector
