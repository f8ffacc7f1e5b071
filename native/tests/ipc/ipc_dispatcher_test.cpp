/*
 * Drives the dispatcher through a headless shell with a table of test commands and checks each
 * answer's status, body and count. backend_->invoke queues a call and run_pending, on the test's
 * own thread, works it off. Synchronous commands run right there, while asynchronous ones are
 * handed to job threads and need a further run_pending before their answer arrives. Arguments are
 * read before the window rule is asked, and the command runs only after both have passed. RunLog
 * is the state shared between commands and tests, and its run counter proves that a refused call
 * never reached its command.
 */
#include "ipc/ipc_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless.h"
#include "support/eventually.h"
#include "support/headless_shell.h"

namespace vir::test {

// Test-only states and records; none of the program's commands is wired here.
struct RunLog {
  // Atomic because asynchronous commands write these from job threads. The flag keeps only the
  // most recent call's value, so a test has to look at it before making another call that sets it.
  std::atomic<int> runs{0};
  std::atomic<bool> ran_on_main_thread{false};
  std::unique_ptr<platform::Channel<int>> meeting;
};
// A state type that SetUp never hands to the builder, so looking it up has to fail.
struct NeverRegistered {};

enum class Shade { Light, Dark };

// The std::type_identity parameter selects the overload by target type. Shade belongs to this
// namespace, so argument-dependent lookup can find the function here. The match is exact, and a
// value that is no string compares unequal to both names, so a number gets the same error text as
// an unknown name.
std::expected<Shade, std::string> read_ipc_argument(const nlohmann::json& value, std::type_identity<Shade>) {
  if (value == "light") return Shade::Light;
  if (value == "dark") return Shade::Dark;
  return std::unexpected(std::string("unknown shade"));
}

// A reply record whose keys are listed out of alphabetical order, one level down too.
struct RoutedCall {
  std::string zone;
  int attempt = 0;
  std::vector<std::string> labels;
};

// ordered_json keeps keys in the order of insertion, so the order of these statements is the order
// in the answer. A plain json object would sort them as attempt, route, zone.
void to_json(nlohmann::ordered_json& json, const RoutedCall& call) {
  json["zone"] = call.zone;
  json["attempt"] = call.attempt;
  // The first use of json["route"] creates the nested object and the next line adds to it.
  // `direct` is no field of the record; it is derived and true only when there are no labels.
  json["route"]["via"] = call.labels;
  json["route"]["direct"] = call.labels.empty();
}

namespace {

using nlohmann::json;
using shell::HeadlessBackend;

// A code of the tests' own, so that a refusal by a window rule can be told from the free text the
// bridge writes itself.
constexpr Code kTestForbidden{"TEST_CALLER_FORBIDDEN"};

class IpcDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // hold_jobs_ is looked at for each job, so a test can hold back one call and let the next one
    // run. The lambda captures the fixture, which owns the dispatcher and so must outlive its use.
    dispatcher_ = std::make_shared<IpcDispatcher>([this](std::function<void()> job) {
      if (hold_jobs_)
        held_.push_back(std::move(job));
      else
        threads_.runner()(std::move(job));
    });
    add_commands(*dispatcher_);

