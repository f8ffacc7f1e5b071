#include "desktop/background_runtime.h"

#include <string>

#include "shell/application.h"

namespace vir::background_runtime {

std::expected<void, shell::ShellError> setup(shell::Application& app, std::optional<shell::TrayIcon> icon) {
  shell::TrayConfig tray;
  tray.id = kTrayIconId;
  tray.tooltip = kTrayTooltip;
  tray.icon = std::move(icon);
  tray.menu = {
      shell::TrayMenuItem{std::string(kOpenItemId), std::string(kOpenItemText), true},
      shell::TrayMenuItem{std::string(kQuitItemId), std::string(kQuitItemText), true},
  };
  tray.on_menu_event = [](shell::Application& app, const std::string& item_id) {
    handle_tray_menu_event(app, item_id);
  };
  return app.create_tray(std::move(tray));
}

void handle_tray_menu_event(shell::Application& app, std::string_view item_id) {
  if (item_id == kOpenItemId) {
    show_main_window(app);
  } else if (item_id == kQuitItemId) {
    app.exit(0);
  }
}

void show_main_window(shell::Application& app) {
  if (!app.on_main_thread()) {
    app.run_on_main_thread([&app] { show_main_window(app); });
    return;
  }
  std::optional<shell::Window> main = app.get_window(kMainWindowLabel);
  if (!main) return;
  // Failures are ignored on purpose: each step is worth trying on its own.
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

void handle_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != kMainWindowLabel || event.kind != shell::WindowEventKind::CloseRequested) return;
  event.prevent_close();
  (void)window.hide();
  if (std::optional<shell::Window> preview = window.app().get_window(kPopupPreviewWindowLabel))
    (void)preview->close();
}

}  // namespace vir::background_runtime
