/*
 * Assembles an application around a Backend, runs its life cycle and carries out its window, event
 * and IPC operations. build() takes the single-instance lock, starts the backend and adds the
 * plug-ins; run() then goes through begin(), the backend's loop and finish(). The list of labels
 * decides whether a window exists, and Window handles check it before they touch the backend.
 * Events, exit requests and IPC answers go through the poster, which runs them as tasks on the
 * main thread in posting order. finish() does its work once, whether run() or the destructor gets
 * there first.
 */
#include "shell/application.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "shell/application_internal.h"
#include "shell/shell_operations.h"
#include "shell/start_marks.h"

namespace vir::shell {

// ---------------------------------------------------------------------------------------------------
// State registry.

namespace detail {

// __cxa_demangle returns a malloc'd buffer, hence the free deleter. When it fails, the mangled
// name is returned, so the message still names the type.
std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

std::string already_managed_message(const std::type_info& type) {
  return "state for type '" + type_name(type) + "' is already being managed";
}

bool StateRegistry::insert(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex);
  return states.emplace(type, std::move(value)).second;
}

// The lock covers the lookup alone. try_state() drops the returned share and keeps a raw pointer,
// which stays valid as long as the registry holds the entry.
std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::lock_guard lock(mutex);
  auto found = states.find(type);
  return found == states.end() ? nullptr : found->second;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------
// IPC answers.

IpcResponder::Call::~Call() {
  // Runs when the last copy of the responder goes. If nobody has answered, the page gets a 500
  // instead of waiting on. finish is moved into the task because this object no longer exists when
  // the task runs.
  if (!answered.exchange(true)) {
    poster->post(
        [finish = std::move(finish)] { finish(500, json_string("IPC call was dropped without an answer")); });
  }
}

// The atomic exchange lets the first answer win, even when two threads answer at once. Later
// answers are dropped, so finish is moved out and called once.
void IpcResponder::Call::answer(int status, std::string body_json) {
  if (answered.exchange(true)) return;
  poster->post([finish = std::move(finish), status, body = std::move(body_json)] { finish(status, body); });
}

void IpcResponder::resolve(std::string json_text) const { call_->answer(200, std::move(json_text)); }
void IpcResponder::reject(int status, std::string json_text) const {
  // A rejection sent with 200 would read as success to the page, so it becomes 500; 403, for
  // example, passes unchanged.
  call_->answer(status == 200 ? 500 : status, std::move(json_text));
}
bool IpcResponder::answered() const { return call_->answered.load(); }

// ---------------------------------------------------------------------------------------------------
// Checks.

std::string json_string(std::string_view text) {
  // With the replace handler, invalid UTF-8 becomes the replacement character instead of making
  // dump() throw. Error answers are built with this inside catch blocks, where a new exception
  // would escape.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_app_route(std::string_view url) {
  if (url.empty() || url.front() != '/') return false;
  // Browsers read "//host" as a URL on another host and treat a backslash like a slash, so the
  // second character is checked too.
  if (url.size() > 1 && (url[1] == '/' || url[1] == '\\')) return false;
  // Where char is signed, bytes from 0x80 up are negative and would count as control characters;
  // the cast lets UTF-8 paths through.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

// A label is 1 to 128 bytes of ASCII letters, digits and "-_/:". Spaces, dots and non-ASCII bytes
// are refused.
bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > 128) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '/' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Builder.

ApplicationBuilder::ApplicationBuilder() : states_(std::make_shared<detail::StateRegistry>()) {}
ApplicationBuilder::~ApplicationBuilder() = default;

ApplicationBuilder& ApplicationBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
ApplicationBuilder& ApplicationBuilder::on_window_event(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}
ApplicationBuilder& ApplicationBuilder::invoke_handler(IpcHandler handler) {
  ipc_handler_ = std::move(handler);
  return *this;
}

std::unique_ptr<Backend> make_gtk_backend();

std::expected<std::unique_ptr<Application>, ShellError> ApplicationBuilder::build(ApplicationConfig config) {
  return build(std::move(config), make_gtk_backend());
}

// Moves the hooks out of the builder, so a second build() would start without them, while the
// state registry stays shared with the application. On an early error return, app is destroyed and
// its destructor runs finish() on whatever was set up so far.
std::expected<std::unique_ptr<Application>, ShellError> ApplicationBuilder::build(
    ApplicationConfig config, std::unique_ptr<Backend> backend) {
  std::unique_ptr<Application> app(new Application(std::move(config), states_));
  auto& in = *app->internal_;
  in.backend = std::move(backend);
  // The poster keeps a plain pointer to the backend; ~Internal clears it under the poster's mutex
  // before the backend is destroyed.
  in.poster->backend = in.backend.get();
  in.setup = std::move(setup_);
  in.window_hook = std::move(window_event_handler_);
  in.ipc = std::move(ipc_handler_);
  // The thread that calls build() is what on_main_thread() compares against, so run() belongs on
  // the same thread.
  in.main_thread = std::this_thread::get_id();
  const auto& cfg = app->config_;
  const auto& plugins = cfg.plugins;

  // The single instance comes first: a second start hands over before any window or tray exists.
  if (plugins.single_instance.enabled) {
    std::string key =
        plugins.single_instance.key.empty() ? cfg.bundle_identifier : plugins.single_instance.key;
    std::error_code error;
    // With the error_code overload, a working directory that has been deleted gives an empty path
    // instead of an exception.
    Handover self{cfg.argv, std::filesystem::current_path(error).native()};
    Application* handle = app.get();
    // The callback holds a plain pointer to the application, so single_instance must be stopped
    // before the application goes; finish() and ~Internal both see to that. The deep-link plug-in
    // gets the arguments first because the user callback then takes them by move.
    auto acquired = SingleInstance::acquire(key, self, [handle](Handover handover) {
      auto& internal = handle->internal();
      if (internal.deep_link) internal.deep_link->deliver_from_argv(handover.argv);
      const auto& callback = handle->config().plugins.single_instance.on_second_instance;
      if (callback) callback(*handle, std::move(handover.argv), std::move(handover.cwd));
    });
    if (!acquired) return std::unexpected(acquired.error());
    // The running instance has accepted the arguments. std::exit does not destroy local objects,
    // so app's destructor and its finish() do not run on this path.
    if (std::holds_alternative<HandedOver>(*acquired)) std::exit(0);
    in.single_instance = std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
    start_mark("single-instance-acquired");
  }

  if (auto started = in.backend->start(*app); !started) return std::unexpected(started.error());

  if (plugins.deep_link.enabled) {
    in.deep_link = std::make_unique<DeepLinkPlugin>(*app, plugins.deep_link, cfg.argv);
    if (plugins.deep_link.registration == SchemeRegistration::AtStart) {
      // Without the entry the desktop cannot hand links over; the program itself works all the same.
      if (auto registered = in.deep_link->register_schemes(); !registered)
        std::fprintf(stderr, "deep links are not registered with the desktop: %s\n",
                     registered.error().message.c_str());
    }
  }
  if (plugins.autostart.enabled)
    in.autostart = std::make_unique<AutostartPlugin>(cfg.bundle_identifier, cfg.product_name);
  if (plugins.updater) {
    auto updater = Updater::create(*plugins.updater);
    // Unlike a failed scheme registration, which is just logged, a failed updater ends the build.
    if (!updater) return std::unexpected(ShellError{"cannot start the updater: " + updater.error()});
    in.updater = std::move(*updater);
  }
  start_mark("shell-built");
  return app;
}

// ---------------------------------------------------------------------------------------------------
// Application.

Application::Application(ApplicationConfig config, std::shared_ptr<detail::StateRegistry> states)
    : config_(std::move(config)), states_(std::move(states)), internal_(std::make_unique<Internal>(*this)) {}

// finish() may call the run handler, which can come back into this object through internal(), so
// internal_ must still be set then. After a completed run() the call does nothing.
Application::~Application() {
  internal_->finish();
  internal_.reset();
}

int Application::run(RunEventHandler handler) {
  internal_->run_handler = std::move(handler);
  if (auto begun = internal_->begin(); !begun) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 begun.error().message.c_str());
    // The clean-up also runs after a failed start: windows already created are destroyed and the
    // handler still gets Exit, though not Ready.
    internal_->finish();
    return 1;
  }
  // An exit task that has already run during begin() called quit_loop() before there was a loop to
  // quit, so the loop is not entered at all.
  if (!internal_->exit_requested.load()) internal_->backend->run_loop();
  internal_->finish();
  int code = internal_->exit_code.load();
  if (internal_->restart_requested.load()) {
    auto program = current_executable();
    if (program) {
      // execv wants a null-terminated array of mutable pointers. They borrow the strings in
      // config_.argv, which outlive the call: {"app", "--x"} becomes app, --x, null. With no
      // recorded arguments, the program path serves as argv[0].
      std::vector<char*> argv;
      for (auto& arg : config_.argv) argv.push_back(arg.data());
      if (argv.empty()) argv.push_back(const_cast<char*>(program->c_str()));
      argv.push_back(nullptr);
      ::execv(program->c_str(), argv.data());
    }
    // Reached when the program's path is unknown or when execv returned, which it does only on
    // failure.
    std::fprintf(stderr, "restart failed: the program could not be started again\n");
    return 1;
  }
  return code;
}

