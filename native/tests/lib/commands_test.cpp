// The program's command table as the web UI reaches it: through the headless shell.
#include "lib/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "delivery/call_delivery.h"
#include "delivery/telephony_dial.h"
#include "identity/identity_session.h"
#include "journal/call_journal.h"
#include "platform/runtime.h"
#include "support/headless_shell.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"
#include "support/websocket_test_server.h"

namespace vir::test {
namespace {

using namespace std::chrono_literals;
using shell::HeadlessBackend;

// The two ids must differ: tests sign in with the first, and the renewal test has the service
// answer with the second, so that the account changes underneath an existing journal.
const std::string kTenantA = "8a1c2a43-25f4-4c1e-9a53-0f3f3b0b7a11";
const std::string kTenantB = "1f0e3c9e-7b5a-4d2f-8c6d-2b9a4e1f0c22";

// The identity service's answer to a refresh: a session of `tenant`.
HttpTestResponse issued_session(const std::string& tenant) {
  // Apart from tenantId every field is fixed, so two answers for the same tenant are byte for byte
  // equal.
  nlohmann::ordered_json session;
  session["specVersion"] = "1.0";
  session["tokenType"] = "Bearer";
  // The prefix has 13 characters, so the token comes to 13 + 51 = 64; the refresh token below
  // comes to 22 + 44 = 66.
  session["accessToken"] = "access-token-" + std::string(51, 'a');
  session["refreshToken"] = "rotated-refresh-token-" + std::string(44, 'x');
  session["accessExpiresInSeconds"] = 900;
  session["refreshExpiresAt"] = "2027-01-14T22:00:00.000Z";
  session["user"] = {{"id", "5d2b8f0e-1c3a-4b6d-9e7f-0a1b2c3d4e5f"}, {"tenantId", tenant}};
  session["device"] = {{"id", "c0ffee00-1234-4abc-8def-0123456789ab"}, {"status", "active"}};
  HttpTestResponse response;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = session.dump();
  return response;
}

std::string sign_in_of(const std::string& tenant) {
  return nlohmann::json{{"refreshToken", std::string(64, 'r')}, {"tenantId", tenant}}.dump();
}

// The program as `run` assembles it: its run time, its runner for the asynchronous commands, its
// command table.
class ProgramCommands : public ::testing::Test {
 protected:
  // The umask and the keychain variable are set before the shell is built, so whatever the program
  // does while starting already runs under them. The fatal checks leave early on failure; the test
  // body is then skipped, but TearDown still runs.
  void SetUp() override {
    // The common umask: what the program makes must be owner-only by its own doing.
    old_umask_ = ::umask(022);
    ::setenv("VIR_TEST_KEYCHAIN", "memory", 1);
    HeadlessOptions options;
    // The second window exists so that tests can call commands from, and look for events in, a
    // page other than "main".
    options.extra_windows.push_back(window_named("call-popup", "/call-popup"));
    options.runtime = runtime_;
    auto built = HeadlessShell::program(blocking_runner(runtime_), options);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    shell_.emplace(std::move(*built));
    // The commands are registered before the backend begins, and the work queued by then is run
    // once, so a test's first call finds the table complete.
    add_program_commands(shell_->dispatcher(), *runtime_);
    ASSERT_TRUE(HeadlessBackend::begin(shell_->app()).has_value());
    shell_->backend().run_pending();
  }

  // Runs while shell_ is still alive, since members are destroyed only after TearDown. It must
  // therefore not touch shell_, which is empty when SetUp failed early.
  void TearDown() override {
    // Nothing of the run time may outlive the application it works on.
    runtime_->stop();
    ::umask(old_umask_);
  }

