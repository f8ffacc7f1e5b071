/*
 * Checks three shell policy functions against tables of cases: which URIs count as the app's own
 * pages, what happens to a navigation, and which page may choose files. Each test walks its table
 * and puts the current row into SCOPED_TRACE, so a failed EXPECT_EQ tells which input broke while
 * the remaining rows still run. The tests share no state, so covering another input only takes a
 * new row.
 */
#include "shell/web_view_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vir::test {
namespace {

using shell::NavigationCause;
using shell::NavigationTarget;
using shell::NavigationVerdict;

TEST(WebViewPolicy, OnlyTheAppsOwnSchemeAndHostAreItsPages) {
  struct Case {
    std::string_view uri;
    bool own;
  };
  const Case cases[] = {
      {"vir://localhost", true},
      {"vir://localhost/", true},
      {"vir://localhost/call-popup?id=1", true},
      {"vir://localhost?x=1", true},
      {"vir://localhost#top", true},
      {"", false},
      {"vir://localhost.example/", false},  // another host that starts like ours
      {"vir://localhost:8080/", false},
      {"vir://other/", false},
      {"VIR://localhost/", false},
      {"ipc://localhost/echo", false},
      {"https://localhost/", false},
      {"about:blank", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(shell::is_app_uri(c.uri), c.own);
  }
}

TEST(WebViewPolicy, NavigationStaysOnTheAppAndOnlyAFollowedWebLinkGoesToTheOpener) {
  constexpr auto kView = NavigationTarget::ThisView;
  constexpr auto kNewWindow = NavigationTarget::NewWindow;
  constexpr auto kLink = NavigationCause::FollowedLink;
  constexpr auto kOther = NavigationCause::Other;
  struct Case {
    NavigationTarget target;
    std::string_view uri;
    NavigationCause cause;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {kView, "vir://localhost/", kOther, NavigationVerdict::Load},
      {kView, "vir://localhost/settings", kLink, NavigationVerdict::Load},
      {kView, "about:blank", kOther, NavigationVerdict::Load},
      {kView, "about:srcdoc", kOther, NavigationVerdict::Load},
      // A new window is never opened, not even for the app's own pages.
      {kNewWindow, "vir://localhost/", kOther, NavigationVerdict::Refuse},
      {kNewWindow, "vir://localhost/", kLink, NavigationVerdict::Refuse},
      {kNewWindow, "about:blank", kOther, NavigationVerdict::Refuse},
      // Web links the user followed, in the view or for a new window (target=_blank), leave.
      {kView, "https://example.com/oauth/authorize?x=1", kLink, NavigationVerdict::RefuseAndOpenExternally},
      {kNewWindow, "https://example.com/", kLink, NavigationVerdict::RefuseAndOpenExternally},
      {kView, "http://example.com/", kLink, NavigationVerdict::RefuseAndOpenExternally},
      // A script's or a redirect's way out goes nowhere.
      {kView, "https://example.com/", kOther, NavigationVerdict::Refuse},
      {kNewWindow, "https://example.com/", kOther, NavigationVerdict::Refuse},
      // Only web links leave, spelt as the opener's allow-list expects them.
      {kView, "file:///etc/passwd", kLink, NavigationVerdict::Refuse},
      {kView, "mailto:someone@example.com", kLink, NavigationVerdict::Refuse},
      {kView, "javascript:alert(1)", kLink, NavigationVerdict::Refuse},
      {kView, "HTTPS://example.com/", kLink, NavigationVerdict::Refuse},
      {kView, "vir://localhost.example/", kLink, NavigationVerdict::Refuse},
      {kView, "ipc://localhost/echo", kOther, NavigationVerdict::Refuse},
      {kView, "", kOther, NavigationVerdict::Refuse},
  };
  for (const Case& c : cases) {
    // The same URI appears in several rows with different verdicts, so the trace also needs target
    // and cause to identify the row.
    SCOPED_TRACE(std::string(c.uri) + (c.target == kView ? " in the view" : " in a new window") +
                 (c.cause == kLink ? ", followed link" : ""));
    EXPECT_EQ(shell::decide_navigation(c.target, c.uri, c.cause), c.verdict);
  }
}

// Both conditions must hold: the label is exactly "main" and the page is the app's own. "mainx"
// and "Main" rule out a prefix match and a case-insensitive one. The last three rows keep the
// right label, so only the page can be the reason for the refusal.
TEST(WebViewPolicy, OnlyTheMainWindowsOwnPagesChooseFiles) {
  struct Case {
    std::string_view label;
    std::string_view page_uri;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "vir://localhost/", true},
      {"main", "vir://localhost/contacts?import=csv", true},
      {"call-popup", "vir://localhost/call-popup", false},
      {"popup-preview", "vir://localhost/popup-preview", false},
      {"mainx", "vir://localhost/", false},
      {"Main", "vir://localhost/", false},
      // The main window showing anything but the app's own page (a page that got there, a blank one).
      {"main", "https://example.com/", false},
      {"main", "about:blank", false},
      {"main", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::string(c.page_uri));
    EXPECT_EQ(shell::may_choose_files(c.label, c.page_uri), c.allowed);
  }
}

}  // namespace
}  // namespace vir::test
