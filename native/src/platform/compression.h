#pragma once

// Whole-buffer gzip, for answers that cross a costly channel better small.

#include <optional>
#include <string>
#include <string_view>

namespace vir::platform {

// `text` as one gzip member at a fast level; nullopt when it would not come out smaller.
std::optional<std::string> gzip_smaller(std::string_view text);

}  // namespace vir::platform
