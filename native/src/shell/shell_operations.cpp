/*
 * Carries out the shell operations a page asks for by a command of the form plugin:<name>|<op>.
 * run_shell_operation splits the command and parses its arguments, then run picks the plug-in's
 * function, which checks its arguments, calls the Application and returns JSON or an error text.
 * That result becomes one answer: status 200 with the JSON, or 400 with the text as a JSON string.
 * Updater operations leave this path early, because they answer later from the updater's thread
 * through a copy of the responder. Argument checks come before the effect, so a refused call
 * changes nothing.
 */
#include "shell/shell_operations.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace vir::shell {
namespace {

using nlohmann::json;
using Result = std::expected<json, ShellError>;

std::unexpected<ShellError> fail(std::string text) { return std::unexpected(ShellError{std::move(text)}); }

// An absent or null label means the calling window, so a page can act on its own window without
// naming it. A label of another type is an error and does not fall back to the caller.
std::expected<std::string, ShellError> target_label(const json& args, const std::string& caller) {
  auto found = args.find("label");
  if (found == args.end() || found->is_null()) return caller;
  if (!found->is_string()) return fail("label must be a string");
  return found->get<std::string>();
}

// An empty string passes; callers that cannot use one must test for it, as event_operation does.
std::expected<std::string, ShellError> required_string(const json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return fail(std::string(key) + " must be a string");
  return found->get<std::string>();
}

// Integers are accepted and widened to double. Null is refused here, unlike in the optional
// readers below.
std::expected<double, ShellError> required_number(const json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_number() || !std::isfinite(found->get<double>()))
    return fail(std::string(key) + " must be a number");
  return found->get<double>();
}

// Has three outcomes: an error for a wrong type, an empty optional for an absent or null key, and
// the number. Callers must test the outer expected before they look at the optional inside it.
std::expected<std::optional<double>, ShellError> optional_number(const json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || found->is_null()) return std::optional<double>();
  if (!found->is_number() || !std::isfinite(found->get<double>()))
    return fail(std::string(key) + " must be a number");
  return std::optional<double>(found->get<double>());
}

std::expected<std::optional<bool>, ShellError> optional_bool(const json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || found->is_null()) return std::optional<bool>();
  if (!found->is_boolean()) return fail(std::string(key) + " must be a boolean");
  return std::optional<bool>(found->get<bool>());
}

std::expected<LogicalSize, ShellError> size_argument(const json& args) {
  auto width = required_number(args, "width");
  if (!width) return std::unexpected(width.error());
  auto height = required_number(args, "height");
  if (!height) return std::unexpected(height.error());
  // Zero is refused along with negative values, so set_size and set_min_size are never called with
  // an empty side.
  if (*width <= 0 || *height <= 0) return fail("width and height must be positive");
  return LogicalSize{*width, *height};
}

json to_json(PhysicalPosition p) { return json{{"x", p.x}, {"y", p.y}}; }
json to_json(PhysicalSize s) { return json{{"width", s.width}, {"height", s.height}}; }
json to_json(const std::optional<Monitor>& monitor) {
  if (!monitor) return nullptr;
  return json{
      {"name", monitor->name},
      {"scaleFactor", monitor->scale_factor},
      {"position", to_json(monitor->position)},
      {"size", to_json(monitor->size)},
      {"workArea",
       {{"position", to_json(monitor->work_area_position)}, {"size", to_json(monitor->work_area_size)}}}};
}

template <typename T>
Result as_json(std::expected<T, ShellError> value) {
  if (!value) return std::unexpected(value.error());
  // The shell's own structs go through the to_json overloads above and plain values through json's
  // constructor. The branch not taken is not compiled for T, so a bool or double needs no to_json.
  // A new struct type must be added to this condition.
  if constexpr (std::is_same_v<T, PhysicalSize> || std::is_same_v<T, PhysicalPosition> ||
                std::is_same_v<T, std::optional<Monitor>>)
    return to_json(*value);
  else
    return json(*value);
}