    shell::ApplicationBuilder builder;
    ASSERT_TRUE(builder.manage<RunLog>().has_value());
    // Shared instead of handed over, because the fixture still needs the run time's executor for
    // the channel below.
    ASSERT_TRUE(builder.manage_shared(runtime_).has_value());
    builder.invoke_handler(dispatcher_->handler());
    shell::ApplicationConfig config;
    config.bundle_identifier = "de.zez-ov.cti.test";
    // These labels are the ones the window rules name. The tests use "stranger" as a caller
    // precisely because it is not among them.
    config.windows = {window_named("main", "/"), window_named("call-popup", "/call-popup"),
                      window_named("popup-preview", "/popup-preview")};
    config.plugins.single_instance.enabled = false;
    config.plugins.deep_link.enabled = false;
    config.plugins.autostart.enabled = false;
    auto backend = std::make_unique<HeadlessBackend>();
    // The plain pointer must be taken before build() receives the backend, since the unique_ptr is
    // empty after the move.
    backend_ = backend.get();
    auto app = builder.build(std::move(config), std::move(backend));
    ASSERT_TRUE(app.has_value()) << app.error().message;
    app_ = std::move(*app);
    ASSERT_TRUE(HeadlessBackend::begin(*app_).has_value());
    // Points into state that app_ owns, so it is valid only as long as app_ is.
    log_ = &app_->state<RunLog>();
    // The builder default-constructs RunLog, so the channel, which needs an executor, is put in
    // afterwards. The buffer of one value lets the sender's try_send succeed even if the receiver
    // is not waiting yet.
    log_->meeting = std::make_unique<platform::Channel<int>>(runtime_->executor(), 1);
  }

  void TearDown() override {
    // Joining comes first so that no job thread still uses the application. The run_pending after
    // it then delivers the answers those jobs queued, while app_ and the backend still exist.
    threads_.join();
    backend_->run_pending();
  }

