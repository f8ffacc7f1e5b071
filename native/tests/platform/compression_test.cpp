/*
 * Compresses text with gzip_smaller and unpacks the result with libdeflate directly, so the round
 * trip does not rest on the project's own decompression. Repetitive JSON must come back as a
 * member under a quarter of its size, while noise and empty text must give no value.
 */
#include "platform/compression.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <random>
#include <string>

namespace vir::platform {
namespace {

// size must be at least the text's full length, because libdeflate reports an error when the
// buffer is too small. Passing &written lets a shorter result succeed, and the resize then shows
// it to the caller's comparison.
std::string gunzip(const std::string& member, std::size_t size) {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  std::string out(size, '\0');
  std::size_t written = 0;
  const auto result = libdeflate_gzip_decompress(decompressor, member.data(), member.size(), out.data(), out.size(),
                                                 &written);
  libdeflate_free_decompressor(decompressor);
  EXPECT_EQ(result, LIBDEFLATE_SUCCESS);
  out.resize(written);
  return out;
}

TEST(GzipSmaller, AJsonAnswerComesBackWholeFromAMuchSmallerMember) {
  std::string answer = "{\"value\":[";
  for (int i = 0; i < 2'000; ++i)
    answer += (i > 0 ? "," : "") + std::string("{\"id\":\"") + std::to_string(i) +
              "\",\"displayName\":\"Kontakt " + std::to_string(i) + "\",\"businessPhones\":[\"+49 30 " +
              std::to_string(1'000'000 + i) + "\"]}";
  answer += "]}";
  auto member = gzip_smaller(answer);
  ASSERT_TRUE(member.has_value());
  EXPECT_LT(member->size() * 4, answer.size());
  // A gzip member: magic, deflate, and the text's length (mod 2^32) in its last four bytes.
  EXPECT_EQ(static_cast<unsigned char>((*member)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*member)[1]), 0x8b);
  EXPECT_EQ(gunzip(*member, answer.size()), answer);
}

TEST(GzipSmaller, TextThatWouldNotShrinkIsLeftAsItIs) {
  // The fixed seed gives the same noise in every run.
  std::mt19937 random(7);
  std::string noise(4'096, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  EXPECT_FALSE(gzip_smaller(noise).has_value());
  EXPECT_FALSE(gzip_smaller("").has_value());
}

}  // namespace
}  // namespace vir::platform
