#pragma once

// The plug-ins' settings in the application's configuration, and the small interfaces of those that
// components call (deep links, start at login).

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_error.h"
#include "shell/updater.h"

namespace vir::shell {

class Application;

// (app, argv, cwd) of a second start, called on the single-instance listener's thread.
using SecondInstanceHandler =
    std::function<void(Application&, std::vector<std::string> argv, std::string cwd)>;
// URLs opened while running (launch URLs are read with DeepLink::current()); main thread.
using OpenUrlHandler = std::function<void(Application&, std::vector<std::string> urls)>;

enum class SchemeRegistration { AtStart, Never };

struct PluginSettings {
  struct SingleInstance {
    bool enabled = true;
    // Instances with the same key hand over to each other; empty means the bundle identifier.
    // Tests give each run its own key.
    std::string key{};
    SecondInstanceHandler on_second_instance{};
  } single_instance;

  struct DeepLink {
    bool enabled = true;
    // Schemes whose URLs in argv (own or handed over) count as opened URLs, e.g. "vir-evazove".
    std::vector<std::string> schemes{};
    // Writes the desktop entry with MimeType=x-scheme-handler/<scheme> for each scheme; an entry that
    // cannot be written is logged and the start goes on without it.
    SchemeRegistration registration = SchemeRegistration::Never;
  } deep_link;

  struct Opener {
    bool enabled = true;
    // The open-URL allow-list for plugin:opener|open_url, given the parsed, re-serialised URL.
    std::function<bool(std::string_view url)> scope{};
    // Started by absolute path with the URL as its one argument.
    std::string program = "/usr/bin/xdg-open";
  } opener;

  struct Autostart {
    bool enabled = true;
  } autostart;

  struct Process {
    bool enabled = true;
  } process;

  // The updater plug-in (plugin:updater|*, and plugin:resources|close for its offers); none: every
  // updater operation fails with its stage's code.
  std::optional<UpdaterConfig> updater{};
};

class DeepLink {
 public:
  // URLs of the configured schemes the program was started with (none: empty).
  virtual std::expected<std::vector<std::string>, ShellError> current() const = 0;
  virtual void on_open_url(OpenUrlHandler handler) = 0;
  // Writes the desktop entry registering the schemes.
  virtual std::expected<void, ShellError> register_schemes() = 0;

 protected:
  ~DeepLink() = default;
};

class Autostart {
 public:
  virtual std::expected<void, ShellError> enable() = 0;
  virtual std::expected<void, ShellError> disable() = 0;
  virtual std::expected<bool, ShellError> is_enabled() const = 0;

 protected:
  ~Autostart() = default;
};

}  // namespace vir::shell
