/*
 * Wires the tray, its menu and the main window together. setup hands the shell a tray
 * configuration whose menu callback passes the clicked id to handle_tray_menu_event, which either
 * ends the program or goes on to show_main_window. The badged icon is drawn once during setup, so
 * show_call_delivery later just switches between the two states. handle_window_event is the
 * counterpart of show_main_window: it turns a close into a hide that the tray can undo.
 */
#include "desktop/background_runtime.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "shell/application.h"

namespace vir::background_runtime {

// Paints the badge pixel by pixel onto a copy. An icon with a size of zero or less, or whose
// buffer is not width * height * 4 bytes, comes back unchanged, because the loops index the buffer
// by these sizes.
shell::TrayIcon attention_icon_of(const shell::TrayIcon& icon) {
  shell::TrayIcon marked = icon;
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return marked;
  // In units of a 32-pixel icon: a round amber badge with a light rim and a dark "!".
  const double unit = std::min(icon.width, icon.height) / 32.0;
  // With a 32 x 32 icon the unit is 1 and the centre is (24.5, 24.5): radius 7 plus the half-unit
  // soft edge ends at 32, just inside the icon.
  const double cx = icon.width - 7.5 * unit;
  const double cy = icon.height - 7.5 * unit;
  constexpr double kRadius = 7.0;
  constexpr double kRim = 1.5;
  constexpr std::uint8_t kAmber[] = {0xf5, 0x9e, 0x0b};
  constexpr std::uint8_t kRimColour[] = {0xff, 0xff, 0xff};
  constexpr std::uint8_t kMark[] = {0x1f, 0x29, 0x37};
  // Turns a distance from an edge (negative inside) into an opacity: -0.5 gives 1, 0 gives 0.5,
  // 0.5 gives 0. Distances are in units, so the soft edge of a 64-pixel icon is two pixels wide.
  const auto coverage = [](double signed_distance) { return std::clamp(0.5 - signed_distance, 0.0, 1.0); };
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      const double px = (x + 0.5 - cx) / unit;
      const double py = (y + 0.5 - cy) / unit;
      const double from_centre = std::hypot(px, py);
      const double badge = coverage(from_centre - kRadius);
      // Pixels outside the badge keep their bytes. Past this line badge is above 0, so the
      // division by out_alpha below cannot divide by zero.
      if (badge <= 0.0) continue;
      const double fill = coverage(from_centre - (kRadius - kRim));
      // The mark: a bar from -3.75 to 0.75 and a dot at 2.75, 2 units wide.
      const double bar = coverage(std::max(std::abs(px) - 1.0, std::max(-3.75 - py, py - 0.75)));
      const double dot = coverage(std::hypot(px, py - 2.75) - 1.1);
      const double mark = std::max(bar, dot) * fill;
      auto* pixel =
          reinterpret_cast<unsigned char*>(&marked.rgba[static_cast<std::size_t>(y * icon.width + x) * 4]);
      for (int c = 0; c < 3; ++c) {
        double badge_colour = kRimColour[c] + (kAmber[c] - kRimColour[c]) * fill;
        badge_colour += (kMark[c] - badge_colour) * mark;
        const double alpha = pixel[3] / 255.0;
        // Over what the icon shows there, weighed by the icon's own alpha.
        const double under = pixel[c] * alpha;
        // Source-over blending with straight alpha; the division undoes the weighting. Under a
        // half-covered edge, a fully transparent pixel gets out_alpha 0.5 and the pure badge
        // colour, not a darkened one.
        const double out_alpha = badge + alpha * (1.0 - badge);
        const double value = (badge_colour * badge + under * (1.0 - badge)) / out_alpha;
        pixel[c] = static_cast<unsigned char>(std::lround(std::clamp(value, 0.0, 255.0)));
      }
      // Alpha is written after the colour loop, since the three channels read the pixel's original
      // alpha.
      const double out_alpha = badge + pixel[3] / 255.0 * (1.0 - badge);
      pixel[3] = static_cast<unsigned char>(std::lround(255.0 * out_alpha));
    }
  }
  return marked;
}

std::expected<void, shell::ShellError> setup(shell::Application& app, std::optional<shell::TrayIcon> icon) {
  shell::TrayConfig tray;
  tray.id = kTrayIconId;
  tray.tooltip = kTrayTooltip;
  // Drawn before the next line moves the icon away.
  if (icon) tray.attention_icon = attention_icon_of(*icon);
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

void show_call_delivery(shell::Application& app, bool deliverable) {
  // Without a tray (it could not be made) there is nothing to show it on.
  (void)app.set_tray_attention(deliverable ? std::nullopt : std::optional<std::string>(kDeliveryOutageTitle));
}

void handle_tray_menu_event(shell::Application& app, std::string_view item_id) {
  if (item_id == kOpenItemId) {
    show_main_window(app);
  } else if (item_id == kQuitItemId) {
    app.exit(0);
  }
}

void show_main_window(shell::Application& app) {
  // Off the main thread the call posts itself and returns at once, so the window may still be
  // hidden when the caller goes on. The task holds a reference, so `app` must outlive it.
  if (!app.on_main_thread()) {
    app.run_on_main_thread([&app] { show_main_window(app); });
    return;
  }
  std::optional<shell::Window> main = app.get_window(shell::kMainWindowLabel);
  if (!main) return;
  // Failures are ignored on purpose: each step is worth trying on its own.
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

void handle_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != shell::kMainWindowLabel || event.kind != shell::WindowEventKind::CloseRequested)
    return;
  // The close is prevented first and the result of hide is dropped: if hiding fails, the window
  // stays open.
  event.prevent_close();
  (void)window.hide();
  if (std::optional<shell::Window> preview = window.app().get_window(shell::kPopupPreviewWindowLabel))
    (void)preview->close();
}

}  // namespace vir::background_runtime
