// The program's command table as the web UI reaches it: through the headless shell.
#include "lib/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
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

}  // namespace
}  // namespace vir::test