  static void add_commands(IpcDispatcher& dispatcher) {
    // The rule is a plain list of labels without a wildcard, so a window added to the
    // configuration in SetUp is refused until it is listed here too.
    const WindowRule every_window({"main", "call-popup", "popup-preview"}, kTestForbidden);
    // Echoes what the bridge built, in the declared order.
    dispatcher.add(
        "echo_parameters", CommandMode::Sync, every_window,
        [](shell::Application& app, const shell::Window& caller, RunLog& log, std::string text,
           std::optional<platform::Uuid> scope, bool flag) -> CommandResult<json> {
          // The arguments arrive in the order of the descriptors after the lambda: application,
          // caller and log come from the shell, and the other three are read from the body. The
          // key for `scope` there is expectedAccountScope, so the names need not match.
          ++log.runs;
          log.ran_on_main_thread = app.on_main_thread();
          // write_ipc_answer turns the optional UUID into its JSON form, and a scope that is not
          // set becomes null.
          return json{
              {"caller", caller.label()}, {"text", text}, {"scope", write_ipc_answer(scope)}, {"flag", flag}};
        },
        app_parameter, caller_parameter, state_parameter<RunLog>("log"), argument<std::string>("text"),
        optional_argument<platform::Uuid>("expectedAccountScope"), argument<bool>("flag"));

    // Refuses every window but main with its own code, like the program's commands do.
    dispatcher.add(
        "main_only", CommandMode::Sync, main_window_only(kTestForbidden),
        [](RunLog& log, Shade) -> CommandResult<void> {
          // The shade has no name because its value does not matter. It is there so that a call
          // can be unreadable and come from the wrong window at the same time.
          ++log.runs;
          return {};
        },
        state_parameter<RunLog>("log"), argument<Shade>("shade"));
    dispatcher.add(
        "main_only_async", CommandMode::Async, main_window_only(kTestForbidden),
        [](RunLog& log) -> CommandResult<void> {
          // The same rule as main_only, on a plain function that runs on a job thread.
          ++log.runs;
          return {};
        },
        state_parameter<RunLog>("log"));
    dispatcher.add(
        "main_only_task", CommandMode::Async, main_window_only(kTestForbidden),
        [](RunLog& log) -> platform::Task<CommandResult<void>> {
          // The same command again as a coroutine, so that the window rule is also tested where
          // calling the command merely yields a task.
          ++log.runs;
          co_return CommandResult<void>{};
        },
        state_parameter<RunLog>("log"));
    // Takes no parameter at all, the calling window neither.
    dispatcher.add("popup_only", CommandMode::Sync, WindowRule({"call-popup"}, kTestForbidden),
                   []() -> CommandResult<std::string> { return std::string("served"); });

    dispatcher.add(
        "needs_missing_state", CommandMode::Sync, every_window,
        [](const shell::Window&, NeverRegistered&) -> CommandResult<void> { return {}; }, caller_parameter,
        state_parameter<NeverRegistered>("missing"));

    dispatcher.add(
        "answer_uuid", CommandMode::Sync, every_window,
        [](const shell::Window&) -> CommandResult<platform::Uuid> {
          // Parsed from upper case on purpose: the tests expect lower case, which shows that the
          // answer is formatted from the value and not passed through as text.
          return *platform::parse_uuid("0E8A7B52-4F9C-4D1E-9B2A-6C3D5E7F8A90");
        },
        caller_parameter);

    dispatcher.add(
        "answer_routed_calls", CommandMode::Sync, every_window,
        [](const shell::Window&) -> CommandResult<std::vector<RoutedCall>> {
          // The labels stand in reverse alphabetical order, so sorting them anywhere on the way
          // would change the answer.
          return std::vector<RoutedCall>{{"west", 2, {"b", "a"}}};
        },
        caller_parameter);

    dispatcher.add(
        "answer_nothing", CommandMode::Sync, every_window,
        [](const shell::Window&) -> CommandResult<std::optional<std::string>> { return std::nullopt; },
        caller_parameter);

    dispatcher.add(
        "answer_unwritable", CommandMode::Sync, every_window,
        [](const shell::Window&) -> CommandResult<std::string> { return std::string("\xff\xfe"); },
        caller_parameter);

    dispatcher.add(
        "answer_throws", CommandMode::Sync, every_window,
        [](const shell::Window&) -> CommandResult<int> { throw std::runtime_error("boom"); },
        caller_parameter);

    dispatcher.add(
        "slow_echo_async", CommandMode::Async, every_window,
        [](shell::Application& app, const shell::Window& caller, RunLog& log,
           std::string text) -> CommandResult<json> {
          ++log.runs;
          // Written on the thread that runs the command, which is how the test sees that the work
          // left the main thread.
          log.ran_on_main_thread = app.on_main_thread();
          return json{{"caller", caller.label()}, {"text", text}};
        },
        app_parameter, caller_parameter, state_parameter<RunLog>("log"), argument<std::string>("text"));

    // Waits on the run time's timer inside its task, then answers; two of them meet through a channel,
    // which only works when a waiting task holds no worker.
    dispatcher.add(
        "task_meeting", CommandMode::Async, every_window,
        [](const shell::Window& caller, RunLog& log,
           std::string role) -> platform::Task<CommandResult<json>> {
          // Waking for any other reason than the elapsed time ends the command with a refusal, so
          // an interrupted wait cannot pass for a success.
          if (co_await platform::sleep_for(std::chrono::milliseconds(1)) != platform::Wake::Elapsed)
            co_return std::unexpected(kTestForbidden);
          if (role == "sender") {
            // Only the arrival of the value matters; nothing checks the 7. try_send does not wait,
            // so it needs either a waiting receiver or the free place in the buffer.
            log.meeting->try_send(boost::system::error_code(), 7);
          } else {
            // The coroutine is suspended here and gives its worker back. If it blocked the only
            // worker instead, the sender could not run and the two would wait for ever.
            auto received = co_await platform::receive<int>(*log.meeting);
            if (!received) co_return std::unexpected(kTestForbidden);
          }
          co_return json{{"caller", caller.label()}, {"role", role}};
        },
        caller_parameter, state_parameter<RunLog>("log"), argument<std::string>("role"));

    dispatcher.add(
        "fail_async", CommandMode::Async, every_window,
        [](const shell::Window&) -> CommandResult<void> { return std::unexpected(kTestForbidden); },
        caller_parameter);
  }

  // For synchronous commands: one run_pending both runs the command and delivers the answer. The
  // answer object is shared with the backend and filled in later, and its status stays empty until
  // then.
  std::shared_ptr<HeadlessBackend::Answer> call(std::string label, std::string command,
                                                std::string body = "{}") {
    auto answer = backend_->invoke(std::move(label), std::move(command), std::move(body));
    backend_->run_pending();
    return answer;
  }