  // Returns without waiting: the answer's status stays empty until the shell has been pumped far
  // enough. Tests that need several commands in flight at once use this rather than call().
  std::shared_ptr<HeadlessBackend::Answer> send(std::string command, const nlohmann::json& arguments) {
    return shell_->backend().invoke("main", std::move(command), arguments.dump());
  }
  // The body is passed as raw text, so a test can send what no JSON library would produce. Should
  // the pump give up, status stays empty, and comparing it with 200 or 400 fails instead of
  // reading a missing value.
  std::shared_ptr<HeadlessBackend::Answer> call(std::string command, std::string body) {
    auto answer = shell_->backend().invoke("main", std::move(command), std::move(body));
    shell_->pump_until([&] { return answer->status.has_value(); });
    return answer;
  }

  ::mode_t old_umask_ = 0;
  // Members are built in this order and destroyed in reverse: the home exists before the run time
  // and the shell are made, and goes only after both have been released.
  TempHome home_;
  std::shared_ptr<platform::Runtime> runtime_ = make_program_runtime();
  std::optional<HeadlessShell> shell_;
};

TEST_F(ProgramCommands, ABodyThatIsNoJsonObjectIsRefusedAsUnreadableAndNothingRuns) {
  // Three are valid JSON but not objects, one is a syntax error, and two carry bytes that are not
  // UTF-8: 0xFF never occurs in it, and 0xC3 needs a continuation byte, which 0x28 is not. The
  // last looks like an object, so checking only the outer shape would let it through. With seven
  // commands that makes 42 requests.
  const std::string bodies[] = {"null", "[]", "42", "{{{", "\"\xff\"", "{\"record\":\"\xc3\x28\"}"};
  for (const std::string command :
       {"get_or_create_installation_id", "get_business_operation_scope",
        "get_call_journal_storage_preference", "stop_call_delivery", "delete_call_journal",
        "clear_identity_refresh_token", "upsert_call_journal"}) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(command + " " + body);
      auto answer = call(command, body);
      ASSERT_TRUE(answer->status.has_value());
      EXPECT_EQ(*answer->status, 400);
      // Parsing without exceptions yields a discarded value for plain text, for which is_string()
      // is false. The check thus reads the message whether it comes as a JSON string or bare.
      const auto answered = nlohmann::json::parse(answer->body_json, nullptr, false);
      const std::string text = answered.is_string() ? answered.get<std::string>() : answer->body_json;
      EXPECT_NE(text.find("unreadable"), std::string::npos) << text;
      // A complaint about a missing key would mean the body had been taken for an empty set of
      // arguments and had reached the command's own argument reading.
      EXPECT_EQ(text.find("missing required key"), std::string::npos) << text;
    }
  }
  // Nothing ran: no installation identity was made.
  EXPECT_FALSE(
      std::filesystem::exists(home_.config_home() / "de.zez-ov.cti.test" / "installation-identity-v1.json"));

  // The same commands with an object run.
  EXPECT_EQ(call("get_or_create_installation_id", "{}")->status, 200);
  EXPECT_EQ(call("stop_call_delivery", "{}")->status, 200);
}

