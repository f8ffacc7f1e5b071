#pragma once

// The local tabular connector's encrypted dataset files. For now the path and the deletion that the
// disconnect and the account purge need.

#include <expected>
#include <filesystem>
#include <string_view>

#include "ipc/code.h"

namespace vir::shell {
class Application;
}

namespace vir::local_tabular_connector {

inline constexpr Code kLocalTabularPathUnavailable{"LOCAL_TABULAR_PATH_UNAVAILABLE"};
inline constexpr Code kLocalTabularDeleteFailed{"LOCAL_TABULAR_DELETE_FAILED"};

// "business-local-dataset-<provider key>-v1.enc" in the application configuration directory.
std::expected<std::filesystem::path, Code> dataset_path(shell::Application& app,
                                                        std::string_view provider_key);

// Removes the dataset file; a missing file counts as removed. The temporary sibling and the vault
// item are left alone.
std::expected<void, Code> delete_dataset(shell::Application& app, std::string_view provider_key);

}  // namespace vir::local_tabular_connector
