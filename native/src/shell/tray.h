#pragma once

// The tray as the program configures it: icon, tooltip, title and menu, with the handler of its items.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vir::shell {

class Application;

struct TrayMenuItem {
  std::string id{};
  std::string text{};
  bool enabled = true;
};

struct TrayIcon {
  int width = 0;
  int height = 0;
  std::string rgba{};  // width * height * 4 bytes, straight alpha
};

struct TrayConfig {
  std::string id{};
  // The indicator's title, which status-notifier hosts show as the tooltip.
  std::string tooltip{};
  std::string title{};  // the text shown beside the icon; empty: none
  std::optional<TrayIcon> icon{};
  std::vector<TrayMenuItem> menu{};
  // Called on the main thread with the chosen item's id.
  std::function<void(Application&, const std::string& item_id)> on_menu_event{};
  // Shown instead of `icon` while the tray asks for attention.
  std::optional<TrayIcon> attention_icon{};
};

}  // namespace vir::shell
