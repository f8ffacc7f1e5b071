#pragma once

// How a request path of vir://localhost/ becomes an asset: decoding and the fallback order that lets
// every client-side route (and a reload of it) receive the single page.

#include <optional>
#include <string>
#include <string_view>

#include "shell/application.h"

namespace vir::shell {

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
