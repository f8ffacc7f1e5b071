/*
 * Decides whether a window may run a shell operation, refusing whatever has no grant. The build
 * step turns fixed tables of operation keys into a map from key to grants, one grant per permitted
 * window, and ties the open-URL scope to its one operation. A check looks the key up in that map,
 * filters its grants by local or remote content and then by label globs, and hands back the
 * survivors as pointers into the policy's own tables. The check methods are const and change
 * nothing, so calls need no particular order once the policy is built.
 */
#include "context/access_policy.h"

#include <algorithm>
#include <utility>

#include "context/open_url_allow_list.h"
#include "shell/window.h"

namespace vir {
namespace {

// These labels are also parsed as glob patterns when the policy is built: a "*" inside one would
// extend its grants to other windows, and a character that the parser refuses would make the whole
// build fail.
constexpr std::string_view kMain = shell::kMainWindowLabel;
constexpr std::string_view kCallPopup = shell::kCallPopupWindowLabel;
constexpr std::string_view kPopupPreview = shell::kPopupPreviewWindowLabel;

// The core plug-ins' default sets: every window gets them.
constexpr std::string_view kAllWindowOperations[] = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// The call pop-up closes its own window.
constexpr std::string_view kMainAndCallPopupOperations[] = {
    "plugin:window|close",
};

// `main` drives the other windows, the updater, the restart, start at login and the browser.
// clang-format off
constexpr std::string_view kMainOnlyOperations[] = {
    "plugin:autostart|disable",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    "plugin:opener|open_url",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|create_webview_window",
    "plugin:window|destroy",
    "plugin:window|set_focus",
    "plugin:window|set_size",
    "plugin:window|show",
};
// clang-format on

constexpr std::string_view kOpenUrlKey = "plugin:opener|open_url";

// Cuts the plug-in name out of a key, as the lookup key for plugin_scopes_:
// "plugin:opener|open_url" loses its 7-character prefix, the bar is then at index 6, and "opener"
// remains. Without a bar, find gives npos and substr keeps the whole rest. The result is a view
// into the argument and lives no longer than its text.
std::string_view plugin_of(std::string_view operation_key) {
  std::string_view rest = operation_key;
  if (rest.starts_with("plugin:")) rest.remove_prefix(7);
  return rest.substr(0, rest.find('|'));
}

// False for an empty list, so a grant without web-view patterns depends on its window patterns
// alone.
bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view text) {
  return std::ranges::any_of(patterns, [&](const GlobPattern& p) { return p.matches(text); });
}

}  // namespace

// The constructor is private, so text enters a pattern only through here; matches can therefore
// treat every character except "*" as a literal.
std::expected<GlobPattern, std::string> GlobPattern::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty glob pattern"));
  if (text.find_first_of("?[]{}\\") != std::string_view::npos) {
    return std::unexpected("unsupported glob pattern: " + std::string(text));
  }
  return GlobPattern(std::string(text));
}

bool GlobPattern::matches(std::string_view text) const {
  // Greedy match with one backtrack point: the last "*" seen.
  const std::string_view pattern = text_;
  // p and t are the positions in pattern and text; star is the place of the last "*" passed, and
  // resume is the text position where the part after that star was last tried.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    // The star test must precede the literal one: with pattern "*" and text "*a", a literal match
    // would use up the star and then fail on "a".
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star swallow one more character and retries the rest. For "a*bc" on "abxbc",
      // "b" matches at 1, "c" fails on "x", resume moves to 2 and then 3, and "bc" matches there.
      // Earlier stars need no retry, since the last one can absorb whatever they would have taken.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the text used up, only stars may be left over, as they match the empty run: "main*"
  // accepts "main", while "main2" stops at p = 4 of 5 and is refused.
  return p == pattern.size();
}

// The tables are taken by value and moved in, so the policy owns everything its check results
// point to.
WindowAccessPolicy::WindowAccessPolicy(GrantTable granted, GrantTable denied,
                                       std::map<std::uint64_t, CommandScope> command_scopes,
                                       std::map<std::string, CommandScope, std::less<>> plugin_scopes,
                                       bool governs_own_commands)
    : granted_(std::move(granted)),
      denied_(std::move(denied)),
      command_scopes_(std::move(command_scopes)),
      plugin_scopes_(std::move(plugin_scopes)),
      governs_own_commands_(governs_own_commands) {}

