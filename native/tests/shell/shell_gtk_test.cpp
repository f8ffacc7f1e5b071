// Real windows under a display (xvfb-run -a dbus-run-session): pages from the asset table, the
// bootstrap bridge, IPC answers, the access authority, the CSP header and the navigation lock.

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <vector>

#include "shell/application.h"

namespace vir::test {
namespace {

using nlohmann::json;

// Just the exact value "1" counts; "0", "true" or an empty string leaves the variable without
// effect.
bool display_required() {
  const char* required = std::getenv("VIR_REQUIRE_DISPLAY");
  return required != nullptr && std::string_view(required) == "1";
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the test running. With DISPLAY missing and VIR_REQUIRE_DISPLAY=1 the test goes on
// instead of being skipped.
#define SKIP_WITHOUT_DISPLAY()                                                    \
  do {                                                                            \
    if (std::getenv("DISPLAY") == nullptr && !display_required())                 \
      GTEST_SKIP() << "no DISPLAY (set VIR_REQUIRE_DISPLAY=1 to make this fail)"; \
  } while (false)

// Leaves out 'unsafe-eval', so eval('1') throws in the page when this policy is in force, which is
// how kScript tells that the header arrived. 'unsafe-inline' is needed by the frame that the
// script builds: a srcdoc frame inherits the policy, and without its inline script no message
// would come back and the report would not be sent.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; connect-src 'self' ipc:; object-src 'none'";

// A module script runs after the document is parsed, so document.body exists when kScript appends
// its link and frame. The src must equal the key that FakeAssets::lookup knows.
constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
    "<script type=\"module\" src=\"/assets/app-00000000.js\"></script></head><body></body></html>";

constexpr std::string_view kScript = R"js(
const shell = window.__VIR_SHELL__;
const run = async () => {
  if (shell.label === 'call-popup') {
    await shell.invoke('popup-report', { label: shell.label, path: location.pathname });
    return;
  }
  const report = { label: shell.label, inShell: shell.inShell, frozen: Object.isFrozen(shell) };
  report.secure = window.isSecureContext;
  report.randomUUID = typeof crypto.randomUUID === 'function';
  try {
    eval('1');
    report.evalBlocked = false;
  } catch (error) {
    report.evalBlocked = true;
  }
  report.echo = await shell.invoke('echo', { value: 'grüß' });
  try {
    await shell.invoke('fail');
  } catch (error) {
    report.failure = error;
  }
  try {
    await shell.invoke('plugin:window|close');
  } catch (error) {
    report.acl = error;
  }
  let heard;
  const ping = new Promise((resolve) => (heard = resolve));
  await shell.listen('test://ping', (event) => heard(event));
  await shell.emit('test://ping', { n: 1 });
  report.ping = await ping;
  const link = document.createElement('a');
  link.href = 'https://example.com/oauth/authorize?x=1';
  link.target = '_blank';
  link.textContent = 'external';
  document.body.appendChild(link);
  link.click();
  report.frame = await new Promise((resolve) => {
    window.addEventListener('message', (event) => resolve(event.data));
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    frame.srcdoc =
      "<script>fetch('ipc://localhost/forbidden', { method: 'POST', body: '{}' })" +
      ".then((r) => parent.postMessage('status ' + r.status, '*'), () => parent.postMessage('blocked', '*'));<\/script>";
    document.body.appendChild(frame);
  });
  await shell.invoke('report', report);
  await shell.invoke('plugin:webview|create_webview_window', { label: 'call-popup', url: '/call-popup', visible: false });
  await shell.listen('test://navigation-decided', () => shell.invoke('still-here', { href: location.href }));
  location.href = 'http://127.0.0.1:65535/elsewhere';
};
run().catch((error) => shell.invoke('report', { error: String(error) }));
)js";

// Holds no entry for /call-popup, yet the popup must get a page there: the test relies on the
// shell falling back to /index.html for such a path.
class FakeAssets final : public shell::AssetProvider {
 public:
  std::optional<shell::Asset> lookup(std::string_view key) const override {
    if (key == "/index.html") return shell::Asset{"text/html", std::string(kPage), std::string(kPolicy)};
    if (key == "/assets/app-00000000.js")
      return shell::Asset{"application/javascript", std::string(kScript), {}};
    return std::nullopt;
  }
};

class FakeAuthority final : public shell::AccessAuthority {
 public:
  // Mutable because check is const. Each question is stored before it is answered, so refused
  // calls are on the list too, as "caller key", for example "main plugin:opener|open_url".
  mutable std::vector<std::string> asked;
  std::optional<std::string> check(std::string_view caller, std::string_view key) const override {
    asked.push_back(std::string(caller) + " " + std::string(key));
    static const std::set<std::string_view> granted{"plugin:event|listen", "plugin:event|emit",
                                                    "plugin:webview|create_webview_window"};
    // No value means allowed; a string is the refusal text that the page gets as its error. The
    // popup is refused whatever it asks, even the granted keys. The page's own commands such as
    // echo are not in the set, yet the test expects answers to them.
    if (caller == "main" && granted.contains(key)) return std::nullopt;
    return "Command " + std::string(key) + " not allowed by ACL";
  }
};

// The page's navigation away, watched on every view: the page hears when the shell has decided it, and
// every load the view starts after that decision is kept. A navigation the view goes on with reports its
// load start before the page's answer to that event arrives (seen here with WebKitGTK 2.50), so an
// answer with no load seen means the page stayed. Port 9 would not do: WebKit blocks it before asking.
constexpr std::string_view kForeignPage = "http://127.0.0.1:65535/elsewhere";

// Emission hooks see a signal on each view, also on views created later, where a plain connection
// would need the view to exist first. Both hooks keep a raw pointer to this object, so it must
// stay at its address and be destroyed while the application is still there; in the test it is
// declared after the application and so goes first.
class ForeignNavigation {
 public:
  explicit ForeignNavigation(shell::Application& app) : app_(app) {
    // Signals exist once their class does, which the first view would create only later.
    gpointer view_class = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
    decide_hook_ = g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                              on_decide_policy, this, nullptr);
    load_hook_ = g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0,
                                            on_load_changed, this, nullptr);
    g_type_class_unref(view_class);
  }
  ~ForeignNavigation() {
    g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), decide_hook_);
    g_signal_remove_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), load_hook_);
  }
  ForeignNavigation(const ForeignNavigation&) = delete;
  ForeignNavigation& operator=(const ForeignNavigation&) = delete;

  bool decided() const { return view_ != nullptr; }
  const std::vector<WebKitLoadEvent>& loads_after() const { return loads_after_; }

 private:
  // The values are the signal's arguments with the view in front: view, decision, decision type.
  // Returning TRUE keeps the hook installed; FALSE would remove it, so the cases that do not
  // matter return TRUE as well.
  static gboolean on_decide_policy(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    auto& self = *static_cast<ForeignNavigation*>(data);
    if (count < 3 || self.decided() ||
        g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
      return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || uri != kForeignPage) return TRUE;
    // Held without a reference, as it serves for comparison and is not used as a view. Setting it
    // also makes decided() true, so a second request for the same address sends no second event.
    self.view_ = g_value_get_object(&values[0]);
    // Hooks run before the handlers: the shell has decided once this emission is over.
    g_idle_add(
        [](gpointer data) -> gboolean {
          static_cast<ForeignNavigation*>(data)->app_.emit_to("main", "test://navigation-decided", "null");
          return G_SOURCE_REMOVE;
        },
        data);
    return TRUE;
  }

  static gboolean on_load_changed(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    auto& self = *static_cast<ForeignNavigation*>(data);
    // Loads before the decision, such as that of the app's own page, and loads in the popup's view
    // do not count.
    if (count >= 2 && self.decided() && g_value_get_object(&values[0]) == self.view_)
      self.loads_after_.push_back(static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1])));
    return TRUE;
  }

  shell::Application& app_;
  gulong decide_hook_ = 0;
  gulong load_hook_ = 0;
  gpointer view_ = nullptr;  // the view that was asked to go there, once it was
  std::vector<WebKitLoadEvent> loads_after_;
};

