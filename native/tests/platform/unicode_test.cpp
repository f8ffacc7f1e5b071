#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace vir::platform;

TEST(Unicode, OnlyWellFormedUtf8IsAccepted) {
  struct Case {
    const char* why;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ASCII", "Anna", true},
      {"two, three and four bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"the largest code point", "\xF4\x8F\xBF\xBF", true},
      {"an overlong slash", "\xC0\xAF", false},
      {"an overlong three-byte form", "\xE0\x80\xAF", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"a cut sequence", "\xE2\x82", false},
      {"a lone continuation byte", "\x80", false},
      {"an invalid lead byte", "\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(utf16_length(c.text).has_value(), c.valid);
  }
}

// The block-wise check against the code-point walker, on every sequence of two bytes, every one of
// three with a three-byte lead and the edges of the four-byte forms, each amid ASCII so that it lands
// inside a block.
TEST(Unicode, BlockWiseValidationAgreesWithTheCodePointWalker) {
  const std::string ascii(70, 'a');
  const auto agree = [&](std::string_view sequence) {
    const std::string text = ascii + std::string(sequence) + ascii;
    return is_valid_utf8(text) == utf16_length(text).has_value();
  };
  std::size_t disagreements = 0;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char two[] = {static_cast<char>(a), static_cast<char>(b)};
      if (!agree({two, 2})) ++disagreements;
      if (a < 0xE0 || a > 0xEF) continue;
      for (int c = 0; c < 256; ++c) {
        const char three[] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        if (!agree({three, 3})) ++disagreements;
      }
    }
  }
  for (int a = 0xF0; a <= 0xF7; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int edge : {0x7F, 0x80, 0xBF, 0xC0}) {
        const char four[] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(edge), '\x80'};
        if (!agree({four, 4})) ++disagreements;
      }
    }
  }
  EXPECT_EQ(disagreements, 0u);
}

TEST(Unicode, LengthsAndCutsCountUtf16Units) {
  const std::string grin = "\xF0\x9F\x98\x80";
  EXPECT_EQ(utf16_length("a\xC3\xA4" + grin), 4u);
  EXPECT_EQ(utf16_prefix("ab" + grin + "c", 3), "ab");
  EXPECT_EQ(utf16_prefix("ab" + grin + "c", 4), "ab" + grin);
  EXPECT_EQ(utf16_prefix("ab\xFF"
                         "cd",
                         10),
            "ab");
}

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  EXPECT_EQ(trim_white_space(" \t\n\xC2\xA0\xE3\x80\x80"
                             "Anna Muster\xE2\x80\xA8\xC2\x85"),
            "Anna Muster");
  // A zero-width space is a format character, not white space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "Anna"),
            "\xE2\x80\x8B"
            "Anna");
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(Unicode, ControlCharactersAreC0DelAndC1) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Bearer abc", false},   {"a\tb", true},
      {"a\x1F", true},         {"\x7F", true},
      {"\xC2\x80", true},      {"x\xC2\x9F", true},
      {"\xC2\xA0", false},     {"\xC3\x84rzte", false},
      {"\xE2\x80\xA8", false}, {"trailing lead \xC2", false},
  };
  for (const auto& [text, control] : cases) EXPECT_EQ(has_control_character(text), control) << text;
  EXPECT_EQ(ascii_lowered("HTTPS://Ä.Example"), "https://Ä.example");
  EXPECT_TRUE(equals_ignoring_ascii_case("Retry-After", "retry-after"));
  EXPECT_FALSE(equals_ignoring_ascii_case("Ä", "ä"));
}