// An operation without a value answers null, so the page still receives valid JSON.
Result done(std::expected<void, ShellError> result) {
  if (!result) return std::unexpected(result.error());
  return json(nullptr);
}

// The first three operations concern no single window and are answered before the label is read,
// so they work even when the label is wrong. Everything after them needs an existing window, and
// an unknown operation on an unknown label is therefore reported as a missing window.
Result window_operation(Application& app, std::string_view op, const json& args, const std::string& caller) {
  if (op == "available_monitors") {
    json list = json::array();
    for (const auto& monitor : app.available_monitors())
      list.push_back(to_json(std::optional<Monitor>(monitor)));
    return list;
  }
  if (op == "primary_monitor") return to_json(app.primary_monitor());
  if (op == "get_all_windows") return json(app.window_labels());

  auto label = target_label(args, caller);
  if (!label) return std::unexpected(label.error());
  auto window = app.get_window(*label);
  if (!window) return fail("window not found: " + *label);

  if (op == "show") return done(window->show());
  if (op == "hide") return done(window->hide());
  if (op == "unminimize") return done(window->unminimize());
  if (op == "set_focus") return done(window->set_focus());
  if (op == "close") return done(window->close());
  if (op == "destroy") return done(window->destroy());
  if (op == "center") return done(window->center());
  if (op == "set_size" || op == "set_min_size") {
    auto size = size_argument(args);
    if (!size) return std::unexpected(size.error());
    // Both operations share the size check; the inner test only picks which limit or size is set.
    return done(op == "set_size" ? window->set_size(*size) : window->set_min_size(*size));
  }
  if (op == "set_position") {
    auto x = required_number(args, "x");
    if (!x) return std::unexpected(x.error());
    auto y = required_number(args, "y");
    if (!y) return std::unexpected(y.error());
    return done(window->set_position(LogicalPosition{*x, *y}));
  }
  if (op == "inner_size") return as_json(window->inner_size());
  if (op == "outer_size") return as_json(window->outer_size());
  if (op == "inner_position") return as_json(window->inner_position());
  if (op == "outer_position") return as_json(window->outer_position());
  if (op == "scale_factor") return as_json(window->scale_factor());
  if (op == "is_visible") return as_json(window->is_visible());
  if (op == "is_minimized") return as_json(window->is_minimized());
  if (op == "is_focused") return as_json(window->is_focused());
  if (op == "current_monitor") return as_json(window->current_monitor());
  return fail("plugin:window|" + std::string(op) + " is not supported by this shell");
}

