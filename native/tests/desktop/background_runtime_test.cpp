/*
 * Drives the program in a headless backend to check how it lives on in the tray: closing the main
 * window hides it, and the tray menu brings it back or quits. Three windows are open at the start,
 * so tests can tell what closing one does to the others. Closing a window or showing one from
 * another thread only queues work, so tests call run_pending() before they look at the result.
 */
#include "desktop/background_runtime.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/headless_shell.h"
#include "support/temp_home.h"

namespace vir::test {
namespace {

using shell::HeadlessBackend;

class BackgroundRuntimeTest : public ::testing::Test {
 protected:
  // Set up here rather than in a constructor because gtest's ASSERT macros need a function
  // returning void. The shell is an optional for the same reason: it is filled once building the
  // program has succeeded.
  void SetUp() override {
    HeadlessOptions options;
    options.extra_windows = {window_named("call-popup", "/call-popup"),
                             window_named("popup-preview", "/popup-preview")};
    auto built = HeadlessShell::program(threads_.runner(), std::move(options));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    shell_.emplace(std::move(*built));
    ASSERT_TRUE(HeadlessBackend::begin(app()).has_value());
    backend().run_pending();
  }

  shell::Application& app() { return shell_->app(); }
  HeadlessBackend& backend() { return shell_->backend(); }
  // Dereferences the record unchecked, so it may be used only while the window exists. A hidden
  // window still has its record; a destroyed one gives nullptr.
  const HeadlessBackend::WindowRecord& main() { return *backend().window("main"); }

  void hide_main() {
    backend().request_close("main");
    backend().run_pending();
    ASSERT_FALSE(main().visible);
  }

