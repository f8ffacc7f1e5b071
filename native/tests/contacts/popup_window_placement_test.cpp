// The pop-up window placement: the placement arithmetic, and the two commands through the IPC
// dispatcher on the headless shell, the restore on a worker thread as in the program.

#include "contacts/popup_window_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "support/headless_shell.h"
#include "support/temp_home.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Saves and restores the position of the pop-up windows on made-up screens, then checks the
// arithmetic alone. A restore uses the saved record if it is usable, otherwise the default
// placement from the arguments, and answers false if it has neither. The resulting point is moved
// into a work area, so expected positions often differ from the stored ones. A command test sets
// its screens first, calls through the headless shell and compares the answer's text and the
// window's position. The later tests call the placement functions directly, without a shell.
shell::Monitor monitor(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  shell::Monitor m;
  m.position = {x, y};
  m.size = {width, height + 40};
  m.work_area_position = {x, y};
  m.work_area_size = {width, height};
  return m;
}

// The values lie within the accepted bounds. The gap can be chosen because 81, one above its limit
// of 80, makes a placement that is readable but invalid.
json webex(std::uint32_t gap = 12) {
  return json{
      {"strategy", "above_provider_window"},
      {"referenceWindow",
       {{"widthPx", 360}, {"heightPx", 224}, {"rightInsetPx", 16}, {"bottomInsetPx", 16}, {"gapPx", gap}}}};
}

// Each test starts with a home of its own and no saved record, so a restore finds nothing until
// the test saves or plants one.
class PopupWindowPlacementCommands : public ::testing::Test {
 protected:
  PopupWindowPlacementCommands() {
    // The dispatcher runs work on the fixture's threads, and the commands are added before the
    // shell receives it.
    auto dispatcher = std::make_shared<IpcDispatcher>(jobs_.runner());
    popup_window_placement::add_popup_window_placement_commands(*dispatcher);
    shell_ = std::make_unique<HeadlessShell>([](shell::ApplicationBuilder&) {}, dispatcher);
    // The expected positions below rest on this size. It is logical, so a scale factor of 2 makes
    // it 840 by 860 physical pixels.
    popup().set_size(shell::LogicalSize{420, 430});
  }
  ~PopupWindowPlacementCommands() override {
    // The threads have to finish before the shell goes, since a restore still running on one of
    // them would use its windows.
    jobs_.join();
    shell_.reset();
  }

  shell::Window popup() { return *shell_->app().get_window("call-popup"); }
  fs::path file() { return home_.config_home() / "de.zez-ov.cti.test" / popup_window_placement::kFileName; }
  void save_file(std::string_view text) {
    // A test may plant a record before any save command has run, so the folder may not exist yet.
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::trunc) << text;
  }
  std::string file_text() {
    std::ifstream in(file());
    // A missing file reads as an empty text.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void screens(std::optional<shell::Monitor> primary, std::vector<shell::Monitor> all) {
    shell_->backend().set_monitors(std::move(primary), std::move(all));
  }
  // Throws if the shell cannot tell the position, so the test fails instead of comparing a made-up
  // point.
  shell::PhysicalPosition position() { return popup().outer_position().value(); }

  // The answer's JSON text: `true`, `false`, `null` or a code in quotes.
  std::string restore(const json& arguments, std::string caller = "main") {
    return shell_->call(std::move(caller), "restore_popup_window_placement", arguments).text;
  }
  std::string save(const json& arguments, std::string caller = "main") {
    return shell_->call(std::move(caller), "save_popup_window_placement", arguments).text;
  }

  // Declared first, so the home is set up before the threads and the shell and removed after them.
  TempHome home_;
  JobThreads jobs_;
  std::unique_ptr<HeadlessShell> shell_;
};

