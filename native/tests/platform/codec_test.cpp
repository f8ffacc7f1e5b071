/*
 * Checks the text codecs: three Base64 variants, lower-case hex and UUIDs. Encoders are compared
 * with fixed vectors and then run back through the decoders, while separate tables hold texts that
 * the decoders must refuse. Decoding is strict: a text passes only if the encoder of the same
 * variant could have written it. UUID parsing is more lenient about the form but says nothing
 * about the version, which is_version4 checks separately.
 */
#include "platform/codec.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vir::platform {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  const auto bytes = byte_span(text);
  return {bytes.begin(), bytes.end()};
}

const char* name_of(Base64Variant variant) {
  // Has no default case, so a compiler can warn when a new variant is missing. The return after it
  // covers a value outside the enumeration.
  switch (variant) {
    case Base64Variant::Standard:
      return "standard";
    case Base64Variant::StandardUnpadded:
      return "standard unpadded";
    case Base64Variant::UrlUnpadded:
      return "url unpadded";
  }
  return "?";
}

// --- Base64 --------------------------------------------------------------------------------------

struct Base64Vector {
  std::vector<std::uint8_t> bytes;
  // Expected text for each variant. The url form is the unpadded one with "-" for "+" and "_" for
  // "/".
  std::string standard, unpadded, url;
};

