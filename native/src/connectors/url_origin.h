#pragma once

// The origin rules by which the connectors compare request, paging and record URLs.

#include <boost/url/url_view_base.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/unicode.h"
#include "platform/web_url.h"

namespace vir::business_connectors {

// The explicit port, else the scheme's default; none when neither exists.
inline std::optional<std::uint16_t> effective_port(const boost::urls::url_view_base& url) {
  if (url.has_port()) return url.port_number();
  return platform::web_default_port(platform::ascii_lowered(url.scheme()));
}

// Same scheme and host, without regard to ASCII case, and the same effective port.
inline bool same_origin(const boost::urls::url_view_base& a, const boost::urls::url_view_base& b) {
  return platform::equals_ignoring_ascii_case(a.scheme(), b.scheme()) &&
         platform::equals_ignoring_ascii_case(a.encoded_host(), b.encoded_host()) &&
         effective_port(a) == effective_port(b);
}

}  // namespace vir::business_connectors
