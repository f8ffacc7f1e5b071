#pragma once

// The stored pop-up layout. For now its file and the account purge's deletion of it.

#include <expected>
#include <filesystem>
#include <string_view>

#include "ipc/code.h"

namespace vir::shell {
class Application;
}

namespace vir::popup_layout_store {

inline constexpr Code kPopupLayoutPathUnavailable{"POPUP_LAYOUT_PATH_UNAVAILABLE"};
inline constexpr Code kPopupLayoutDeleteFailed{"POPUP_LAYOUT_DELETE_FAILED"};
inline constexpr std::string_view kFileName = "popup-layout-v1.json";

// kFileName in the application configuration directory.
std::expected<std::filesystem::path, Code> layout_path(shell::Application& app);

// Deletes the stored layout; a missing file is done.
std::expected<void, Code> delete_account_popup_layout(shell::Application& app);

}  // namespace vir::popup_layout_store