// The Window returned is a handle made of the application and a label. It does not keep the window
// alive, so its methods look the label up again.
std::optional<Window> Application::get_window(std::string_view label) {
  if (!internal_->has_window(label)) return std::nullopt;
  return Window(*this, std::string(label));
}

std::vector<std::string> Application::window_labels() const { return internal_->labels; }

std::expected<Window, ShellError> Application::create_window(WindowConfig config) {
  // Copied first, because config is moved away before the handle is made.
  std::string label = config.label;
  if (auto created = internal_->create_window(std::move(config)); !created)
    return std::unexpected(created.error());
  return Window(*this, label);
}

std::optional<Monitor> Application::primary_monitor() const { return internal_->backend->primary_monitor(); }
std::vector<Monitor> Application::available_monitors() const {
  return internal_->backend->available_monitors();
}

void Application::emit(std::string_view event, std::string payload_json) {
  internal_->deliver(std::nullopt, std::string(event), std::move(payload_json));
}

void Application::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  internal_->deliver(std::string(label), std::string(event), std::move(payload_json));
}

ListenerId Application::listen(std::string event, EventHandler handler) {
  std::lock_guard lock(internal_->listeners_mutex);
  ListenerId id = internal_->next_listener++;
  // The handler sits behind a shared_ptr so that deliver() can take a share under the lock and
  // call it after releasing the lock.
  internal_->listeners.emplace(
      id, Internal::Listener{std::move(event), std::make_shared<EventHandler>(std::move(handler))});
  return id;
}