  // Declared first, so the temporary home is there before the program is built and is removed
  // after the shell and threads are gone.
  TempHome home_;
  JobThreads threads_;
  std::optional<HeadlessShell> shell_;
};

TEST_F(BackgroundRuntimeTest, TheTrayHasItsIdTooltipIconAndTwoItems) {
  const auto& tray = backend().tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->id, "rir-cti-background-runtime");
  EXPECT_EQ(tray->tooltip, "Vir-Evazove");
  EXPECT_EQ(tray->title, "");
  ASSERT_TRUE(tray->icon.has_value());
  // Four bytes for each pixel, the layout the pixel comparison in the next test relies on.
  EXPECT_EQ(tray->icon->width * tray->icon->height * 4, static_cast<int>(tray->icon->rgba.size()));
  ASSERT_EQ(tray->menu.size(), 2u);
  EXPECT_EQ(tray->menu[0].id, "rir-cti-open");
  EXPECT_EQ(tray->menu[0].text, "Vir-Evazove öffnen");
  EXPECT_TRUE(tray->menu[0].enabled);
  EXPECT_EQ(tray->menu[1].id, "rir-cti-quit");
  EXPECT_EQ(tray->menu[1].text, "Beenden");
  EXPECT_TRUE(tray->menu[1].enabled);
}

TEST_F(BackgroundRuntimeTest, AnOutageOfCallDeliveryAsksForAttentionWithABadgedIconAndItsOwnTitle) {
  const auto& tray = backend().tray();
  ASSERT_TRUE(tray.has_value() && tray->icon.has_value() && tray->attention_icon.has_value());
  const shell::TrayIcon& icon = *tray->icon;
  const shell::TrayIcon& badged = *tray->attention_icon;
  // Equal sizes let one offset address the same pixel in both icons.
  ASSERT_EQ(badged.width, icon.width);
  ASSERT_EQ(badged.height, icon.height);
  ASSERT_EQ(badged.rgba.size(), icon.rgba.size());
  // The upper left quarter is the icon's own; the badge sits in the lower right one.
  auto pixel = [](const shell::TrayIcon& of, int x, int y) {
    // Rows lie one after another: in an icon 32 pixels wide, x = 2 and y = 1 give pixel 34, bytes
    // 136 to 139.
    return of.rgba.substr(static_cast<std::size_t>(y * of.width + x) * 4, 4);
  };
  for (int y = 0; y < icon.height / 2; ++y)
    for (int x = 0; x < icon.width / 2; ++x)
      ASSERT_EQ(pixel(badged, x, y), pixel(icon, x, y)) << x << "," << y;
  // One sample inside the badge; for a 32 by 32 icon it is the pixel at 24, 28.
  EXPECT_NE(pixel(badged, icon.width - 8, icon.height - 4), pixel(icon, icon.width - 8, icon.height - 4));
  EXPECT_FALSE(backend().tray_attention().has_value());

  // false reports the outage and sets the attention title; true, further down, takes it away
  // again. The menu keeps its two items meanwhile.
  background_runtime::show_call_delivery(app(), false);
  EXPECT_EQ(backend().tray_attention(), "Vir-Evazove – Anrufe können gerade nicht zugestellt werden");
  EXPECT_EQ(backend().tray()->menu.size(), 2u);
  background_runtime::show_call_delivery(app(), true);
  EXPECT_FALSE(backend().tray_attention().has_value());
}

TEST_F(BackgroundRuntimeTest, ClosingMainHidesItClosesThePreviewAndKeepsTheCallPopup) {
  hide_main();
  EXPECT_NE(backend().window("main"), nullptr);
  // A null record means the preview was really closed, whereas main is still there and merely not
  // visible.
  EXPECT_EQ(backend().window("popup-preview"), nullptr);
  ASSERT_NE(backend().window("call-popup"), nullptr);
  EXPECT_TRUE(backend().window("call-popup")->visible);
  EXPECT_TRUE(backend().tray().has_value());
  EXPECT_FALSE(backend().loop_quit());
}

TEST_F(BackgroundRuntimeTest, OtherWindowsCloseNormally) {
  backend().request_close("call-popup");
  backend().request_close("popup-preview");
  backend().run_pending();
  EXPECT_EQ(backend().window("call-popup"), nullptr);
  EXPECT_EQ(backend().window("popup-preview"), nullptr);
  EXPECT_TRUE(main().visible);

  // With main hidden, closing the last other window does not end the program.
  hide_main();
  EXPECT_FALSE(backend().loop_quit());
  EXPECT_NE(backend().window("main"), nullptr);
}

TEST_F(BackgroundRuntimeTest, OpenFromTheTrayShowsUnminimisesAndFocusesMain) {
  hide_main();
  // Called on the main thread, so the window changes at once and no run_pending() is needed.
  backend().tray()->on_menu_event(app(), "rir-cti-open");
  EXPECT_TRUE(main().visible);
  EXPECT_FALSE(main().minimized);
  EXPECT_TRUE(main().focused);

  // Already visible and focused: nothing changes.
  backend().tray()->on_menu_event(app(), "rir-cti-open");
  EXPECT_TRUE(main().visible);
  EXPECT_TRUE(main().focused);
}

TEST_F(BackgroundRuntimeTest, OnlyTheTwoTrayIdsDoAnything) {
  hide_main();
  // Ids must match exactly: a trailing space, other case, a shortened or extended id and an empty
  // one are ignored. Main is hidden beforehand, so a wrongly accepted open would show.
  for (std::string id : {"rir-cti-open ", "RIR-CTI-QUIT", "quit", "", "rir-cti-quit2"})
    background_runtime::handle_tray_menu_event(app(), id);
  backend().run_pending();
  EXPECT_FALSE(main().visible);
  EXPECT_FALSE(backend().loop_quit());

  background_runtime::handle_tray_menu_event(app(), "rir-cti-quit");
  backend().run_pending();
  EXPECT_TRUE(backend().loop_quit());
}

TEST_F(BackgroundRuntimeTest, ShowingMainFromAnotherThreadPostsToTheMainThread) {
  hide_main();
  std::thread other([&] { background_runtime::show_main_window(app()); });
  // Joining first proves that the call returned without waiting for the main thread, and leaves no
  // second thread touching the backend during the checks.
  other.join();
  EXPECT_FALSE(main().visible);  // not yet: posted
  backend().run_pending();
  EXPECT_TRUE(main().visible);
  EXPECT_TRUE(main().focused);
}

TEST_F(BackgroundRuntimeTest, WithoutAMainWindowShowingDoesNothing) {
  // Destroyed directly, because a close request would only hide main.
  ASSERT_TRUE(app().get_window("main")->destroy().has_value());
  background_runtime::show_main_window(app());
  backend().run_pending();
  EXPECT_EQ(backend().window("main"), nullptr);
}

}  // namespace
}  // namespace vir::test