// Starts from WindowConfig's defaults and overwrites just what the page sent. The window is
// created in the last step, so a bad argument is refused before there is any window to undo.
Result create_webview_window(Application& app, const json& args) {
  WindowConfig config;
  auto label = required_string(args, "label");
  if (!label) return std::unexpected(label.error());
  auto url = required_string(args, "url");
  if (!url) return std::unexpected(url.error());
  config.label = *label;
  config.url = *url;
  if (auto title = args.find("title"); title != args.end() && !title->is_null()) {
    if (!title->is_string()) return fail("title must be a string");
    config.title = title->get<std::string>();
  }
  struct NumberField {
    const char* key;
    std::optional<double> value;
  };
  // The code below reads these by index, 0 and 1 for the size up to 6 and 7 for the maximum, so
  // the order here must not change without it.
  NumberField fields[] = {{"width", {}},    {"height", {}},    {"x", {}},        {"y", {}},
                          {"minWidth", {}}, {"minHeight", {}}, {"maxWidth", {}}, {"maxHeight", {}}};
  for (auto& field : fields) {
    auto value = optional_number(args, field.key);
    if (!value) return std::unexpected(value.error());
    field.value = *value;
    // The check covers x and y as well as the sizes; zero passes for all eight.
    if (field.value && *field.value < 0) return fail(std::string(field.key) + " must not be negative");
  }
  config.size.width = fields[0].value.value_or(config.size.width);
  config.size.height = fields[1].value.value_or(config.size.height);
  // One coordinate is enough to set a position, and the other becomes 0: x of 40 alone gives (40,
  // 0). With neither, the configured default stays. The minimum size below works the same way.
  if (fields[2].value || fields[3].value)
    config.position = LogicalPosition{fields[2].value.value_or(0), fields[3].value.value_or(0)};
  if (fields[4].value || fields[5].value)
    config.min_size = LogicalSize{fields[4].value.value_or(0), fields[5].value.value_or(0)};
  // A missing side gets a bound too large to matter: maxWidth of 900 alone gives 900 by 1000000,
  // which limits the width and in effect leaves the height free. A 0 here would do the opposite.
  if (fields[6].value || fields[7].value)
    config.max_size = LogicalSize{fields[6].value.value_or(1e6), fields[7].value.value_or(1e6)};

  struct BoolField {
    const char* key;
    bool* target;
  };
  // Each key is tied to the field it sets, so the loop can write through the pointer. An absent
  // key writes the field's own value back and so keeps the default.
  BoolField flags[] = {{"center", &config.center},
                       {"resizable", &config.resizable},
                       {"decorations", &config.decorations},
                       {"alwaysOnTop", &config.always_on_top},
                       {"skipTaskbar", &config.skip_taskbar},
                       {"focus", &config.focus},
                       {"visible", &config.visible}};
  for (const auto& flag : flags) {
    auto value = optional_bool(args, flag.key);
    if (!value) return std::unexpected(value.error());
    *flag.target = value->value_or(*flag.target);
  }
  auto close_on_request = optional_bool(args, "closeOnRequest");
  if (!close_on_request) return std::unexpected(close_on_request.error());
  // An empty optional does not equal false, so only an explicit false changes the setting; absent,
  // null and true all keep the default.
  if (*close_on_request == false) config.close_requests = CloseRequests::LeaveToPages;
  auto created = app.create_window(std::move(config));
  if (!created) return std::unexpected(created.error());
  return json(nullptr);
}

Result event_operation(Application& app, std::string_view op, const json& args) {
  auto event = required_string(args, "event");
  if (!event) return std::unexpected(event.error());
  if (event->empty()) return fail("event must not be empty");
  // These two are answered with null once the event name has been checked; nothing is recorded
  // here.
  if (op == "listen" || op == "unlisten") return json(nullptr);
  // The const args must not be indexed with a missing key, hence the contains test. The parser has
  // already checked the text as UTF-8, so this plain dump does not meet the invalid bytes that
  // would make it throw. An absent payload is sent as null.
  std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
  if (op == "emit") {
    app.emit(*event, std::move(payload));
    return json(nullptr);
  }
  if (op == "emit_to") {
    auto target = required_string(args, "target");
    if (!target) return std::unexpected(target.error());
    app.emit_to(*target, *event, std::move(payload));
    return json(nullptr);
  }
  return fail("plugin:event|" + std::string(op) + " is not supported by this shell");
}

// The order matters: a named application is refused first, then the URL must be canonical, then
// the scope decides, and only then is a process started. The scope and the opener receive the same
// string.
Result opener_operation(Application& app, std::string_view op, const json& args) {
  if (op != "open_url") return fail("plugin:opener|" + std::string(op) + " is not supported by this shell");
  auto url = required_string(args, "url");
  if (!url) return std::unexpected(url.error());
  if (auto with = args.find("with"); with != args.end() && !with->is_null())
    return fail("opening a URL with a named application is not allowed: " + *url);
  // Check and open the same text: the canonical form, which must be what the page sent.
  auto canonical = canonical_url(*url);
  if (!canonical) return std::unexpected(canonical.error());
  const auto& scope = app.config().plugins.opener.scope;
  // Without a configured scope function every URL is refused, so leaving it out closes the
  // operation rather than opening it.
  if (!scope || !scope(*canonical)) return fail("URL not allowed by the open-URL scope: " + *url);
  return done(launch_opener(app.config().plugins.opener.program, *canonical));
}