// RFC 4648 section 10, plus values that reach the two letters where the alphabets differ.
std::vector<Base64Vector> base64_vectors() {
  // The two bytes fb ff show how the rows arise: their bits split into 111110, 111111 and 1111
  // filled up with 00, that is 62, 63 and 60, which gives "+/8" and one padding character. The
  // bytes fb ef be give 62 four times, hence "++++".
  return {
      {bytes_of(""), "", "", ""},
      {bytes_of("f"), "Zg==", "Zg", "Zg"},
      {bytes_of("fo"), "Zm8=", "Zm8", "Zm8"},
      {bytes_of("foo"), "Zm9v", "Zm9v", "Zm9v"},
      {bytes_of("foob"), "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {{0xfb, 0xff}, "+/8=", "+/8", "-_8"},
      {{0xfb, 0xef, 0xbe}, "++++", "++++", "----"},
      {{0xff, 0xff, 0xff, 0x00}, "////AA==", "////AA", "____AA"},
  };
}

TEST(Base64, EncodesAndDecodesTheVectorsInEveryVariant) {
  for (const auto& v : base64_vectors()) {
    const std::pair<Base64Variant, const std::string&> forms[] = {
        {Base64Variant::Standard, v.standard},
        {Base64Variant::StandardUnpadded, v.unpadded},
        {Base64Variant::UrlUnpadded, v.url},
    };
    for (const auto& [variant, text] : forms) {
      EXPECT_EQ(base64_encode(v.bytes, variant), text) << name_of(variant);
      // Starts with text already in the string, to show that base64_append adds to the end and
      // keeps what was there.
      std::string appended = "{\"";
      base64_append(appended, v.bytes, variant);
      EXPECT_EQ(appended, "{\"" + text) << name_of(variant);
      auto decoded = base64_decode(text, variant);
      ASSERT_TRUE(decoded) << name_of(variant) << " '" << text << "'";
      EXPECT_EQ(*decoded, v.bytes) << name_of(variant) << " '" << text << "'";
    }
  }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::vector<std::uint8_t> all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  for (const auto variant :
       {Base64Variant::Standard, Base64Variant::StandardUnpadded, Base64Variant::UrlUnpadded}) {
    // The step grows with the length: 0 to 8 one by one, then 10, 12, 14, 16, 19 and so on. Short
    // lengths, where the remainder after groups of three matters most, are thus covered densely.
    for (std::size_t length = 0; length <= all.size(); length += 1 + length / 8) {
      // Takes the last bytes of the table, so short inputs consist of high values: length 3 is fd
      // fe ff.
      const std::vector<std::uint8_t> bytes(all.end() - length, all.end());
      EXPECT_EQ(base64_decode(base64_encode(bytes, variant), variant), bytes)
          << name_of(variant) << " " << length;
      // Decoded over its own text.
      std::string text = base64_encode(bytes, variant);
      // Computed before decoding, because the decoder is about to overwrite the text.
      const std::size_t bound = base64_decoded_bound(text);
      // Input and output share one buffer. This can work because four characters become at most
      // three bytes, so writing stays behind reading; a decoder that wrote ahead of its reads
      // would destroy its own input.
      auto* in_place = reinterpret_cast<std::uint8_t*>(text.data());
      auto written = base64_decode_into(text, variant, in_place);
      ASSERT_TRUE(written) << name_of(variant) << " " << length;
      EXPECT_LE(*written, bound);
      EXPECT_EQ(std::vector<std::uint8_t>(in_place, in_place + *written), bytes)
          << name_of(variant) << " " << length;
    }
  }
  // The lengths the stored formats rely on.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(32), Base64Variant::UrlUnpadded).size(), 43u);
  // 12 bytes are four full groups of three and give 16 characters. The 32 bytes above are ten
  // groups, 40 characters, plus two bytes that need three more, hence 43.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(12), Base64Variant::StandardUnpadded).size(), 16u);
}

TEST(Base64, StrictDecodingRefusesWhatNoEncoderWrites) {
  struct Case {
    Base64Variant variant;
    std::string text;
    const char* why;
  };
  // "Zh==" shows the trailing-bit rule: Z is 011001 and h is 100001, so the byte takes the first
  // two bits of h and 0001 is left over. An encoder leaves zeros there, as in "Zg==". Accepting
  // both would give one byte two spellings. The NUL case passes its length explicitly, or the
  // string would end before the NUL.
  const Case cases[] = {
      {Base64Variant::Standard, "Zg", "padding missing"},
      {Base64Variant::Standard, "Zg=", "padding short"},
      {Base64Variant::Standard, "Zg===", "padding long"},
      {Base64Variant::Standard, "Z===", "three padding characters"},
      {Base64Variant::Standard, "====", "only padding"},
      {Base64Variant::Standard, "Zg==Zm9v", "padding inside"},
      {Base64Variant::Standard, "Z=g=", "padding between letters"},
      {Base64Variant::Standard, "Zh==", "non-zero trailing bits after one byte"},
      {Base64Variant::Standard, "Zm9=", "non-zero trailing bits after two bytes"},
      {Base64Variant::Standard, "-_8=", "URL-safe letters"},
      {Base64Variant::Standard, "Zm9v\n", "line feed"},
      {Base64Variant::Standard, "Zm 9v", "blank"},
      {Base64Variant::Standard, std::string("Zm9v\0", 5), "NUL byte"},
      {Base64Variant::StandardUnpadded, "Zg==", "padding"},
      {Base64Variant::StandardUnpadded, "Zm8=", "padding"},
      {Base64Variant::StandardUnpadded, "Z", "one character"},
      {Base64Variant::StandardUnpadded, "Zm9vY", "one character in the last group"},
      {Base64Variant::StandardUnpadded, "Zh", "non-zero trailing bits"},
      {Base64Variant::StandardUnpadded, "-_8", "URL-safe letters"},
      {Base64Variant::StandardUnpadded, "Zm9v\xc3\xa4", "non-ASCII"},
      {Base64Variant::UrlUnpadded, "+/8", "standard letters"},
      {Base64Variant::UrlUnpadded, "Zg==", "padding"},
      {Base64Variant::UrlUnpadded, "Zh", "non-zero trailing bits"},
      {Base64Variant::UrlUnpadded, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB",
       "32-byte key with non-zero trailing bits"},
      {Base64Variant::UrlUnpadded, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "32-byte key padded"},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text, c.variant);
    EXPECT_FALSE(decoded) << name_of(c.variant) << " '" << c.text << "': " << c.why;
    if (!decoded) {
      EXPECT_EQ(decoded.error(), CodecError::Invalid);
    }
  }
  // The counterpart to the refused key ending in B. The 43rd character carries four data bits and
  // two spare ones; A leaves the spare bits zero, B sets the lowest.
  EXPECT_TRUE(base64_decode("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", Base64Variant::UrlUnpadded));
}

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{}), "");
  // Two digits for each byte, so 0x0f keeps its leading zero and becomes "0f".
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0x0f, 0xa5, 0xff, 0x10}), "000fa5ff10");
}

// --- UUID ----------------------------------------------------------------------------------------

