#pragma once

// The GTK backend's tray: an Ayatana indicator with its menu, its icon written to a private file, and
// the indicator built again when it missed a status-notifier watcher that is there.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell_error.h"
#include "shell/tray.h"

namespace vir::shell {

class Application;

// Removes from `runtime` the tray icon folders of `bundle_identifier` ("<bundle>-tray-<pid>") whose
// process no longer runs: a program that was killed never removed its own.
void remove_orphaned_tray_folders(const std::filesystem::path& runtime, std::string_view bundle_identifier);

class GtkTray {
 public:
  // Clears the folders killed runs left in the runtime directory.
  explicit GtkTray(Application& app);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  // Replaces the tray created before. The menu's handler is called on the main thread.
  std::expected<void, ShellError> create(const TrayConfig& config);
  void remove();
  // Application::set_tray_attention.
  std::expected<void, ShellError> set_attention(std::optional<std::string> title);

 private:
  struct MenuItemBinding {
    GtkTray* tray;
    std::string item_id;
  };

  std::expected<std::filesystem::path, ShellError> write_icon(const TrayIcon& icon, const std::string& name);
  bool build_indicator();
  void show_attention();
  void drop_indicator(bool stuck);
  bool indicator_connected() const;
  void schedule_check();
  void cancel_check();

  static gboolean on_check(gpointer data);
  static void on_connection(AppIndicator*, gboolean connected, GtkTray* self);
  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data);
  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data);
  static void on_menu_item(GtkMenuItem*, MenuItemBinding* binding);

  Application& app_;
  std::optional<TrayConfig> config_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::string icon_dir_;
  std::string icon_name_;
  std::string attention_icon_name_;
  std::optional<std::string> attention_;
  guint watcher_watch_ = 0;
  bool watcher_present_ = false;
  guint check_ = 0;
  int rebuilds_ = 0;
};

}  // namespace vir::shell
