/*
 * Feeds bodies to piece_stream_new, reads the streams back to their end, and compares the bytes,
 * and for the large body the piece sizes, with what went in. The helper reads asynchronously and
 * turns the default main context itself, so its callers need no loop of their own.
 */
#include "shell/piece_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vir::shell {
namespace {

// Reads `stream` to its end the way WebKit does: asynchronous reads of 8 KiB, each answered on the
// main loop. Answers the size of every read.
std::vector<std::size_t> read_all_async(GInputStream* stream, std::string& out) {
  std::vector<std::size_t> sizes;
  char buffer[8192];
  while (true) {
    // Stays null until the callback has run, which ends the inner loop. The callback takes its own
    // reference because GIO drops the result once the callback returns, and it is still needed
    // below.
    GAsyncResult* got = nullptr;
    g_input_stream_read_async(
        stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
        },
        &got);
    while (got == nullptr) g_main_context_iteration(nullptr, TRUE);
    const gssize n = g_input_stream_read_finish(stream, got, nullptr);
    g_object_unref(got);
    if (n <= 0) break;
    sizes.push_back(static_cast<std::size_t>(n));
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return sizes;
}

TEST(PieceStream, ALargeBodyComesWholeAndInOrderInPiecesNoLargerThanTheBound) {
  std::string body;
  for (int i = 0; body.size() < 40'000; ++i) body += "{\"id\":" + std::to_string(i) + "},";
  GInputStream* stream = piece_stream_new(body);
  std::string read;
  const auto sizes = read_all_async(stream, read);
  g_object_unref(stream);
  EXPECT_EQ(read, body);
  // Division rounded up gives the fewest reads that carry the body within the bound; pieces cut
  // shorter would raise the count.
  ASSERT_EQ(sizes.size(), (body.size() + kPieceStreamBytes - 1) / kPieceStreamBytes);
  for (std::size_t size : sizes) EXPECT_LE(size, kPieceStreamBytes);
}

TEST(PieceStream, ReadsTakeNoMoreThanAskedAndAnEmptyBodyEndsAtOnce) {
  GInputStream* stream = piece_stream_new("abcdefgh", 5);
  char buffer[16];
  // Takes three of the eight bytes, which leaves five for the next read.
  EXPECT_EQ(g_input_stream_read(stream, buffer, 3, nullptr, nullptr), 3);
  EXPECT_EQ(g_input_stream_read(stream, buffer + 3, sizeof buffer, nullptr, nullptr), 5);
  EXPECT_EQ(g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
  g_object_unref(stream);

  GInputStream* empty = piece_stream_new("");
  std::string read;
  EXPECT_TRUE(read_all_async(empty, read).empty());
  EXPECT_EQ(read, "");
  g_object_unref(empty);
}

}  // namespace
}  // namespace vir::shell