TEST_F(PopupWindowPlacementCommands, TheProvidersWindowGivesTheDefaultPlacementInPhysicalPixels) {
  // Nothing has been saved, so the restores in this test fall through to the default placement.
  screens(monitor(0, 0, 1440, 875), {monitor(0, 0, 1440, 875)});
  EXPECT_EQ(restore({{"windowLabel", "call-popup"}, {"defaultPlacement", webex()}}), "true");
  EXPECT_EQ(position().x, 1020);  // 1440 − 16 − 360 − 30 = 1034, clamped to 1440 − 420
  EXPECT_EQ(position().y, 193);   // 875 − 16 − 224 − 12 − 430

  shell_->backend().set_scale_factor(2.0);  // the window is now 840 × 860 physical pixels
  // Monitors are given in physical pixels, so they have to be doubled by hand to match the new
  // scale factor.
  screens(monitor(0, 0, 2880, 1750), {monitor(0, 0, 2880, 1750)});
  EXPECT_EQ(restore({{"windowLabel", "call-popup"}, {"defaultPlacement", webex()}}), "true");
  // Clamped to the right edge again: 2880 − 840.
  EXPECT_EQ(position().x, 2040);
  // Each part is doubled: 1750 − 32 − 448 − 24 − 860.
  EXPECT_EQ(position().y, 386);
}

TEST_F(PopupWindowPlacementCommands, ASavedPositionIsRestoredInsideTheScreens) {
  screens(monitor(0, 0, 1920, 1040), {monitor(0, 0, 1920, 1040), monitor(1920, 0, 1280, 984)});
  // The second monitor starts at 1920, so this point lies on it.
  ASSERT_TRUE(popup().set_physical_position({2000, 300}));
  EXPECT_EQ(save({{"windowLabel", "call-popup"}}), "null");
  EXPECT_EQ(file_text(), R"({"version":1,"x":2000,"y":300})");
  // Moves the window away, so that only a working restore can bring it back to the saved point.
  ASSERT_TRUE(popup().set_physical_position({0, 0}));
  EXPECT_EQ(restore({{"windowLabel", "call-popup"}, {"defaultPlacement", nullptr}}), "true");
  EXPECT_EQ(position().x, 2000);
  EXPECT_EQ(position().y, 300);

  // That monitor is unplugged: the window lands in the primary's work area, clamped.
  screens(monitor(0, 0, 1920, 1040), {monitor(0, 0, 1920, 1040)});
  EXPECT_EQ(restore({{"windowLabel", "call-popup"}}), "true");
  // The largest x that keeps the window inside is 1920 − 420 = 1500. The saved y of 300 fits and
  // stays.
  EXPECT_EQ(position().x, 1500);
  EXPECT_EQ(position().y, 300);

  // The array form of the record is read as well; one record serves both windows.
  save_file("[1,-50,5000]");
  // A default placement is given as well, but the saved record goes first.
  EXPECT_EQ(restore({{"windowLabel", "call-popup"}, {"defaultPlacement", webex()}}), "true");
  EXPECT_EQ(position().x, 0);
  // 5000 is pulled up to 1040 − 430, and the −50 above is raised to the left edge.
  EXPECT_EQ(position().y, 610);
}

TEST_F(PopupWindowPlacementCommands, AnUnusableRecordCountsAsNothingSaved) {
  screens(monitor(0, 0, 1440, 875), {monitor(0, 0, 1440, 875)});
  // An unknown version, an unknown key, a missing y, a missing closing brace, an empty file, and
  // an x above 2,147,483,647, the largest signed 32-bit number.
  for (const char* record : {R"({"version":2,"x":10,"y":10})", R"({"version":1,"x":10,"y":10,"screen":1})",
                             R"({"version":1,"x":10})", R"({"version":1,"x":10,"y":10)", "",
                             R"({"version":1,"x":3000000000,"y":0})"}) {
    SCOPED_TRACE(record);
    save_file(record);
    EXPECT_EQ(restore({{"windowLabel", "call-popup"}}), "false");
    // Without this move, the 1020 left by the row before could pass for the result of this one.
    ASSERT_TRUE(popup().set_physical_position({7, 7}));
    EXPECT_EQ(restore({{"windowLabel", "call-popup"}, {"defaultPlacement", webex()}}), "true");
    EXPECT_EQ(position().x, 1020);
  }
  fs::remove(file());
  // A missing file gives the same answer as an unusable one.
  EXPECT_EQ(restore({{"windowLabel", "call-popup"}}), "false");
}

