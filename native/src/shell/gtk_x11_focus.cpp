/*
 * Reads and sets the X server's input focus for a GTK toplevel, and tells whether a window manager
 * is there to activate windows instead. Both focus functions need the toplevel to have an X11
 * GdkWindow already; without one the query answers false and the setter does nothing.
 */
#include "shell/gtk_x11_focus.h"

#include <gdk/gdkx.h>

namespace vir::shell {
namespace {

GdkWindow* x11_window(GtkWidget* toplevel) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  return window != nullptr && GDK_IS_X11_WINDOW(window) ? window : nullptr;
}

}  // namespace

bool window_manager_present(GtkWidget* toplevel) {
  GdkScreen* screen = gtk_widget_get_screen(toplevel);
  if (screen == nullptr || !GDK_IS_X11_SCREEN(screen)) return true;
  return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW")) !=
         FALSE;
}

bool has_x_input_focus(GtkWidget* toplevel) {
  GdkWindow* window = x11_window(toplevel);
  if (window == nullptr) return false;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(GDK_WINDOW_XDISPLAY(window), &focus, &revert);
  return focus == GDK_WINDOW_XID(window);
}

void take_x_input_focus(GtkWidget* toplevel, guint32 time) {
  GdkWindow* window = x11_window(toplevel);
  if (window == nullptr) return;
  GdkDisplay* display = gdk_window_get_display(window);
  // A window unmapped in the meantime answers BadMatch; it then keeps no focus to take.
  gdk_x11_display_error_trap_push(display);
  // The server ignores a time earlier than its last focus change, so a late call for an old press
  // cannot undo a newer one.
  XSetInputFocus(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), RevertToParent, time);
  gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace vir::shell