  // For asynchronous calls: waits for the task threads, then delivers their answers.
  std::shared_ptr<HeadlessBackend::Answer> call_async(std::string label, std::string command,
                                                      std::string body = "{}") {
    auto answer = backend_->invoke(std::move(label), std::move(command), std::move(body));
    // The first run hands the job to the threads and the second delivers its answer. Without the
    // join in between, the second could come before the job has finished and the status would
    // still be empty.
    backend_->run_pending();
    threads_.join();
    backend_->run_pending();
    return answer;
  }

  // Error texts and codes are sent as JSON strings, so the quotes and escapes have to be parsed
  // away before a comparison. A body that is no string makes get() throw and fails the test.
  static std::string text_of(const HeadlessBackend::Answer& answer) {
    return json::parse(answer.body_json).get<std::string>();
  }

  // One worker: a task command that held it while waiting would starve the other.
  std::shared_ptr<platform::Runtime> runtime_ = std::make_shared<platform::Runtime>(1);
  JobThreads threads_;
  bool hold_jobs_ = false;
  // Jobs taken over while hold_jobs_ is set. They run only when a test runs them itself.
  std::vector<std::function<void()>> held_;
  std::shared_ptr<IpcDispatcher> dispatcher_;
  std::unique_ptr<shell::Application> app_;
  // Not owned: the application built in SetUp holds the backend.
  HeadlessBackend* backend_ = nullptr;
  RunLog* log_ = nullptr;
};

TEST_F(IpcDispatcherTest, BuildsParametersInOrderAndHandsOverTheCallingWindow) {
  // The body also carries a key that the command does not declare. It is ignored and must not lead
  // to a refusal.
  auto answer = call("call-popup", "echo_parameters",
                     R"({"text":"hallo","expectedAccountScope":"0e8a7b52-4f9c-4d1e-9b2a-6c3d5e7f8a90",)"
                     R"("flag":true,"undeclared":[1,2]})");
  ASSERT_EQ(answer->status, 200);
  // Counts how often the call was answered, so a second answer to the same call would be noticed.
  EXPECT_EQ(answer->answers, 1);
  EXPECT_EQ(json::parse(answer->body_json), (json{{"caller", "call-popup"},
                                                  {"text", "hallo"},
                                                  {"scope", "0e8a7b52-4f9c-4d1e-9b2a-6c3d5e7f8a90"},
                                                  {"flag", true}}));
  EXPECT_EQ(log_->runs, 1);
  EXPECT_TRUE(log_->ran_on_main_thread);
}

TEST_F(IpcDispatcherTest, AnAbsentOrNullOptionalArgumentIsNone) {
  // A missing key and an explicit null mean the same for an optional argument. Text that is no
  // UUID is still an error, as the next test shows.
  for (std::string body :
       {R"({"text":"a","flag":false})", R"({"text":"a","flag":false,"expectedAccountScope":null})"}) {
    auto answer = call("main", "echo_parameters", body);
    ASSERT_EQ(answer->status, 200) << body;
    EXPECT_TRUE(json::parse(answer->body_json)["scope"].is_null()) << body;
  }
}

