#pragma once

// WebDriver's way into the GTK backend, in the test flavour only: started with --automation, the
// program allows automation on its web context, and each session the driver starts gets the
// program's name and version and the main window's view as its browsing context. A production
// build has none of it.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace vir::shell {

class Application;

// The main window's view, built as automation-controlled; null while there is none.
using MainViewLookup = std::function<WebKitWebView*()>;

#if VIR_TEST_FLAVOUR
bool automation_requested(const std::vector<std::string>& argv);
// `app` and what `main_view` reads outlive the context.
void allow_automation(WebKitWebContext* context, const Application& app, MainViewLookup main_view);
#else
inline bool automation_requested(const std::vector<std::string>& /*argv*/) { return false; }
inline void allow_automation(WebKitWebContext* /*context*/, const Application& /*app*/,
                             MainViewLookup /*main_view*/) {}
#endif

}  // namespace vir::shell
