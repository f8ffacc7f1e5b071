/*
 * Exercises how the program is put together at start-up, from the first managed states to a
 * complete application on a headless shell backend. The early tests call one function at a time:
 * state registration, building the context on its own thread, and turning that context into the
 * shell's configuration. The AssembledApp tests then start the whole program and drive it through
 * the backend, which queues window and command requests until they are pumped. Window, tray and
 * delivery state live in the shell that the fixture holds, so begin must have succeeded before a
 * test looks at them; the last test enters run instead.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "asset_table_builder.h"
#include "connectors/business_oauth.h"
#include "delivery/call_delivery.h"
#include "delivery/telephony_dial.h"
#include "desktop/background_runtime.h"
#include "identity/local_account_scope.h"
#include "lib/context_thread.h"
#include "lib/startup.h"
#include "shell/asset_protocol.h"
#include "support/headless_shell.h"
#include "support/temp_home.h"
#include "support/websocket_test_server.h"

namespace vir::test {
namespace {

using shell::HeadlessBackend;

TEST(StartupStates, TheFourEarlyStatesAreRegisteredEmptyAndOnlyOnce) {
  shell::ApplicationBuilder builder;
  // Works on a fresh builder, which holds none of these types yet; the repeat below fails because
  // the builder now does.
  ASSERT_TRUE(register_startup_states(builder).has_value());
  // A second registration of any of them stops start-up with the shell's text.
  auto again = register_startup_states(builder);
  ASSERT_FALSE(again.has_value());
  // The text names the type that collided first, so this also pins CallDeliveryState as the first
  // of the early states to be registered.
  EXPECT_EQ(again.error().message, "state for type 'vir::CallDeliveryState' is already being managed");

  shell::ApplicationBuilder other;
  // Here one type is taken by hand beforehand. The error then names LocalAccountScope and not
  // CallDeliveryState, which shows that the refusal depends on the type already present and not on
  // whether the function has run before.
  ASSERT_TRUE(other.manage<LocalAccountScope>().has_value());
  auto clash = register_startup_states(other);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message, "state for type 'vir::LocalAccountScope' is already being managed");
}

TEST(StartupStates, EachRunDrawsItsOwnBusinessOperationScope) {
  LocalAccountScope first;
  LocalAccountScope second;
  // No expected scope is passed and Optional accepts that, so the guard reports the scope which
  // the object holds itself. Two separately constructed objects must therefore differ.
  const platform::Uuid first_scope = first.guard_operation(std::nullopt, ScopeExpectation::Optional)->scope();
  const platform::Uuid second_scope =
      second.guard_operation(std::nullopt, ScopeExpectation::Optional)->scope();
  EXPECT_NE(first_scope, second_scope);
  EXPECT_TRUE(platform::is_version4(first_scope));
}

TEST(ContextThread, BuildsTheContextOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack_size = 0;
  bool on_other_thread = false;
  const auto caller = std::this_thread::get_id();
  // The callback writes to locals captured by reference, and the test reads them right after the
  // call. That holds only because the other thread has finished with them by the time
  // build_context_on_thread returns.
  auto built = build_context_on_thread([&]() -> std::expected<ApplicationContext, std::string> {
    pthread_attr_t attributes;
    // pthread_getattr_np is a GNU extension that describes a running thread, so it has to be
    // called inside the callback to see the new thread's stack. The attribute object it fills must
    // be destroyed again.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack_size);
    pthread_attr_destroy(&attributes);
    on_other_thread = std::this_thread::get_id() != caller;
    return build_application_context(compiled_embedded_asset_table());
  });
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_TRUE(on_other_thread);
  // A lower bound and not an equality, since the system may round the requested size up.
  EXPECT_GE(stack_size, kContextThreadStackBytes);
  EXPECT_EQ((*built)->configuration().identifier, "de.zez-ov.cti.test");
}

TEST(ContextThread, FailuresBecomeOneLine) {
  // The builder's plain string is wrapped: the kind says which stage failed, and the message is a
  // fixed prefix followed by the builder's own text, here "bad version".
  auto failed = build_context_on_thread([]() -> std::expected<ApplicationContext, std::string> {
    return std::unexpected(std::string("bad version"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ContextThreadFailure::Kind::BuildFailed);
  EXPECT_EQ(failed.error().message, "the generated application context failed during creation: bad version");

  // A stack the system cannot give is refused when the thread is created.
  auto no_thread = build_context_on_thread(
      []() -> std::expected<ApplicationContext, std::string> {
        // This text would surface as a BuildFailed error if the callback ran. The requested stack
        // of 2^62 bytes, 4 EiB, is beyond what a 64-bit Linux process can map, so the thread is
        // never created and the kind is ThreadUnavailable instead.
        return std::unexpected(std::string("unused"));
      },
      std::size_t{1} << 62);
  ASSERT_FALSE(no_thread.has_value());
  EXPECT_EQ(no_thread.error().kind, ContextThreadFailure::Kind::ThreadUnavailable);
  // The prefix says 8MiB although another size was requested here, so that part of the text is
  // fixed. What follows the colon is the variable part and is printed only on a mismatch.
  EXPECT_TRUE(no_thread.error().message.starts_with("unable to create thread with 8MiB stack: "))
      << no_thread.error().message;
}

TEST(ShellConfiguration, ComesFromTheApplicationContext) {
  // The three inputs are the context, the command line and the overrides. With empty overrides the
  // identifier stays the one that the context carries.
  shell::ApplicationConfig config =
      shell_configuration(program_context(), {"vir-evazove", "--automation"}, {});
  EXPECT_EQ(config.bundle_identifier, "de.zez-ov.cti.test");
  EXPECT_EQ(config.product_name, "Vir-Evazove");
  EXPECT_EQ(config.version, "0.1.13");
  // The command line is passed on whole, including the program name in first place.
  EXPECT_EQ(config.argv, (std::vector<std::string>{"vir-evazove", "--automation"}));

  ASSERT_EQ(config.windows.size(), 1u);
  const shell::WindowConfig& main = config.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Vir-Evazove");
  EXPECT_EQ(main.url, "/");
  EXPECT_EQ(main.size.width, 1100);
  EXPECT_EQ(main.size.height, 720);
  // Has to be an ASSERT: the next two lines dereference the optional, which would be undefined
  // behaviour if it were empty.
  ASSERT_TRUE(main.min_size.has_value());
  EXPECT_EQ(main.min_size->width, 760);
  EXPECT_EQ(main.min_size->height, 520);
  EXPECT_TRUE(main.center);

  // Plug-ins: a single instance per bundle identifier handing over to the invitation module, the
  // configured deep-link scheme (not claimed by a test build), the opener with the allow-list.
  EXPECT_TRUE(config.plugins.single_instance.enabled);
  EXPECT_EQ(config.plugins.single_instance.key, "");
  // Looks only at whether a callback is set; it is not called here.
  EXPECT_TRUE(static_cast<bool>(config.plugins.single_instance.on_second_instance));
  EXPECT_TRUE(config.plugins.deep_link.enabled);
  EXPECT_EQ(config.plugins.deep_link.schemes, std::vector<std::string>{"vir-evazove"});
  EXPECT_EQ(config.plugins.deep_link.registration, shell::SchemeRegistration::Never);
  EXPECT_TRUE(config.plugins.opener.enabled);
  EXPECT_TRUE(config.plugins.autostart.enabled);
  EXPECT_TRUE(config.plugins.process.enabled);
  ASSERT_TRUE(static_cast<bool>(config.plugins.opener.scope));
  EXPECT_FALSE(config.plugins.opener.scope("https://example.org/"));

  // The access authority is the context's policy, with its exact refusal.
  ASSERT_TRUE(config.access);
  // The result of check reads the other way round from most calls: no value means the command is
  // allowed, and a value is the refusal text. The label of the asking window is the first
  // argument.
  EXPECT_FALSE(config.access->check("main", "plugin:app|version").has_value());
  EXPECT_EQ(config.access->check("main", "plugin:process|exit"),
            "Command plugin:process|exit not allowed by ACL");
  // A value again means refused, so the popup window may not open links through the opener.
  EXPECT_TRUE(config.access->check("call-popup", "plugin:opener|open_url").has_value());

  // Assets by exact key, with the policy on the page.
  ASSERT_TRUE(config.assets);
  auto index = config.assets->lookup("/index.html");
  ASSERT_TRUE(index.has_value());
  // "text/html" has nine characters, so cutting there lets the type carry a parameter such as a
  // charset.
  EXPECT_EQ(index->mime_type.substr(0, 9), "text/html");
  EXPECT_TRUE(index->content_security_policy.has_value());
  EXPECT_FALSE(config.assets->lookup("/no-such-page").has_value());
}

TEST(ShellConfiguration, TestOverridesReplaceIdentifierAndInstanceKey) {
  // Aggregate initialisation fills the members in declaration order: first the bundle identifier,
  // then the key of the single-instance plug-in.
  ShellOverrides overrides{"de.zez-ov.cti.elsewhere", "run-42"};
  shell::ApplicationConfig config = shell_configuration(program_context(), {"vir-evazove"}, overrides);
  EXPECT_EQ(config.bundle_identifier, "de.zez-ov.cti.elsewhere");
  EXPECT_EQ(config.plugins.single_instance.key, "run-42");
}

// The page protocol as the program serves it: the shell's request handling over the context's table.
TEST(ShellConfiguration, RequestPathsAreDecodedOnceBeforeTheTableIsAsked) {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
  // literal. The path is made from the rewritten name.
  std::string pattern = (std::filesystem::temp_directory_path() / "vir-web-XXXXXX").native();
  const std::filesystem::path web = ::mkdtemp(pattern.data());
  const auto write = [&](const std::string& relative, const std::string& bytes) {
    std::filesystem::create_directories((web / relative).parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before the table is built from the directory.
    std::ofstream(web / relative, std::ios::binary) << bytes;
  };
  write("index.html", "<!doctype html><title>page</title>");
  write("assets/app-1a2b3c4d.js", "export const a = 1;");
  // A name that itself holds an escape: only a second decoding would lose it.
  write("assets/100%41.txt", "literal");
  auto built = assets::build_asset_table(web);
  // The source directory goes away before the first lookup, so what is served below must come from
  // the built table and not from disk.
  std::filesystem::remove_all(web);
  ASSERT_TRUE(built.has_value()) << built.error();
  // The view is made over the built table and the context over the view's table. Both stay in
  // scope until the last lookup of this test.
  const assets::BuiltAssetTableView view(*built);
  auto context = build_application_context(view.table());
  ASSERT_TRUE(context.has_value()) << context.error();
  const shell::ApplicationConfig config = shell_configuration(
      std::make_shared<const ApplicationContext>(std::move(*context)), {"vir-evazove"}, {});

  // One request path as it arrives, still escaped, and the bytes expected in answer.
  struct Case {
    std::string path;
    std::string served;
  };
  // The same bytes as index.html above. A path that matches no key is answered with this page, so
  // in the table below "page" stands for "not found as an asset".
  const std::string page = "<!doctype html><title>page</title>";
  // One decoding turns "/assets/100%2541.txt" into "/assets/100%41.txt", which is a real key; a
  // second would give "100A.txt" and lose it. "%2f" becomes a slash and "%61" an "a", so those
  // paths match too. "%2e%2e" becomes "..", which is compared as plain text and not resolved, so
  // the path finds no key.
  const std::vector<Case> cases = {
      {"/assets/100%2541.txt", "literal"},
      {"/assets/100%41.txt", page},  // that is "/assets/100A.txt"
      {"/assets%2fapp-1a2b3c4d.js", "export const a = 1;"},
      {"/assets%2Fapp-1a2b3c4d.js", "export const a = 1;"},
      {"/%61ssets/app-1a2b3c4d.js", "export const a = 1;"},
      {"/assets/%2e%2e/assets/app-1a2b3c4d.js", page},
      {"/%2e%2e/%2e%2e/etc/passwd", page},
      {"/assets/%252e%252e/index.html", page},
      {"/%252e%252e/assets/app-1a2b3c4d.js", page},
      {"/assets/app-1a2b3c4d.js%00", page},
      {"/assets/app-1a2b3c4d.js%00.html", page},
      {"/%00", page},
      {"/" + std::string(100'000, 'a'), page},
      {"/" + std::string(10'000, '%') + "2e", page},
      {"/" + std::string(4'000, '%') + "2541.txt", page},
  };
  for (const Case& c : cases) {
    // The shell's own function does the decoding and the fallback, while lookup on its own takes a
    // ready key. Messages show just the first 80 characters, as some paths are up to 100,000 long.
    auto asset = shell::find_asset(*config.assets, c.path);
    ASSERT_TRUE(asset.has_value()) << c.path.substr(0, 80);
    EXPECT_EQ(asset->bytes, c.served) << c.path.substr(0, 80);
  }
}

// Fixture holding the complete program on the headless backend. Members are destroyed in reverse
// order, so the shell goes first, while the job threads whose runner it was given and the
// temporary home still exist.
class AssembledApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = HeadlessShell::program(threads_.runner());
    ASSERT_TRUE(built.has_value()) << built.error().message;
    shell_.emplace(std::move(*built));
  }
  TempHome home_;
  JobThreads threads_;
  // Optional because the shell can be built only in SetUp, where a failure can be reported with
  // ASSERT.
  std::optional<HeadlessShell> shell_;
};

TEST_F(AssembledApp, TheThreeHooksAreInstalled) {
  shell::Application& app = shell_->app();
  HeadlessBackend& backend = shell_->backend();
  ASSERT_TRUE(HeadlessBackend::begin(app).has_value());

  // The setup step ran once the main window existed: the tray is there.
  ASSERT_NE(backend.window("main"), nullptr);
  ASSERT_TRUE(backend.tray().has_value());
  EXPECT_EQ(backend.tray()->id, "rir-cti-background-runtime");

  // The window-event handler keeps main.
  backend.request_close("main");
  // The close request is handled only when the pending work is run. Afterwards the window must
  // still exist but be hidden, which means that the handler turned the close into a hide.
  backend.run_pending();
  ASSERT_NE(backend.window("main"), nullptr);
  EXPECT_FALSE(backend.window("main")->visible);

  // The dispatcher: none of the program's commands is wired yet, so each is unknown by name.
  auto answer = backend.invoke("main", "get_business_operation_scope");
  backend.run_pending();
  // The error body is a JSON string, quotes included, so it is parsed before the comparison with
  // the plain text.
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(nlohmann::json::parse(answer->body_json), "command get_business_operation_scope not found");

  // Shell operations go through the policy first.
  auto refused = backend.invoke("main", "plugin:process|exit", "{}");
  backend.run_pending();
  EXPECT_EQ(nlohmann::json::parse(refused->body_json), "Command plugin:process|exit not allowed by ACL");
}

TEST_F(AssembledApp, ReopeningBringsTheHiddenMainWindowForward) {
  shell::Application& app = shell_->app();
  HeadlessBackend& backend = shell_->backend();
  ASSERT_TRUE(HeadlessBackend::begin(app).has_value());
  backend.request_close("main");
  backend.run_pending();
  ASSERT_FALSE(backend.window("main")->visible);

  // Ready and ExitRequested go through the same handler first, to show that the window is brought
  // back by Reopen and not by just any run event.
  handle_run_event(app, shell::RunEvent{shell::RunEventKind::Ready});
  handle_run_event(app, shell::RunEvent{shell::RunEventKind::ExitRequested});
  EXPECT_FALSE(backend.window("main")->visible);

  handle_run_event(app, shell::RunEvent{shell::RunEventKind::Reopen, false});
  EXPECT_TRUE(backend.window("main")->visible);
  EXPECT_TRUE(backend.window("main")->focused);
}

TEST_F(AssembledApp, TheTrayShowsWhileCallsCannotBeDeliveredAndStopsWhenDeliveryIsStopped) {
  using namespace std::chrono_literals;
  shell::Application& app = shell_->app();
  HeadlessBackend& backend = shell_->backend();
  ASSERT_TRUE(HeadlessBackend::begin(app).has_value());
  auto& delivery = app.state<CallDeliveryState>();
  // Shortens the time an outage must last before the tray reports it, so that the test need not
  // wait out the normal one. It is set before delivery starts.
  delivery.set_outage_grace(50ms);
  // Answers the WebSocket handshake with status 503, so the relay can reach the server but gets no
  // connection, which counts as an outage.
  WebSocketTestServer refusing(
      {.handshake = WebSocketTestServer::HandshakeAnswer::Reject, .reject_status = 503});
  // Declared after the server and therefore destroyed before it, so the runtime's work does not
  // outlive the server it talks to.
  platform::Runtime runtime(1);
  std::optional<shell::Window> main = app.get_window("main");
  ASSERT_TRUE(main.has_value());
  // Hidden, as the program mostly is: the tray still follows.
  backend.request_close("main");
  backend.run_pending();
  ASSERT_TRUE(call_delivery::start_call_delivery(
      app, delivery, runtime, "http://127.0.0.1:" + std::to_string(refusing.port()), std::string(64, 'T')));
  // The attention mark appears through work on the shell's loop, so the loop has to be pumped
  // while waiting; merely sleeping here would not show it.
  EXPECT_TRUE(shell_->pump_until([&] { return backend.tray_attention().has_value(); }));
  EXPECT_EQ(backend.tray_attention(), std::string(background_runtime::kDeliveryOutageTitle));
  EXPECT_EQ(backend.tray()->menu.size(), 2u);

  // Fetched before the stop, so that the wait below is for the relay that was running at this
  // point.
  auto task = delivery.relay_task();
  ASSERT_TRUE(call_delivery::stop_call_delivery(delivery));
  EXPECT_TRUE(task.wait_for(30s).has_value());
  // The end of the task is not enough: the tray is updated by the loop, so it is pumped until the
  // mark is gone.
  EXPECT_TRUE(shell_->pump_until([&] { return !backend.tray_attention().has_value(); }));
}

TEST_F(AssembledApp, QuittingFromTheTrayEndsTheRunWithStatusZero) {
  shell::Application& app = shell_->app();
  HeadlessBackend& backend = shell_->backend();
  // Once the loop runs: hide main, then choose "Beenden".
  backend.post([&] {
    // Posted before run is entered, since run does not return until the program quits. The menu
    // choice is posted from inside this callback so that it comes after the close request has been
    // queued.
    backend.request_close("main");
    backend.post([&] { backend.tray()->on_menu_event(app, "rir-cti-quit"); });
  });
  EXPECT_EQ(app.run(&handle_run_event), 0);
}

}  // namespace
}  // namespace vir::test