TEST_F(ProgramCommands, EveryDirectoryAndFileTheProgramMakesIsTheUsersAlone) {
  const std::string sign_in = sign_in_of(kTenantA);
  const std::string record =
      R"({"record":{"callId":"c-1","providerKey":"webex-calling","direction":"inbound",)"
      R"("status":"ended","remoteNumber":"+4930123456","localNumber":null,)"
      R"("startedAtEpochMs":1799990000000,"endedAtEpochMs":1799990060000,"durationSeconds":60}})";
  // The order matters: the sign-in comes before the first journal entry, and the same record is
  // stored again after each change of the storage preference, so files made on every one of these
  // paths are there to be checked.
  for (const auto& [command, body] : std::vector<std::pair<std::string, std::string>>{
           {"get_or_create_installation_id", "{}"},
           {"install_identity_refresh_token", sign_in},
           {"upsert_call_journal", record},
           {"set_call_journal_storage_preference", R"({"mode":"session_only"})"},
           {"upsert_call_journal", record},
           {"set_call_journal_storage_preference", R"({"mode":"system_vault"})"},
           {"upsert_call_journal", record},
           {"set_contact_destination_preference", R"({"preference":{"specVersion":"1.0","mode":"local"}})"},
           {"save_popup_layout",
            R"({"layout":{"templateId":"standard","widthPx":420,"heightPx":430,"density":"comfortable",)"
            R"("widgets":[]},"syncMark":"m"})"}}) {
    auto answer = call(command, body);
    ASSERT_EQ(answer->status, 200) << command << ": " << answer->body_json;
  }

  // Everything below the test's own base directories was made by the program.
  std::map<std::string, unsigned> modes;
  for (const auto& base :
       {home_.home(), home_.config_home(), home_.data_home(), home_.cache_home(), home_.runtime_dir()}) {
    // The iterator yields only what lies below the base, so the modes of the test's own
    // directories are not judged. lstat describes a link itself rather than its target.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
      struct ::stat info{};
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
      // The whole mode is kept, not just the permission bits, because the check below also needs
      // the file type.
      modes[entry.path().native()] = info.st_mode;
    }
  }
  const auto config = home_.config_home() / "de.zez-ov.cti.test";
  // These eight paths must be present; otherwise the loop over the modes could pass simply because
  // little or nothing had been written.
  for (const auto& made : {config / "installation-identity-v1.json", config / "local-account-scope-v1.json",
                           config / "call-journal-storage-v1.json", config / "contact-destination-v1.json",
                           config / "popup-layout-v1.json", config / "popup-layout-sync-v1.json",
                           home_.data_home() / "de.zez-ov.cti.test" / "call-journal-v1.sqlite3",
                           home_.runtime_dir() / "vir-evazove-journal-v2" / "de.zez-ov.cti.test"})
    EXPECT_TRUE(modes.contains(made.native())) << made;
  for (const auto& [path, mode] : modes) {
    // The mask 07777 also covers the set-id and sticky bits. Under umask 022 a file created with
    // 0666 ends up as 0644 and a directory created with 0777 as 0755, and both fail here. A link
    // or socket fails too, being neither a directory nor a regular file.
    if (S_ISDIR(mode))
      EXPECT_EQ(mode & 07777, 0700u) << path;
    else
      EXPECT_TRUE(S_ISREG(mode) && (mode & 07777) == 0600u) << path << " " << std::oct << (mode & 07777);
  }
}

TEST_F(ProgramCommands, AnotherWindowGetsTheCommandsCodeAndNothingIsMade) {
  const std::string record =
      R"({"record":{"callId":"c-1","providerKey":"webex-calling","direction":"inbound",)"
      R"("status":"ended","remoteNumber":"+4930123456","localNumber":null,)"
      R"("startedAtEpochMs":1799990000000,"endedAtEpochMs":1799990060000,"durationSeconds":60}})";
  struct Case {
    std::string command;
    std::string body;
    std::string code;
  };
  // The bodies are filled in as the main window would send them, so the refusal comes from the
  // calling window and not from the arguments.
  const std::vector<Case> cases = {
      {"get_or_create_installation_id", "{}", "INSTALLATION_IDENTITY_CALLER_FORBIDDEN"},
      {"install_identity_refresh_token", sign_in_of(kTenantA), "IDENTITY_SESSION_CALLER_FORBIDDEN"},
      {"upsert_call_journal", record, "CALL_JOURNAL_CALLER_FORBIDDEN"},
      {"set_call_journal_storage_preference", R"({"mode":"session_only"})",
       "CALL_JOURNAL_PREFERENCE_CALLER_FORBIDDEN"},
      {"set_contact_destination_preference", R"({"preference":{"specVersion":"1.0","mode":"local"}})",
       "CONTACT_DESTINATION_FORBIDDEN"},
      {"save_popup_layout",
       R"({"layout":{"templateId":"standard","widthPx":420,"heightPx":430,"density":"comfortable",)"
       R"("widgets":[]}})",
       "POPUP_LAYOUT_CALLER_FORBIDDEN"},
  };
  for (const Case& c : cases) {
    // Invoked directly because call() speaks for "main" only.
    auto answer = shell_->backend().invoke("call-popup", c.command, c.body);
    shell_->pump_until([&] { return answer->status.has_value(); });
    EXPECT_EQ(answer->status, 400) << c.command;
    // The answer must be exactly one JSON string holding the code, with no surrounding text.
    EXPECT_EQ(nlohmann::json::parse(answer->body_json), c.code) << c.command;
  }
  const auto config = home_.config_home() / "de.zez-ov.cti.test";
  for (const auto& made : {config / "installation-identity-v1.json", config / "local-account-scope-v1.json",
                           config / "call-journal-storage-v1.json", config / "contact-destination-v1.json",
                           config / "popup-layout-v1.json",
                           home_.data_home() / "de.zez-ov.cti.test" / "call-journal-v1.sqlite3"})
    EXPECT_FALSE(std::filesystem::exists(made)) << made;
}