// A delivery that has already collected its handlers still calls this one once more after the
// erase, so what the handler captured must allow for that.
void Application::unlisten(ListenerId id) {
  std::lock_guard lock(internal_->listeners_mutex);
  internal_->listeners.erase(id);
}

void Application::run_on_main_thread(std::function<void()> task) { internal_->poster->post(std::move(task)); }
bool Application::on_main_thread() const { return std::this_thread::get_id() == internal_->main_thread; }

void Application::exit(int code) {
  internal_->poster->post([this, code] {
    auto& in = *internal_;
    // The first exit decides the code: after exit(3) and then exit(0), run() returns 3. The
    // ExitRequested event is sent once, before the loop is told to quit.
    if (in.exit_requested.exchange(true)) return;
    in.exit_code = code;
    in.run_event(RunEvent{RunEventKind::ExitRequested, false, code});
    in.backend->quit_loop();
  });
}

void Application::restart() {
  // Set before exit(0), since run() reads it after the loop. If another exit is already under way,
  // exit(0) has no effect but the flag still turns that exit into a restart.
  internal_->restart_requested = true;
  exit(0);
}

std::expected<void, ShellError> Application::create_tray(TrayConfig config) {
  return internal_->backend->create_tray(config);
}
void Application::remove_tray() { internal_->backend->remove_tray(); }
std::expected<void, ShellError> Application::set_tray_attention(std::optional<std::string> title) {
  return internal_->backend->set_tray_attention(std::move(title));
}

