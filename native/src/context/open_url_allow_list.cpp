/*
 * Builds the scope listing the pages that may be opened, and decides single open requests against
 * the scopes handed in. Both paths use parse_entry: building fails on a built-in pattern that does
 * not parse, while deciding passes over such an entry. A request is parsed once, held against the
 * deny entries, then against the allow entries. Entries are parsed anew for each decision; the
 * only lasting state is the constant pattern list.
 */
#include "context/open_url_allow_list.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace vir {
namespace {

// Hosts of the pages the web UI opens in the default browser (docs/values.md).
constexpr std::string_view kHubSpotAppHost = "app.hubspot.com";
constexpr std::string_view kMicrosoftIdentityHost = "login.microsoftonline.com";
constexpr std::string_view kLexwareAppHost = "app.lexware.de";
constexpr std::string_view kSuperchatAppHost = "app.superchat.com";
constexpr std::string_view kWebexApiHost = "webexapis.com";
constexpr std::string_view kMakerCtiSiteHost = "cti.zez-ov.de";

std::string https(std::string_view host, std::string_view path_pattern) {
  return "https://" + std::string(host) + std::string(path_pattern);
}

// One URL entry, checked once: the text before the first "*" must be an absolute URL whose
// authority is only a host and which already reaches its path, so "*" can never widen the host.
struct UrlEntry {
  GlobPattern pattern;
  std::string scheme;
  std::string host;
};

std::expected<UrlEntry, std::string> parse_entry(const nlohmann::json& value) {
  // An entry with a second key is refused as a whole, not read in part.
  if (!value.is_object() || value.size() != 1 || !value.contains("url") || !value["url"].is_string()) {
    return std::unexpected("an open-URL entry must be {\"url\": <glob>}: " + value.dump());
  }
  const std::string text = value["url"].get<std::string>();
  auto pattern = GlobPattern::parse(text);
  if (!pattern) return std::unexpected(pattern.error());
  // Without a "*", find gives npos and the whole text is taken.
  const std::string literal = text.substr(0, text.find('*'));
  const auto parsed = boost::urls::parse_uri(literal);
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo() || parsed->has_port() ||
      parsed->host_type() != boost::urls::host_type::name || !parsed->encoded_path().starts_with("/")) {
    return std::unexpected("open-URL entry is not scheme://host/path: " + text);
  }
  // The parsed view points into `literal`, which ends with this function, so scheme and host are
  // copied out.
  return UrlEntry{std::move(*pattern), std::string(parsed->scheme()), std::string(parsed->encoded_host())};
}

bool admits(const UrlEntry& entry, const boost::urls::url_view& url) {
  // Any written port refuses the URL, even ":443" on https. The glob comes on top of the exact
  // scheme and host comparison and does not replace it.
  return url.scheme() == entry.scheme && !url.has_userinfo() && !url.has_port() &&
         url.encoded_host() == entry.host && entry.pattern.matches(url.buffer());
}

// Any entry of the lists that admits the URL; an entry that does not parse admits nothing.
bool any_entry_admits(const std::vector<const std::vector<nlohmann::json>*>& lists,
                      const boost::urls::url_view& url) {
  for (const auto* list : lists) {
    for (const nlohmann::json& value : *list) {
      const auto entry = parse_entry(value);
      if (entry && admits(*entry, url)) return true;
    }
  }
  return false;
}

}  // namespace

const std::vector<std::string>& open_url_allow_list_patterns() {
  static const std::vector<std::string> patterns = {
      https(kHubSpotAppHost, "/oauth/authorize*"),
      https(kMicrosoftIdentityHost, "/common/oauth2/v2.0/authorize*"),
      https(kLexwareAppHost, "/addons/public-api"),
      https(kSuperchatAppHost, "/settings/integrations"),
      https(kWebexApiHost, "/v1/authorize*"),
      https(kMakerCtiSiteHost, "/*"),
  };
  return patterns;
}

std::expected<CommandScope, std::string> make_open_url_command_scope() {
  CommandScope scope;
  for (const std::string& pattern : open_url_allow_list_patterns()) {
    nlohmann::json entry = {{"url", pattern}};
    // The parsed form serves only as a check; the scope keeps the JSON, so the move comes after
    // it.
    if (auto parsed = parse_entry(entry); !parsed) return std::unexpected(parsed.error());
    scope.allow.push_back(std::move(entry));
  }
  return scope;
}

std::expected<std::string, std::string> admit_open_url(const GrantedAccess& access, std::string_view url,
                                                       std::optional<std::string_view> with) {
  const auto refused = [&] { return std::unexpected("Not allowed to open url " + std::string(url)); };
  // Naming an application refuses the call whatever the URL is, even when the name is empty.
  if (with) return refused();
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return refused();

  // These point into `access` and copy nothing, so they hold only while its scopes stay unchanged.
  std::vector<const std::vector<nlohmann::json>*> allow;
  std::vector<const std::vector<nlohmann::json>*> deny;
  for (const CommandScope* scope : access.command_scopes) {
    allow.push_back(&scope->allow);
    deny.push_back(&scope->deny);
  }
  if (access.plugin_scope != nullptr) {
    allow.push_back(&access.plugin_scope->allow);
    deny.push_back(&access.plugin_scope->deny);
  }
  // A deny match wins over any allow match, and with no allow entries every URL is refused.
  if (any_entry_admits(deny, *parsed) || !any_entry_admits(allow, *parsed)) return refused();

  // Hand on the parsed URL, re-serialised, never the caller's raw text.
  return std::string(boost::urls::url(*parsed).buffer());
}

}  // namespace vir
