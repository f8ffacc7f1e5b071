#pragma once

// The pieces of start-up that `run` puts together: the four early states, the three hooks, the
// shell configuration made from the application context, and the run-event handler.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/application_context.h"
#include "ipc/ipc_dispatcher.h"
#include "shell/application.h"

namespace vir {

// CallDeliveryState, DialRequestState, LocalAccountScope and BusinessOAuthState, in that order, each
// empty. A type registered twice fails with the shell's "already being managed" text.
std::expected<void, shell::ShellError> register_startup_states(shell::ApplicationBuilder& builder);

// Filled once the context thread has built the context, before the shell runs the setup step.
struct ContextSlot {
  std::shared_ptr<const ApplicationContext> context;
};

// The setup step, then the window-event handler, then the IPC dispatcher.
void install_hooks(shell::ApplicationBuilder& builder, std::shared_ptr<const ContextSlot> context,
                   std::shared_ptr<IpcDispatcher> dispatcher);

// Test-flavour stand-ins for what the build fixes (empty in a production build).
struct ShellOverrides {
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> single_instance_key;
};

// The shell's configuration: identity, the windows created at start, the embedded assets, the access
// policy and the plug-in settings.
shell::ApplicationConfig shell_configuration(std::shared_ptr<const ApplicationContext> context,
                                             std::vector<std::string> argv, const ShellOverrides& overrides);

// The context's tray icon, else its default window icon.
std::optional<shell::TrayIcon> tray_icon_of(const ApplicationContext& context);

// Only the re-open of the application does something: the main window comes forward.
void handle_run_event(shell::Application& app, const shell::RunEvent& event);

}  // namespace vir
