#pragma once

// Keeps the program running in the background: closing the main window only hides it, a tray icon
// with two items brings it back or quits, and the main window can be brought forward from anywhere.

#include <expected>
#include <optional>
#include <string_view>

#include "shell/tray.h"
#include "shell/window.h"

namespace vir::background_runtime {

inline constexpr std::string_view kTrayIconId = "rir-cti-background-runtime";
inline constexpr std::string_view kTrayTooltip = "Vir-Evazove";
inline constexpr std::string_view kOpenItemId = "rir-cti-open";
inline constexpr std::string_view kOpenItemText = "Vir-Evazove öffnen";
inline constexpr std::string_view kQuitItemId = "rir-cti-quit";
inline constexpr std::string_view kQuitItemText = "Beenden";
// The tray's title and tooltip while no call can reach the program.
inline constexpr std::string_view kDeliveryOutageTitle =
    "Vir-Evazove – Anrufe können gerade nicht zugestellt werden";

// Creates the tray icon with its menu, showing `icon` when there is one (and `icon` with a warning
// badge while it asks for attention). Fails with the shell's error.
std::expected<void, shell::ShellError> setup(shell::Application& app, std::optional<shell::TrayIcon> icon);

// `icon` with an amber warning badge in its lower right quarter.
shell::TrayIcon attention_icon_of(const shell::TrayIcon& icon);

// The tray asks for attention, with the outage title, while calls cannot be delivered, and shows its
// usual icon and tooltip again once they can (main thread). Nothing without a tray.
void show_call_delivery(shell::Application& app, bool deliverable);

// The tray menu handler: acts on the two tray ids only (main thread).
void handle_tray_menu_event(shell::Application& app, std::string_view item_id);

// Shows, un-minimises and focuses `main`, each step tried even when the one before failed; nothing
// when there is no `main`. From another thread the steps are posted to the main thread.
void show_main_window(shell::Application& app);

// A close request of `main` hides it instead (and closes an open pop-up preview); every other event
// of every window takes its normal course.
void handle_window_event(shell::Window& window, shell::WindowEvent& event);

}  // namespace vir::background_runtime
