#include "shell/gtk_tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/glib_handles.h"
#include "shell/application.h"
#include "shell/gtk_callbacks.h"
#include "shell/plugins.h"

namespace vir::shell {
namespace {

namespace glib = platform::glib;

// The indicator has a race of its own: when it sees the watcher's name before its own session-bus
// connection is ready, it never registers its item, and stays unseen until the watcher restarts
// (it has been seen on a loaded machine). So we watch the name as well: while a watcher is there
// and the indicator has not connected a while after, it is built again, a few times at most.
constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";
constexpr int kTrayRebuilds = 5;

// Puts the tray icon's directory on the default icon theme's search path, once per process.
//
// When no tray host answers on the session bus, the indicator falls back to a status icon and looks
// for its icon directory in that search path. Its loop stops inside the array only when it finds the
// directory; otherwise it reads on past the array's end until it meets a word that is not zero, and
// crashes where the memory behind the array is zeros up to an unmapped page (as under the address
// sanitizer). With the directory listed beforehand the loop stops at it. The entry stays for the
// process's life: the indicator may still look for it after we have let it go, and the directory's
// name is the same for every tray of the process.
void list_in_icon_search_path(const std::string& directory) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  glib::Strv owned(paths);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i) listed = directory == paths[i];
  if (!listed) gtk_icon_theme_append_search_path(theme, directory.c_str());
}

// The folder carries the process's id: several programs of the bundle may share the user's runtime
// directory (other HOMEs, a restart whose predecessor is still ending), and each removes its own.
std::string tray_folder_prefix(std::string_view bundle_identifier) {
  return std::string(bundle_identifier) + "-tray-";
}

// The process id in a tray folder's name of this bundle, if the name is one.
std::optional<pid_t> tray_folder_pid(std::string_view name, std::string_view bundle_identifier) {
  const std::string prefix = tray_folder_prefix(bundle_identifier);
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  pid_t pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

void remove_orphaned_tray_folders(const std::filesystem::path& runtime, std::string_view bundle_identifier) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(runtime, error), end; !error && it != end;
       it.increment(error)) {
    const auto& entry = *it;
    auto pid = tray_folder_pid(entry.path().filename().native(), bundle_identifier);
    // A process of another user (EPERM) or one that reuses the id keeps the folder: it is left, not lost.
    if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }
}

GtkTray::GtkTray(Application& app) : app_(app) {
  if (auto runtime = runtime_directory())
    remove_orphaned_tray_folders(*runtime, app_.config().bundle_identifier);
}

GtkTray::~GtkTray() {
  remove();
  if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
}

std::expected<void, ShellError> GtkTray::create(const TrayConfig& config) {
  if (config.id.empty()) return std::unexpected(ShellError{"a tray needs an id"});
  remove();
  config_ = config;
  if (config.icon) {
    auto written = write_icon(*config.icon, config.id);
    if (!written) return std::unexpected(written.error());
    icon_dir_ = written->parent_path().native();
    icon_name_ = written->stem().native();
    list_in_icon_search_path(icon_dir_);
  }
  if (config.attention_icon) {
    auto written = write_icon(*config.attention_icon, config.id + "-attention");
    if (!written) return std::unexpected(written.error());
    icon_dir_ = written->parent_path().native();
    attention_icon_name_ = written->stem().native();
    list_in_icon_search_path(icon_dir_);
  }
  if (!build_indicator()) return std::unexpected(ShellError{"cannot create the tray icon"});
  if (watcher_watch_ == 0)
    watcher_watch_ =
        g_bus_watch_name(G_BUS_TYPE_SESSION, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                         &GtkTray::on_watcher_appeared, &GtkTray::on_watcher_vanished, this, nullptr);
  return {};
}

void GtkTray::remove() {
  cancel_check();
  rebuilds_ = 0;
  drop_indicator(false);
  if (!icon_dir_.empty()) {
    std::error_code error;
    std::filesystem::remove_all(icon_dir_, error);
    icon_dir_.clear();
  }
  icon_name_.clear();
  attention_icon_name_.clear();
  attention_.reset();
  config_.reset();
}

std::expected<void, ShellError> GtkTray::set_attention(std::optional<std::string> title) {
  if (!config_) return std::unexpected(ShellError{"there is no tray"});
  attention_ = std::move(title);
  show_attention();
  return {};
}

