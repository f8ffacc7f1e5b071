#pragma once

// Absolute URLs read as the WHATWG URL Standard reads them, which is how a browser and the web UI read
// a link: blanks and control characters around it are dropped, tabs and line breaks inside it
// removed, a backslash is a slash, spaces and characters beyond ASCII are percent-encoded, a host is
// mapped to its ASCII form (UTS #46) and lower-cased, an empty or default port is no port.
//
// The special schemes http, https, ws, wss and ftp are read in full. Of a file URL or a URL of any
// other scheme only the scheme, the user information and the fragment are told apart; the rest is
// kept as written (no such URL is ever compared by its host here).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vir::platform {

struct WebUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised: an ASCII domain, a dotted IPv4 address or "[IPv6]"
  std::optional<std::uint16_t> port;  // none when absent, empty or the scheme's default
  std::string path;                   // serialised
  std::optional<std::string> query;
  std::optional<std::string> fragment;  // present when the text had a "#", even with nothing after it

  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The URL serialised, fragment included.
  std::string href() const;
  // As href(), with what a URL may hold but an RFC 3986 URI may not ("|", "^", "{", a "[" in the path, a
  // "#" in the fragment, a "{" in a domain …) percent-encoded, for openers that read URIs.
  std::string uri() const;
};

// The URL, or none when the Standard's basic parser (without a base URL) fails on the text.
std::optional<WebUrl> parse_web_url(std::string_view text);

// The scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21); none for any other.
std::optional<std::uint16_t> web_default_port(std::string_view scheme);

// What no host may hold: NUL, tab, line breaks, space and # / : < > ? @ [ \ ] ^ |.
bool is_forbidden_host_code_point(char c);
// A path segment that stays where it is ("." or "%2e") or goes up one (".." or a spelling with %2e).
bool is_single_dot_segment(std::string_view segment);
bool is_double_dot_segment(std::string_view segment);

}  // namespace vir::platform
