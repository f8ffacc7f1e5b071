/*
 * Decides whether a URL handed over by the system is the build's invitation link and, if so,
 * raises the main window. matches compares the link with a normalised form of the URL, which
 * serialise_plain_authority_url builds by hand for the narrow class of URLs that could be equal,
 * giving up early on the rest. setup feeds it from two sources, the listener for opened URLs and
 * the launch URLs, both through bring_forward_on_match. A second start skips the comparison and
 * raises the window directly.
 */
#include "desktop/invitation_link.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "context/application_config.h"
#include "desktop/background_runtime.h"
#include "platform/unicode.h"
#include "platform/web_url.h"

namespace vir::invitation_link {
namespace {

using platform::ascii_lower;
using platform::is_ascii_alpha;
using platform::is_ascii_digit;
using platform::is_forbidden_host_code_point;

// Works byte by byte, so "ö" in UTF-8 becomes "%C3%B6". Neither set below contains "%", so an
// escape already in the text passes through and is not encoded twice.
void percent_encode_into(std::string& out, std::string_view text, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (in_set(byte)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_path_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

// The WHATWG serialisation of `input` when it is a URL of a non-special scheme with an authority,
// empty credentials and neither query nor fragment: the only URLs whose serialisation can equal an
// invitation link (or it with one "/"). Every other input, and any parse failure, gives none.
std::optional<std::string> serialise_plain_authority_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  // Removed before the scheme is looked for, so a line break inside the scheme or the host does
  // not stop a match.
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  std::size_t colon = text.find(':');
  // A colon at index 1 or later also proves that the text is not empty, which makes reading
  // text[0] valid.
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += ascii_lower(c);
  }
  // Special schemes follow other rules, such as a backslash read as a slash and default ports,
  // which the steps below do not implement.
  static constexpr std::string_view kSpecial[] = {"ftp", "file", "http", "https", "ws", "wss"};
  if (std::find(std::begin(kSpecial), std::end(kSpecial), scheme) != std::end(kSpecial)) return std::nullopt;

  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // The last "@" ends the credentials: "a@b@host" has the user "a@b" and is refused, while "@host"
  // and ":@host" pass and lose that part.
  std::size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (userinfo != "" && userinfo != ":") return std::nullopt;  // credentials would be serialised
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return std::nullopt;
  }
  if (host_port.starts_with("[")) return std::nullopt;  // an IPv6 host never equals a link's host
  std::size_t port_colon = host_port.find(':');
  std::string_view host = host_port.substr(0, port_colon);
  if (port_colon != std::string_view::npos) {
    if (host.empty()) return std::nullopt;
    std::string_view port = host_port.substr(port_colon + 1);
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
    if (!port.empty()) return std::nullopt;  // a port is serialised (a non-special scheme has no default)
  }
  if (std::any_of(host.begin(), host.end(), is_forbidden_host_code_point)) return std::nullopt;

  std::string serialised = scheme + "://";
  percent_encode_into(serialised, host, in_c0_control_set);

  if (after.empty()) return serialised;
  if (after.front() != '/') return std::nullopt;  // a query or a fragment
  std::size_t path_end = after.find_first_of("?#");
  if (path_end != std::string_view::npos) return std::nullopt;
  std::string_view path = after.substr(1);

  std::vector<std::string> segments;
  // Resolves dot segments while splitting. For "/a/../b" the list goes from [a] to [] to [b],
  // giving "/b"; for "/a/.." the last segment leaves an empty one, giving "/". A ".." at the root
  // removes nothing. The last segment always adds an entry or leaves an empty one, so the list is
  // not empty afterwards.
  while (true) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (platform::is_double_dot_segment(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (platform::is_single_dot_segment(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode_into(encoded, segment, in_path_set);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  for (const std::string& segment : segments) serialised += "/" + segment;
  return serialised;
}

void bring_forward_on_match(shell::Application& app, const std::vector<std::string>& urls,
                            std::string_view link) {
  if (std::any_of(urls.begin(), urls.end(), [&](const std::string& url) { return matches(url, link); }))
    background_runtime::show_main_window(app);
}

}  // namespace

bool matches(std::string_view url, std::string_view link) {
  std::optional<std::string> serialised = serialise_plain_authority_url(url);
  if (!serialised) return false;
  return *serialised == link || (serialised->size() == link.size() + 1 && serialised->starts_with(link) &&
                                 serialised->back() == '/');
}

void setup(shell::Application& app) {
  // The identifier is copied once; a build whose identifier has no link matches nothing.
  std::optional<std::string_view> link = invitation_link_for(app.config().bundle_identifier);
  // The listener runs after this function has returned, so it shares ownership of the text instead
  // of referring to a local.
  auto copied = std::make_shared<const std::optional<std::string>>(
      link ? std::optional<std::string>(std::string(*link)) : std::nullopt);

  shell::DeepLink* deep_link = app.deep_link();
  if (deep_link == nullptr) return;
  // Registered before the launch URLs are read, so that a URL opened in between still finds a
  // listener.
  deep_link->on_open_url([copied](shell::Application& app, std::vector<std::string> urls) {
    if (*copied) bring_forward_on_match(app, urls, **copied);
  });

  auto launch_urls = deep_link->current();
  const std::optional<std::string>& own_link = *copied;
  if (!launch_urls || !own_link) return;
  bring_forward_on_match(app, *launch_urls, *own_link);
}

void handle_second_instance(shell::Application& app, std::vector<std::string>, std::string) {
  // May be called from another thread, because show_main_window posts itself to the main thread.
  background_runtime::show_main_window(app);
}

}  // namespace vir::invitation_link
