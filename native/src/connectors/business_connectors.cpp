#include "connectors/business_connectors.h"

#include <array>

#include "connectors/business_credential_vault.h"

namespace vir::business_connectors {
namespace {

struct BuiltInProvider {
  std::string_view key;
  bool local_tabular_file;
};

// The built-in catalog's providers in catalog order; replaced by the catalog reader once it exists.
constexpr std::array kBuiltInProviders = {
    BuiltInProvider{"csv", true},        BuiltInProvider{"hubspot", false},
    BuiltInProvider{"lexware", false},   BuiltInProvider{"microsoft-365", false},
    BuiltInProvider{"superchat", false},
};

}  // namespace

std::expected<void, Code> clear_all_business_credentials(shell::Application& app,
                                                         BusinessCredentialVault& vault,
                                                         const DeleteLocalDataset& delete_local_dataset) {
  for (const BuiltInProvider& provider : kBuiltInProviders) {
    if (provider.local_tabular_file) {
      if (auto deleted = delete_local_dataset(app, provider.key); !deleted) return deleted;
    }
    if (auto deleted = vault.delete_for_account_change(provider.key); !deleted) return deleted;
  }
  return {};
}

}  // namespace vir::business_connectors