TEST_F(IpcDispatcherTest, TheFirstUnreadableParameterIsRefusedWithFreeTextBeforeTheCommandRuns) {
  struct Case {
    std::string label;
    std::string body;
    std::vector<std::string> named;  // what the refusal must name
  };
  // Covers a missing key, a wrong JSON type and text that cannot be converted. Each refusal must
  // name both the parameter and the command, so that the reader can find the faulty call.
  const std::vector<Case> cases = {
      {"main", R"({"flag":true})", {"text", "echo_parameters", "missing required key"}},
      {"main", R"({"text":7,"flag":true})", {"text", "echo_parameters"}},
      {"main",
       R"({"text":"a","flag":true,"expectedAccountScope":"not-a-uuid"})",
       {"expectedAccountScope", "echo_parameters"}},
      {"main", R"({"text":"a","flag":"yes"})", {"flag", "echo_parameters"}},
      // Both `text` and `flag` are wrong: only the first in the declared order is named.
      {"main", R"({"text":1,"flag":1})", {"`text`"}},
  };
  for (const Case& c : cases) {
    auto answer = call(c.label, "echo_parameters", c.body);
    ASSERT_TRUE(answer->status.has_value()) << c.body;
    EXPECT_NE(*answer->status, 200) << c.body;
    EXPECT_EQ(answer->answers, 1);
    std::string text = text_of(*answer);
    for (const auto& word : c.named) EXPECT_NE(text.find(word), std::string::npos) << text;
    // This is the row with two bad values. Reading stops at the first, so `flag` may not appear in
    // the text even though it is wrong too.
    if (c.body == R"({"text":1,"flag":1})") {
      EXPECT_EQ(text.find("`flag`"), std::string::npos) << text;
    }
  }
  // Checked once after all rows, since a single run in any of them would leave the counter above
  // zero.
  EXPECT_EQ(log_->runs, 0);
}

