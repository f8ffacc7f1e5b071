/*
 * Finds the program's directories and its own path, writes the desktop entries for deep links and
 * start at login, and checks and opens URLs. Both kinds of entry take the same path:
 * current_executable, then desktop_exec_value and entry_value for escaping, then an atomic write,
 * and the first failure is returned before anything is written. Deep-link URLs are filtered from
 * an argument list by urls_in, once at construction for the launch URLs and again for each
 * handover, whose URLs go to the handlers on the main thread. Opening a URL starts a separate
 * process and does not wait for it to finish.
 */
#include "shell/plugins.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/unicode.h"

extern char** environ;

namespace vir::shell {
namespace {

std::filesystem::path home_directory() {
  const char* home = std::getenv("HOME");
  return home != nullptr && home[0] == '/' ? std::filesystem::path(home) : std::filesystem::path("/");
}

// A relative or empty value counts as unset, so XDG_CONFIG_HOME=conf still gives .config below the
// home directory. Without this, the result would depend on the working directory.
std::filesystem::path xdg_dir(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return home_directory() / fallback;
}

// A desktop-entry string value: no line breaks, backslashes escaped.
std::expected<std::string, ShellError> entry_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') return std::unexpected(ShellError{"line break in a desktop entry value"});
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Written beside the target and renamed over it, so a reader never sees half an entry; like every file
// of the program's own, only the user may read it.
std::expected<void, ShellError> write_file_atomically(const std::filesystem::path& path,
                                                      const std::string& text) {
  if (!platform::create_owner_only_directories(path.parent_path()))
    return std::unexpected(ShellError{"cannot create " + path.parent_path().native()});
  if (!platform::replace_file_atomically(path, text, platform::Mode::OwnerOnly))
    return std::unexpected(ShellError{"cannot write " + path.native()});
  return {};
}

}  // namespace

std::filesystem::path xdg_config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path xdg_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path xdg_cache_home() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

namespace {

const std::expected<std::filesystem::path, ShellError>& program_at_start() {
  // A function-local static is initialised on first use, so a caller that runs during another
  // file's static initialisation still gets the path. A failure is kept as well and is not tried
  // again.
  static const std::expected<std::filesystem::path, ShellError> path =
      []() -> std::expected<std::filesystem::path, ShellError> {
    std::error_code error;
    auto read = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(ShellError{"cannot find the program's own path: " + error.message()});
    return read;
  }();
  return path;
}

// Read while the program loads, before anything can replace its file: once an update swapped the
// install directory, /proc/self/exe names the removed old file, and a restart, a desktop entry or the
// next update must use the path the program was started from.
[[maybe_unused]] const bool kProgramRecordedAtLoad = program_at_start().has_value();

}  // namespace

std::expected<std::filesystem::path, ShellError> current_executable() { return program_at_start(); }

std::expected<std::string, ShellError> desktop_exec_value(const std::filesystem::path& program) {
  // Exec quoting: inside double quotes, '"', '`', '$' and '\' are escaped with '\'.
  std::string quoted = "\"";
  for (char c : program.native()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The text is escaped twice, since a desktop entry is unescaped first as a string and then as an
  // Exec line. For /opt/a$b the loop gives "/opt/a\$b" and entry_value turns that into
  // "/opt/a\\$b"; one backslash in the path ends up as four.
  return entry_value(quoted);
}

// ---------------------------------------------------------------------------------------------------

DeepLinkPlugin::DeepLinkPlugin(Application& app, PluginSettings::DeepLink settings,
                               std::vector<std::string> argv)
    : app_(app), settings_(std::move(settings)), launch_urls_(urls_in(argv, settings_.schemes)) {}

// Starts at 1 because argv[0] is the program. An argument that does not parse, such as --hidden,
// is skipped rather than refused. Schemes match in either letter case, but the argument is
// returned as it was written, in order and with duplicates kept.
std::vector<std::string> DeepLinkPlugin::urls_in(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& schemes) {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    auto parsed = boost::urls::parse_absolute_uri(argv[i]);
    if (!parsed) continue;
    auto scheme = parsed->scheme();
    if (std::ranges::any_of(
            schemes, [&](const std::string& s) { return platform::equals_ignoring_ascii_case(s, scheme); }))
      urls.push_back(argv[i]);
  }
  return urls;
}

std::expected<std::vector<std::string>, ShellError> DeepLinkPlugin::current() const { return launch_urls_; }

void DeepLinkPlugin::on_open_url(OpenUrlHandler handler) {
  std::lock_guard lock(mutex_);
  // Held through a shared pointer so that a delivery can copy the list cheaply and keep its
  // handlers alive without the lock. A new handler is not given URLs that were delivered earlier.
  handlers_.push_back(std::make_shared<OpenUrlHandler>(std::move(handler)));
}

void DeepLinkPlugin::deliver_from_argv(const std::vector<std::string>& argv) {
  auto urls = urls_in(argv, settings_.schemes);
  if (urls.empty()) return;
  // The task holds a bare this, so the plug-in must still exist when the main thread runs it.
  app_.run_on_main_thread([this, urls = std::move(urls)] {
    std::vector<std::shared_ptr<OpenUrlHandler>> handlers;
    {
      std::lock_guard lock(mutex_);
      // The handlers are called on a copy, outside the lock: one that calls on_open_url would
      // otherwise deadlock on this non-recursive mutex. A handler added during a delivery first
      // sees the next one.
      handlers = handlers_;
    }
    for (const auto& handler : handlers) (*handler)(app_, urls);
  });
}

std::expected<void, ShellError> DeepLinkPlugin::register_schemes() {
  auto program = current_executable();
  if (!program) return std::unexpected(program.error());
  auto exec = desktop_exec_value(*program);
  if (!exec) return std::unexpected(exec.error());
  auto name = entry_value(app_.config().product_name);
  if (!name) return std::unexpected(name.error());
  std::string mime_types;
  for (const auto& scheme : settings_.schemes) {
    auto value = entry_value(scheme);
    // A semicolon separates the items of MimeType, so one inside a scheme would add a second item.
    // Schemes a and b give x-scheme-handler/a;x-scheme-handler/b; with the closing semicolon.
    if (!value || scheme.find(';') != std::string::npos)
      return std::unexpected(ShellError{"scheme cannot go into a desktop entry: " + scheme});
    mime_types += "x-scheme-handler/" + *value + ";";
  }
  // The desktop puts the clicked URL in place of %u, so it arrives as an argument that urls_in can
  // pick out. %u stands outside the quoted program path because field codes are not allowed inside
  // quotes. The file is named after the bundle identifier, so registering again replaces the same
  // entry.
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + *name + "\nExec=" + *exec +
                      " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mime_types + "\n";
  return write_file_atomically(
      xdg_data_home() / "applications" / (app_.config().bundle_identifier + ".desktop"), entry);
}

// ---------------------------------------------------------------------------------------------------

AutostartPlugin::AutostartPlugin(std::string bundle_identifier, std::string product_name)
    : bundle_identifier_(std::move(bundle_identifier)), product_name_(std::move(product_name)) {}

// enable, disable and is_enabled agree only because all three use this path. A changed bundle
// identifier leaves the earlier entry where it was.
std::filesystem::path AutostartPlugin::entry_path() const {
  return xdg_config_home() / "autostart" / (bundle_identifier_ + ".desktop");
}

std::expected<void, ShellError> AutostartPlugin::enable() {
  auto program = current_executable();
  if (!program) return std::unexpected(program.error());
  auto exec = desktop_exec_value(*program);
  if (!exec) return std::unexpected(exec.error());
  auto name = entry_value(product_name_);
  if (!name) return std::unexpected(name.error());
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + *name + "\nExec=" + *exec +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return write_file_atomically(entry_path(), entry);
}

std::expected<void, ShellError> AutostartPlugin::disable() {
  std::error_code error;
  // Removing a file that does not exist is no error here, so disabling twice succeeds.
  std::filesystem::remove(entry_path(), error);
  if (error)
    return std::unexpected(ShellError{"cannot remove " + entry_path().native() + ": " + error.message()});
  return {};
}

std::expected<bool, ShellError> AutostartPlugin::is_enabled() const {
  std::error_code error;
  bool exists = std::filesystem::is_regular_file(entry_path(), error);
  // A missing entry can also set the error code, yet it simply means not enabled. Other errors are
  // reported, so that an unreadable directory is not taken for false.
  if (error && error != std::errc::no_such_file_or_directory)
    return std::unexpected(ShellError{"cannot read " + entry_path().native() + ": " + error.message()});
  return exists;
}

// ---------------------------------------------------------------------------------------------------

std::expected<std::string, ShellError> normalized_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(ShellError{"not an absolute URL: " + std::string(text)});
  // The parse result only refers to the characters of text; normalising changes them in place and
  // needs a copy that owns its buffer.
  boost::urls::url url(*parsed);
  url.normalize();
  return std::string(url.buffer());
}

std::expected<std::string, ShellError> canonical_url(std::string_view text) {
  auto serialised = normalized_url(text);
  if (!serialised) return serialised;
  // A scheme in capitals or a path with /a/../b parses but changes when normalised, so it is
  // refused here instead of being quietly rewritten.
  if (*serialised != text)
    return std::unexpected(ShellError{"URL is not in normal form: " + std::string(text)});
  return *serialised;
}

std::expected<void, ShellError> launch_opener(const std::string& program, const std::string& url) {
  if (program.empty() || program.front() != '/')
    return std::unexpected(ShellError{"the opener must be an absolute path"});
  // posix_spawn takes non-const pointers but does not write through them. The strings must live
  // until it returns, and the null ends the list.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With standard input on /dev/null the child cannot read from this program's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int result = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (result != 0)
    return std::unexpected(ShellError{"cannot start " + program + ": " + std::strerror(result)});
  // The opener may outlive the call (xdg-open waits for some browsers); reap it off the main thread.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated; without a completed wait the child
    // would remain a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vir::shell