TEST_F(ProgramCommands, ARenewalThatPurgesTheOldAccountTellsEveryPageToReloadTheJournal) {
  // The identity service issues the session for another tenant.
  HttpTestServer identity([&](const HttpTestRequest&) { return issued_session(kTenantB); });
  identity_session::set_identity_test_origin("http://127.0.0.1:" + std::to_string(identity.port()));

  const std::string record =
      R"({"record":{"callId":"c-1","providerKey":"webex-calling","direction":"inbound",)"
      R"("status":"ended","remoteNumber":"+4930123456","localNumber":null,)"
      R"("startedAtEpochMs":1799990000000,"endedAtEpochMs":1799990060000,"durationSeconds":60}})";
  // Sign-in, one stored record and a count of 1 form the baseline: without it, the count of 0
  // after the renewal would prove nothing.
  ASSERT_EQ(call("install_identity_refresh_token", sign_in_of(kTenantA))->status, 200);
  ASSERT_EQ(call("upsert_call_journal", record)->status, 200);
  ASSERT_EQ(call("count_call_journal", R"({"filter":{}})")->body_json, "1");
  // Events recorded so far are dropped, so the single event expected at the end belongs to the
  // renewal and not to the upsert.
  shell_->backend().clear_page_events();

  auto renewed =
      call("refresh_identity_session",
           nlohmann::json{{"identityBaseUrl", "http://127.0.0.1:" + std::to_string(identity.port())},
                          {"deviceInstallationId", "4b7e1d2c-9f3a-4e8b-a1c6-2d5f8e0b3a79"}}
               .dump());
  // Cleared before the fatal check below, which could otherwise leave the test with the override
  // still set.
  identity_session::set_identity_test_origin(std::nullopt);
  ASSERT_EQ(renewed->status, 200) << renewed->body_json;
  EXPECT_EQ(call("count_call_journal", R"({"filter":{}})")->body_json, "0");
  for (const std::string window : {"main", "call-popup"})
    EXPECT_EQ(shell_->events(kCallJournalUpdatedEvent, window).size(), 1u) << window;
}

