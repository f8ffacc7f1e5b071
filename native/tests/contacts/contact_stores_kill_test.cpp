// The small stores of the pop-up and the contacts killed with SIGKILL at random moments while they are
// written: the last answered write (or the one cut off) reads back whole, the file stays owner-only,
// and the next open leaves no temporary sibling behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "contacts/contact_destination.h"
#include "contacts/popup_layout_store.h"
#include "contacts/popup_window_placement.h"
#include "support/contacts_harness.h"
#include "support/kill_loop.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 40;

class ContactStoresKill : public ContactsTest {
 protected:
  // Kills `write(n)` at random moments; after each round `open` reads the store and answers the step
  // whose write it found, which must be one of the last two begun.
  void kill_loop(const fs::path& file, const fs::path& temporary,
                 const std::function<bool(unsigned long)>& write,
                 const std::function<std::optional<unsigned long>()>& open) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 5000);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      unsigned long begun = 0;
      // Without a umask, only the store's own modes keep the files owner-only from their first byte.
      const auto unmasked = [&](unsigned long n) {
        ::umask(0);
        return write(n);
      };
      ASSERT_TRUE(kill_during(unmasked, 2, std::chrono::microseconds(delay_us(random)), &begun));
      ASSERT_GE(begun, 2u);
      const std::optional<unsigned long> found = open();
      ASSERT_TRUE(found) << "the store reads as unusable";
      EXPECT_TRUE(*found == begun - 1 || *found == begun - 2) << *found << " of " << begun;
      EXPECT_EQ(file_mode(file), 0600u);
      EXPECT_FALSE(fs::exists(temporary));
    }
  }
};

TEST_F(ContactStoresKill, TheContactDestinationSurvivesAKillAtAnyMoment) {
  auto& app = program->app();
  const fs::path file = config_path(home, contact_destination::kFileName);
  kill_loop(
      file, contact_destination::temporary_path(file),
      [&](unsigned long n) {
        return contact_destination::set_contact_destination_preference(
                   app, {"1.0", ContactDestinationMode::Business, "p" + std::to_string(n)})
            .has_value();
      },
      [&]() -> std::optional<unsigned long> {
        auto read = contact_destination::get_contact_destination_preference(app);
        if (!read || !read->provider_key) return std::nullopt;
        return std::stoul(read->provider_key->substr(1));
      });
}

TEST_F(ContactStoresKill, ThePopupPositionSurvivesAKillAtAnyMoment) {
  const fs::path file = config_path(home, popup_window_placement::kFileName);
  kill_loop(
      file, fs::path(file).concat(".next"),
      [&](unsigned long n) {
        return popup_window_placement::write_placement(file, static_cast<std::int64_t>(n), -7).has_value();
      },
      [&]() -> std::optional<unsigned long> {
        auto read = popup_window_placement::read_placement(file);
        if (!read || !*read || (*read)->y != -7) return std::nullopt;
        return static_cast<unsigned long>((*read)->x);
      });
}

TEST_F(ContactStoresKill, ThePopupLayoutSurvivesAKillAtAnyMoment) {
  auto& app = program->app();
  const fs::path file = config_path(home, popup_layout_store::kFileName);
  fs::path temporary = file;
  temporary.replace_extension(".json.tmp");
  const auto layout = [](unsigned long n) {
    PopupLayout layout;
    layout.template_id = "standard";
    layout.width_px = 420;
    layout.height_px = 430;
    layout.density = "comfortable";
    // Enough widgets that a write takes a while.
    for (std::uint16_t i = 0; i < 200; ++i) {
      PopupWidget widget;
      widget.id = "feld-" + std::to_string(i);
      widget.label = "Feld " + std::to_string(i);
      widget.description = std::to_string(n);
      widget.presentation = "text";
      widget.area = "normal";
      widget.enabled = true;
      widget.order = i;
      layout.widgets.push_back(std::move(widget));
    }
    return layout;
  };
  kill_loop(
      file, temporary,
      [&](unsigned long n) { return popup_layout_store::save_popup_layout(app, layout(n)).has_value(); },
      [&]() -> std::optional<unsigned long> {
        auto read = popup_layout_store::load_popup_layout(app);
        if (!read || !*read || (*read)->widgets.size() != 200) return std::nullopt;
        const std::string& step = (*read)->widgets.front().description;
        if ((*read)->widgets.back().description != step) return std::nullopt;
        return std::stoul(step);
      });
}

}  // namespace
}  // namespace vir::test
