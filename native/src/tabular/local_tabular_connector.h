#pragma once

// The local tabular (CSV) connector as the program reaches it: the two file commands
// (inspect_business_connector_file, import_business_connector_file) and the dataset functions the
// connector commands are handed for the "csv" provider (status, hydrate, disconnect, lookup, search).

#include <nlohmann/json.hpp>
#include <string>

#include "connectors/business_connectors.h"
#include "ipc/code.h"
#include "tabular/dataset_import.h"

namespace vir {
class IpcDispatcher;
}

namespace vir::local_tabular_connector {

// The provider, its limits, the name rule and the read, in this order. Touches nothing.
CommandResult<nlohmann::ordered_json> inspect_business_connector_file(std::string provider_key,
                                                                      std::string file_name,
                                                                      std::string contents);

// The provider, its limits and the import, in this order.
CommandResult<LocalTabularImportResult> import_business_connector_file(shell::Application& app,
                                                                       BusinessCredentialVault& vault,
                                                                       LocalAccountScope& account_scope,
                                                                       LocalTabularImportInput input,
                                                                       const ImportClock& clock);

// hydrate, delete_dataset, lookup and search over the encrypted datasets.
business_connectors::LocalDatasetProvider dataset_provider();

// Adds the two file commands to the dispatcher's table (synchronous: they run on the main thread).
void add_local_tabular_commands(IpcDispatcher& dispatcher, ImportClock clock = {});

}  // namespace vir::local_tabular_connector
