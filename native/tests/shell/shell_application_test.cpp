/*
 * Drives the shell's Application through a HeadlessBackend. A typical test builds a Harness, sends
 * IPC calls or desktop events into the backend, turns the loop, then reads the answer, the
 * recorded page events or the backend's record of a window. Work is queued, so answers and events
 * may be checked only after run_pending. Shell operations, whose names start with "plugin:", are
 * decided by FakeAuthority from the caller's label and the command; the program's own commands go
 * to the builder's handler. The two Lifecycle tests leave the Harness out and call run themselves,
 * to see its exit code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "shell/application.h"
#include "shell/headless.h"

namespace vir::test {

// Stands outside the unnamed namespace because the duplicate-state error prints the type name, and
// the test expects plain 'vir::test::CallCounter' there.
struct CallCounter {
  int calls = 0;
};

namespace {

using nlohmann::json;
using shell::Application;
using shell::ApplicationBuilder;
using shell::ApplicationConfig;
using shell::HeadlessBackend;
using shell::IpcRequest;
using shell::IpcResponder;

// Grants by exact label, like the real policy; everything else is refused with the policy's text.
class FakeAuthority final : public shell::AccessAuthority {
 public:
  // Command first, then the window labels that may call it. Labels are compared byte for byte, so
  // "Main" does not match a grant for "main", and a command without an entry is refused for every
  // caller.
  std::map<std::string, std::set<std::string>> grants;
  std::optional<std::string> check(std::string_view caller, std::string_view key) const override {
    auto found = grants.find(std::string(key));
    if (found != grants.end() && found->second.contains(std::string(caller))) return std::nullopt;
    return "Command " + std::string(key) + " not allowed by ACL";
  }
};

// Opens each listed command to the three labels used by the tests. One of them,
// plugin:window|title, is granted although the shell does not offer it, which lets a test tell a
// refusal (403) from a granted command that fails (400).
std::shared_ptr<FakeAuthority> grant_all_windows() {
  auto authority = std::make_shared<FakeAuthority>();
  for (std::string key : {"plugin:window|show",
                          "plugin:window|hide",
                          "plugin:window|close",
                          "plugin:window|set_size",
                          "plugin:window|inner_size",
                          "plugin:window|set_position",
                          "plugin:window|outer_position",
                          "plugin:window|is_visible",
                          "plugin:window|scale_factor",
                          "plugin:window|get_all_windows",
                          "plugin:window|available_monitors",
                          "plugin:window|current_monitor",
                          "plugin:event|emit",
                          "plugin:event|emit_to",
                          "plugin:event|listen",
                          "plugin:webview|create_webview_window",
                          "plugin:app|version",
                          "plugin:process|exit",
                          "plugin:opener|open_url",
                          "plugin:window|title"})
    authority->grants[key] = {"main", "call-popup", "popup-preview"};
  // Replaces the set written by the loop, so of the three labels the preview alone may not close a
  // window. The refusal test depends on this.
  authority->grants["plugin:window|close"] = {"main", "call-popup"};
  return authority;
}

// Describes one main window. The tests rely on its numbers: the minimum of 760 by 520 is the size
// that a smaller set_size ends at.
ApplicationConfig test_config(std::shared_ptr<const shell::AccessAuthority> access) {
  ApplicationConfig config;
  config.bundle_identifier = "de.zez-ov.cti.test";
  config.product_name = "Vir-Evazove";
  config.version = "0.1.13";
  shell::WindowConfig main;
  main.label = "main";
  main.title = "Vir-Evazove";
  main.size = {1100, 720};
  main.min_size = shell::LogicalSize{760, 520};
  main.center = true;
  config.windows.push_back(main);
  config.access = std::move(access);
  // Every application built from this configuration has the same identifier, so the
  // single-instance handling stays off.
  config.plugins.single_instance.enabled = false;
  config.argv = {"vir-evazove"};
  return config;
}

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vir-shell-XXXXXX").native();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryDirectory() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An application on the headless backend, with its first ready turn done.
struct Harness {
  // The order matters. The raw pointer is taken before ownership moves into build, begin starts
  // the application, and run_pending does the ready turn. Events that the start itself sent to
  // pages are then thrown away, so a test sees those of its own steps.
  explicit Harness(ApplicationBuilder builder = {},
                   ApplicationConfig config = test_config(grant_all_windows())) {
    auto backend_owner = std::make_unique<HeadlessBackend>();
    backend = backend_owner.get();
    auto built = builder.build(std::move(config), std::move(backend_owner));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
    app = std::move(*built);
    auto begun = HeadlessBackend::begin(*app);
    EXPECT_TRUE(begun.has_value()) << (begun ? "" : begun.error().message);
    backend->run_pending();
    backend->clear_page_events();
  }

  // Calls `command` as the page of window `label` and turns the loop, so a handler that answers at
  // once has filled the answer on return. If a handler keeps its responder, status is still empty;
  // the shared answer can be read again after a later turn.
  std::shared_ptr<HeadlessBackend::Answer> call(std::string label, std::string command,
                                                json args = json::object()) {
    auto answer = backend->invoke(std::move(label), std::move(command), args.dump());
    backend->run_pending();
    return answer;
  }

  // Creates the window from main, so the configuration must grant main the create command. A
  // failed ASSERT leaves this helper only: the failure is recorded, but the calling test goes on.
  void open_popup(const std::string& label) {
    auto answer =
        call("main", "plugin:webview|create_webview_window", {{"label", label}, {"url", "/" + label}});
    ASSERT_EQ(answer->status, 200) << answer->body_json;
    backend->clear_page_events();
  }

  // Not owned. It points at the backend that was handed to build, so it must not be used once the
  // application is gone.
  HeadlessBackend* backend = nullptr;
  std::unique_ptr<Application> app;
};

// ---------------------------------------------------------------------------------------------------

TEST(StateRegistry, StatesAreFoundByTypeAndADuplicateStopsStartUp) {
  ApplicationBuilder builder;
  // States are kept by type, not by value, so the second manage below fails although it brings a
  // default counter instead of 3.
  ASSERT_TRUE(builder.manage<CallCounter>(CallCounter{3}));
  auto duplicate = builder.manage<CallCounter>();
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "state for type 'vir::test::CallCounter' is already being managed");

  Harness harness(std::move(builder));
  EXPECT_EQ(harness.app->state<CallCounter>().calls, 3);
  // A type that was not registered gives null here instead of an error; the same type is found
  // further down, after manage has added it.
  EXPECT_EQ(harness.app->try_state<std::string>(), nullptr);
  // At run time a second registration keeps the first instance.
  EXPECT_FALSE(harness.app->manage<CallCounter>(CallCounter{9}));
  EXPECT_EQ(harness.app->state<CallCounter>().calls, 3);
  EXPECT_TRUE(harness.app->manage<std::string>("later"));
  EXPECT_EQ(harness.app->state<std::string>(), "later");
}

TEST(AccessAuthority, RefusalTextReachesThePageAndTheOperationDoesNotRun) {
  Harness harness;
  harness.open_popup("popup-preview");
  struct Case {
    std::string caller;
    std::string key;
  };
  // The rows fail for different reasons: the preview is missing from the grant for close, the
  // second and fourth commands have no grant at all, and "Main" differs from "main" in case. All
  // of them must read as the same kind of refusal, naming the command.
  for (const auto& c : std::vector<Case>{{"popup-preview", "plugin:window|close"},
                                         {"main", "plugin:deep-link|register"},
                                         {"Main", "plugin:app|version"},
                                         {"main", "plugin:nothing|at_all"}}) {
    auto answer = harness.call(c.caller, c.key);
    EXPECT_EQ(answer->status, 403) << c.key;
    EXPECT_EQ(json::parse(answer->body_json), "Command " + c.key + " not allowed by ACL");
  }
  // The refused call named no window, so it was aimed at the caller's own. The preview must still
  // stand, which shows that the refusal came before the close took effect.
  EXPECT_NE(harness.backend->window("popup-preview"), nullptr);

  auto version = harness.call("popup-preview", "plugin:app|version");
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(json::parse(version->body_json), "0.1.13");
  // Granted but not offered by this shell: a fixed failure, never a fake success.
  auto title = harness.call("main", "plugin:window|title");
  EXPECT_EQ(title->status, 400);
}

TEST(IpcBridge, AShellOperationWithABodyThatIsNoJsonObjectIsRefusedAsUnreadable) {
  Harness harness;
  // Four bodies are valid JSON of the wrong kind, one is broken JSON, and the last is an object
  // holding a byte that is not valid UTF-8. Each must give 400 with a text that names the command,
  // not an exception.
  for (const std::string body : {"null", "[]", "42", "\"main\"", "{{{", "{\"label\":\"\xff\"}"}) {
    auto answer = harness.backend->invoke("main", "plugin:app|version", body);
    harness.backend->run_pending();
    EXPECT_EQ(answer->status, 400) << body;
    std::string text = json::parse(answer->body_json).get<std::string>();
    EXPECT_NE(text.find("unreadable"), std::string::npos) << text;
    EXPECT_NE(text.find("plugin:app|version"), std::string::npos) << text;
  }
  // A refused operation stays refused, whatever its body.
  auto refused = harness.backend->invoke("Main", "plugin:app|version", "[]");
  harness.backend->run_pending();
  EXPECT_EQ(refused->status, 403);
  // An empty body counts as a call without arguments, not as an unreadable one, so the version is
  // answered.
  auto without = harness.backend->invoke("main", "plugin:app|version", "");
  harness.backend->run_pending();
  EXPECT_EQ(json::parse(without->body_json), "0.1.13");
}

TEST(IpcBridge, EveryCallGetsExactlyOneAnswer) {
  ApplicationBuilder builder;
  // Holds responders past the end of the handler, which keeps their calls open. It is captured by
  // reference and so is declared before the harness, to outlive it.
  std::vector<IpcResponder> kept;
  // The command picks what happens to the responder: three answers in a row, none, a copy kept for
  // later, or one echo of the caller and arguments. A name that matches no branch would end like
  // "never".
  builder.invoke_handler([&](Application&, IpcRequest request, IpcResponder responder) {
    if (request.command == "twice") {
      responder.resolve("1");
      responder.reject(400, "\"late\"");
      responder.resolve("2");
    } else if (request.command == "never") {
      // dropped
    } else if (request.command == "later") {
      kept.push_back(responder);
    } else if (request.command == "echo") {
      responder.resolve(
          json{{"caller", request.caller_label}, {"args", json::parse(request.body_json)}}.dump());
    }
  });
  Harness harness(std::move(builder));

  auto twice = harness.call("main", "twice");
  // The first answer wins. The late reject and the second resolve change neither the count nor the
  // status nor the body.
  EXPECT_EQ(twice->answers, 1);
  EXPECT_EQ(twice->status, 200);
  EXPECT_EQ(twice->body_json, "1");

  auto never = harness.call("main", "never");
  // The last copy of the responder dies when the handler returns. That alone produces the 500, so
  // a page does not wait forever for a handler that forgot to answer.
  EXPECT_EQ(never->answers, 1);
  EXPECT_EQ(never->status, 500);
  EXPECT_EQ(json::parse(never->body_json), "IPC call was dropped without an answer");

  auto later = harness.call("main", "later");
  EXPECT_FALSE(later->status.has_value());
  // The worker has its own copy of the responder and answers away from the main thread. It is
  // joined first, so the reject has been made before the loop turns and delivers it.
  std::thread worker([responder = kept.front()] { responder.reject(400, "\"SOME_CODE\""); });
  worker.join();
  // Drops the remaining copy of a responder that has already answered. This must not add the 500
  // of a dropped call, hence the count of 1 below.
  kept.clear();
  harness.backend->run_pending();
  EXPECT_EQ(later->answers, 1);
  EXPECT_EQ(later->status, 400);
  EXPECT_EQ(json::parse(later->body_json), "SOME_CODE");

  auto echo = harness.call("main", "echo", {{"relayBaseUrl", "x"}});
  EXPECT_EQ(json::parse(echo->body_json), (json{{"caller", "main"}, {"args", {{"relayBaseUrl", "x"}}}}));
}

TEST(IpcBridge, ANameThatNoHandlerTakesIsRefusedWithTextNamingIt) {
  Harness harness;
  auto answer = harness.call("main", "no_such_command");
  // FakeAuthority has no grant for this name and would give 403, so the 404 shows that a name
  // without the "plugin:" prefix is not put to it. "twice" and "echo" above run without a grant
  // for the same reason.
  EXPECT_EQ(answer->status, 404);
  EXPECT_NE(json::parse(answer->body_json).get<std::string>().find("no_such_command"), std::string::npos);
}

TEST(Events, EmitReachesEveryPageAndNativeListenersEmitToOnlyTheTarget) {
  Harness harness;
  harness.open_popup("call-popup");
  std::vector<std::string> heard;
  harness.app->listen("rir://call-popup/ready",
                      [&](Application&, const std::string& payload) { heard.push_back(payload); });

  auto emitted = harness.call("call-popup", "plugin:event|emit",
                              {{"event", "rir://call-popup/ready"}, {"payload", "call-popup"}});
  ASSERT_EQ(emitted->status, 200);
  harness.backend->run_pending();
  // Labels go into a set because the order in which pages hear an event does not matter here. The
  // sender is expected in it too: call-popup hears its own event.
  std::set<std::string> reached;
  for (const auto& event : harness.backend->page_events()) {
    EXPECT_EQ(event.event, "rir://call-popup/ready");
    EXPECT_EQ(event.payload_json, "\"call-popup\"");
    reached.insert(event.label);
  }
  EXPECT_EQ(reached, (std::set<std::string>{"main", "call-popup"}));
  // Native listeners get the payload as JSON text, so a string arrives with its quotes and is
  // heard once for one emit.
  EXPECT_EQ(heard, std::vector<std::string>{"\"call-popup\""});

  harness.backend->clear_page_events();
  harness.call("main", "plugin:event|emit_to",
               {{"target", "call-popup"}, {"event", "rir://call-popup/message"}, {"payload", {{"a", 1}}}});
  harness.app->emit_to("main", "rir://relay/status", "{\"state\":\"connected\"}");
  harness.app->emit_to("nobody", "rir://relay/status", "null");
  harness.backend->run_pending();
  // Three events were sent to one target each, but "nobody" is not a window: that one disappears
  // without an error, and two are left in the order they were sent.
  ASSERT_EQ(harness.backend->page_events().size(), 2u);
  EXPECT_EQ(harness.backend->page_events()[0].label, "call-popup");
  EXPECT_EQ(harness.backend->page_events()[0].payload_json, "{\"a\":1}");
  EXPECT_EQ(harness.backend->page_events()[1].label, "main");
  EXPECT_EQ(harness.backend->page_events()[1].event, "rir://relay/status");
}

TEST(Windows, APreventedCloseKeepsTheWindowAndAnotherCloseDestroysIt) {
  ApplicationBuilder builder;
  std::vector<std::pair<std::string, shell::WindowEventKind>> seen;
  // The hook sees each event before the shell acts on it. Only main's close is held back and
  // turned into a hide; the pop-up's request passes unchanged and so ends in its destruction.
  builder.on_window_event([&](shell::Window& window, shell::WindowEvent& event) {
    seen.emplace_back(window.label(), event.kind);
    if (window.label() == "main" && event.kind == shell::WindowEventKind::CloseRequested) {
      event.prevent_close();
      (void)window.hide();
    }
  });
  Harness harness(std::move(builder));
  harness.open_popup("call-popup");

  harness.backend->request_close("main");
  harness.backend->run_pending();
  ASSERT_NE(harness.backend->window("main"), nullptr);
  EXPECT_FALSE(harness.backend->window("main")->visible);

  // No label is given, so the command closes the window of the page that calls it.
  auto closed = harness.call("call-popup", "plugin:window|close");
  EXPECT_EQ(closed->status, 200);
  harness.backend->run_pending();
  EXPECT_EQ(harness.backend->window("call-popup"), nullptr);
  EXPECT_EQ(harness.app->window_labels(), std::vector<std::string>{"main"});
  using enum shell::WindowEventKind;
  // main has no Destroyed entry because its close was prevented. The pop-up has both, the request
  // first, which also shows that a close asked for over IPC passes through the same hook as one
  // from the desktop.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, shell::WindowEventKind>>{
                      {"main", CloseRequested}, {"call-popup", CloseRequested}, {"call-popup", Destroyed}}));
  // Searched for, not read at a fixed index, since the record can hold other window events from
  // the steps above.
  bool destroyed_reached_main = false;
  for (const auto& event : harness.backend->page_events())
    if (event.event == "vir://window/destroyed" && event.label == "main" &&
        event.payload_json == "{\"label\":\"call-popup\"}")
      destroyed_reached_main = true;
  EXPECT_TRUE(destroyed_reached_main);
  // A window that is gone answers with an error, not a fake success.
  EXPECT_EQ(harness.call("main", "plugin:window|show", {{"label", "call-popup"}})->status, 400);
}

TEST(Windows, ADesktopCloseRequestIsLeftToThePagesOfAWindowCreatedSo) {
  ApplicationBuilder builder;
  std::vector<std::pair<std::string, shell::WindowEventKind>> seen;
  builder.on_window_event([&](shell::Window& window, shell::WindowEvent& event) {
    seen.emplace_back(window.label(), event.kind);
  });
  Harness harness(std::move(builder));
  auto create = [&](const std::string& label, json extra) {
    json args{{"label", label}, {"url", "/" + label}};
    args.update(extra);
    return harness.call("main", "plugin:webview|create_webview_window", args);
  };
  // A value of the wrong type is refused before a window exists, so the label is still free for
  // the next call.
  EXPECT_EQ(create("popup-preview", {{"closeOnRequest", "no"}})->status, 400);
  ASSERT_EQ(create("popup-preview", {{"closeOnRequest", false}})->status, 200);
  ASSERT_EQ(create("call-popup", {{"closeOnRequest", true}})->status, 200);
  harness.backend->clear_page_events();

  // The same desktop request goes to both windows. The one created with false stays and its pages
  // are told "close-requested"; the one created with true is destroyed.
  harness.backend->request_close("popup-preview");
  harness.backend->request_close("call-popup");
  harness.backend->run_pending();
  ASSERT_NE(harness.backend->window("popup-preview"), nullptr) << "the preview went before its page decided";
  EXPECT_EQ(harness.backend->window("call-popup"), nullptr);
  // Looks through everything recorded since the last clear, so an event from an earlier step still
  // counts. That is why "destroyed" is checked as absent first and as present after the page's
  // close.
  auto told_main = [&](std::string_view event, std::string_view payload) {
    return std::ranges::any_of(harness.backend->page_events(), [&](const HeadlessBackend::PageEvent& page) {
      return page.label == "main" && page.event == event && page.payload_json == payload;
    });
  };
  EXPECT_TRUE(told_main("vir://window/close-requested", "{\"label\":\"popup-preview\"}"));
  EXPECT_FALSE(told_main("vir://window/destroyed", "{\"label\":\"popup-preview\"}"));

  // The page decides: it saves, then closes the window itself; asking again is no loop.
  harness.backend->request_close("popup-preview");
  harness.backend->run_pending();
  ASSERT_NE(harness.backend->window("popup-preview"), nullptr);
  EXPECT_EQ(harness.call("main", "plugin:window|close", {{"label", "popup-preview"}})->status, 200);
  harness.backend->run_pending();
  EXPECT_EQ(harness.backend->window("popup-preview"), nullptr);
  EXPECT_TRUE(told_main("vir://window/destroyed", "{\"label\":\"popup-preview\"}"));
  using enum shell::WindowEventKind;
  // Two requests came from the desktop and the third from the page's own close command, which
  // passes the hook as well but then does destroy the window. The count has to be taken here,
  // because the steps below add more events for the same label.
  EXPECT_EQ(std::ranges::count(
                seen, std::pair<std::string, shell::WindowEventKind>{"popup-preview", CloseRequested}),
            3);
  EXPECT_EQ(
      std::ranges::count(seen, std::pair<std::string, shell::WindowEventKind>{"popup-preview", Destroyed}),
      1);

  // The program closes such a window at once (the main window's close takes the preview along), and a
  // new window of the same label starts with the default again.
  ASSERT_EQ(create("popup-preview", {{"closeOnRequest", false}})->status, 200);
  ASSERT_TRUE(harness.app->get_window("popup-preview")->close().has_value());
  harness.backend->run_pending();
  EXPECT_EQ(harness.backend->window("popup-preview"), nullptr);
  ASSERT_EQ(create("popup-preview", json::object())->status, 200);
  harness.backend->request_close("popup-preview");
  harness.backend->run_pending();
  EXPECT_EQ(harness.backend->window("popup-preview"), nullptr);
}

TEST(Windows, MovesReachTheHookAndEveryPage) {
  ApplicationBuilder builder;
  std::vector<shell::PhysicalPosition> moves;
  builder.on_window_event([&](shell::Window& window, shell::WindowEvent& event) {
    if (window.label() == "call-popup" && event.kind == shell::WindowEventKind::Moved)
      moves.push_back(event.position);
  });
  Harness harness(std::move(builder));
  harness.open_popup("call-popup");
  harness.backend->move_window("call-popup", {300, 200});
  harness.backend->run_pending();
  harness.backend->run_pending();
  // One move and two turns of the loop must leave one entry: the second turn does not report the
  // move again.
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].x, 300);
  std::set<std::string> told;
  // The payload is parsed before it is compared, so the order of its keys does not matter. The
  // label inside names the window that moved, while event.label names the page that was told; main
  // hears of the pop-up's move too.
  for (const auto& event : harness.backend->page_events())
    if (event.event == "vir://window/moved" &&
        json::parse(event.payload_json) == json{{"label", "call-popup"}, {"x", 300}, {"y", 200}})
      told.insert(event.label);
  EXPECT_EQ(told, (std::set<std::string>{"main", "call-popup"}));
}

TEST(Windows, SizesPositionsAndMonitorsAreAnsweredInPhysicalPixels) {
  Harness harness;
  // Pages set sizes and positions in logical pixels but read them back in physical ones. At a
  // factor of 2, a size of 900 by 600 comes back as 1800 by 1200.
  harness.backend->set_scale_factor(2);
  ASSERT_EQ(harness.call("main", "plugin:window|set_size", {{"width", 900}, {"height", 600}})->status, 200);
  EXPECT_EQ(json::parse(harness.call("main", "plugin:window|inner_size")->body_json),
            (json{{"width", 1800}, {"height", 1200}}));
  // The minimum size of the configuration holds.
  harness.call("main", "plugin:window|set_size", {{"width", 100}, {"height", 100}});
  // The minimum applies in logical pixels, before scaling: 100 by 100 is raised to 760 by 520,
  // which reads back as 1520 by 1040.
  EXPECT_EQ(json::parse(harness.call("main", "plugin:window|inner_size")->body_json),
            (json{{"width", 1520}, {"height", 1040}}));
  harness.call("main", "plugin:window|set_position", {{"x", 10}, {"y", 20}});
  EXPECT_EQ(json::parse(harness.call("main", "plugin:window|outer_position")->body_json),
            (json{{"x", 20}, {"y", 40}}));
  EXPECT_EQ(json::parse(harness.call("main", "plugin:window|scale_factor")->body_json), 2.0);
  auto monitors = json::parse(harness.call("main", "plugin:window|available_monitors")->body_json);
  ASSERT_EQ(monitors.size(), 1u);
  // The work area is scaled as well: 1920 by 1040 logical pixels give 3840 by 2080.
  EXPECT_EQ(monitors[0]["workArea"]["size"], (json{{"width", 3840}, {"height", 2080}}));
  EXPECT_EQ(monitors[0]["scaleFactor"], 2.0);
  EXPECT_EQ(json::parse(harness.call("main", "plugin:window|current_monitor")->body_json)["name"],
            "headless");
  // Bad arguments are refused, not guessed.
  EXPECT_EQ(harness.call("main", "plugin:window|set_size", {{"width", "wide"}, {"height", 1}})->status, 400);
}

TEST(Windows, AShownWindowKeepsItsRightEdgeWhenItsWidthChanges) {
  Harness harness;
  harness.open_popup("call-popup");
  // Sends a command from main to the pop-up by putting its label into the arguments, and expects
  // success. Commands that answer with an empty body give a null value, since parsing an empty
  // text would throw.
  auto window = [&](std::string command, json args = json::object()) {
    args["label"] = "call-popup";
    auto answer = harness.call("main", std::move(command), args);
    EXPECT_EQ(answer->status, 200) << answer->body_json;
    return answer->body_json.empty() ? json() : json::parse(answer->body_json);
  };
  struct Case {
    const char* what;
    double x;
    double width;
    // The old left edge plus the old width minus the new one, but not below 0: 1400 + 480 - 400 =
    // 1480, 1000 + 480 - 600 = 880, and 50 + 480 - 720 = -190, which becomes 0.
    std::int64_t expected_x;
  };
  // The work area is 1920 wide; the window starts 480 wide.
  for (const auto& c : std::vector<Case>{{"narrower: the left edge moves right", 1400, 400, 1480},
                                         {"wider: the left edge moves left", 1000, 600, 880},
                                         {"wider at the left edge: kept inside the work area", 50, 720, 0}}) {
    // From the second row on the window is already shown, so this reset to 480 can itself shift
    // it. The position is therefore set after the size, not before.
    window("plugin:window|set_size", {{"width", 480}, {"height", 430}});
    window("plugin:window|set_position", {{"x", c.x}, {"y", 100}});
    window("plugin:window|show");
    window("plugin:window|set_size", {{"width", c.width}, {"height", 430}});
    EXPECT_EQ(window("plugin:window|outer_position"), (json{{"x", c.expected_x}, {"y", 100}})) << c.what;
  }
  // A hidden window, still to be placed, is only sized.
  window("plugin:window|set_position", {{"x", 1400}, {"y", 100}});
  window("plugin:window|hide");
  // The last row left the window 720 wide. If it were still shown, shrinking it to 400 would push
  // the left edge to the right of 1400.
  window("plugin:window|set_size", {{"width", 400}, {"height", 430}});
  EXPECT_EQ(window("plugin:window|outer_position"), (json{{"x", 1400}, {"y", 100}}));
}

TEST(Windows, CreateWebviewWindowAcceptsOnlyAppRoutesAndFreeLabels) {
  Harness harness;
  struct Case {
    json args;
    int status;
  };
  // The order of the rows counts. The first creates call-popup, so the second fails on a label
  // already taken. The next three fail on their URL: another site, a "//" address that would name
  // another host, and the shell's own scheme written out in full. The last two have a label with a
  // space and no label at all.
  for (const auto& c : std::vector<Case>{{{{"label", "call-popup"},
                                           {"url", "/call-popup"},
                                           {"width", 420},
                                           {"height", 430},
                                           {"visible", false},
                                           {"alwaysOnTop", true},
                                           {"minWidth", 300},
                                           {"minHeight", 240}},
                                          200},
                                         {{{"label", "call-popup"}, {"url", "/call-popup"}}, 400},
                                         {{{"label", "other"}, {"url", "https://example.com/"}}, 400},
                                         {{{"label", "other"}, {"url", "//example.com/x"}}, 400},
                                         {{{"label", "other"}, {"url", "vir://localhost/"}}, 400},
                                         {{{"label", "bad label"}, {"url", "/"}}, 400},
                                         {{{"url", "/"}}, 400}}) {
    EXPECT_EQ(harness.call("main", "plugin:webview|create_webview_window", c.args)->status, c.status)
        << c.args;
  }
  const auto* popup = harness.backend->window("call-popup");
  ASSERT_NE(popup, nullptr);
  EXPECT_FALSE(popup->visible);
  EXPECT_TRUE(popup->config.always_on_top);
  EXPECT_EQ(popup->config.url, "/call-popup");
  // main comes first, then the pop-up. The refused rows must have left no window behind.
  EXPECT_EQ(json::parse(harness.call("main", "plugin:window|get_all_windows")->body_json),
            (json{"main", "call-popup"}));
  ASSERT_EQ(harness.call("main", "plugin:window|show", {{"label", "call-popup"}})->status, 200);
  EXPECT_EQ(json::parse(harness.call("call-popup", "plugin:window|is_visible")->body_json), true);
}

TEST(Lifecycle, SetupRunsAfterTheMainWindowExistsAndItsErrorStopsTheRun) {
  ApplicationBuilder builder;
  bool main_existed = false;
  builder.setup([&](Application& app) -> std::expected<void, shell::ShellError> {
    main_existed = app.get_window("main").has_value();
    return std::unexpected(shell::ShellError{"CREDENTIAL_VAULT_BUNDLE_IDENTIFIER_FORBIDDEN"});
  });
  // No Harness here: its constructor counts a failed start as a test failure, while this test
  // wants the start to fail.
  auto backend = std::make_unique<HeadlessBackend>();
  auto app = builder.build(test_config(grant_all_windows()), std::move(backend));
  ASSERT_TRUE(app);
  // The capture has to surround run, which prints the setup error itself and reports it by its
  // return value instead of throwing.
  testing::internal::CaptureStderr();
  int code = (*app)->run();
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(main_existed);
  EXPECT_NE(code, 0);
  EXPECT_EQ(printed,
            "Failed to setup app: error encountered during setup hook: "
            "CREDENTIAL_VAULT_BUNDLE_IDENTIFIER_FORBIDDEN\n");
}

TEST(Lifecycle, ExitEndsTheLoopWithItsCodeAfterTheExitRequest) {
  auto backend_owner = std::make_unique<HeadlessBackend>();
  HeadlessBackend* backend = backend_owner.get();
  ApplicationBuilder builder;
  std::vector<shell::RunEventKind> events;
  auto app = builder.build(test_config(grant_all_windows()), std::move(backend_owner));
  ASSERT_TRUE(app);
  // Queued before run, because run blocks until the application exits. The recorded events show
  // that Ready still comes ahead of the exit request.
  backend->post([&] { (*app)->exit(7); });
  int code = (*app)->run([&](Application&, const shell::RunEvent& event) { events.push_back(event.kind); });
  EXPECT_EQ(code, 7);
  using enum shell::RunEventKind;
  EXPECT_EQ(events, (std::vector<shell::RunEventKind>{Ready, ExitRequested, Exit}));
  // Exit takes the windows down too; no step of this test closes main.
  EXPECT_TRUE((*app)->window_labels().empty());
}

TEST(Tray, TheTrayIsKeptUntilExitAndItsMenuReachesTheHandler) {
  Harness harness;
  std::vector<std::string> chosen;
  shell::TrayConfig tray{"rir-cti-background-runtime",
                         "Vir-Evazove",
                         "",
                         std::nullopt,
                         {{"rir-cti-open", "Vir-Evazove öffnen", true}, {"rir-cti-quit", "Beenden", true}},
                         [&](Application&, const std::string& id) { chosen.push_back(id); }};
  ASSERT_TRUE(harness.app->create_tray(tray));
  ASSERT_TRUE(harness.backend->tray().has_value());
  // Calls the stored handler directly with the id of a menu entry, as a click would, and the
  // handler must get that id unchanged.
  harness.backend->tray()->on_menu_event(*harness.app, "rir-cti-quit");
  EXPECT_EQ(chosen, std::vector<std::string>{"rir-cti-quit"});
  // With one tray in place, creating a second must fail.
  EXPECT_FALSE(harness.app->create_tray(shell::TrayConfig{}));
}

}  // namespace
}  // namespace vir::test