// The byte rules the readers of protocol text build on: a tab is a control, a byte of a longer
// UTF-8 character is neither a control nor printable ASCII.
TEST(Unicode, AsciiControlsPrintableLettersAndDigits) {
  struct Case {
    char byte;
    bool control;
    bool printable;
    bool alpha;
    bool digit;
  };
  const Case cases[] = {
      {'\0', true, false, false, false},    {'\t', true, false, false, false},
      {'\x1F', true, false, false, false},  {' ', false, true, false, false},
      {'~', false, true, false, false},     {'\x7F', true, false, false, false},
      {'0', false, true, false, true},      {'9', false, true, false, true},
      {'/', false, true, false, false},     {':', false, true, false, false},
      {'A', false, true, true, false},      {'Z', false, true, true, false},
      {'a', false, true, true, false},      {'z', false, true, true, false},
      {'@', false, true, false, false},     {'[', false, true, false, false},
      {'`', false, true, false, false},     {'{', false, true, false, false},
      {'\x80', false, false, false, false}, {'\xC3', false, false, false, false},
      {'\xE9', false, false, false, false}, {'\xFF', false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.byte)));
    EXPECT_EQ(is_ascii_control(c.byte), c.control);
    EXPECT_EQ(is_printable_ascii(c.byte), c.printable);
    EXPECT_EQ(is_ascii_alpha(c.byte), c.alpha);
    EXPECT_EQ(is_ascii_digit(c.byte), c.digit);
  }
}

TEST(Unicode, AlphanumericAndLowerCasing) {
  EXPECT_TRUE(is_alphanumeric(U'a'));
  EXPECT_TRUE(is_alphanumeric(U'\u0661'));  // Arabic-Indic digit one, Nd
  EXPECT_TRUE(is_alphanumeric(U'\u2164'));  // Roman numeral five, Nl
  EXPECT_TRUE(is_alphanumeric(U'\u00BD'));  // one half, No
  EXPECT_TRUE(is_alphanumeric(U'\u0345'));  // a combining mark that is Alphabetic
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_FALSE(is_alphanumeric(U'\U0001F600'));
  EXPECT_EQ(to_lower("ÄRZTEHAUS Mitte"), "ärztehaus mitte");
  EXPECT_EQ(to_lower("STRASSE ẞ"), "strasse ß");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to two characters
  EXPECT_EQ(to_lower("Ann\xFF"), std::nullopt);
}

// ASCII is lower-cased without the case map; behind a character that is not ASCII the same text goes
// through it, and every ASCII character must come out alike.
TEST(Unicode, AsciiLowerCasesAsTheCaseMapDoes) {
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  for (const std::string& text : {ascii, std::string("Anna MUSTER-Meier GmbH & Co. KG")}) {
    EXPECT_EQ(to_lower(text), ascii_lowered(text));
    EXPECT_EQ(to_lower(text + "\xC3\x84"), ascii_lowered(text) + "\xC3\xA4");
  }
}

// One casing reused over texts of every kind and length answers each as to_lower does.
TEST(Unicode, ReusedLowerCasingAnswersAsToLower) {
  // İ becomes two characters, a byte longer: forty of them outgrow the first estimate.
  std::string grown(40, 'A');
  for (int i = 0; i < 40; ++i) grown += "\xC4\xB0";
  const std::string cases[] = {
      "Anna Muster",
      "M\xC3\x9C"
      "LLER B\xC3\x84"
      "CKEREI",  // MÜLLER BÄCKEREI
      "STRASSE \xE1\xBA\x9E Stra\xC3\x9F"
      "e",  // ẞ and ß
      "Mu\xCC\x88"
      "ller",                                       // u and a combining diaeresis
      "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3",  // ΟΔΟΣ Σ: a final sigma and a lone one
      "\xE2\x84\xAA"
      "arl",  // the Kelvin sign lower-cases to ASCII
      grown,
      "ab",
      "",
      "Ann\xFF",
      "zz\xF0\x9F\x98\x80ZZ",
  };
  LowerCasing casing;
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto lower = casing.lower(text);
    auto expected = to_lower(text);
    ASSERT_EQ(lower.has_value(), expected.has_value());
    if (lower) {
      EXPECT_EQ(std::string(*lower), *expected);
    }
  }
}

TEST(Unicode, PatternsMatchByUnicodeProperty) {
  auto pattern = UnicodePattern::compile(R"([\p{Cc}\p{Cf}])");
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->search("Anna"), false);
  EXPECT_EQ(pattern->search("An\xC2\x85na"), true);      // U+0085, Cc
  EXPECT_EQ(pattern->search("Anna\xE2\x80\x8B"), true);  // U+200B, Cf
  EXPECT_EQ(pattern->search("Ann\xFF"), std::nullopt);
  EXPECT_FALSE(UnicodePattern::compile("[\\p{Nope}]"));
}

}  // namespace
