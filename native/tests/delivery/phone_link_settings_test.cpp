/*
 * Calls the command that opens the desktop's phone settings through a headless shell, with shell
 * scripts in place of real settings tools. The fixture passes the scripts in through an override
 * that lives outside it, and a script that runs leaves its arguments in a file beside itself. That
 * file shows which tool ran and how; its absence shows that a tool was not started.
 */
#include "delivery/phone_link_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/headless_shell.h"

namespace vir::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using phone_link_settings::SettingsTool;

json code_of(Code code) { return std::string(code.text); }

class PhoneSettingsTest : public ::testing::Test {
 protected:
  PhoneSettingsTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vir-phone-settings-XXXXXX").native();
    directory_ = ::mkdtemp(pattern.data());
    phone_link_settings::add_phone_link_settings_commands(*dispatcher_);
  }
  ~PhoneSettingsTest() override {
    // The override is not part of the fixture, so without this reset the next test would see tools
    // whose directory is gone.
    phone_link_settings::set_settings_tools_override(std::nullopt);
    std::error_code error;
    std::filesystem::remove_all(directory_, error);
  }

  // A stand-in settings tool that writes its arguments, one per line, to `<name>.out`.
  std::string make_tool(const std::string& name) {
    auto path = directory_ / name;
    // Writing to `.tmp` and renaming means that whoever polls for `.out` finds it complete. The
    // stream is a temporary, closed at the end of this statement, before the script can be
    // started.
    std::ofstream(path)
        << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.native();
  }
  // The arguments the tool was started with, once it has run.
  std::optional<std::string> arguments_of(const std::string& tool) {
    std::string out = tool + ".out";
    // After 30 seconds the result is nullopt, which equals no string, so the caller's comparison
    // fails.
    if (!shell_.pump_until([&] { return std::filesystem::exists(out); }, 30s)) return std::nullopt;
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    return text.str();
  }

  std::filesystem::path directory_;
  std::shared_ptr<IpcDispatcher> dispatcher_ =
      std::make_shared<IpcDispatcher>([](std::function<void()> job) { job(); });
  HeadlessShell shell_{[](shell::ApplicationBuilder&) {}, dispatcher_};
};

TEST_F(PhoneSettingsTest, StartsTheFirstInstalledToolWithItsArguments) {
  std::string tool = make_tool("settings");
  // The entries share one desktop name, so their order decides, and the missing path and the
  // directory are passed over.
  phone_link_settings::set_settings_tools_override(std::vector<SettingsTool>{
      {"NONE", (directory_ / "missing").native(), {"x"}},
      {"NONE", directory_.native(), {"a directory is no tool"}},
      {"NONE", tool, {"default-apps", "two words"}},
  });
  EXPECT_EQ(shell_.call("main", "open_phone_default_settings").body, json(nullptr));
  EXPECT_EQ(arguments_of(tool), "default-apps\ntwo words\n");
}

TEST_F(PhoneSettingsTest, TheCurrentDesktopsToolComesFirst) {
  std::string other = make_tool("other");
  std::string own = make_tool("own");
  // OTHER is listed first, yet OWN must win, because the value set below, `ubuntu:OWN`, names it
  // after the colon.
  phone_link_settings::set_settings_tools_override(
      std::vector<SettingsTool>{{"OTHER", other, {"other"}}, {"OWN", own, {"own"}}});
  const char* saved = std::getenv("XDG_CURRENT_DESKTOP");
  // Copied, because setenv may invalidate the pointer from getenv; nullopt records that the
  // variable has to be unset again.
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:OWN", 1);
  EXPECT_EQ(shell_.call("main", "open_phone_default_settings").body, json(nullptr));
  if (previous)
    ::setenv("XDG_CURRENT_DESKTOP", previous->c_str(), 1);
  else
    ::unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_EQ(arguments_of(own), "own\n");
  EXPECT_FALSE(std::filesystem::exists(other + ".out"));
}

TEST_F(PhoneSettingsTest, WithoutAKnownToolOrFromAnotherWindowNothingStarts) {
  std::string tool = make_tool("settings");
  phone_link_settings::set_settings_tools_override(std::vector<SettingsTool>{
      {"NONE", "relative/tool", {}}, {"NONE", (directory_ / "missing").native(), {}}});
  EXPECT_EQ(shell_.call("main", "open_phone_default_settings").body, code_of(kPhoneSettingsUnavailable));
  // The tool can be started now, so the refusal below comes from the calling window alone.
  phone_link_settings::set_settings_tools_override(std::vector<SettingsTool>{{"NONE", tool, {}}});
  EXPECT_EQ(shell_.call("call-popup", "open_phone_default_settings").body, code_of(kPhoneSettingsForbidden));
  EXPECT_FALSE(std::filesystem::exists(tool + ".out"));
}

}  // namespace
}  // namespace vir::test
