#include "desktop/invitation_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/plugins.h"
#include "support/eventually.h"
#include "support/headless_shell.h"
#include "support/temp_home.h"

namespace vir::test {
namespace {

using shell::HeadlessBackend;

constexpr std::string_view kProduction = "vir-evazove://invitation";
constexpr std::string_view kTest = "vir-evazove-test://invitation";

TEST(InvitationLinkMatch, TheLinkOrTheLinkWithOneSlashInItsSerialisedForm) {
  struct Case {
    std::string_view url;
    bool matches;
  };
  const Case cases[] = {
      {"vir-evazove://invitation", true},
      {"vir-evazove://invitation/", true},
      // The same URL once serialised: the scheme in lower case, blanks and tabs gone, empty parts dropped.
      {"VIR-EVAZOVE://invitation", true},
      {"  vir-evazove://invitation\n", true},
      {"vir-evazove://invi\ttation", true},
      {"vir-evazove://invitation:", true},
      {"vir-evazove://@invitation", true},
      {"vir-evazove://invitation/.", true},
      {"vir-evazove://invitation/a/..", true},
      // Anything else is another URL.
      {"vir-evazove://invitation?", false},
      {"vir-evazove://invitation?code=1", false},
      {"vir-evazove://invitation#", false},
      {"vir-evazove://invitation#x", false},
      {"vir-evazove://invitation/x", false},
      {"vir-evazove://invitation//", false},
      {"vir-evazove://INVITATION", false},
      {"vir-evazove://invitation:1", false},
      {"vir-evazove://user@invitation", false},
      {"vir-evazove://invit%61tion", false},
      {"vir-evazove:invitation", false},
      {"vir-evazove:/invitation", false},
      {"vir-evazove-test://invitation", false},
      {"https://invitation", false},
      {"invitation", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(invitation_link::matches(c.url, kProduction), c.matches) << c.url;
  EXPECT_TRUE(invitation_link::matches("vir-evazove-test://invitation/", kTest));
  EXPECT_FALSE(invitation_link::matches("vir-evazove://invitation", kTest));
}

class InvitationLinkTest : public ::testing::Test {
 protected:
  HeadlessShell build(HeadlessOptions options) {
    auto built = HeadlessShell::program(threads_.runner(), std::move(options));
    EXPECT_TRUE(built.has_value()) << built.error().message;
    return std::move(*built);
  }

  static void hide_main(HeadlessShell& built) {
    built.backend().request_close("main");
    built.backend().run_pending();
    ASSERT_FALSE(built.backend().window("main")->visible);
  }

  TempHome home_;
  JobThreads threads_;
};

TEST_F(InvitationLinkTest, StartingWithTheBuildsLinkBringsMainForward) {
  struct Case {
    std::vector<std::string> argv;
    bool forward;
  };
  const Case cases[] = {
      {{"vir-evazove", "vir-evazove-test://invitation"}, true},
      {{"vir-evazove", "vir-evazove://other", "vir-evazove-test://invitation/"}, true},
      {{"vir-evazove", "vir-evazove://invitation"}, false},  // the production link in a test build
      {{"vir-evazove", "vir-evazove-test://invitation/extra"}, false},
      {{"vir-evazove"}, false},
  };
  for (const Case& c : cases) {
    HeadlessOptions options;
    options.argv = c.argv;
    options.deep_link_schemes = {"vir-evazove", "vir-evazove-test"};
    // The window starts hidden so that only the link can bring it forward.
    options.main_starts_hidden = true;
    HeadlessShell built = build(std::move(options));
    ASSERT_TRUE(HeadlessBackend::begin(built.app()).has_value());
    built.backend().run_pending();
    EXPECT_EQ(built.backend().window("main")->visible, c.forward) << c.argv.back();
    EXPECT_EQ(built.backend().window("main")->focused, c.forward) << c.argv.back();
  }
}

TEST_F(InvitationLinkTest, LinksHandedOverByASecondStartAreMatchedByTheBuildsLink) {
  // The second start goes through the real single-instance plug-in under a key of this test's own.
  HeadlessOptions options;
  options.single_instance_key = "invitation-link-test-" + std::to_string(::getpid());
  options.deep_link_schemes = {"vir-evazove", "vir-evazove-test"};
  HeadlessShell built = build(options);
  ASSERT_TRUE(HeadlessBackend::begin(built.app()).has_value());
  hide_main(built);

  auto hand_over = [&](std::vector<std::string> argv) {
    auto second = shell::SingleInstance::acquire(*options.single_instance_key, shell::Handover{argv, "/"},
                                                 [](shell::Handover) {});
    ASSERT_TRUE(second.has_value()) << second.error().message;
    ASSERT_TRUE(std::holds_alternative<shell::HandedOver>(*second));
    // The listener thread posts to the main loop; wait for it generously.
    eventually([&] { return built.backend().run_pending() != 0; }, std::chrono::seconds(5));
    built.backend().run_pending();
  };

  // A second start with no arguments brings main forward.
  hand_over({"vir-evazove"});
  EXPECT_TRUE(built.backend().window("main")->visible);

  // So does one carrying the production link into this test build: the start alone counts.
  hide_main(built);
  hand_over({"vir-evazove", "vir-evazove://invitation?x=1"});
  EXPECT_TRUE(built.backend().window("main")->visible);
}

TEST_F(InvitationLinkTest, OpenedUrlsBringMainForwardOnlyForTheBuildsLink) {
  HeadlessOptions options;
  options.deep_link_schemes = {"vir-evazove", "vir-evazove-test"};
  HeadlessShell built = build(options);
  ASSERT_TRUE(HeadlessBackend::begin(built.app()).has_value());
  hide_main(built);
  auto* deep_link = static_cast<shell::DeepLinkPlugin*>(built.app().deep_link());
  ASSERT_NE(deep_link, nullptr);

  for (std::string url :
       {"vir-evazove://invitation", "vir-evazove-test://invitation?x", "vir-evazove-test://invitation//"}) {
    deep_link->deliver_from_argv({"vir-evazove", url});
    built.backend().run_pending();
    EXPECT_FALSE(built.backend().window("main")->visible) << url;
  }

  // Several URLs in one event, the second matching: forward once.
  deep_link->deliver_from_argv({"vir-evazove", "vir-evazove://invitation", "vir-evazove-test://invitation/"});
  built.backend().run_pending();
  EXPECT_TRUE(built.backend().window("main")->visible);
}

}  // namespace
}  // namespace vir::test