DeepLink* Application::deep_link() { return internal_->deep_link.get(); }
Autostart* Application::autostart() { return internal_->autostart.get(); }

std::expected<void, ShellError> Application::open_url(std::string_view url) {
  auto normalized = normalized_url(url);
  if (!normalized) return std::unexpected(normalized.error());
  return launch_opener(config_.plugins.opener.program, *normalized);
}

// ---------------------------------------------------------------------------------------------------
// Internal.

Application::Internal::~Internal() {
  // The listener thread calls into the application: stop it before anything else goes.
  single_instance.reset();
  // A responder that a handler has kept may still post an answer through the poster after this
  // object is gone. Taking the mutex keeps the pointer from changing while a holder of the lock is
  // using it.
  std::lock_guard lock(poster->mutex);
  poster->backend = nullptr;
}

std::expected<void, ShellError> Application::Internal::begin() {
  // Windows come before the setup hook, so the hook can already find them with get_window(). The
  // first failure stops the start and later windows are not tried.
  for (const auto& window : app.config().windows) {
    if (auto created = create_window(window); !created)
      return std::unexpected(
          ShellError{"cannot create window '" + window.label + "': " + created.error().message});
  }
  start_mark("windows-loading");
  if (setup) {
    if (auto done = setup(app); !done) return std::unexpected(done.error());
  }
  start_mark("setup-done");
  // Posted rather than called, so the mark is set when the main thread works through its tasks,
  // not while begin() is still running.
  if (start_marks_enabled()) poster->post([] { start_mark("main-loop-running"); });
  run_event(RunEvent{RunEventKind::Ready});
  return {};
}

void Application::Internal::finish() {
  if (finished) return;
  // Set before any work, so a nested call from a handler or a later one from the destructor
  // returns at once.
  finished = true;
  // Stops downloads in flight and waits for the updater's threads, which answer pages and emit.
  updater.reset();
  // Released before run() calls execv, so a restarted program can take the lock instead of handing
  // over to its predecessor.
  single_instance.reset();
  // Must precede the destruction of the windows: from here on window_destroyed() just tidies its
  // lists, without hook or event, and create_window() refuses new windows.
  shutting_down = true;
  if (backend) {
    backend->remove_tray();
    backend->destroy_all_windows();
  }
  labels.clear();
  close_left_to_pages.clear();
  // The labels are already cleared, so a handler that looks for a window during Exit finds none.
  run_event(RunEvent{RunEventKind::Exit, false, exit_code.load()});
  run_handler = nullptr;
}

void Application::Internal::run_event(const RunEvent& event) {
  if (run_handler) run_handler(app, event);
}

void Application::Internal::reopen(bool has_visible_windows) {
  run_event(RunEvent{RunEventKind::Reopen, has_visible_windows});
}

bool Application::Internal::has_window(std::string_view label) const {
  return std::ranges::find(labels, label) != labels.end();
}

std::expected<void, ShellError> Application::Internal::create_window(WindowConfig config) {
  if (shutting_down) return std::unexpected(ShellError{"the application is exiting"});
  if (!is_valid_label(config.label))
    return std::unexpected(ShellError{"invalid window label: " + config.label});
  if (has_window(config.label))
    return std::unexpected(ShellError{"a window labelled '" + config.label + "' already exists"});
  if (!is_app_route(config.url)) return std::unexpected(ShellError{"not an app route: " + config.url});
  // The label is not listed yet, so window events that the backend reports during creation are
  // ignored by window_event(). A failed creation leaves no label behind.
  if (auto created = backend->create_window(config); !created) return created;
  labels.push_back(config.label);
  if (config.close_requests == CloseRequests::LeaveToPages) close_left_to_pages.insert(config.label);
  // The label is listed before the event goes out, so the new window is among its receivers.
  deliver(std::nullopt, std::string(kWindowCreatedEvent), nlohmann::json{{"label", config.label}}.dump());
  return {};
}

