#pragma once

// Opens the desktop's settings for default applications, where the user chooses which program handles
// telephone links; the program itself never handles them.

#include <optional>
#include <string>
#include <vector>

#include "ipc/code.h"

namespace vir {

class IpcDispatcher;

inline constexpr Code kPhoneSettingsForbidden{"PHONE_SETTINGS_FORBIDDEN"};
inline constexpr Code kPhoneSettingsUnavailable{"PHONE_SETTINGS_UNAVAILABLE"};

namespace phone_link_settings {

// A desktop's default-application settings: started by absolute path with these arguments.
struct SettingsTool {
  std::string desktop;  // as XDG_CURRENT_DESKTOP names it, e.g. "GNOME"
  std::string program;
  std::vector<std::string> arguments;
};

// The known tools: GNOME's control centre, KDE's system settings and Xfce's MIME settings.
const std::vector<SettingsTool>& known_settings_tools();

// Starts the first installed tool, the current desktop's first, inheriting standard input, output and
// error, and returns without waiting for it; "PHONE_SETTINGS_UNAVAILABLE" when no known tool is
// installed or it cannot be started.
CommandResult<void> open_phone_default_settings();

void add_phone_link_settings_commands(IpcDispatcher& dispatcher);

#if VIR_TEST_FLAVOUR
// Test seam: these tools instead of the known ones; none restores them.
void set_settings_tools_override(std::optional<std::vector<SettingsTool>> tools);
#endif

}  // namespace phone_link_settings

}  // namespace vir
