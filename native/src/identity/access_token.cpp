#include "identity/access_token.h"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/unicode.h"

namespace vir {
namespace {

constexpr std::size_t kMinimumBytes = 43;
constexpr std::size_t kMaximumBytes = 512;

}  // namespace

bool is_acceptable_access_token(std::string_view token) {
  if (token.size() < kMinimumBytes || token.size() > kMaximumBytes) return false;
  for (std::size_t at = 0; at < token.size();) {
    auto c = platform::next_code_point(token, at);
    // Text that is not UTF-8 cannot be told free of white space; it never came from the page anyway.
    if (!c || platform::is_white_space(*c)) return false;
  }
  return true;
}

}  // namespace vir