// Queues one event: native listeners hear it first, then the target window, or all windows when
// target is empty. Listeners and windows are looked up when the task runs, not when the event is
// emitted.
void Application::Internal::deliver(std::optional<std::string> target, std::string event,
                                    std::string payload_json) {
  poster->post(
      [this, target = std::move(target), event = std::move(event), payload = std::move(payload_json)] {
        // Handlers are collected under the lock and called without it, so a handler may itself
        // call listen() or unlisten(), which take the same mutex.
        std::vector<std::shared_ptr<EventHandler>> handlers;
        {
          std::lock_guard lock(listeners_mutex);
          for (const auto& [id, listener] : listeners)
            if (listener.event == event) handlers.push_back(listener.handler);
        }
        for (const auto& handler : handlers) (*handler)(app, payload);
        if (target) {
          // The target may have closed between emit and delivery; the event is then dropped for
          // the page, though listeners have heard it.
          if (has_window(*target)) backend->dispatch(*target, event, payload);
          return;
        }
        // Iterates over a copy, so a change to labels during a dispatch cannot invalidate the
        // loop.
        for (const auto& label : std::vector<std::string>(labels)) backend->dispatch(label, event, payload);
      });
}

void Application::Internal::handle_ipc(IpcRequest request, IpcFinish finish) {
  // From here on the call gets an answer on each path: if no copy of the responder answers, the
  // destructor of its Call sends a 500.
  IpcResponder responder(std::make_shared<IpcResponder::Call>(poster, std::move(finish)));
  if (request.command.starts_with("plugin:")) {
    const AccessAuthority* access = app.config().access.get();
    // Without an access authority, commands starting with "plugin:" are all refused. Other
    // commands skip this check and go to the application's own handler.
    std::optional<std::string> refusal =
        access != nullptr ? access->check(request.caller_label, request.command)
                          : std::optional<std::string>("Command " + request.command + " not allowed by ACL");
    if (refusal) {
      responder.reject(403, json_string(*refusal));
      return;
    }
    try {
      run_shell_operation(*this, request, responder);
    } catch (...) {
      responder.reject(500, json_string("shell operation " + request.command + " failed"));
    }
    return;
  }
  if (!ipc) {
    responder.reject(404, json_string("command " + request.command + " not found"));
    return;
  }
  // Nothing may unwind into the web view's callbacks; an escaped exception still answers the call.
  std::string command = request.command;
  // The name was copied because request is moved into the handler and the catch block still needs
  // it. If the handler had answered before it threw, this rejection is ignored.
  try {
    ipc(app, std::move(request), responder);
  } catch (...) {
    responder.reject(500, json_string("command " + command + " failed"));
  }
}

// Handles a close request from the desktop or the program: it announces the request to listeners
// and pages, asks the window hook, and destroys the window unless something holds it back. A veto
// goes through the event object, which the hook receives by reference.
void Application::Internal::close_requested(const std::string& label, CloseOrigin origin) {
  if (!has_window(label) || shutting_down) return;
  deliver(std::nullopt, std::string(kWindowCloseRequestedEvent), nlohmann::json{{"label", label}}.dump());
  WindowEvent event{WindowEventKind::CloseRequested};
  if (window_hook) {
    Window window(app, label);
    window_hook(window, event);
  }
  // The pages were told; one of them closes the window once it has saved what it needs.
  if (origin == CloseOrigin::Desktop && close_left_to_pages.contains(label)) return;
  // The hook may have destroyed the window itself, so the label is checked again. For windows left
  // to their pages, a program close still arrives here, which is how a page's later close takes
  // effect.
  if (!event.close_prevented() && has_window(label)) (void)backend->act(label, WindowAction::Destroy);
}

