/*
 * Parses web addresses by the rules of the URL Standard and writes them back, either in the
 * Standard's form or as a stricter URI. Parsing cleans the text, takes off the scheme and then the
 * fragment, and for the special schemes goes on to user information, host, port, path and query. A
 * special host is percent-decoded, mapped to ASCII and then read as a domain or an IPv4 address,
 * while a bracketed one is read as IPv6. For other schemes the remaining text is kept whole as the
 * path, and only user information is picked out of it. An address that breaks a rule on the way
 * gives no result instead of a partial one.
 */
#include "platform/web_url.h"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "platform/unicode.h"

namespace vir::platform {
namespace {

// Only these schemes get host parsing, path normalisation and backslashes read as slashes.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

// The Standard's percent-encode sets over UTF-8 bytes: every byte beyond ASCII, controls and DEL,
// and the set's own characters.
bool needs_encoding(unsigned char byte, EncodeSet set) {
  // Bytes above 0x7E include DEL and every byte of a longer UTF-8 character, so each byte of such
  // a character is encoded on its own. "%" is in none of the sets, so an existing "%20" stays as
  // it is and does not become "%2520".
  if (byte < 0x20 || byte > 0x7E) return true;
  const char c = static_cast<char>(byte);
  // The fragment set has the backtick but not "#", and the query set the reverse: a fragment
  // starts after the first "#", so a later one in it is plain text.
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  switch (set) {
    case EncodeSet::Fragment:
      return fragment;
    case EncodeSet::SpecialQuery:
      return query || c == '\'';
    case EncodeSet::Path:
      return query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      // The range from "[" to "]" also takes in the backslash between them. With ":", "/" and "@"
      // encoded, no stored user name or password can be mistaken for a delimiter when the address
      // is written out.
      return query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}' || c == '/' || c == ':' ||
             c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

void append_percent_encoded(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

std::string percent_encoded(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (needs_encoding(byte, set)) {
      append_percent_encoded(out, byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Gives 0 to 15, or -1 for any other character; a caller with a smaller radix must check the upper
// bound itself.
int digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whether a "%" and two hex digits start at `i`.
bool is_escape(std::string_view text, std::size_t i) {
  // The index must lie inside the text. The bound check comes before the digits are read, so a "%"
  // with fewer than two characters after it is no escape.
  return text[i] == '%' && i + 2 < text.size() && digit_value(text[i + 1]) >= 0 &&
         digit_value(text[i + 2]) >= 0;
}

// Decodes once, left to right: "%2541" gives "%41", not "A". An incomplete escape is kept
// literally, and the result may be any bytes, including invalid UTF-8, so the caller has to check
// it.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_escape(text, i)) {
      out.push_back(static_cast<char>(digit_value(text[i + 1]) * 16 + digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// UTS #46 ToASCII as the Standard asks for it: CheckBidi and CheckJoiners on, CheckHyphens,
// UseSTD3ASCIIRules, Transitional_Processing and VerifyDnsLength off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened on the first call and kept for the life of the process. If that opening fails the
  // pointer stays null, and the null test below is what rejects later calls, whose own status is
  // still clean.
  static const UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status);
  if (idna == nullptr || U_FAILURE(status)) return std::nullopt;
  // A guess with room to spare: 10 bytes of input get 104. A result that still does not fit counts
  // as a failure, and the domain is refused.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status) || length < 0) return std::nullopt;
  // ICU reports label length and hyphen errors whatever options it was opened with, so the checks
  // meant to be off are masked out here.
  constexpr uint32_t kNotChecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                   UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Faults in the name itself arrive in info.errors while status stays successful, so both have to
  // be tested.
  if ((info.errors & ~kNotChecked) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  // A name made only of characters that the mapping drops, such as a soft hyphen, ends up empty.
  if (out.empty()) return std::nullopt;
  return out;
}

// A domain holds no forbidden host code point, no other control, no "%".
bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte <= 0x1F || byte == 0x7F || c == '%';
}

// One part of an IPv4 address: decimal, octal with a leading 0, hexadecimal after "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // "0x7f" gives 127 and "010" gives 8, while "08" fails because 8 is no octal digit. A lone "0"
  // is too short for either prefix and stays decimal.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here empty, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Anything beyond 2^32 fails later; stop growing well before 64 bits overflow.
    value =
        std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                std::uint64_t{1} << 40);
  }
  return value;
}

// There is always at least one part, even for an empty text, so callers may use back() unchecked.
// Empty parts are kept: "a..b" gives "a", "" and "b". The parts are views into the text and must
// not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  // One trailing dot is ignored, so "1.2.3.4." still counts as ending in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough even where ipv4_number would refuse them. "a.08" is therefore taken
  // for an IPv4 address and then rejected, not accepted as a domain.
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  // Each part but the last stands for a single byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The address inside the brackets; serialised with the longest run of two or more zero pieces as "::".
std::optional<std::string> ipv6_host(std::string_view inside) {
  // The Standard's IPv6 parser takes hex digits, ":" and "." and fails on anything else; inet_pton
  // reads a C string and would stop at a NUL ("[::1\0x]" read as "[::1]").
  if (!std::ranges::all_of(inside, [](char c) { return digit_value(c) >= 0 || c == ':' || c == '.'; }))
    return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  const std::string text(inside);
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  // The bytes are in network order, so the first of each pair is the high half of a 16-bit piece.
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8U) | bytes[2 * i + 1];
  // A start of 8 means no run was found. Beginning with a length of 1 and asking for more skips
  // single zeros, and the first of two equally long runs wins.
  std::size_t best_start = 8;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run has already written its colon, so one more makes "::"; at the
      // very start both are needed. For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5,
      // giving "[2001:db8::1]".
      out += i == 0 ? "::" : ":";
      // The loop's own increment adds the last step past the run.
      i += best_length - 1;
      continue;
    }
    std::array<char, 8> hex{};
    // Writes lower-case digits without leading zeros, at most four for a 16-bit piece, so the
    // buffer cannot be too small.
    auto [end, error] = std::to_chars(hex.data(), hex.data() + hex.size(), pieces[i], 16);
    out.append(hex.data(), end);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

std::optional<std::string> special_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    return ipv6_host(input.substr(1, input.size() - 2));
  }
  // Bytes that are not UTF-8 would read as U+FFFD, which no domain may hold.
  const std::string decoded = percent_decoded(input);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  auto ascii = domain_to_ascii(decoded);
  // This test has to follow decoding and mapping, since both can produce forbidden characters:
  // "a%2Fb" has become "a/b" by now.
  if (!ascii || std::ranges::any_of(*ascii, is_forbidden_domain_code_point)) return std::nullopt;
  // Also done on the mapped form, where full-width digits have become ASCII ones. A host that ends
  // in a number must be a valid IPv4 address; it does not fall back to being a domain.
  if (ends_in_a_number(*ascii)) return ipv4_host(*ascii);
  return ascii;
}

// The path state of a special URL over the text after the host, up to "?" or "#".
std::string special_path(std::string_view text) {
  std::vector<std::string> segments;
  std::string buffer;
  std::size_t i = 0;
  // The path start state takes one leading slash.
  if (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
  for (;; ++i) {
    const bool end = i >= text.size();
    const char c = end ? '\0' : text[i];
    if (end || c == '/' || c == '\\') {
      // Dot segments are recognised before encoding, in their escaped spellings too. ".." at the
      // root removes nothing, so a path cannot climb above it.
      if (is_double_dot_segment(buffer)) {
        if (!segments.empty()) segments.pop_back();
        // A final dot segment leaves an empty one behind to keep the closing slash: "/a/b/.."
        // becomes "/a/", and so does "/a/.".
        if (end) segments.emplace_back();
      } else if (is_single_dot_segment(buffer)) {
        if (end) segments.emplace_back();
      } else {
        // Empty segments count, so "/a//b" keeps both slashes and an empty text gives "/".
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
    } else {
      buffer.push_back(c);
    }
  }
  std::string path;
  // Appended in two steps: GCC 12 at -O3 misreads `"/" + string&&` as an overlapping copy (-Wrestrict).
  for (const std::string& segment : segments) {
    path += '/';
    path += percent_encoded(segment, EncodeSet::Path);
  }
  return path;
}

// A domain may hold '"', '`', '{' and '}', which a URI's host may not. Percent-encoded, they name the
// same host: the Standard's host parser decodes them again.
std::string uri_domain(std::string_view domain) {
  constexpr std::string_view kUriHostCharacters = "-._~!$&'()*+,;=";
  std::string out;
  out.reserve(domain.size());
  for (char c : domain) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || kUriHostCharacters.contains(c)) {
      // Everything else is escaped byte by byte, so a"b becomes a%22b. Bracketed IPv6 hosts must
      // not come here, as their brackets and colons would be escaped.
      out.push_back(c);
    } else {
      append_percent_encoded(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The text before an authority's last "@": the user name, and after the first ":" the password.
void read_userinfo(std::string_view userinfo, WebUrl& url) {
  // Only the first colon separates: "u:p:q" gives the user name "u" and the password "p%3Aq".
  // Without a colon the whole text is the user name.
  const auto split_at = userinfo.find(':');
  url.username = percent_encoded(userinfo.substr(0, split_at), EncodeSet::Userinfo);
  if (split_at != std::string_view::npos)
    url.password = percent_encoded(userinfo.substr(split_at + 1), EncodeSet::Userinfo);
}

}  // namespace

// The parser compares a port with this to leave out a default one. A scheme without a default
// gives none, which equals no port number.
std::optional<std::uint16_t> web_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") || equals_ignoring_ascii_case(segment, "%2e%2e");
}

std::string WebUrl::href() const {
  std::string out = scheme + ":";
  // Without a host the credentials are not written separately: for a scheme that is not special,
  // the path still holds the whole "//user@host" text.
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string WebUrl::uri() const {
  WebUrl encoded = *this;
  // Changes a copy, and only its host, so the lengths of this object's path, query and fragment
  // still fit the text built from the copy.
  if (host && !host->starts_with('[')) encoded.host = uri_domain(*host);
  const std::string text = encoded.href();
  // Up to the path the serialisation is a URI now: the host is ASCII, the user information encoded
  // further than a URI needs.
  const std::size_t path_start =
      text.size() - path.size() - (query ? query->size() + 1 : 0) - (fragment ? fragment->size() + 1 : 0);
  std::string out = text.substr(0, path_start);
  constexpr std::string_view kUriCharacters = "-._~!$&'()*+,;=:@/?";
  const std::size_t fragment_start = fragment ? text.size() - fragment->size() : text.size();
  for (std::size_t i = path_start; i < text.size(); ++i) {
    const char c = text[i];
    // A "%" stays only where it starts a full escape and otherwise becomes "%25". The "#" that
    // opens the fragment is kept, while one inside the fragment becomes "%23". The path of a
    // scheme that is not special is first encoded here, so "mailto:a b" comes out as
    // "mailto:a%20b".
    const bool kept = is_ascii_alpha(c) || is_ascii_digit(c) ||
                      kUriCharacters.find(c) != std::string_view::npos || is_escape(text, i) ||
                      (c == '#' && i + 1 == fragment_start);
    if (kept) {
      out.push_back(c);
    } else {
      append_percent_encoded(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  const std::size_t colon = input.find(':');
  // A scheme is required and must start with a letter, so relative references such as "/a" or
  // "//h/a" give no result.
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(input[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = input[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  WebUrl url;
  url.scheme = ascii_lowered(std::string_view(input).substr(0, colon));
  // A view into the local input, as are the pieces cut from it below; the parts stored in url have
  // to be copies.
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // The fragment comes off first, so that a "/", "?" or "@" inside it cannot be taken for a
  // delimiter.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encoded(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }

  if (!is_special(url.scheme)) {
    // Only the user information of an authority is looked for.
    if (rest.starts_with("//")) {
      // The position is found relative to the text after "//", so it serves directly as the
      // length; when nothing is found, the authority is all the rest.
      const std::string_view authority = rest.substr(2, rest.substr(2).find_first_of("/?"));
      if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        read_userinfo(authority.substr(0, at), url);
    }
    // Stored unencoded and with any "?" still inside, so host, port and query stay unset for these
    // schemes.
    url.path = std::string(rest);
    return url;
  }

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // The last "@" separates, so "a@b@h" has the user name "a%40b" and the host "h".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    read_userinfo(authority.substr(0, at), url);
    authority = authority.substr(at + 1);
    if (authority.empty()) return std::nullopt;
  }

  // The port follows the last colon outside brackets.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    // Colons inside brackets belong to an IPv6 address, so "[::1]:80" is split after the bracket.
    // The scan stops at the colon it splits on, so "h:1:2" has the port text "1:2", which the
    // digit test refuses.
    if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      break;
    }
  }
  if (host_text.empty()) return std::nullopt;
  url.host = special_host(host_text);
  if (!url.host) return std::nullopt;
  // A colon with nothing after it is accepted and means no port.
  if (port_text && !port_text->empty()) {
    if (!std::ranges::all_of(*port_text, is_ascii_digit)) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : *port_text) {
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after every digit keeps the value at 65535 or less before the next multiplication,
      // so even a long run of digits cannot overflow. Leading zeros do no harm: "00080" is 80.
      if (port > 65535) return std::nullopt;
    }
    if (web_default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }

  const std::size_t question = rest.find('?');
  url.path = special_path(rest.substr(0, question));
  if (question != std::string_view::npos)
    url.query = percent_encoded(rest.substr(question + 1), EncodeSet::SpecialQuery);
  return url;
}

}  // namespace vir::platform