Result autostart_operation(Application& app, std::string_view op) {
  Autostart* autostart = app.autostart();
  // A null pointer is how the application reports that the plug-in is not available, so it must be
  // tested before any call.
  if (autostart == nullptr) return fail("the autostart plug-in is off");
  if (op == "enable") return done(autostart->enable());
  if (op == "disable") return done(autostart->disable());
  if (op == "is_enabled") return as_json(autostart->is_enabled());
  return fail("plugin:autostart|" + std::string(op) + " is not supported by this shell");
}

Result process_operation(Application& app, std::string_view op, const json& args) {
  if (!app.config().plugins.process.enabled) return fail("the process plug-in is off");
  if (op == "restart") {
    app.restart();
    return json(nullptr);
  }
  if (op == "exit") {
    auto code = optional_number(args, "code");
    if (!code) return std::unexpected(code.error());
    // Without a code the program exits with 0, and a fraction is cut off, so 2.9 becomes 2.
    app.exit(static_cast<int>(code->value_or(0)));
    return json(nullptr);
  }
  return fail("plugin:process|" + std::string(op) + " is not supported by this shell");
}

Result app_operation(Application& app, std::string_view op) {
  if (op == "version") return json(app.config().version);
  if (op == "name") return json(app.config().product_name);
  if (op == "identifier") return json(app.config().bundle_identifier);
  return fail("plugin:app|" + std::string(op) + " is not supported by this shell");
}

// The stage a failed updater operation reports when there is no updater to ask.
UpdateFailureCode stage_of(std::string_view op) {
  // The combined operation reports the download stage, the first of its two steps.
  if (op == "download" || op == "download_and_install") return UpdateFailureCode::DownloadFailed;
  if (op == "install") return UpdateFailureCode::InstallationFailed;
  return UpdateFailureCode::CheckFailed;
}

// Decides which calls go to the updater's thread. Another name under the updater plug-in goes on
// to run, matches nothing there and is refused as unsupported.
bool is_updater_operation(std::string_view op) {
  return op == "check" || op == "download" || op == "install" || op == "download_and_install";
}

// Runs on the updater's own thread and answers from there: a download may take minutes, and neither
// the main thread nor the shared workers may wait for it. Only the stage's code reaches the page.
void run_updater(Application::Internal& internal, std::string_view op, json args, const IpcRequest& request,
                 const IpcResponder& responder) {
  if (!internal.updater) {
    responder.reject(400, json_string(failure_code_text(stage_of(op))));
    return;
  }
  Application& app = internal.app;
  // The caller's label is copied because the callback runs after the request reference may have
  // gone. The application is held by reference and must outlive the updater's work.
  auto on_event = [&app, caller = request.caller_label](json event) {
    // Invalid UTF-8 is replaced by U+FFFD; the default handler would throw, here on the updater's
    // thread.
    app.emit_to(caller, kUpdaterDownloadEvent, event.dump(-1, ' ', false, json::error_handler_t::replace));
  };
  // This copy of the responder keeps the call open after run_updater returns. Were it dropped
  // without being used, the page would get the status 500 of an unanswered call.
  auto done = [responder, command = request.command](std::expected<json, UpdateFailure> result) {
    if (result) {
      responder.resolve(result->dump(-1, ' ', false, json::error_handler_t::replace));
      return;
    }
    std::fprintf(stderr, "%s failed: %s\n", command.c_str(), result.error().detail.c_str());
    responder.reject(400, json_string(failure_code_text(result.error().code)));
  };
  // op is a view into the request's command, so the updater is given a string of its own.
  internal.updater->run_async(std::string(op), std::move(args), std::move(on_event), std::move(done));
}

