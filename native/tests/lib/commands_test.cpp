// The program's command table as the web UI reaches it: through the headless shell.
#include "lib/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/runtime.h"
#include "support/headless_shell.h"
#include "support/temp_home.h"

namespace vir::test {
namespace {

using shell::HeadlessBackend;

class ProgramCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The common umask: what the program makes must be owner-only by its own doing.
    old_umask_ = ::umask(022);
    ::setenv("VIR_TEST_KEYCHAIN", "memory", 1);
    auto built = HeadlessShell::program(runner_.runner());
    ASSERT_TRUE(built.has_value()) << built.error().message;
    shell_.emplace(std::move(*built));
    add_program_commands(shell_->dispatcher(), runtime_);
    ASSERT_TRUE(HeadlessBackend::begin(shell_->app()).has_value());
    shell_->backend().run_pending();
  }

  std::shared_ptr<HeadlessBackend::Answer> call(std::string command, std::string body) {
    auto answer = shell_->backend().invoke("main", std::move(command), std::move(body));
    shell_->backend().run_pending();
    runner_.join();
    shell_->backend().run_pending();
    return answer;
  }

  void TearDown() override { ::umask(old_umask_); }

  ::mode_t old_umask_ = 0;
  TempHome home_;
  JobThreads runner_;
  platform::Runtime runtime_{1};
  std::optional<HeadlessShell> shell_;
};

TEST_F(ProgramCommands, ABodyThatIsNoJsonObjectIsRefusedAsUnreadableAndNothingRuns) {
  const std::string bodies[] = {"null", "[]", "42", "{{{", "\"\xff\"", "{\"record\":\"\xc3\x28\"}"};
  for (const std::string command :
       {"get_or_create_installation_id", "get_business_operation_scope", "get_call_journal_storage_preference",
        "stop_call_delivery", "delete_call_journal", "clear_identity_refresh_token", "upsert_call_journal"}) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(command + " " + body);
      auto answer = call(command, body);
      ASSERT_TRUE(answer->status.has_value());
      EXPECT_EQ(*answer->status, 400);
      const auto answered = nlohmann::json::parse(answer->body_json, nullptr, false);
      const std::string text = answered.is_string() ? answered.get<std::string>() : answer->body_json;
      EXPECT_NE(text.find("unreadable"), std::string::npos) << text;
      EXPECT_EQ(text.find("missing required key"), std::string::npos) << text;
    }
  }
  // Nothing ran: no installation identity was made.
  EXPECT_FALSE(std::filesystem::exists(home_.config_home() / "de.zez-ov.cti.test" / "installation-identity-v1.json"));

  // The same commands with an object run.
  EXPECT_EQ(call("get_or_create_installation_id", "{}")->status, 200);
  EXPECT_EQ(call("stop_call_delivery", "{}")->status, 200);
}

TEST_F(ProgramCommands, EveryDirectoryAndFileTheProgramMakesIsTheUsersAlone) {
  const std::string tenant = "8a1c2a43-25f4-4c1e-9a53-0f3f3b0b7a11";
  const std::string sign_in = nlohmann::json{{"refreshToken", std::string(64, 'r')}, {"tenantId", tenant}}.dump();
  const std::string record =
      R"({"record":{"callId":"c-1","providerKey":"webex-calling","direction":"inbound",)"
      R"("status":"ended","remoteNumber":"+4930123456","localNumber":null,)"
      R"("startedAtEpochMs":1799990000000,"endedAtEpochMs":1799990060000,"durationSeconds":60}})";
  for (const auto& [command, body] : std::vector<std::pair<std::string, std::string>>{
           {"get_or_create_installation_id", "{}"},
           {"install_identity_refresh_token", sign_in},
           {"upsert_call_journal", record},
           {"set_call_journal_storage_preference", R"({"mode":"session_only"})"},
           {"upsert_call_journal", record},
           {"set_call_journal_storage_preference", R"({"mode":"system_vault"})"},
           {"upsert_call_journal", record}}) {
    auto answer = call(command, body);
    ASSERT_EQ(answer->status, 200) << command << ": " << answer->body_json;
  }

  // Everything below the test's own base directories was made by the program.
  std::map<std::string, unsigned> modes;
  for (const auto& base : {home_.home(), home_.config_home(), home_.data_home(), home_.cache_home(),
                           home_.runtime_dir()}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
      struct ::stat info{};
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
      modes[entry.path().native()] = info.st_mode;
    }
  }
  const auto config = home_.config_home() / "de.zez-ov.cti.test";
  for (const auto& made : {config / "installation-identity-v1.json", config / "local-account-scope-v1.json",
                           config / "call-journal-storage-v1.json",
                           home_.data_home() / "de.zez-ov.cti.test" / "call-journal-v1.sqlite3",
                           home_.runtime_dir() / "vir-evazove-journal-v2" / "de.zez-ov.cti.test"})
    EXPECT_TRUE(modes.contains(made.native())) << made;
  for (const auto& [path, mode] : modes) {
    if (S_ISDIR(mode))
      EXPECT_EQ(mode & 07777, 0700u) << path;
    else
      EXPECT_TRUE(S_ISREG(mode) && (mode & 07777) == 0600u) << path << " " << std::oct << (mode & 07777);
  }
}

}  // namespace
}  // namespace vir::test