TEST_F(PopupWindowPlacementCommands, TheDefaultPlacementIsCheckedOnlyWhenItIsNeeded) {
  screens(monitor(0, 0, 1440, 875), {monitor(0, 0, 1440, 875)});
  // With no record the default is needed, so its gap of 81 is noticed.
  EXPECT_EQ(restore({{"windowLabel", "call-popup"}, {"defaultPlacement", webex(81)}}),
            R"("POPUP_DEFAULT_PLACEMENT_INVALID")");
  save_file(R"({"version":1,"x":100,"y":100})");
  // The record decides the position, so the same invalid default has no effect.
  EXPECT_EQ(restore({{"windowLabel", "call-popup"}, {"defaultPlacement", webex(81)}}), "true");
  EXPECT_EQ(position().x, 100);
}

TEST_F(PopupWindowPlacementCommands, WithoutAnyMonitorOnlyANoOpSucceeds) {
  screens(std::nullopt, {});
  // There is no point to place, so the lack of monitors does not matter.
  EXPECT_EQ(restore({{"windowLabel", "call-popup"}}), "false");
  EXPECT_EQ(restore({{"windowLabel", "call-popup"}, {"defaultPlacement", webex()}}),
            R"("POPUP_PLACEMENT_MONITOR_UNAVAILABLE")");
  // Once there is a point, from the default or from a record, a monitor is required.
  save_file(R"({"version":1,"x":100,"y":100})");
  EXPECT_EQ(restore({{"windowLabel", "call-popup"}}), R"("POPUP_PLACEMENT_MONITOR_UNAVAILABLE")");
  // No primary is no failure: the listed monitors are used.
  screens(std::nullopt, {monitor(500, 0, 1000, 800)});
  EXPECT_EQ(restore({{"windowLabel", "call-popup"}}), "true");
  // The saved x of 100 lies left of the only work area, which starts at 500.
  EXPECT_EQ(position().x, 500);
}

