/*
 * Decides keyboard focus from booleans alone, keeping no state and applying nothing itself;
 * has_input_focus counts just where there is no window manager, so a caller may skip finding it
 * out otherwise.
 */
#include "shell/focus_policy.h"

namespace vir::shell {

InitialFocus initial_focus(bool focus, bool visible) {
  return InitialFocus{.focus_on_map = focus, .accept_focus = focus, .present = focus && visible};
}

PressFocus focus_on_press(bool accepts_focus, bool has_input_focus, bool window_manager) {
  if (window_manager)
    return accepts_focus ? PressFocus{} : PressFocus{.accept_focus = true, .move = FocusMove::Activate};
  return PressFocus{.accept_focus = !accepts_focus,
                    .move = has_input_focus ? FocusMove::Stay : FocusMove::TakeInputFocus};
}

}  // namespace vir::shell
