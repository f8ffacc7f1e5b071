#pragma once

// The open-URL allow-list: the one command scope of the access policy, bound to `main`'s grant of
// `plugin:opener|open_url`. It decides which pages the web UI may hand to the default browser.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/access_policy.h"

namespace vir {

// The six URL globs, in order ("https://<host><path pattern>").
const std::vector<std::string>& open_url_allow_list_patterns();

// Command scope 1: `allow` holds one {"url": <glob>} per pattern; `deny` is empty.
std::expected<CommandScope, std::string> make_open_url_command_scope();

// Decides one call of `plugin:opener|open_url` that passed the access check, from the scopes the
// check handed over: deny entries first, then any allow entry. An entry admits a URL when the URL
// parses, carries the entry's scheme and host exactly with no user information and no port, its
// whole text matches the entry's glob, and no application (`with`) is named.
// Gives the checked URL, parsed and re-serialised, to hand to the opener; or an error naming the URL.
std::expected<std::string, std::string> admit_open_url(const GrantedAccess& access, std::string_view url,
                                                       std::optional<std::string_view> with);

}  // namespace vir
