#pragma once

// The business connectors' native commands. For now the account purge's clearing of every provider.

#include <expected>
#include <functional>
#include <string_view>

#include "ipc/code.h"

namespace vir::shell {
class Application;
}

namespace vir {

class BusinessCredentialVault;

namespace business_connectors {

// Removes a local tabular provider's dataset file. The tabular connector sits above this folder, so the
// program hands its deletion in.
using DeleteLocalDataset = std::function<std::expected<void, Code>(shell::Application&, std::string_view)>;

// Walks the built-in providers in catalog order: the local tabular provider first loses its dataset
// file, then every provider its credential (BusinessCredentialVault::delete_for_account_change). The
// first error ends the walk and is the answer; what was deleted before stays deleted.
std::expected<void, Code> clear_all_business_credentials(shell::Application& app,
                                                         BusinessCredentialVault& vault,
                                                         const DeleteLocalDataset& delete_local_dataset);

}  // namespace business_connectors
}  // namespace vir