TEST_F(PopupWindowPlacementCommands, OnlyMainMayPlaceAndOnlyTheTwoDetachedWindows) {
  EXPECT_EQ(restore({{"windowLabel", "main"}}), R"("POPUP_PLACEMENT_TARGET_FORBIDDEN")");
  EXPECT_EQ(save({{"windowLabel", "main"}}), R"("POPUP_PLACEMENT_TARGET_FORBIDDEN")");
  EXPECT_EQ(restore({{"windowLabel", "call-popup"}}, "call-popup"), R"("POPUP_PLACEMENT_CALLER_FORBIDDEN")");
  // Caller and target are both wrong here, and the answer names the caller, so that check comes
  // first.
  EXPECT_EQ(save({{"windowLabel", "main"}}, "call-popup"), R"("POPUP_PLACEMENT_CALLER_FORBIDDEN")");
  // An accepted label, but its window is not created until further down.
  EXPECT_EQ(restore({{"windowLabel", "popup-preview"}}), R"("POPUP_PLACEMENT_WINDOW_MISSING")");
  EXPECT_EQ(save({{"windowLabel", "popup-preview"}}), R"("POPUP_PLACEMENT_WINDOW_MISSING")");
  ASSERT_TRUE(shell_->app().create_window(window_named("popup-preview", "/popup-preview")));
  EXPECT_EQ(save({{"windowLabel", "popup-preview"}}), "null");

  // Arguments that cannot be read are refused by the bridge, with its own text.
  json extra = webex();
  extra["referenceWindow"]["dpi"] = 2;
  json negative = webex();
  negative["referenceWindow"]["gapPx"] = -1;
  json other = webex();
  other["strategy"] = "below_provider_window";
  // An unknown key, a negative gap and an unknown strategy cannot be read at all. A gap of 81 can,
  // and is refused by the command with its own code.
  for (const json& placement : {extra, negative, other}) {
    auto answer = shell_->call("main", "restore_popup_window_placement",
                               {{"windowLabel", "call-popup"}, {"defaultPlacement", placement}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(answer.body.is_string() && answer.body.get<std::string>().starts_with("invalid args"));
  }
}

// ---------------------------------------------------------------------------------------------------
// The arithmetic alone.

TEST(PopupPlacementArithmetic, TheMostOverlappedAreaWinsAndTiesGoToTheLaterOne) {
  using popup_window_placement::safe_placement;
  const std::vector<WorkArea> side_by_side = {{0, 0, 1000, 800}, {1000, 0, 1000, 800}};
  // The window spans 800 to 1200 and overlaps both areas by 200, so the later one wins and x rises
  // to its left edge.
  EXPECT_EQ(safe_placement(800, 100, 400, 300, side_by_side), (WindowPoint{1000, 100}));
  // From 750 to 1150, the left area has 250 against 150, and x is limited to 1000 − 400.
  EXPECT_EQ(safe_placement(750, 100, 400, 300, side_by_side), (WindowPoint{600, 100}));
  // A window larger than the area keeps to its left and top edges.
  EXPECT_EQ(safe_placement(300, 300, 1200, 900, side_by_side), (WindowPoint{0, 0}));
  // Without an area there is no point to give, not even the one asked for.
  EXPECT_EQ(safe_placement(0, 0, 10, 10, {}), std::nullopt);
  // Far outside every area: the first area of the list.
  EXPECT_EQ(safe_placement(-90000, 90000, 400, 300, side_by_side), (WindowPoint{0, 500}));
  // Overlaps of the largest sizes still compare in 64 bits.
  const std::uint32_t huge = std::numeric_limits<std::uint32_t>::max();
  // Cut to 32 bits, the first overlap would come out as 1 and lose to the 100 of the small area.
  const std::vector<WorkArea> large = {{0, 0, huge, huge}, {1, 1, 10, 10}};
  EXPECT_EQ(safe_placement(0, 0, huge, huge, large), (WindowPoint{0, 0}));
}

TEST(PopupPlacementArithmetic, WorkAreasListThePrimaryFirstAndEachAreaOnce) {
  const shell::Monitor left = monitor(0, 0, 1920, 1040);
  const shell::Monitor right = monitor(1920, 0, 1280, 984);
  // The primary is in the list too, and the left monitor is there twice. The heights are those of
  // the work areas, not the builder's full monitor heights, which are 40 larger.
  EXPECT_EQ(popup_window_placement::work_areas(right, {left, right, left}),
            (std::vector<WorkArea>{{1920, 0, 1280, 984}, {0, 0, 1920, 1040}}));
  EXPECT_EQ(popup_window_placement::work_areas(std::nullopt, {}), std::vector<WorkArea>{});
}

TEST(PopupPlacementArithmetic, ScalingRoundsHalfAwayFromZeroAndIgnoresUnusableFactors) {
  using popup_window_placement::scale_reference_window;
  // The bottom inset of 240 becomes 360, above the limit for a default placement, so scaling does
  // not apply those limits.
  const ReferenceWindow window{13, 80, 0, 240, 1};
  EXPECT_EQ(scale_reference_window(window, 1.5),
            (ReferenceWindow{20, 120, 0, 360, 2}));  // 19.5 → 20, 1.5 → 2
  // Zero, a negative number, not-a-number and infinity leave the window as it is.
  for (double factor : {0.0, -2.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(factor);
    EXPECT_EQ(scale_reference_window(window, factor), window);
  }
  // 8,000,000,000 does not fit into 32 bits, so the result stops at the largest value and does not
  // wrap around.
  EXPECT_EQ(scale_reference_window({4'000'000'000u, 1, 1, 1, 1}, 2.0).width_px,
            std::numeric_limits<std::uint32_t>::max());
}

TEST(PopupPlacementArithmetic, TheDefaultPlacementBoundsAreInclusive) {
  using popup_window_placement::validate_default_placement;
  const auto with = [](ReferenceWindow window) {
    return PopupDefaultPlacement{DefaultPlacementStrategy::AboveProviderWindow, window};
  };
  // The smallest accepted values: 160 by 80, with no insets and no gap.
  EXPECT_TRUE(validate_default_placement(with({160, 80, 0, 0, 0})));
  EXPECT_TRUE(validate_default_placement(with({960, 720, 240, 240, 80})));
  // Each window goes one step past a single bound while its other members stay acceptable. The
  // insets and the gap have no row below zero because they are unsigned.
  for (const ReferenceWindow& window :
       {ReferenceWindow{159, 80, 0, 0, 0}, ReferenceWindow{961, 80, 0, 0, 0},
        ReferenceWindow{160, 79, 0, 0, 0}, ReferenceWindow{160, 721, 0, 0, 0},
        ReferenceWindow{160, 80, 241, 0, 0}, ReferenceWindow{160, 80, 0, 241, 0},
        ReferenceWindow{160, 80, 0, 0, 81}})
    EXPECT_EQ(validate_default_placement(with(window)), std::unexpected(kPopupDefaultPlacementInvalid));
}

}  // namespace
}  // namespace vir::test
