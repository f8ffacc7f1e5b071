/*
 * Finds one installed settings program and starts it as a child process. The command takes its own
 * copy of the tool list, moves the entries for the current desktop to the front and launches the
 * first whose program is an executable file. A detached thread waits for the child, so the command
 * returns while the settings window is still open.
 */
#include "delivery/phone_link_settings.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "ipc/ipc_dispatcher.h"
#include "shell/application.h"

extern char** environ;

namespace vir::phone_link_settings {

namespace {

#if VIR_TEST_FLAVOUR
std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::vector<SettingsTool>>& tools_override() {
  static std::optional<std::vector<SettingsTool>> tools;
  return tools;
}
#endif

std::vector<SettingsTool> candidate_tools() {
#if VIR_TEST_FLAVOUR
  std::lock_guard lock(override_mutex());
  if (const auto& tools = tools_override()) return *tools;
#endif
  return known_settings_tools();
}

// A relative path is refused because it would resolve against the working directory. stat follows
// symbolic links, so a link to a regular file passes, while a directory with its execute bit set
// does not.
bool is_executable_file(const std::string& path) {
  struct stat info{};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Whether XDG_CURRENT_DESKTOP (a colon-separated list) names `desktop`.
bool is_current_desktop(std::string_view desktop) {
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  if (current == nullptr) return false;
  std::string_view names(current);
  // With "ubuntu:GNOME" the first pass compares "ubuntu" and drops 7 characters; the second
  // compares "GNOME", finds no colon and ends the loop. Whole names are compared, case included,
  // so "GNOME-Classic" does not count as "GNOME".
  while (!names.empty()) {
    auto colon = names.find(':');
    if (names.substr(0, colon) == desktop) return true;
    if (colon == std::string_view::npos) break;
    names.remove_prefix(colon + 1);
  }
  return false;
}

bool launch(const SettingsTool& tool) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.program.c_str()));
  for (const std::string& argument : tool.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // By absolute path, no shell, no PATH lookup; the standard streams are inherited.
  if (::posix_spawn(&pid, tool.program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  // The settings window outlives the call; reap it off the main thread.
  std::thread([pid] {
    int status = 0;
    // A signal may interrupt the wait; without the retry the ended child would stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

const std::vector<SettingsTool>& known_settings_tools() {
  static const std::vector<SettingsTool> tools{
      {"GNOME", "/usr/bin/gnome-control-center", {"default-apps"}},
      {"KDE", "/usr/bin/systemsettings", {"kcm_componentchooser"}},
      {"KDE", "/usr/bin/systemsettings5", {"kcm_componentchooser"}},
      {"XFCE", "/usr/bin/xfce4-mime-settings", {}},
  };
  return tools;
}

CommandResult<void> open_phone_default_settings() {
  std::vector<SettingsTool> tools = candidate_tools();
  // Stable, so each group keeps its listed order: on KDE systemsettings is tried before
  // systemsettings5, and the GNOME and XFCE tools come after both.
  std::stable_partition(tools.begin(), tools.end(),
                        [](const SettingsTool& tool) { return is_current_desktop(tool.desktop); });
  for (const SettingsTool& tool : tools) {
    if (!is_executable_file(tool.program)) continue;
    // Only a program that is not there moves the search on to the next tool; a failed start ends
    // it.
    if (!launch(tool)) return std::unexpected(kPhoneSettingsUnavailable);
    return {};
  }
  return std::unexpected(kPhoneSettingsUnavailable);
}

void add_phone_link_settings_commands(IpcDispatcher& dispatcher) {
  dispatcher.add("open_phone_default_settings", CommandMode::Sync, main_window_only(kPhoneSettingsForbidden),
                 &open_phone_default_settings);
}

#if VIR_TEST_FLAVOUR
void set_settings_tools_override(std::optional<std::vector<SettingsTool>> tools) {
  std::lock_guard lock(override_mutex());
  tools_override() = std::move(tools);
}
#endif

}  // namespace vir::phone_link_settings
