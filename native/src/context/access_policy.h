#pragma once

// Which window may call which shell operation ("plugin:<plug-in>|<operation>"). The program's own
// IPC commands are not governed here; each checks its caller itself.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vir {

// A glob matched against a whole text, letter case included: "*" matches any run of characters
// (the empty one too), every other character only itself. "?", "[", "]", "{", "}" and "\" are
// refused so that a pattern never means more than it shows.
class GlobPattern {
 public:
  static std::expected<GlobPattern, std::string> parse(std::string_view text);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  explicit GlobPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A list of structured values that the granted operation applies to its own arguments.
struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// One permission to call one operation.
struct OperationGrant {
  std::optional<GlobPattern> remote_url;  // absent: local, the app's own content only
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> command_scope_id;
};

struct AccessRequest {
  std::string_view operation_key;
  std::string_view window_label;
  std::string_view webview_label;
  std::optional<std::string_view> remote_url;  // absent: the calling page is the app's own content
};

// What a call that passed the check runs with. Points into the policy, which outlives every call.
struct GrantedAccess {
  std::vector<const OperationGrant*> grants;
  std::vector<const CommandScope*> command_scopes;  // named by the grants, in grant order
  const CommandScope* plugin_scope = nullptr;       // the operation's plug-in scope, if any
};

inline constexpr std::uint64_t kOpenUrlCommandScopeId = 1;

class WindowAccessPolicy {
 public:
  using GrantTable = std::map<std::string, std::vector<OperationGrant>, std::less<>>;

  WindowAccessPolicy(GrantTable granted, GrantTable denied,
                     std::map<std::uint64_t, CommandScope> command_scopes,
                     std::map<std::string, CommandScope, std::less<>> plugin_scopes,
                     bool governs_own_commands);

  // Denied key → refused; no grant → refused; keep grants of the calling content's kind, then those
  // whose web-view or window pattern matches. Refused: the text for the web content.
  std::expected<GrantedAccess, std::string> check(const AccessRequest& request) const;

  // The check for the app's own content in a window whose web view carries the window's label.
  std::optional<std::string> refusal_for(std::string_view window_label, std::string_view operation_key) const;

  const GrantTable& granted() const { return granted_; }
  const GrantTable& denied() const { return denied_; }
  const std::map<std::uint64_t, CommandScope>& command_scopes() const { return command_scopes_; }
  const std::map<std::string, CommandScope, std::less<>>& plugin_scopes() const { return plugin_scopes_; }
  bool governs_own_commands() const { return governs_own_commands_; }

 private:
  GrantTable granted_;
  GrantTable denied_;
  std::map<std::uint64_t, CommandScope> command_scopes_;
  std::map<std::string, CommandScope, std::less<>> plugin_scopes_;
  bool governs_own_commands_;
};

// "Command <key> not allowed by ACL"
std::string access_refusal_text(std::string_view operation_key);

// The program's policy: every operation it grants is granted to `main`, some of them to `call-popup`
// and `popup-preview` as well; `plugin:opener|open_url` carries the open-URL allow-list as command
// scope 1. Fails only when a pattern does not parse.
std::expected<WindowAccessPolicy, std::string> build_window_access_policy();

}  // namespace vir
