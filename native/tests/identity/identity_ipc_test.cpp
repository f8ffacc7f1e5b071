// The identity, installation and account scope commands as the web UI reaches them: through the
// program's IPC dispatcher on the headless shell.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/commands.h"
#include "platform/runtime.h"
#include "support/headless_shell.h"
#include "support/temp_home.h"

namespace vir::test {
namespace {

using nlohmann::json;
using shell::HeadlessBackend;

class IdentityIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before the program's keychain is first used: the in-memory one, never the user's.
    ::setenv("VIR_TEST_KEYCHAIN", "memory", 1);
    HeadlessOptions options;
    options.extra_windows.push_back(window_named("call-popup", "/call-popup"));
    // The run time of the tasks (the refresh); these tests never start the relay task.
    static const auto relay_runtime = std::make_shared<platform::Runtime>(1);
    options.runtime = relay_runtime;
    auto built = HeadlessShell::program(runner_.runner(), options);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    shell_.emplace(std::move(*built));
    add_program_commands(shell_->dispatcher(), *relay_runtime);
    ASSERT_TRUE(HeadlessBackend::begin(shell_->app()).has_value());
    shell_->backend().run_pending();
  }

  // Calls the command from the window's page and waits for its one answer.
  std::shared_ptr<HeadlessBackend::Answer> call(std::string window, std::string command,
                                                json args = json::object()) {
    auto answer = shell_->backend().invoke(std::move(window), std::move(command), args.dump());
    shell_->pump_until([&] { return answer->status.has_value(); });
    runner_.join();
    shell_->backend().run_pending();
    EXPECT_EQ(answer->answers, 1);
    return answer;
  }

  TempHome home_;
  JobThreads runner_;
  std::optional<HeadlessShell> shell_;
};

TEST_F(IdentityIpcTest, RepliesAreWrittenAsTheWebUiReadsThem) {
  auto scope = call("main", "get_business_operation_scope");
  ASSERT_EQ(scope->status, 200);
  const json scope_value = json::parse(scope->body_json);
  ASSERT_TRUE(scope_value.is_string());
  EXPECT_EQ(scope_value.get<std::string>().size(), 36u);

  auto installation = call("main", "get_or_create_installation_id");
  ASSERT_EQ(installation->status, 200);
  EXPECT_TRUE(json::parse(installation->body_json).is_string());
  EXPECT_EQ(call("main", "get_or_create_installation_id")->body_json, installation->body_json);

  auto cleared = call("main", "clear_identity_refresh_token");
  ASSERT_EQ(cleared->status, 200);
  EXPECT_EQ(cleared->body_json, "null");
  // Sign-out renewed the scope.
  EXPECT_NE(call("main", "get_business_operation_scope")->body_json, scope->body_json);

  // Nothing stored: the asynchronous refresh answers null without a request.
  auto refreshed = call("main", "refresh_identity_session",
                        {{"identityBaseUrl", "http://127.0.0.1:3101"},
                         {"deviceInstallationId", json::parse(installation->body_json)}});
  ASSERT_EQ(refreshed->status, 200) << refreshed->body_json;
  EXPECT_EQ(refreshed->body_json, "null");
}

TEST_F(IdentityIpcTest, CommandsAnswerTheirOwnCodesAndTheBridgeItsFreeText) {
  struct Case {
    const char* window;
    const char* command;
    json args;
    std::optional<std::string> code;  // nullopt: the bridge's free-text refusal
  };
  const std::string token(64, 't');
  const Case cases[] = {
      {"call-popup", "get_business_operation_scope", json::object(), "BUSINESS_CONNECTOR_FORBIDDEN"},
      {"call-popup", "get_or_create_installation_id", json::object(),
       "INSTALLATION_IDENTITY_CALLER_FORBIDDEN"},
      {"call-popup", "clear_identity_refresh_token", json::object(), "IDENTITY_SESSION_CALLER_FORBIDDEN"},
      {"call-popup",
       "install_identity_refresh_token",
       {{"refreshToken", token}, {"tenantId", "x"}},
       "IDENTITY_SESSION_CALLER_FORBIDDEN"},
      {"main",
       "install_identity_refresh_token",
       {{"refreshToken", token}, {"tenantId", "x"}},
       "LOCAL_ACCOUNT_SCOPE_INVALID"},
      {"main", "install_identity_refresh_token", {{"tenantId", "x"}}, std::nullopt},
      {"main",
       "refresh_identity_session",
       {{"identityBaseUrl", "https://api.zez-ov.de/v1"}, {"deviceInstallationId", "abcdefghijklmnop"}},
       "IDENTITY_SESSION_URL_FORBIDDEN"},
      {"call-popup",
       "refresh_identity_session",
       {{"identityBaseUrl", 1}, {"deviceInstallationId", "x"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command + " " + c.args.dump());
    auto answer = call(c.window, c.command, c.args);
    EXPECT_NE(answer->status, 200);
    const json body = json::parse(answer->body_json);
    ASSERT_TRUE(body.is_string());
    if (c.code)
      EXPECT_EQ(body.get<std::string>(), *c.code);
    else
      EXPECT_FALSE(std::ranges::all_of(body.get<std::string>(), [](char c) {
        return (c >= 'A' && c <= 'Z') || c == '_';
      })) << body;
  }
}

}  // namespace
}  // namespace vir::test