// Translates a backend report into a page event and then calls the window hook. Reports for
// unlisted labels, or during shutdown, are dropped.
void Application::Internal::window_event(const std::string& label, WindowEvent event) {
  if (!has_window(label) || shutting_down) return;
  nlohmann::json payload{{"label", label}};
  switch (event.kind) {
    case WindowEventKind::Moved:
      payload["x"] = event.position.x;
      payload["y"] = event.position.y;
      deliver(std::nullopt, std::string(kWindowMovedEvent), payload.dump());
      break;
    case WindowEventKind::Resized:
      payload["width"] = event.size.width;
      payload["height"] = event.size.height;
      deliver(std::nullopt, std::string(kWindowResizedEvent), payload.dump());
      break;
    case WindowEventKind::Focused:
      payload["focused"] = event.focused;
      deliver(std::nullopt, std::string(kWindowFocusEvent), payload.dump());
      break;
    case WindowEventKind::ScaleFactorChanged:
      payload["scaleFactor"] = event.scale_factor;
      deliver(std::nullopt, std::string(kWindowScaleEvent), payload.dump());
      break;
    // No page event here: close_requested() and window_destroyed() send those two themselves. The
    // hook below still runs.
    case WindowEventKind::CloseRequested:
    case WindowEventKind::Destroyed:
      break;
  }
  if (window_hook) {
    Window window(app, label);
    window_hook(window, event);
  }
}

void Application::Internal::window_destroyed(const std::string& label) {
  auto found = std::ranges::find(labels, label);
  if (found == labels.end()) return;
  // Erased before the hook runs, so the Window it receives answers "window not found" to further
  // actions, and the label is free for a new window. A second report for the same label returns
  // above.
  labels.erase(found);
  close_left_to_pages.erase(label);
  if (shutting_down) return;
  WindowEvent event{WindowEventKind::Destroyed};
  if (window_hook) {
    Window window(app, label);
    window_hook(window, event);
  }
  deliver(std::nullopt, std::string(kWindowDestroyedEvent), nlohmann::json{{"label", label}}.dump());
}

// ---------------------------------------------------------------------------------------------------
// Window.

namespace {
ShellError window_gone(const std::string& label) { return ShellError{"window not found: " + label}; }
}  // namespace

// Generates the methods that differ in the action alone: check the label, then pass the action to
// the backend. destroy() thereby skips the close request, so neither the hook nor the pages can
// stop it, unlike close().
#define VIR_WINDOW_ACT(name, action)                                                       \
  std::expected<void, ShellError> Window::name() {                                         \
    if (!app_->internal().has_window(label_)) return std::unexpected(window_gone(label_)); \
    return app_->internal().backend->act(label_, WindowAction::action);                    \
  }
VIR_WINDOW_ACT(show, Show)
VIR_WINDOW_ACT(hide, Hide)
VIR_WINDOW_ACT(unminimize, Unminimize)
VIR_WINDOW_ACT(set_focus, Focus)
VIR_WINDOW_ACT(destroy, Destroy)
VIR_WINDOW_ACT(center, Center)
#undef VIR_WINDOW_ACT

std::expected<void, ShellError> Window::close() {
  if (!app_->internal().has_window(label_)) return std::unexpected(window_gone(label_));
  // Success means the request was made, not that the window is gone; the hook may have prevented
  // the close.
  app_->internal().close_requested(label_, CloseOrigin::Program);
  return {};
}