void GtkTray::show_attention() {
  if (indicator_ == nullptr || !config_) return;
  if (attention_) {
    if (!attention_icon_name_.empty())
      app_indicator_set_attention_icon_full(indicator_, attention_icon_name_.c_str(), attention_->c_str());
    app_indicator_set_title(indicator_, attention_->c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ATTENTION);
  } else {
    app_indicator_set_title(indicator_, config_->tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
}

std::expected<std::filesystem::path, ShellError> GtkTray::write_icon(const TrayIcon& icon,
                                                                     const std::string& name) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return std::unexpected(ShellError{"the tray icon is not width x height RGBA"});
  auto runtime = runtime_directory();
  if (!runtime) return std::unexpected(runtime.error());
  auto dir = *runtime / (tray_folder_prefix(app_.config().bundle_identifier) + std::to_string(::getpid()));
  if (!platform::create_owner_only_directories(dir))
    return std::unexpected(ShellError{"cannot create " + dir.native()});
  auto path = dir / (name + ".png");
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                               icon.width, icon.height, icon.width * 4, nullptr, nullptr);
  gchar* png = nullptr;
  gsize png_size = 0;
  gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  glib::Text owned(png);
  if (!encoded ||
      !platform::replace_file_atomically(path, std::string_view(png, png_size), platform::Mode::OwnerOnly))
    return std::unexpected(ShellError{"cannot write the tray icon"});
  return path;
}

bool GtkTray::build_indicator() {
  // Set by create first; remove drops the indicator, and so the rebuilds, with it.
  if (!config_) return false;
  const TrayConfig& config = *config_;
  indicator_ =
      app_indicator_new(config.id.c_str(), icon_name_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator_ == nullptr) return false;
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(&GtkTray::on_connection), this);
  if (!icon_dir_.empty()) {
    app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, icon_name_.c_str(), config.tooltip.c_str());
  }
  app_indicator_set_title(indicator_, config.tooltip.c_str());
  if (!config.title.empty()) app_indicator_set_label(indicator_, config.title.c_str(), "");
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const auto& item : config.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    connect_with_data(widget, "activate", G_CALLBACK(&GtkTray::on_menu_item), MenuItemBinding{this, item.id});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
  }
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  if (attention_) show_attention();
  if (watcher_present_) schedule_check();
  return true;
}

// `stuck`: the indicator lost a reference of its own in the race, so dropping ours would not end it;
// it is disposed outright, which takes its item off the bus for the next one.
void GtkTray::drop_indicator(bool stuck) {
  if (indicator_ != nullptr) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    if (stuck) g_object_run_dispose(G_OBJECT(indicator_));
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  if (menu_ != nullptr) {
    // Only our reference goes: the indicator may still hold the menu until its own pending
    // callbacks have run, so destroying it here would leave them a dead widget.
    g_object_unref(menu_);
    menu_ = nullptr;
  }
}

bool GtkTray::indicator_connected() const {
  gboolean connected = FALSE;
  if (indicator_ != nullptr) g_object_get(indicator_, "connected", &connected, nullptr);
  return connected != FALSE;
}

void GtkTray::schedule_check() {
  if (check_ != 0 || indicator_ == nullptr || rebuilds_ >= kTrayRebuilds) return;
  // Registering takes a few round trips on the bus; a loaded machine gets longer each time.
  check_ = g_timeout_add(3000u << rebuilds_, &GtkTray::on_check, this);
}

void GtkTray::cancel_check() {
  if (check_ != 0) g_source_remove(check_);
  check_ = 0;
}

gboolean GtkTray::on_check(gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  self->check_ = 0;
  if (self->indicator_ == nullptr || !self->watcher_present_ || self->indicator_connected())
    return G_SOURCE_REMOVE;
  ++self->rebuilds_;
  self->drop_indicator(true);
  self->build_indicator();
  return G_SOURCE_REMOVE;
}

void GtkTray::on_connection(AppIndicator*, gboolean connected, GtkTray* self) {
  if (connected) self->cancel_check();
}

void GtkTray::on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  self->watcher_present_ = true;
  self->rebuilds_ = 0;
  if (!self->indicator_connected()) self->schedule_check();
}

void GtkTray::on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  self->watcher_present_ = false;
  self->cancel_check();
}

void GtkTray::on_menu_item(GtkMenuItem*, MenuItemBinding* binding) {
  const auto& config = binding->tray->config_;
  if (config && config->on_menu_event) {
    auto handler = config->on_menu_event;  // the handler may replace the tray
    handler(binding->tray->app_, binding->item_id);
  }
}

}  // namespace vir::shell
