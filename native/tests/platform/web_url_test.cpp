#include "platform/web_url.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vir::platform {
namespace {

using namespace std::string_view_literals;

// Expected serialisations as the URL Standard's parser (and so every browser) gives them.
TEST(WebUrl, ReadsSpecialUrlsAsTheStandardDoes) {
  struct Case {
    std::string_view text;
    std::optional<std::string> href;  // none: the parser fails
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://EXAMPLE.COM:443/A?B#C", "https://example.com/A?B#C"},
      {"  https://example.com/a\tb\r\nc  ", "https://example.com/abc"},
      {"https:example.com/x", "https://example.com/x"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https://example.com:/x", "https://example.com/x"},
      {"http://example.com:8080/", "http://example.com:8080/"},
      {"wss://example.com:443/", "wss://example.com/"},
      {"https://example.com/a b\"<>`{}^|", "https://example.com/a%20b%22%3C%3E%60%7B%7D%5E|"},
      {"https://example.com/?a b\"'<>|^", "https://example.com/?a%20b%22%27%3C%3E|^"},
      {"https://example.com/ü?ü#ü", "https://example.com/%C3%BC?%C3%BC#%C3%BC"},
      {"https://example.com/a/./b/../c/%2E%2e/d/.", "https://example.com/a/d/"},
      {"https://example.com/..", "https://example.com/"},
      {"https://example.com/%zz", "https://example.com/%zz"},
      {"https://user:pa:ss@example.com/", "https://user:pa%3Ass@example.com/"},
      {"https://a@b@example.com/", "https://a%40b@example.com/"},
      {"https://@example.com/", "https://example.com/"},
      {"https://B\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      {"https://EXAMPLE%2Ecom/", "https://example.com/"},
      {"https://example\xE3\x80\x82"
       "com/",
       "https://example.com/"},
      {"https://example.com./", "https://example.com./"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://127.1/", "https://127.0.0.1/"},
      {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://example.com#", "https://example.com/#"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"", std::nullopt},
      {"example.com", std::nullopt},
      {"/relative", std::nullopt},
      {"1https://example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://?x", std::nullopt},
      {"https://user@/", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://exa|mple.com/", std::nullopt},
      {"https://exa%00mple.com/", std::nullopt},
      {"https://example.com:65536/", std::nullopt},
      {"https://example.com:1a/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://[::g]/", std::nullopt},
      // Inside the brackets only hex digits, ":" and "." (the address is read as a whole, NUL included).
      {"http://[::1\0x]/"sv, std::nullopt},
      {"http://[::1\0]/"sv, std::nullopt},
      {"http://[\0::1]/"sv, std::nullopt},
      {"http://[::1%00x]/", std::nullopt},
      {"http://[::1%eth0]/", std::nullopt},
      {"http://[::1 ]/", std::nullopt},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"https://a\0b.de/"sv, std::nullopt},
      {"https://a.de/x\0y"sv, "https://a.de/x%00y"},
      // What no URI host may hold but a domain may.
      {"https://a{b.de/", "https://a{b.de/"},
      {"https://A\"b`c}d.de/", "https://a\"b`c}d.de/"},
      {"https://256.0.0.1/", std::nullopt},
      {"https://1.2.3.4.5/", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto url = parse_web_url(c.text);
    if (!c.href) {
      EXPECT_FALSE(url.has_value()) << std::string(c.text) << " read as " << (url ? url->href() : "");
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.text;
    EXPECT_EQ(url->href(), *c.href) << c.text;
  }
}

// The opener reads the URI as RFC 3986 has it; read as a URL again it names the same host.
TEST(WebUrl, WritesAsAUriWhatAUriCannotHold) {
  struct Case {
    const char* text;
    const char* uri;
  };
  const Case cases[] = {
      {"https://a{b.de/", "https://a%7Bb.de/"},
      {"https://a\"b`c}d.de:8080/x{", "https://a%22b%60c%7Dd.de:8080/x%7B"},
      {"https://a!$&'()*+,;=~_b.de/", "https://a!$&'()*+,;=~_b.de/"},
      {"https://127.1/", "https://127.0.0.1/"},
      {"https://B\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      {"https://example.com/a|b[c]{d}^e?f|g`h{i}\\j#k#l|m",
       "https://example.com/a%7Cb%5Bc%5D%7Bd%7D%5Ee?f%7Cg%60h%7Bi%7D%5Cj#k%23l%7Cm"},
      {"https://example.com/%41%zz?%4a%2", "https://example.com/%41%25zz?%4a%252"},
      {"https://user:p%3As@[::1]:8080/-._~!$&'()*+,;=:@/?/?",
       "https://user:p%3As@[::1]:8080/-._~!$&'()*+,;=:@/?/?"},
      {"https://example.com#", "https://example.com/#"},
  };
  for (const Case& c : cases) {
    const auto url = parse_web_url(c.text);
    ASSERT_TRUE(url.has_value()) << c.text;
    EXPECT_EQ(url->uri(), c.uri) << c.text;
    EXPECT_TRUE(boost::urls::parse_uri(url->uri()).has_value()) << c.text;
    const auto again = parse_web_url(url->uri());
    ASSERT_TRUE(again.has_value()) << c.text;
    EXPECT_EQ(again->host, url->host) << c.text;
  }
}

TEST(WebUrl, TellsTheCredentialsTheFragmentAndTheDefaultPortApart) {
  auto url = parse_web_url("https://user@example.com:443/x#");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->fragment, std::string());
  EXPECT_EQ(url->port, std::nullopt);
  EXPECT_EQ(url->host, "example.com");

  auto other = parse_web_url("foo://u:p@host/x");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->has_credentials());
  EXPECT_EQ(other->host, std::nullopt);
  EXPECT_FALSE(parse_web_url("https://:@example.com/")->has_credentials());
  EXPECT_EQ(web_default_port("ftp"), 21);
  EXPECT_EQ(web_default_port("foo"), std::nullopt);
}

}  // namespace
}  // namespace vir::platform