TEST_F(IpcDispatcherTest, ABodyThatIsNoJsonObjectIsRefusedAsUnreadableForEveryCommand) {
  // Three kinds of bad body: valid JSON that is no object, text that is no JSON or no UTF-8, and
  // an object followed by a second one. The last would pass with a parser that stops after the
  // first value.
  const std::vector<std::string> bodies = {"null",
                                           "[]",
                                           "42",
                                           R"("text")",
                                           "true",
                                           "{{{",
                                           "not json",
                                           R"(["text","a"])",
                                           "{\"text\":\"\xff\"}",
                                           "\xff\xfe",
                                           R"({"text":"a"} {})"};
  // Synchronous and asynchronous commands, with and without declared arguments. answer_uuid and
  // fail_async take nothing from the body, yet it is refused for them as well.
  for (const std::string command : {"echo_parameters", "answer_uuid", "slow_echo_async", "fail_async"}) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(command + " " + body);
      // call_async also serves the synchronous commands here, as the extra join and run_pending do
      // nothing when no job was started.
      auto answer = call_async("main", command, body);
      ASSERT_TRUE(answer->status.has_value());
      EXPECT_EQ(*answer->status, 400);
      EXPECT_EQ(answer->answers, 1);
      std::string text = text_of(*answer);
      EXPECT_NE(text.find("unreadable"), std::string::npos) << text;
      EXPECT_NE(text.find(command), std::string::npos) << text;
      // A bad body may not be taken for an empty set of arguments; that would blame a missing key
      // and hide the real cause.
      EXPECT_EQ(text.find("missing required key"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(log_->runs, 0);

  // No body at all is a call without arguments.
  auto without = call("main", "answer_uuid", "");
  // The empty string is thus accepted where the text null is refused.
  EXPECT_EQ(without->status, 200);
  EXPECT_EQ(without->body_json, R"("0e8a7b52-4f9c-4d1e-9b2a-6c3d5e7f8a90")");
}

// Which of two values a reader would see is the parser's choice; the bridge takes neither.
TEST_F(IpcDispatcherTest, ARepeatedKeyAnywhereInTheArgumentsIsRefusedWithoutRepeatingThem) {
  // The second body repeats a key deep inside a value that no command declares, and with equal
  // values. Neither the depth nor the equality excuses it.
  for (const std::string body : {R"({"text":"s3cr3t","text":"s3cr3t-2","flag":true})",
                                 R"({"text":"a","flag":true,"undeclared":[{"k":"s3cr3t","k":"s3cr3t"}]})"}) {
    auto answer = call("main", "echo_parameters", body);
    EXPECT_EQ(answer->status, 400) << body;
    const std::string text = text_of(*answer);
    EXPECT_NE(text.find("echo_parameters"), std::string::npos) << text;
    // The refusal names the command but may quote nothing from the body, since argument values can
    // be confidential and error texts tend to end up in logs.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  }
  auto asynchronous = call_async("main", "slow_echo_async", R"({"text":"a","text":"b"})");
  EXPECT_EQ(asynchronous->status, 400);
  EXPECT_EQ(asynchronous->answers, 1);
  EXPECT_EQ(log_->runs, 0);
}

TEST_F(IpcDispatcherTest, AnUnreadableArgumentFromAWindowTheCommandWouldRefuseGetsTheBridgeText) {
  // The window is not admitted and the shade is unreadable. Getting the text about the shade
  // proves that the arguments are read before the rule is asked.
  auto refused_by_bridge = call("popup-preview", "main_only", R"({"shade":"purple"})");
  EXPECT_NE(text_of(*refused_by_bridge).find("unknown shade"), std::string::npos);
  EXPECT_EQ(log_->runs, 0);

  // Only a readable call meets the window rule, and the command does not run for it.
  auto refused_by_rule = call("popup-preview", "main_only", R"({"shade":"dark"})");
  EXPECT_EQ(text_of(*refused_by_rule), "TEST_CALLER_FORBIDDEN");
  EXPECT_EQ(log_->runs, 0);

  auto served = call("main", "main_only", R"({"shade":"light"})");
  EXPECT_EQ(served->status, 200);
  // A command that returns nothing is answered with the JSON text null, not with an empty body.
  EXPECT_EQ(served->body_json, "null");
  EXPECT_EQ(log_->runs, 1);
}

TEST_F(IpcDispatcherTest, AWindowTheRuleRefusesGetsItsCodeAndNothingRuns) {
  for (const std::string command : {"main_only_async", "main_only_task"}) {
    SCOPED_TRACE(command);
    for (const std::string label : {"call-popup", "popup-preview"}) {
      // The body is the default empty object, which is readable for these commands, so only the
      // window rule can refuse the call.
      auto refused = call_async(label, command);
      EXPECT_EQ(refused->status, 400) << label;
      EXPECT_EQ(refused->answers, 1);
      EXPECT_EQ(text_of(*refused), "TEST_CALLER_FORBIDDEN") << label;
    }
    // Inside the outer loop, so it covers the plain function and the coroutine separately.
    EXPECT_EQ(log_->runs, 0);
  }
  EXPECT_EQ(call_async("main", "main_only_async")->status, 200);
  EXPECT_EQ(log_->runs, 1);

  // A rule may admit other windows than main; content that is no window of ours meets no rule at all.
  EXPECT_EQ(call("call-popup", "popup_only")->body_json, R"("served")");
  EXPECT_EQ(text_of(*call("main", "popup_only")), "TEST_CALLER_FORBIDDEN");
  // An unknown label gets the bridge's own text naming the command, while a known but unwelcome
  // window gets the rule's code.
  const std::string foreign = text_of(*call("stranger", "popup_only"));
  EXPECT_NE(foreign.find("popup_only"), std::string::npos) << foreign;
  EXPECT_NE(foreign, "TEST_CALLER_FORBIDDEN");
}

TEST_F(IpcDispatcherTest, TheTableTellsEachCommandsWindowRule) {
  const WindowRule* rule = dispatcher_->window_rule("popup_only");
  ASSERT_NE(rule, nullptr);
  // No refusal means that the window is admitted.
  EXPECT_EQ(rule->refusal_for("call-popup"), std::nullopt);
  EXPECT_EQ(rule->refusal_for("main"), kTestForbidden);
  // Labels are compared exactly: a different case is another window, and so is the empty label.
  EXPECT_EQ(rule->refusal_for("Call-popup"), kTestForbidden);
  EXPECT_EQ(rule->refusal_for(""), kTestForbidden);
  // A name that is only the beginning of a registered one finds nothing; the table answers with a
  // null pointer, which callers must check for.
  EXPECT_EQ(dispatcher_->window_rule("popup"), nullptr);
  const std::vector<std::string> names = dispatcher_->names();
  EXPECT_TRUE(std::ranges::is_sorted(names));
  EXPECT_NE(std::ranges::find(names, "main_only_task"), names.end());
}

TEST_F(IpcDispatcherTest, AMissingStateAndAForeignCallerAreRefusedWithFreeText) {
  // The refusal has to carry the name given to state_parameter, here "missing", as well as the
  // command's name. That tells which piece of state was not registered.
  auto missing = call("main", "needs_missing_state");
  std::string text = text_of(*missing);
  EXPECT_NE(text.find("missing"), std::string::npos);
  EXPECT_NE(text.find("needs_missing_state"), std::string::npos);

  // A page that is no window of ours (its label names none).
  auto foreign = call("stranger", "answer_uuid");
  EXPECT_NE(*foreign->status, 200);
  EXPECT_NE(text_of(*foreign).find("answer_uuid"), std::string::npos);
}

TEST_F(IpcDispatcherTest, OnlyTheExactNameIsACommand) {
  // Variants by case, by surrounding blanks, with one letter fewer and one more, and lastly a name
  // that nothing here registers. The table neither trims nor folds nor guesses.
  for (std::string name : {"Echo_parameters", " echo_parameters", "echo_parameters ", "echo_parameter",
                           "echo_parameterss", "ECHO_PARAMETERS", "start_call_delivery"}) {
    auto answer = call("main", name, R"({"text":"a","flag":true})");
    EXPECT_EQ(answer->status, 404) << name;
    EXPECT_EQ(answer->answers, 1);
    std::string text = text_of(*answer);
    EXPECT_NE(text.find(name), std::string::npos) << text;
    EXPECT_NE(text.find("not found"), std::string::npos) << text;
  }
  EXPECT_EQ(log_->runs, 0);
  // contains() has to follow the same exact comparison as the dispatch.
  EXPECT_FALSE(dispatcher_->contains("Echo_parameters"));
  EXPECT_TRUE(dispatcher_->contains("echo_parameters"));
}

TEST_F(IpcDispatcherTest, AnswersAreWrittenByTheDataModel) {
  auto uuid = call("main", "answer_uuid");
  EXPECT_EQ(uuid->body_json, R"("0e8a7b52-4f9c-4d1e-9b2a-6c3d5e7f8a90")");

  // Keys come out in the order the record writes them, not sorted.
  auto routed = call("main", "answer_routed_calls");
  // Compared as text, because parsing would lose the order of the keys. `direct` is false since
  // the call has two labels.
  EXPECT_EQ(routed->body_json, R"([{"zone":"west","attempt":2,"route":{"via":["b","a"],"direct":false}}])");

  auto nothing = call("main", "answer_nothing");
  EXPECT_EQ(nothing->status, 200);
  EXPECT_EQ(nothing->body_json, "null");

  // A value the JSON writer cannot write fails with the writer's message, once.
  auto unwritable = call("main", "answer_unwritable");
  // The command has already succeeded when the writer fails, so one outcome must replace the
  // other; the count checks that not both are sent.
  EXPECT_NE(*unwritable->status, 200);
  EXPECT_EQ(unwritable->answers, 1);
  EXPECT_NE(text_of(*unwritable).find("UTF-8"), std::string::npos) << unwritable->body_json;

  auto thrown = call("main", "answer_throws");
  EXPECT_NE(*thrown->status, 200);
  EXPECT_EQ(thrown->answers, 1);
}

TEST_F(IpcDispatcherTest, AsynchronousCommandsRunOffTheMainThreadAndAnswerOnce) {
  auto answer = call_async("main", "slow_echo_async", R"({"text":"eins"})");
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ(answer->answers, 1);
  EXPECT_EQ(json::parse(answer->body_json), (json{{"caller", "main"}, {"text", "eins"}}));
  // Set by the command itself during the call above, so it has to be read before another command
  // overwrites it.
  EXPECT_FALSE(log_->ran_on_main_thread);

  auto failed = call_async("main", "fail_async");
  EXPECT_EQ(failed->answers, 1);
  EXPECT_EQ(text_of(*failed), "TEST_CALLER_FORBIDDEN");

  // The bridge's refusal of an unreadable argument comes from the task as well, before the command.
  int runs = log_->runs;
  // The counter was noted just before, because the successful call at the top of this test already
  // raised it. The check is that it does not move, not that it is zero.
  auto refused = call_async("main", "slow_echo_async", R"({"text":false})");
  EXPECT_EQ(refused->answers, 1);
  EXPECT_NE(text_of(*refused).find("text"), std::string::npos);
  EXPECT_EQ(log_->runs, runs);
}

TEST_F(IpcDispatcherTest, AnAsynchronousCommandOutlivesItsClosedCallingWindow) {
  // Keeps the job in held_ instead of running it, which opens a gap in which the window can be
  // closed.
  hold_jobs_ = true;
  auto answer = backend_->invoke("call-popup", "slow_echo_async", R"({"text":"zwei"})");
  backend_->run_pending();
  ASSERT_EQ(held_.size(), 1u);
  EXPECT_FALSE(answer->status.has_value());  // taken over, not answered yet

  // The call has been accepted but not started, so the job must carry what it needs from its
  // caller and not look the window up later.
  ASSERT_TRUE(app_->get_window("call-popup")->destroy().has_value());
  // Run on a thread of its own, as the job of an asynchronous command would be, and joined before
  // the answer is collected.
  std::thread worker(std::move(held_.front()));
  worker.join();
  backend_->run_pending();
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ(answer->answers, 1);
  // The label still names the closed window, since it was part of the accepted call.
  EXPECT_EQ(json::parse(answer->body_json)["caller"], "call-popup");

  // A call made after the window is gone is no call of one of our windows.
  hold_jobs_ = false;
  auto late = call("call-popup", "answer_uuid");
  EXPECT_NE(*late->status, 200);
}

TEST_F(IpcDispatcherTest, ATaskCommandWaitsWithoutHoldingAWorkerAndAnswersWhenItEnds) {
  // The receiver is started first, so that it can already be waiting when the sender needs the
  // single worker.
  auto receiver = backend_->invoke("call-popup", "task_meeting", R"({"role":"receiver"})");
  auto sender = backend_->invoke("main", "task_meeting", R"({"role":"sender"})");
  // Both answers depend on timers and on each other, so the test polls. The thirty seconds are
  // only an upper limit and pass in full only when the two never meet.
  eventually([&] { return receiver->status && sender->status; }, std::chrono::seconds(30),
             [&] {
               // Answers are delivered only here, on the test's thread; without this call in each
               // round the statuses would stay empty however soon the tasks end.
               backend_->run_pending();
               std::this_thread::sleep_for(std::chrono::milliseconds(2));
             });
  ASSERT_EQ(receiver->status, 200);
  EXPECT_EQ(receiver->answers, 1);
  EXPECT_EQ(json::parse(receiver->body_json), (json{{"caller", "call-popup"}, {"role", "receiver"}}));
  EXPECT_EQ(sender->status, 200);

  // The bridge still refuses an unreadable argument before the task starts.
  auto refused = call_async("main", "task_meeting", R"({"role":1})");
  // A number is no role, so this call is answered by the bridge and never touches the channel,
  // where it would have no partner.
  EXPECT_EQ(refused->answers, 1);
  EXPECT_NE(refused->status, 200);
}

TEST_F(IpcDispatcherTest, ConcurrentAsynchronousCallsEachGetTheirOwnAnswer) {
  std::vector<std::shared_ptr<HeadlessBackend::Answer>> answers;
  for (int i = 0; i < 8; ++i)
    answers.push_back(backend_->invoke("main", "slow_echo_async", json{{"text", std::to_string(i)}}.dump()));
  // All eight calls are queued before the first is worked off, so their jobs can overlap.
  backend_->run_pending();
  threads_.join();
  backend_->run_pending();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(answers[i]->answers, 1);
    // Call number i sent the text of i, so an answer delivered to the wrong call would show a
    // different number.
    EXPECT_EQ(json::parse(answers[i]->body_json)["text"], std::to_string(i));
  }
}

}  // namespace
}  // namespace vir::test