// A shown window that the program makes narrower or wider keeps its right edge where the user or
// the placement put it (pop-ups sit at the screen's right edge), inside its monitor's work area.
std::expected<void, ShellError> Window::set_size(LogicalSize size) {
  if (!app_->internal().has_window(label_)) return std::unexpected(window_gone(label_));
  auto& backend = *app_->internal().backend;
  // Read before resizing, since the old outer position and width are needed to find the right
  // edge.
  auto before = backend.geometry(label_);
  auto sized = backend.set_size(label_, size);
  // A hidden window, or one whose geometry cannot be read, is resized without being moved.
  if (!sized || !before || !before->visible) return sized;
  // The new size is logical and the geometry physical, hence the scaling. At scale 2, width 400
  // gives 800; from an inner width of 600 the change is 200. An outer width of 620 at x 1300
  // becomes 820 at x 1100, and the right edge stays at 1920.
  const auto inner_width = static_cast<std::int64_t>(std::lround(size.width * before->scale_factor));
  const std::int64_t change = inner_width - before->inner_size.width;
  if (change == 0) return sized;
  const std::int64_t outer_width = before->outer_size.width + change;
  std::int64_t x = before->outer_position.x - change;
  if (auto monitor = backend.current_monitor(label_)) {
    const std::int64_t left = monitor->work_area_position.x;
    // The inner min keeps the right edge inside the work area, and the outer max then wins. With a
    // work area from 0 to 1920 and an outer width of 2000, min gives at most -80 and max makes it
    // 0, so the left edge stays visible.
    x = std::max(left, std::min(x, left + monitor->work_area_size.width - outer_width));
  }
  return backend.set_physical_position(label_, PhysicalPosition{x, before->outer_position.y});
}
std::expected<void, ShellError> Window::set_min_size(std::optional<LogicalSize> size) {
  if (!app_->internal().has_window(label_)) return std::unexpected(window_gone(label_));
  return app_->internal().backend->set_min_size(label_, size);
}
std::expected<void, ShellError> Window::set_position(LogicalPosition position) {
  if (!app_->internal().has_window(label_)) return std::unexpected(window_gone(label_));
  return app_->internal().backend->set_position(label_, position);
}
std::expected<void, ShellError> Window::set_physical_position(PhysicalPosition position) {
  if (!app_->internal().has_window(label_)) return std::unexpected(window_gone(label_));
  return app_->internal().backend->set_physical_position(label_, position);
}

namespace {
// Shared path of the geometry getters: a missing label and a failed backend query both come back
// as errors, and pick runs just on a valid snapshot. Each call takes a new snapshot, so two
// getters in a row can see different states.
template <typename T, typename F>
std::expected<T, ShellError> query(Application& app, const std::string& label, F pick) {
  if (!app.internal().has_window(label)) return std::unexpected(window_gone(label));
  auto geometry = app.internal().backend->geometry(label);
  if (!geometry) return std::unexpected(geometry.error());
  return pick(*geometry);
}
}  // namespace

std::expected<PhysicalSize, ShellError> Window::inner_size() const {
  return query<PhysicalSize>(*app_, label_, [](const WindowGeometry& g) { return g.inner_size; });
}
std::expected<PhysicalSize, ShellError> Window::outer_size() const {
  return query<PhysicalSize>(*app_, label_, [](const WindowGeometry& g) { return g.outer_size; });
}
std::expected<PhysicalPosition, ShellError> Window::inner_position() const {
  return query<PhysicalPosition>(*app_, label_, [](const WindowGeometry& g) { return g.inner_position; });
}
std::expected<PhysicalPosition, ShellError> Window::outer_position() const {
  return query<PhysicalPosition>(*app_, label_, [](const WindowGeometry& g) { return g.outer_position; });
}
std::expected<double, ShellError> Window::scale_factor() const {
  return query<double>(*app_, label_, [](const WindowGeometry& g) { return g.scale_factor; });
}
std::expected<bool, ShellError> Window::is_visible() const {
  return query<bool>(*app_, label_, [](const WindowGeometry& g) { return g.visible; });
}
std::expected<bool, ShellError> Window::is_minimized() const {
  return query<bool>(*app_, label_, [](const WindowGeometry& g) { return g.minimized; });
}
std::expected<bool, ShellError> Window::is_focused() const {
  return query<bool>(*app_, label_, [](const WindowGeometry& g) { return g.focused; });
}
// An empty optional means the backend named no monitor for an existing window; a missing window is
// an error instead.
std::expected<std::optional<Monitor>, ShellError> Window::current_monitor() const {
  if (!app_->internal().has_window(label_)) return std::unexpected(window_gone(label_));
  return app_->internal().backend->current_monitor(label_);
}

}  // namespace vir::shell