// The updater's offers are the only resources this shell hands out.
Result close_resource(Application::Internal& internal, const json& args) {
  auto rid = args.find("rid");
  // Only a non-negative integer counts: 5 is accepted, while -1, 5.0 and "5" are refused before
  // the conversion to UpdateId.
  if (rid == args.end() || !rid->is_number_unsigned()) return fail("rid must be a resource id");
  // Having no updater and an id that release turns down give the same answer, so the page cannot
  // tell the two apart.
  if (!internal.updater || !internal.updater->release(rid->get<UpdateId>()))
    return fail("no resource with id " + rid->dump());
  return json(nullptr);
}

// plugin and op point into the request's command and are valid only while that request lives; args
// owns its data.
struct ParsedCall {
  std::string_view plugin;
  std::string_view op;
  json args;
};

std::expected<ParsedCall, ShellError> parse(const IpcRequest& request) {
  // "plugin:<name>|<op>"
  std::string_view key = request.command;
  // The command must already start with plugin:, since the prefix is cut off without a test and a
  // shorter text would be undefined behaviour. From plugin:window|set_size this leaves
  // window|set_size, with the bar at index 6, and so the parts window and set_size.
  key.remove_prefix(std::string_view("plugin:").size());
  auto bar = key.find('|');
  if (bar == std::string_view::npos) return fail(request.command + " is not supported by this shell");
  ParsedCall call{key.substr(0, bar), key.substr(bar + 1), json::object()};
  // An empty body leaves args as an empty object, so operations without arguments need no body and
  // the readers can search it as usual.
  if (!request.body_json.empty()) {
    // With exceptions turned off, broken JSON comes back as a discarded value. Valid JSON such as
    // [1] is refused too, because the operations look up their arguments by key.
    call.args = json::parse(request.body_json, nullptr, false);
    if (call.args.is_discarded() || !call.args.is_object())
      return fail("the body of " + request.command +
                  " is unreadable: " + (call.args.is_discarded() ? "not JSON" : "not a JSON object"));
  }
  return call;
}

Result run(Application::Internal& internal, const IpcRequest& request, std::string_view plugin,
           std::string_view op, const json& args) {
  Application& app = internal.app;
  if (plugin == "window") return window_operation(app, op, args, request.caller_label);
  // An operation matched by neither line falls through the remaining tests to the refusal at the
  // end, as does an unknown plug-in.
  if (plugin == "webview") {
    if (op == "create_webview_window") return create_webview_window(app, args);
    if (op == "get_all_webviews") return json(app.window_labels());
  }
  if (plugin == "event") return event_operation(app, op, args);
  if (plugin == "opener") return opener_operation(app, op, args);
  if (plugin == "autostart") return autostart_operation(app, op);
  if (plugin == "process") return process_operation(app, op, args);
  if (plugin == "app") return app_operation(app, op);
  if (plugin == "resources" && op == "close") return close_resource(internal, args);
  return fail(request.command + " is not supported by this shell");
}

}  // namespace

void run_shell_operation(Application::Internal& internal, const IpcRequest& request,
                         const IpcResponder& responder) {
  auto call = parse(request);
  // Tested before run because these calls must not be answered here. Moving args away leaves op
  // intact, as it points into the request. A failed parse skips this block and becomes a rejection
  // below.
  if (call && call->plugin == "updater" && is_updater_operation(call->op)) {
    run_updater(internal, call->op, std::move(call->args), request, responder);
    return;
  }
  auto result = call ? run(internal, request, call->plugin, call->op, call->args)
                     : Result(std::unexpected(call.error()));
  if (result)
    responder.resolve(result->dump(-1, ' ', false, json::error_handler_t::replace));
  else
    responder.reject(400, json_string(result.error().message));
}

}  // namespace vir::shell
