#pragma once

// What the content of a web view may do, decided without GTK: which navigations a view loads, which
// go to the desktop's opener instead, and which window may open a file chooser. The GTK backend asks
// these for each request of its views; tests ask them directly.

#include <string_view>

namespace vir::shell {

// The origin the app's own pages are served from.
inline constexpr std::string_view kAppOrigin = "vir://localhost";

// Scheme and host are the app's own; the path is free. The empty text (no URI) is not.
bool is_app_uri(std::string_view uri);

// Where a navigation would load: in the view itself, or in a new window the page asked for.
enum class NavigationTarget { ThisView, NewWindow };
// A link the user followed (a click, with a user gesture), or anything else: a script, a redirect,
// a form, a reload.
enum class NavigationCause { FollowedLink, Other };

enum class NavigationVerdict {
  Load,
  Refuse,
  // Refused in the view, and handed to the opener (through its window policy and allow-list).
  RefuseAndOpenExternally,
};

// Navigation stays on the app's origin, and frames without content of their own (about:blank,
// about:srcdoc) may load; a new window is never opened. Only a web link the user followed leaves, to
// the opener.
NavigationVerdict decide_navigation(NavigationTarget target, std::string_view uri, NavigationCause cause);

// Only the main window's own pages choose files (the CSV import); any other window's or page's
// request is cancelled, so its input stays empty.
bool may_choose_files(std::string_view window_label, std::string_view page_uri);

}  // namespace vir::shell