std::expected<GrantedAccess, std::string> WindowAccessPolicy::check(const AccessRequest& request) const {
  const auto refused = [&] { return std::unexpected(access_refusal_text(request.operation_key)); };
  // A denial goes by key alone and outranks every grant; the window and the content's origin are
  // not looked at. The maps' std::less<> lets a string_view be looked up without building a
  // string.
  if (denied_.contains(request.operation_key)) return refused();
  const auto entry = granted_.find(request.operation_key);
  if (entry == granted_.end()) return refused();

  GrantedAccess access;
  for (const OperationGrant& grant : entry->second) {
    // Local and remote grants never stand in for each other: a remote page needs a grant whose URL
    // pattern matches it, and local content needs a grant with no URL pattern at all.
    const bool context_matches = request.remote_url
                                     ? grant.remote_url && grant.remote_url->matches(*request.remote_url)
                                     : !grant.remote_url.has_value();
    if (!context_matches) continue;
    // Either label is enough, so a window pattern covers every web view inside that window.
    if (!any_matches(grant.webview_patterns, request.webview_label) &&
        !any_matches(grant.window_patterns, request.window_label)) {
      continue;
    }
    access.grants.push_back(&grant);
    if (grant.command_scope_id) {
      const auto scope = command_scopes_.find(*grant.command_scope_id);
      // Scopes are compared by address, so several matching grants that name the same id add its
      // scope once.
      if (scope != command_scopes_.end() &&
          std::ranges::find(access.command_scopes, &scope->second) == access.command_scopes.end()) {
        access.command_scopes.push_back(&scope->second);
      }
    }
  }
  // The key may be known and still have no grant for this window or origin; that gets the same
  // text as an unknown key.
  if (access.grants.empty()) return refused();
  if (const auto scope = plugin_scopes_.find(plugin_of(request.operation_key));
      scope != plugin_scopes_.end()) {
    access.plugin_scope = &scope->second;
  }
  return access;
}

std::optional<std::string> WindowAccessPolicy::refusal_for(std::string_view window_label,
                                                           std::string_view operation_key) const {
  // The window label is passed as the web view's label too, and the absent URL marks the content
  // as local.
  auto result = check(AccessRequest{operation_key, window_label, window_label, std::nullopt});
  if (result) return std::nullopt;
  return std::move(result.error());
}

std::string access_refusal_text(std::string_view operation_key) {
  return "Command " + std::string(operation_key) + " not allowed by ACL";
}

std::expected<WindowAccessPolicy, std::string> build_window_access_policy() {
  WindowAccessPolicy::GrantTable granted;
  // Appends one local grant for one window. A key from the all-windows table thus ends up with
  // three grants, of which a request from one window keeps those whose pattern fits its label.
  const auto grant_to = [&](std::string_view key,
                            std::string_view window) -> std::expected<void, std::string> {
    auto pattern = GlobPattern::parse(window);
    if (!pattern) return std::unexpected(pattern.error());
    OperationGrant grant;
    grant.window_patterns.push_back(std::move(*pattern));
    // The scope id travels on the grant itself, so check returns the allow-list only along with a
    // grant for this operation.
    if (key == kOpenUrlKey) grant.command_scope_id = kOpenUrlCommandScopeId;
    granted[std::string(key)].push_back(std::move(grant));
    return {};
  };

  for (const std::string_view key : kAllWindowOperations) {
    for (const std::string_view window : {kMain, kCallPopup, kPopupPreview}) {
      if (auto done = grant_to(key, window); !done) return std::unexpected(done.error());
    }
  }
  for (const std::string_view key : kMainAndCallPopupOperations) {
    for (const std::string_view window : {kMain, kCallPopup}) {
      if (auto done = grant_to(key, window); !done) return std::unexpected(done.error());
    }
  }
  for (const std::string_view key : kMainOnlyOperations) {
    if (auto done = grant_to(key, kMain); !done) return std::unexpected(done.error());
  }

  auto open_url_scope = make_open_url_command_scope();
  if (!open_url_scope) return std::unexpected(open_url_scope.error());
  std::map<std::uint64_t, CommandScope> command_scopes;
  // check resolves the id set in grant_to through this table, so both places must use the same
  // constant.
  command_scopes.emplace(kOpenUrlCommandScopeId, std::move(*open_url_scope));

  // No denied keys and no plug-in scopes: under this policy a refusal comes from a missing or
  // unmatched grant, and plugin_scope stays null.
  return WindowAccessPolicy(std::move(granted), {}, std::move(command_scopes), {}, false);
}

}  // namespace vir
