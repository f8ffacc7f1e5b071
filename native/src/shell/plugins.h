#pragma once

// The shell's plug-ins behind the small interfaces of application.h. Only the shell and its tests
// include this header.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "shell/application.h"

namespace vir::shell {

// ---------------------------------------------------------------------------------------------------
// Single instance: a lock file and a Unix socket in the per-user runtime directory, both named after
// the key. The first process holds the lock and listens; a later one hands over its argv and cwd.

struct Handover {
  std::vector<std::string> argv;
  std::string cwd;
};
using HandoverHandler = std::function<void(Handover)>;

struct HandedOver {};

class SingleInstance {
 public:
  // Primary: the returned object holds the lock and runs the listener until destroyed; the handler
  // runs on the listener's thread. Otherwise HandedOver, once the running instance has answered that
  // it took the handover; a holder that ends without answering (killed, crashed, quitting) leaves the
  // lock to this start, and one that holds it for 10 s without answering is an error.
  static std::expected<std::variant<std::unique_ptr<SingleInstance>, HandedOver>, ShellError> acquire(
      std::string_view key, const Handover& self, HandoverHandler handler);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path,
                 std::filesystem::path lock_path, HandoverHandler handler);
  void listen_loop();

  int lock_fd_;
  int listen_fd_;
  int wake_fds_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::filesystem::path lock_path_;
  HandoverHandler handler_;
  std::thread listener_;
};

// The per-user runtime directory: $XDG_RUNTIME_DIR when it is a private directory of this user, else
// platform::runtime_fallback_dir(), below this HOME.
std::expected<std::filesystem::path, ShellError> runtime_directory();

// ---------------------------------------------------------------------------------------------------
// Deep links.

class DeepLinkPlugin final : public DeepLink {
 public:
  DeepLinkPlugin(Application& app, PluginSettings::DeepLink settings, std::vector<std::string> argv);

  std::expected<std::vector<std::string>, ShellError> current() const override;
  void on_open_url(OpenUrlHandler handler) override;
  std::expected<void, ShellError> register_schemes() override;

  // URLs handed over by a second start; delivered to the handlers on the main thread.
  void deliver_from_argv(const std::vector<std::string>& argv);

  // The arguments (after argv[0]) that are absolute URLs of one of the schemes.
  static std::vector<std::string> urls_in(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& schemes);

 private:
  Application& app_;
  PluginSettings::DeepLink settings_;
  std::vector<std::string> launch_urls_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<OpenUrlHandler>> handlers_;
};

// ---------------------------------------------------------------------------------------------------
// Start at login: an XDG autostart entry that starts the program without arguments.

class AutostartPlugin final : public Autostart {
 public:
  AutostartPlugin(std::string bundle_identifier, std::string product_name);

  std::expected<void, ShellError> enable() override;
  std::expected<void, ShellError> disable() override;
  std::expected<bool, ShellError> is_enabled() const override;

 private:
  std::filesystem::path entry_path() const;
  std::string bundle_identifier_;
  std::string product_name_;
};

// ---------------------------------------------------------------------------------------------------
// Desktop files and helpers.

// The Exec value for a program path: quoted and escaped for a desktop entry.
std::expected<std::string, ShellError> desktop_exec_value(const std::filesystem::path& program);
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_data_home();
std::filesystem::path xdg_cache_home();
// The program's path as /proc/self/exe named it when the process loaded (read once, then kept).
std::expected<std::filesystem::path, ShellError> current_executable();

// The URL parsed as an absolute URL and re-serialised in normal form; refused when it does not parse.
std::expected<std::string, ShellError> normalized_url(std::string_view text);
// As normalized_url, and refused unless the text is already in that form, so that a pattern checked
// against the text sees exactly what is opened.
std::expected<std::string, ShellError> canonical_url(std::string_view text);

// Starts the opener program (an absolute path, no shell, no PATH lookup) with the URL as its only
// argument; the child is reaped in the background.
std::expected<void, ShellError> launch_opener(const std::string& program, const std::string& url);

}  // namespace vir::shell
