#include "shell/focus_policy.h"

#include <gtest/gtest.h>

namespace vir::test {
namespace {

using shell::FocusMove;

TEST(FocusPolicy, AWindowCreatedWithoutTheFocusAppearsWithoutItAndRefusesIt) {
  struct Case {
    bool focus;
    bool visible;
    bool on_map;
    bool accept;
    bool present;
  };
  const Case cases[] = {
      {true, true, true, true, true},       // the main window
      {true, false, true, true, false},     // the preview: shown and focused when the user opens it
      {false, false, false, false, false},  // the call pop-up
      {false, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "focus " << c.focus << ", visible " << c.visible);
    const shell::InitialFocus initial = shell::initial_focus(c.focus, c.visible);
    EXPECT_EQ(initial.focus_on_map, c.on_map);
    EXPECT_EQ(initial.accept_focus, c.accept);
    EXPECT_EQ(initial.present, c.present);
  }
}

TEST(FocusPolicy, APressGivesTheWindowTheKeyboardWhereNoWindowManagerDoes) {
  struct Case {
    bool accepts;
    bool has_input_focus;
    bool window_manager;
    bool accept;
    FocusMove move;
  };
  const Case cases[] = {
      // The window manager's click focuses a window that accepts the focus.
      {true, false, true, false, FocusMove::Stay},
      {true, true, true, false, FocusMove::Stay},
      // The pop-up's first press: it accepts the focus and asks the window manager for it.
      {false, false, true, true, FocusMove::Activate},
      // No window manager: the program moves the X focus, without raising the window.
      {true, false, false, false, FocusMove::TakeInputFocus},
      {false, false, false, true, FocusMove::TakeInputFocus},
      {true, true, false, false, FocusMove::Stay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "accepts " << c.accepts << ", has focus " << c.has_input_focus
                                    << ", window manager " << c.window_manager);
    const shell::PressFocus press = shell::focus_on_press(c.accepts, c.has_input_focus, c.window_manager);
    EXPECT_EQ(press.accept_focus, c.accept);
    EXPECT_EQ(press.move, c.move);
  }
}

}  // namespace
}  // namespace vir::test
