/*
 * Turns the application context into what the shell needs to run: early states, hooks and one
 * configuration. The asset and access adapters and the opener's scope each hold the context by
 * shared pointer, so what they answer at run time comes from the same object the configuration was
 * built from. The setup hook differs: it holds a slot and looks inside only when the shell calls
 * it, because the context may not exist yet when the hooks are installed.
 */
#include "lib/startup.h"

#include <string_view>

#include "connectors/business_oauth.h"
#include "context/open_url_allow_list.h"
#include "context/updater_config.h"
#include "delivery/call_delivery.h"
#include "delivery/telephony_dial.h"
#include "desktop/background_runtime.h"
#include "desktop/invitation_link.h"
#include "identity/local_account_scope.h"
#include "lib/setup_step.h"

namespace vir {
namespace {

constexpr std::string_view kOpenUrlOperation = "plugin:opener|open_url";

class ContextAssets final : public shell::AssetProvider {
 public:
  explicit ContextAssets(std::shared_ptr<const ApplicationContext> context) : context_(std::move(context)) {}

  // The shell has decoded the request path and walks the fall-backs; the key is looked up as it is.
  std::optional<shell::Asset> lookup(std::string_view key) const override {
    // A key the context does not know gives nullopt, which leaves the shell free to try its next
    // fall-back.
    std::optional<ServedAsset> served = context_->serve_asset(key);
    if (!served) return std::nullopt;
    // The iterator pair sets the body's length, so zero bytes inside an image or font survive the
    // move into a string.
    return shell::Asset{served->mime_type, std::string(served->body.begin(), served->body.end()),
                        served->content_security_policy};
  }

 private:
  std::shared_ptr<const ApplicationContext> context_;
};

class ContextAccess final : public shell::AccessAuthority {
 public:
  explicit ContextAccess(std::shared_ptr<const ApplicationContext> context) : context_(std::move(context)) {}

  std::optional<std::string> check(std::string_view caller_label,
                                   std::string_view operation_key) const override {
    return context_->access_policy().refusal_for(caller_label, operation_key);
  }

 private:
  std::shared_ptr<const ApplicationContext> context_;
};

shell::WindowConfig window_config(const WindowSettings& settings) {
  shell::WindowConfig config;
  config.label = settings.label;
  config.title = settings.title;
  config.url = settings.url;
  config.size = {static_cast<double>(settings.width), static_cast<double>(settings.height)};
  // One positive bound is enough to set the pair: 400 by 0 becomes a minimum of 400 by 0, while 0
  // by 0 leaves min_size unset.
  if (settings.min_width > 0 || settings.min_height > 0)
    config.min_size =
        shell::LogicalSize{static_cast<double>(settings.min_width), static_cast<double>(settings.min_height)};
  if (settings.max_size)
    config.max_size = shell::LogicalSize{static_cast<double>(settings.max_size->first),
                                         static_cast<double>(settings.max_size->second)};
  if (settings.position)
    config.position = shell::LogicalPosition{static_cast<double>(settings.position->first),
                                             static_cast<double>(settings.position->second)};
  config.center = settings.center;
  config.resizable = settings.resizable;
  config.decorations = settings.decorations;
  config.always_on_top = settings.always_on_top;
  config.skip_taskbar = settings.skip_taskbar;
  config.focus = settings.focus;
  config.visible = settings.visible;
  return config;
}

}  // namespace

// Stops at the first type the builder refuses and returns that error; the types after it are then
// not registered.
std::expected<void, shell::ShellError> register_startup_states(shell::ApplicationBuilder& builder) {
  if (auto done = builder.manage<CallDeliveryState>(); !done) return done;
  if (auto done = builder.manage<DialRequestState>(); !done) return done;
  if (auto done = builder.manage<LocalAccountScope>(); !done) return done;
  return builder.manage<BusinessOAuthState>();
}

void install_hooks(shell::ApplicationBuilder& builder, std::shared_ptr<const ContextSlot> context,
                   std::shared_ptr<IpcDispatcher> dispatcher) {
  // The lambda shares the slot, not the context in it, and reads it when called. Copying the inner
  // pointer here would capture whatever the slot holds at installation, possibly null.
  builder.setup([context = std::move(context)](shell::Application& app) {
    std::optional<shell::TrayIcon> icon;
    // An empty slot is no error at this point: the setup step then receives no icon.
    if (context && context->context) icon = tray_icon_of(*context->context);
    return run_setup_step(app, std::move(icon));
  });
  builder.on_window_event(&background_runtime::handle_window_event);
  // The pointer moved into the handler keeps the dispatcher alive for as long as the shell holds
  // the handler.
  builder.invoke_handler([dispatcher = std::move(dispatcher)](shell::Application& app,
                                                              shell::IpcRequest request,
                                                              shell::IpcResponder responder) {
    dispatcher->handler()(app, std::move(request), std::move(responder));
  });
}

// `context` must not be null, as it is dereferenced at once. It is copied into the adapters and
// the scope, not moved, because later lines still read it.
shell::ApplicationConfig shell_configuration(std::shared_ptr<const ApplicationContext> context,
                                             std::vector<std::string> argv, const ShellOverrides& overrides) {
  const ApplicationConfiguration& configuration = context->configuration();
  shell::ApplicationConfig config;
  config.bundle_identifier = overrides.bundle_identifier.value_or(configuration.identifier);
  config.product_name = configuration.product_name;
  config.version = configuration.version;
  for (const WindowSettings& window : configuration.windows)
    if (window.create_at_start) config.windows.push_back(window_config(window));
  config.assets = std::make_shared<ContextAssets>(context);
  config.access = std::make_shared<ContextAccess>(context);
  config.argv = std::move(argv);

  shell::PluginSettings& plugins = config.plugins;
  plugins.single_instance.key = overrides.single_instance_key.value_or("");
  plugins.single_instance.on_second_instance = &invitation_link::handle_second_instance;
  plugins.deep_link.schemes = configuration.plugins.deep_link.desktop_schemes;
  // A test build never claims the scheme for itself in the desktop's handler list.
  plugins.deep_link.registration =
      VIR_TEST_FLAVOUR ? shell::SchemeRegistration::Never : shell::SchemeRegistration::AtStart;
  // Two gates in order: the policy must grant the operation to the main window, then the access it
  // returned must admit this URL. When the first refuses, the URL is not looked at. The lambda's
  // own copy of `context` keeps the policy alive after this function returns.
  plugins.opener.scope = [context](std::string_view url) {
    auto access = context->access_policy().check(
        AccessRequest{kOpenUrlOperation, shell::kMainWindowLabel, shell::kMainWindowLabel, std::nullopt});
    return access && admit_open_url(*access, url, std::nullopt).has_value();
  };
  // Without a readable program path there is no updater, and every updater call answers its code.
  if (auto updater = make_updater_config(*context)) plugins.updater = std::move(*updater);
  return config;
}

// The optional is filled on both paths. The pixels are copied into the result, so it does not
// depend on `context` afterwards.
std::optional<shell::TrayIcon> tray_icon_of(const ApplicationContext& context) {
  const std::optional<WindowIcon>& tray = context.tray_icon();
  const WindowIcon& icon = tray ? *tray : context.default_window_icon();
  return shell::TrayIcon{WindowIcon::kWidth, WindowIcon::kHeight,
                         std::string(icon.rgba.begin(), icon.rgba.end())};
}

void handle_run_event(shell::Application& app, const shell::RunEvent& event) {
  if (event.kind == shell::RunEventKind::Reopen) background_runtime::show_main_window(app);
}

}  // namespace vir
