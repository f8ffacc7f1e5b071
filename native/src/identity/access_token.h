#pragma once

#include <string_view>

namespace vir {

// The shape every bearer access and refresh token must have before the program sends it anywhere:
// 43 to 512 bytes of UTF-8 without any character of the Unicode White_Space property. Other control
// characters pass here; whoever puts the token into a header refuses them there.
bool is_acceptable_access_token(std::string_view token);

}  // namespace vir
