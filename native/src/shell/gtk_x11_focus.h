#pragma once

// The X side of the keyboard focus, for a display that no window manager runs on. In a file of its
// own, outside the unity units: Xlib's macros (None, Bool, Status, ...) would reach the sources
// compiled after it.

#include <gtk/gtk.h>

namespace vir::shell {

// Whether a window manager takes activation requests on the toplevel's display. A display other than
// X (Wayland) has its compositor focus windows, and counts as one.
bool window_manager_present(GtkWidget* toplevel);

// Whether the X input focus is on the toplevel itself (not merely under the pointer).
bool has_x_input_focus(GtkWidget* toplevel);

// Sets the X input focus on the toplevel without raising it; `time` is the press's.
void take_x_input_focus(GtkWidget* toplevel, guint32 time);

}  // namespace vir::shell