class ScopedHome {
 public:
  ScopedHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vir-gtk-XXXXXX").native();
    root_ = ::mkdtemp(pattern.data());
    // HOME gets the root itself, the other three a directory below it, such as root/data.
    for (auto [name, sub] : {std::pair{"HOME", ""},
                             {"XDG_DATA_HOME", "data"},
                             {"XDG_CACHE_HOME", "cache"},
                             {"XDG_CONFIG_HOME", "config"}}) {
      auto dir = root_ / sub;
      std::filesystem::create_directories(dir);
      ::setenv(name, dir.c_str(), 1);
    }
  }
  ~ScopedHome() {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }

 private:
  std::filesystem::path root_;
};

TEST(GtkShell, AnAppPageTalksToTheShellAndForeignContentCannot) {
  SKIP_WITHOUT_DISPLAY();
  ScopedHome home;

  shell::ApplicationConfig config;
  config.bundle_identifier = "de.zez-ov.cti.test";
  config.product_name = "Vir-Evazove";
  config.version = "0.1.13";
  config.windows.push_back(shell::WindowConfig{.label = "main", .title = "Vir-Evazove", .size = {800, 600}});
  config.assets = std::make_shared<FakeAssets>();
  auto authority = std::make_shared<FakeAuthority>();
  config.access = authority;
  config.plugins.single_instance.enabled = false;
  config.argv = {"shell_gtk_test"};

  json report;
  json popup_report;
  json still_here;
  std::vector<std::string> commands;
  shell::ApplicationBuilder builder;
  builder.invoke_handler(
      [&](shell::Application& app, shell::IpcRequest request, shell::IpcResponder responder) {
        commands.push_back(request.command);
        auto args = json::parse(request.body_json);
        if (request.command == "echo") {
          responder.resolve(json{{"caller", request.caller_label}, {"args", args}}.dump());
        } else if (request.command == "fail") {
          // The body is JSON text, hence the inner quotes; the page's catch receives the bare
          // string SOME_CODE.
          responder.reject(400, "\"SOME_CODE\"");
        } else if (request.command == "report") {
          report = args;
          responder.resolve("null");
        } else if (request.command == "popup-report") {
          popup_report = args;
          // The caller comes from the shell and the label from the page, so the later comparison
          // shows that both name the same window.
          popup_report["caller"] = request.caller_label;
          responder.resolve("null");
        } else if (request.command == "still-here") {
          still_here = args;
          responder.resolve("null");
        } else {
          responder.resolve("null");
        }
        // The popup's report and the main page's still-here can come in either order, so this is
        // checked after each command, and the last one in ends the loop. All three start as JSON
        // null.
        if (!report.is_null() && !popup_report.is_null() && !still_here.is_null()) app.exit(0);
      });
  auto app = builder.build(config);
  ASSERT_TRUE(app) << app.error().message;
  ForeignNavigation foreign(**app);
  // A stuck page must fail the test, not hang it.
  g_timeout_add_seconds(
      90,
      [](gpointer data) -> gboolean {
        static_cast<shell::Application*>(data)->exit(3);
        return G_SOURCE_REMOVE;
      },
      app->get());
  int code = (*app)->run();
  ASSERT_EQ(code, 0) << "timed out; report: " << report << " popup: " << popup_report
                     << " commands: " << json(commands);

  EXPECT_EQ(report["label"], "main");
  EXPECT_EQ(report["inShell"], true);
  EXPECT_EQ(report["frozen"], true);
  EXPECT_EQ(report["secure"], true);
  EXPECT_EQ(report["randomUUID"], true);
  EXPECT_EQ(report["evalBlocked"], true) << "the CSP header did not arrive";
  EXPECT_EQ(report["echo"], (json{{"caller", "main"}, {"args", {{"value", "grüß"}}}}));
  EXPECT_EQ(report["failure"], "SOME_CODE");
  EXPECT_EQ(report["acl"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(report["ping"], (json{{"event", "test://ping"}, {"payload", {{"n", 1}}}}));
  // Any other outcome passes, be it "blocked" or another status. The next check covers the other
  // half: the frame's command must not have reached the handler, which logs a command before
  // answering it.
  EXPECT_NE(report["frame"], "status 200");
  EXPECT_EQ(std::ranges::count(commands, "forbidden"), 0) << "a foreign frame reached the handler";

  // The link went to the opener's road (refused here by the policy), not to a new window.
  EXPECT_EQ(std::ranges::count(authority->asked, "main plugin:opener|open_url"), 1);
  EXPECT_EQ(popup_report, (json{{"label", "call-popup"}, {"path", "/call-popup"}, {"caller", "call-popup"}}));
  EXPECT_TRUE(foreign.decided()) << "the navigation never reached the shell";
  EXPECT_TRUE(foreign.loads_after().empty()) << "the view started loading the foreign page";
  EXPECT_EQ(still_here["href"], "vir://localhost/") << "navigation left the app's origin";
}

}  // namespace
}  // namespace vir::test