TEST_F(ProgramCommands, SlowExchangesNeverKeepARelayFrameFromThePage) {
  // The identity service and the dial relay hold every answer until the test lets them go (a held
  // refresh ends at its 8 s deadline at the latest).
  std::mutex mutex;
  std::condition_variable changed;
  // A one-way latch guarded by the mutex: once true it stays true, so requests that arrive after
  // the release are answered at once.
  bool released = false;
  auto held = [&](HttpTestResponse response) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return released; });
    return response;
  };
  auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  HttpTestServer identity([&](const HttpTestRequest&) { return held(issued_session(kTenantA)); });
  HttpTestResponse dialled;
  dialled.status = 201;
  dialled.body = R"({"specVersion":"1.0","providerKey":"webex-calling","callId":"c","callSessionId":"s"})";
  HttpTestServer relay_api([&](const HttpTestRequest&) { return held(dialled); });
  WebSocketTestServer relay;
  const std::string identity_origin = "http://127.0.0.1:" + std::to_string(identity.port());
  identity_session::set_identity_test_origin(identity_origin);
  telephony_dial::set_relay_origin_override("http://127.0.0.1:" + std::to_string(relay_api.port()));
  // Declared after the servers and so destroyed before them: even when a fatal check ends the test
  // early, held handlers are let go before their server is torn down. Releasing a second time
  // changes nothing.
  struct Cleanup {
    std::function<void()> release;
    ~Cleanup() {
      release();
      identity_session::set_identity_test_origin(std::nullopt);
      telephony_dial::set_relay_origin_override(std::nullopt);
    }
  } cleanup{release};

  ASSERT_EQ(call("install_identity_refresh_token", sign_in_of(kTenantA))->status, 200);
  const std::string access_token(64, 'T');
  ASSERT_EQ(
      call("start_call_delivery", R"({"relayBaseUrl":"http://127.0.0.1:)" + std::to_string(relay.port()) +
                                      R"(","accessToken":")" + access_token + R"("})")
          ->status,
      200);
  // The frame sent later needs an open connection to travel on.
  ASSERT_TRUE(relay.wait_for_open(30s));

  std::vector<std::shared_ptr<HeadlessBackend::Answer>> refreshes;
  std::vector<std::shared_ptr<HeadlessBackend::Answer>> dials;
  for (int i = 0; i < 20; ++i) {
    refreshes.push_back(send("refresh_identity_session", {{"identityBaseUrl", identity_origin},
                                                          {"deviceInstallationId", std::string(32, 'i')}}));
    // The override set above leads the dial to relay_api, whatever port relayBaseUrl names. Each
    // dial has a fresh requestId, so the twenty are separate requests, unlike the refreshes, whose
    // arguments are identical.
    dials.push_back(
        send("dial_telephony_number", {{"relayBaseUrl", "http://127.0.0.1:3102"},
                                       {"accessToken", access_token},
                                       {"providerKey", "webex-calling"},
                                       {"phoneNumber", "+4930123456"},
                                       {"requestId", platform::format_uuid(*platform::make_uuid_v4())}}));
  }
  // Counts answers of any status, so a command that failed early is noticed as well.
  auto answered = [](const std::vector<std::shared_ptr<HeadlessBackend::Answer>>& answers) {
    std::size_t count = 0;
    for (const auto& answer : answers) count += answer->status.has_value() ? 1 : 0;
    return count;
  };
  // The relay API answers one request at a time, so one dial is held there and the others wait on the
  // blocking threads (the refresh's exchange may wait in line behind them too).
  ASSERT_TRUE(shell_->pump_until([&] { return relay_api.request_count() == 1; }, 30s));

  // The frame reaches the page while every exchange is still held, not once one has given up.
  relay.send_text(R"({"specVersion":"1.0","type":"call.ringing"})");
  ASSERT_TRUE(shell_->pump_until([&] { return !shell_->events(kRelayMessageEvent).empty(); }, 60s));
  // Proves the order: with zero of the 40 commands answered, the frame cannot have waited for any
  // of them.
  EXPECT_EQ(answered(refreshes) + answered(dials), 0u);

  release();
  // Twenty refreshes and twenty dials; the dials still queued reach the relay API one after
  // another, hence the generous limit.
  ASSERT_TRUE(shell_->pump_until([&] { return answered(refreshes) + answered(dials) == 40; }, 60s));
  // The refreshes shared one exchange and its answer.
  EXPECT_EQ(identity.request_count(), 1u);
  for (const auto& answer : refreshes) {
    EXPECT_EQ(answer->status, 200) << answer->body_json;
    // The issued session is the same for every request, so the request count above, not this
    // comparison, shows that only one exchange took place.
    EXPECT_EQ(answer->body_json, refreshes.front()->body_json);
  }
  for (const auto& answer : dials) EXPECT_EQ(answer->status, 200) << answer->body_json;
  EXPECT_EQ(call("stop_call_delivery", "{}")->status, 200);
}

}  // namespace
}  // namespace vir::test
