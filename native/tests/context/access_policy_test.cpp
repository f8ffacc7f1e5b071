/*
 * Checks the built window access policy against a hand-written table of which window may run which
 * plug-in operation. Table rows are expanded into keys such as plugin:window|close, and every key
 * is put to the policy once per window label, so a missing grant and a surplus one both show up.
 * The later tests probe the edges: refusal wording, near-miss labels, requests that carry a URL,
 * web-view labels and the scope handed over with a grant. They share one policy object, built on
 * first use and only read afterwards. The glob parser is tested by itself at the end.
 */
#include "context/access_policy.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vir {
namespace {

// The audiences a grant can have; windows_of() turns each into its set of labels, so a new
// audience needs a case there too.
enum class Windows { kAll, kMainAndCallPopup, kMainOnly };

// One row of the table: operations of one plug-in that reach the same windows. A plug-in takes
// several rows when its operations differ in reach, as window does. An operation must stand in one
// of them only, because the test demands exactly that row's labels for its key.
struct ExpectedPlugin {
  std::string plugin;
  Windows windows;
  std::vector<std::string> operations;
};

// The grants as the product defines them, written out independently of the implementation.
const std::vector<ExpectedPlugin>& expected_grants() {
  // The kAll rows hold 92 operations, the close row adds 1 and the kMainOnly rows add 14. That
  // gives the totals asserted below: 92 for popup-preview, 93 for call-popup and 107 for main.
  // Changing a row means changing those numbers as well.
  static const std::vector<ExpectedPlugin> grants = {
      {"app",
       Windows::kAll,
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"event", Windows::kAll, {"emit", "emit_to", "listen", "unlisten"}},
      {"image", Windows::kAll, {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       Windows::kAll,
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       Windows::kAll,
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", Windows::kAll, {"close"}},
      {"tray",
       Windows::kAll,
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview",
       Windows::kAll,
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       Windows::kAll,
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
      {"window", Windows::kMainAndCallPopup, {"close"}},
      {"autostart", Windows::kMainOnly, {"disable", "enable", "is_enabled"}},
      {"opener", Windows::kMainOnly, {"open_url"}},
      {"process", Windows::kMainOnly, {"restart"}},
      {"updater", Windows::kMainOnly, {"check", "download", "download_and_install", "install"}},
      {"webview", Windows::kMainOnly, {"create_webview_window"}},
      {"window", Windows::kMainOnly, {"destroy", "set_focus", "set_size", "show"}},
  };
  return grants;
}

std::set<std::string> windows_of(Windows windows) {
  // There is no default case, so a compiler can warn when an enumerator is added without its
  // labels.
  switch (windows) {
    case Windows::kAll:
      return {"main", "call-popup", "popup-preview"};
    case Windows::kMainAndCallPopup:
      return {"main", "call-popup"};
    case Windows::kMainOnly:
      return {"main"};
  }
  // Reached only by a value that is no enumerator; the function must still return a set.
  return {};
}

// Built once and kept for the whole run, so addresses inside it stay valid and can be compared
// between calls. The dereference requires a successful build, which the first test asserts before
// it comes here.
const WindowAccessPolicy& policy() {
  static const WindowAccessPolicy built = *build_window_access_policy();
  return built;
}

// Puts each key of the policy's own table to refusal_for() instead of counting stored grants, so
// the total reflects the decisions made for that label. An empty result means the operation is
// allowed.
std::size_t keys_granted_to(std::string_view label) {
  std::size_t count = 0;
  for (const auto& [key, grants] : policy().granted()) {
    if (!policy().refusal_for(label, key)) ++count;
  }
  return count;
}

// Works in both directions: each expected key must be granted to exactly its windows, and the set
// of keys in the policy must equal the expected set, which catches a grant the table does not
// know.
TEST(WindowAccessPolicy, GrantsExactlyTheProductsTable) {
  ASSERT_TRUE(build_window_access_policy().has_value());
  std::set<std::string> expected_keys;
  for (const ExpectedPlugin& plugin : expected_grants()) {
    for (const std::string& operation : plugin.operations) {
      const std::string key = "plugin:" + plugin.plugin + "|" + operation;
      expected_keys.insert(key);
      std::set<std::string> granted_to;
      for (const std::string label : {"main", "call-popup", "popup-preview"}) {
        // Collecting the labels that pass, rather than testing one at a time, lets a single
        // comparison report both a window too many and a window too few.
        if (!policy().refusal_for(label, key)) granted_to.insert(label);
      }
      EXPECT_EQ(granted_to, windows_of(plugin.windows)) << key;

      // One local grant per window, one exact label each, no web-view pattern.
      const auto& grants = policy().granted().at(key);
      EXPECT_EQ(grants.size(), windows_of(plugin.windows).size()) << key;
      for (const OperationGrant& grant : grants) {
        EXPECT_FALSE(grant.remote_url.has_value()) << key;
        EXPECT_EQ(grant.window_patterns.size(), 1U) << key;
        EXPECT_TRUE(grant.webview_patterns.empty()) << key;
        // Compares two truth values, so the scope id must be present for open_url and absent for
        // every other key.
        EXPECT_EQ(grant.command_scope_id.has_value(), key == "plugin:opener|open_url") << key;
      }
    }
  }
  std::set<std::string> actual_keys;
  for (const auto& [key, grants] : policy().granted()) actual_keys.insert(key);
  EXPECT_EQ(actual_keys, expected_keys);
  // The sizes are written as plain numbers so that a change made to both the policy and the table
  // still has to be confirmed here.
  EXPECT_EQ(policy().granted().size(), 107U);
  EXPECT_EQ(keys_granted_to("main"), 107U);
  EXPECT_EQ(keys_granted_to("call-popup"), 93U);
  EXPECT_EQ(keys_granted_to("popup-preview"), 92U);

  EXPECT_TRUE(policy().denied().empty());
  EXPECT_TRUE(policy().plugin_scopes().empty());
  EXPECT_FALSE(policy().governs_own_commands());
  ASSERT_EQ(policy().command_scopes().size(), 1U);
  EXPECT_TRUE(policy().command_scopes().contains(kOpenUrlCommandScopeId));
}

TEST(WindowAccessPolicy, RefusalTextNamesTheKey) {
  // close is granted to main and call-popup, so this refusal depends on the label and not on an
  // unknown key.
  EXPECT_EQ(policy().refusal_for("popup-preview", "plugin:window|close"),
            "Command plugin:window|close not allowed by ACL");
  // A key no plug-in offers gets the same refusal as an offered one that is not granted.
  EXPECT_EQ(policy().refusal_for("main", "plugin:nothing|here"),
            "Command plugin:nothing|here not allowed by ACL");
  EXPECT_EQ(access_refusal_text("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
}

TEST(WindowAccessPolicy, OperationsOutsideThePolicyAreRefusedForEveryWindow) {
  const std::vector<std::string> refused = {
      "plugin:deep-link|get_current",
      "plugin:deep-link|is_registered",
      "plugin:deep-link|register",
      "plugin:deep-link|unregister",
      "plugin:process|exit",
      "plugin:opener|open_path",
      "plugin:opener|reveal_item_in_dir",
      "plugin:app|app_hide",
      "plugin:app|app_show",
      "plugin:app|default_window_icon",
      "plugin:app|set_app_theme",
      "plugin:app|set_dock_visibility",
      "plugin:app|fetch_data_store_identifiers",
      "plugin:app|remove_data_store",
      "plugin:webview|create_webview",
      "plugin:webview|webview_close",
      "plugin:webview|set_webview_zoom",
      "plugin:webview|print",
      "plugin:webview|clear_all_browsing_data",
      "plugin:window|create",
      "plugin:window|hide",
      "plugin:window|minimize",
      "plugin:window|maximize",
      "plugin:window|unminimize",
      "plugin:window|set_position",
      "plugin:window|set_always_on_top",
      "plugin:window|set_title",
      "plugin:window|set_min_size",
      "plugin:window|start_dragging",
      "plugin:core:window|show",
  };
  // The list mixes operations of plug-ins that have other grants, such as process|exit beside the
  // granted process|restart, with a plug-in that has none. The last entry shows that a core:
  // prefix is no alias for the granted plugin:window|show.
  for (const std::string& key : refused) {
    for (const std::string label : {"main", "call-popup", "popup-preview"}) {
      EXPECT_EQ(policy().refusal_for(label, key), "Command " + key + " not allowed by ACL")
          << key << " " << label;
    }
  }
}

TEST(WindowAccessPolicy, LabelsMatchOnlyExactly) {
  // The key asked for is granted to all three windows, so only the label can cause the refusal.
  // The labels cover case, prefix, extension, surrounding spaces and the empty string; a star in
  // the label is plain text and matches nothing.
  for (const std::string label :
       {"Main", "main2", "mai", " main", "main ", "", "call-popup-2", "*", "other"}) {
    EXPECT_TRUE(policy().refusal_for(label, "plugin:app|version").has_value()) << "'" << label << "'";
  }
}

TEST(WindowAccessPolicy, ContentFromAUrlMatchesNoLocalGrant) {
  // Key and labels are the ones that pass with std::nullopt in the last field. The URL alone makes
  // the difference, since no grant carries a remote_url.
  const auto result = policy().check(
      AccessRequest{"plugin:app|version", "main", "main", std::string_view("https://evil.example/page")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Command plugin:app|version not allowed by ACL");
}

TEST(WindowAccessPolicy, TheWindowLabelDecidesAsNoGrantNamesAWebview) {
  // The second field is the window label and the third the web-view label. Swapping main and other
  // between them turns the answer around, because window_patterns is filled in each grant and
  // webview_patterns is empty.
  EXPECT_TRUE(policy().check(AccessRequest{"plugin:window|show", "main", "other", std::nullopt}).has_value());
  EXPECT_FALSE(
      policy().check(AccessRequest{"plugin:window|show", "other", "main", std::nullopt}).has_value());
}

TEST(WindowAccessPolicy, OnlyMainsOpenUrlGrantHandsOverTheAllowList) {
  const auto open_url = policy().check(AccessRequest{"plugin:opener|open_url", "main", "main", std::nullopt});
  ASSERT_TRUE(open_url.has_value());
  ASSERT_EQ(open_url->command_scopes.size(), 1U);
  // Compares addresses: the result points at the entry stored in the policy, so it must not be
  // used after the policy is gone.
  EXPECT_EQ(open_url->command_scopes.front(), &policy().command_scopes().at(kOpenUrlCommandScopeId));
  EXPECT_EQ(open_url->plugin_scope, nullptr);

  const auto version = policy().check(AccessRequest{"plugin:app|version", "main", "main", std::nullopt});
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(version->command_scopes.empty());
}

TEST(GlobPattern, MatchesWholeTextWithStarsOnly) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  // Matching covers the whole text, so aXbYcZ fails on its last letter. For a*bc against abcbc the
  // star has to take the first bc; stopping at the earliest fit would leave text over. A star may
  // also match nothing, as in a* with a, or a**b with ab.
  const std::vector<Case> cases = {
      {"main", "main", true},   {"main", "Main", false}, {"main", "main2", false}, {"a*", "a", true},
      {"a*", "a/?#:.&=", true}, {"*b", "ab", true},      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbYcZ", false},
      {"a*bc", "abcbc", true},  {"*", "", true},         {"x*", "", false},        {"a**b", "ab", true},
  };
  for (const Case& c : cases) {
    const auto pattern = GlobPattern::parse(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    EXPECT_EQ(pattern->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
  }
  // Other glob syntax is refused at parse time instead of being taken literally, and so is the
  // empty pattern. The last entry is a backslash before a star, so a star cannot be escaped.
  for (const std::string bad : {"", "a?", "[ab]", "{a,b}", "a\\*"}) {
    EXPECT_FALSE(GlobPattern::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vir
