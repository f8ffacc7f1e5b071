#pragma once

// Who gets the keyboard, decided without GTK: what a new window does about the focus, and what a
// button press into a window does to it. The GTK backend asks these; tests ask them directly.

namespace vir::shell {

// A window created to take the focus (the main window, the designer's preview) takes it when it is
// shown. One created without it (the call pop-up) appears without taking the keyboard from the window
// the user is typing in, and refuses the focus until the user clicks into it, so that no window
// manager's focus rule (new windows, a closed window's successor) hands it the keys either.
struct InitialFocus {
  bool focus_on_map = true;
  bool accept_focus = true;
  // Asks for the focus once shown at creation.
  bool present = true;
};
InitialFocus initial_focus(bool focus, bool visible);

// How a window comes to the keyboard.
enum class FocusMove {
  Stay,
  // Asks the window manager to activate the window, as for any request of the program.
  Activate,
  // Sets the X input focus on the window itself, without raising it over the windows kept on top:
  // without a window manager nothing else moves the focus.
  TakeInputFocus,
};

struct PressFocus {
  // The window accepts the focus from now on.
  bool accept_focus = false;
  FocusMove move = FocusMove::Stay;
};

// A button press into a window's content, before its page sees it. Under a window manager the press
// itself focuses a window that accepts the focus; one that refused it until now accepts it and asks to
// be activated. Without a window manager the program moves the X focus itself: a press into a window
// that lacks it gives it the keyboard, however it lost it.
PressFocus focus_on_press(bool accepts_focus, bool has_input_focus, bool window_manager);

}  // namespace vir::shell