TEST(Uuid, MadeUuidsAreRandomVersion4AndRoundTrip) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto uuid = make_uuid_v4();
    ASSERT_TRUE(uuid);
    EXPECT_TRUE(is_version4(*uuid));
    const std::string text = format_uuid(*uuid);
    ASSERT_EQ(text.size(), 36u);
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1) and holds the version. Index
    // 19 starts the fourth group; its top two bits are 10, which leaves the digits 8, 9, a and b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    EXPECT_EQ(parse_uuid(text), *uuid);
    seen.insert(text);
  }
  // A repeated value would be swallowed by the set and make it smaller than the 64 rounds.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParsesTheUsualFormsInEitherCase) {
  const std::string canonical = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  // One value in hyphenated, short, braced and URN form, partly in mixed case. Formatting brings
  // each back to the lower-case hyphenated text.
  const std::string forms[] = {
      canonical,
      "6BA7B810-9DAD-41D1-80B4-00C04FD430C8",
      "6ba7b8109dad41d180b400c04fd430c8",
      "6BA7B8109DAD41D180B400C04FD430C8",
      "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-41d1-80B4-00c04fd430c8",
  };
  for (const auto& form : forms) {
    auto uuid = parse_uuid(form);
    ASSERT_TRUE(uuid) << form;
    EXPECT_EQ(format_uuid(*uuid), canonical) << form;
  }
  auto nil = parse_uuid("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil);
  // The nil UUID parses normally and equals a value-initialised Uuid, so that value cannot serve
  // as a sign of failed parsing.
  EXPECT_EQ(*nil, Uuid{});
}

TEST(Uuid, RefusesMalformedText) {
  // Braces and the URN prefix are accepted only around the hyphenated form, and not together. The
  // last entry has a sign in place of a digit, which a general number parser might let through.
  const std::string refused[] = {
      "",
      "6ba7b810-9dad-41d1-80b4-00c04fd430c",    // 35 characters
      "6ba7b810-9dad-41d1-80b4-00c04fd430c80",  // 37 characters
      "6ba7b8109-dad-41d1-80b4-00c04fd430c8",   // hyphen moved
      "6ba7b810-9dad-41d1-80b4_00c04fd430c8",   // wrong separator
      "6ba7b810-9dad-41d1-80b4-00c04fd430cg",   // not hex
      " 6ba7b810-9dad-41d1-80b4-00c04fd430c8",  // leading blank
      "6ba7b810-9dad-41d1-80b4-00c04fd430c8 ",  // trailing blank
      "{6ba7b810-9dad-41d1-80b4-00c04fd430c8",  // open brace only
      "{6ba7b8109dad41d180b400c04fd430c8}",     // braces around the short form
      "urn:uuid:6ba7b8109dad41d180b400c04fd430c8",
      "urn:uuid:{6ba7b810-9dad-41d1-80b4-00c04fd430c8}",
      "6ba7b8109dad41d180b400c04fd430c",  // 31 digits
      "+ba7b810-9dad-41d1-80b4-00c04fd430c8",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_uuid(text)) << "'" << text << "'";
}

TEST(Uuid, Version4NeedsVersionAndVariantBits) {
  struct Case {
    std::string text;
    bool version4;
  };
  // The variant is in the top bits of the fourth group: 8 is 1000 and b is 1011, both starting
  // with 10 as required, while c is 1100 and 7 is 0111. The version digit must be 4 as well, so
  // either part alone is not enough.
  const Case cases[] = {
      {"6ba7b810-9dad-41d1-80b4-00c04fd430c8", true},  {"6ba7b810-9dad-41d1-bfff-00c04fd430c8", true},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},  // version 1
      {"6ba7b810-9dad-51d1-80b4-00c04fd430c8", false},  // version 5
      {"6ba7b810-9dad-41d1-c0b4-00c04fd430c8", false},  // Microsoft variant
      {"6ba7b810-9dad-41d1-70b4-00c04fd430c8", false},  // NCS variant
      {"00000000-0000-0000-0000-000000000000", false}, {"ffffffff-ffff-ffff-ffff-ffffffffffff", false},
  };
  for (const auto& c : cases) {
    // Parsing has to succeed for the false rows too, so that a rejection can come only from
    // is_version4.
    auto uuid = parse_uuid(c.text);
    ASSERT_TRUE(uuid) << c.text;
    EXPECT_EQ(is_version4(*uuid), c.version4) << c.text;
  }
}

}  // namespace
}  // namespace vir::platform
