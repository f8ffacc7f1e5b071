#pragma once

// The assets served at vir://localhost/: what the application's provider answers, and how a request
// path becomes an asset (decoding and the fallback order that lets every client-side route, and a
// reload of it, receive the single page).

#include <optional>
#include <string>
#include <string_view>

namespace vir::shell {

struct Asset {
  std::string mime_type{};
  std::string bytes{};  // the plain body
  // Sent as the Content-Security-Policy response header when present.
  std::optional<std::string> content_security_policy{};
};

// Supplied by context.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Answers one exact key ("/index.html", "/assets/x-1a2b3c4d.js"); nullopt when absent or unreadable.
  // The shell decodes the request path and walks the fallback order (key, key + ".html",
  // key + "/index.html", "/index.html") itself. May be called from any thread, concurrently.
  virtual std::optional<Asset> lookup(std::string_view key) const = 0;
};

// Drops one trailing "/", percent-decodes (bytes that are not UTF-8 become U+FFFD), maps the empty
// path to "/index.html", and makes the result absolute: "/assets/a.js/" -> "/assets/a.js". This is the
// only decoding a request path gets: providers look the key up as it is.
std::string asset_key(std::string_view encoded_path);

// Looks up the key, then key + ".html", then key + "/index.html", then "/index.html".
std::optional<Asset> find_asset(const AssetProvider& assets, std::string_view encoded_path);

// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// Percent-decodes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace vir::shell
