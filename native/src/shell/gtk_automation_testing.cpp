/*
 * Opens the web context to WebDriver in two steps: allow_automation waits for sessions, and each
 * session that starts is told the program's name and version and then gets its view through
 * main_view, which is asked at that moment and not before.
 */
#include <algorithm>
#include <cstdio>
#include <utility>

#include "shell/application.h"
#include "shell/gtk_automation.h"
#include "shell/gtk_callbacks.h"

namespace vir::shell {
namespace {

struct AutomationHooks {
  const Application* app;
  MainViewLookup main_view;
};

// The driver's browsing context is the main window's view.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, AutomationHooks* hooks) {
  return hooks->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, AutomationHooks* hooks) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, hooks->app->config().product_name.c_str());
  // Parts that sscanf cannot read stay 0: "1.4" gives 1.4.0, and "2.0.1-beta" gives 2.0.1.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(hooks->app->config().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  connect_with_data(session, "create-web-view", G_CALLBACK(&on_automation_create_view), *hooks);
}

}  // namespace

bool automation_requested(const std::vector<std::string>& argv) {
  // The program's own name in argv[0] is skipped; the size check comes first because begin() + 1
  // is invalid on an empty vector.
  return argv.size() > 1 && std::find(argv.begin() + 1, argv.end(), "--automation") != argv.end();
}

void allow_automation(WebKitWebContext* context, const Application& app, MainViewLookup main_view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  connect_with_data(context, "automation-started", G_CALLBACK(&on_automation_started),
                    AutomationHooks{&app, std::move(main_view)});
}

}  // namespace vir::shell
