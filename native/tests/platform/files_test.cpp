/*
 * Checks that the file functions leave either the old or the complete new content, with the right
 * mode and no stray temporary, also when a write, a sync or a rename fails or the process is
 * killed. Each test works in its own directory below a TempHome, prepares files with put, calls
 * one writer or reader, and inspects the outcome through content_of, mode_of and names_in. Disk
 * faults are simulated by replacing the write and sync calls through process-wide test edges,
 * which have to be reset afterwards. Further tests cover publishing under a name that must be
 * free, reading up to a limit, removing files and syncing directories.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using vir::platform::FileError;
using vir::platform::Mode;
using vir::platform::Symlinks;
using vir::platform::Sync;

// Looks at the entry itself and not through a link; the mask keeps the permission, set-id and
// sticky bits. A failed lstat marks the test failed and yields 0.
mode_t mode_of(const fs::path& path) {
  struct stat status{};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Writes with stdio, independently of the functions under test, and sets the mode with chmod so
// that the umask has no say. A failing ASSERT leaves just this helper; the calling test goes on.
void put(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr) << path;
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  std::fclose(file);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The limit is 64 MiB, well above the files of about 1 MiB used below. The placeholder keeps an
// unreadable file from passing as an empty one.
std::string content_of(const fs::path& path) {
  auto read = vir::platform::read_file(path, 64 << 20);
  EXPECT_TRUE(read) << path;
  return read.value_or("<unreadable>");
}

// Sorted because directory iteration has no fixed order. Names starting with a dot are included,
// so hidden temporaries show up too.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the process-wide umask for one block and restores it on leaving, including an early return
// from a failed ASSERT.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class Files : public ::testing::Test {
 protected:
  vir::test::TempHome home_;
  // A directory of its own, so that names_in lists nothing but what the test and the writers put
  // there. It is built from home_ and must be declared after it.
  fs::path dir_ = home_.root() / "files";
  void SetUp() override { fs::create_directory(dir_); }
};

TEST_F(Files, NewFilesGetTheirModeFromTheFirstByteWhateverTheUmask) {
  enum class Writer { Replace, InPlace, Publish };
  struct Case {
    const char* label;
    Writer writer;
    Mode mode;
    mode_t umask;
    // Default follows the umask, 0666 & ~022 = 0644. OwnerOnly does not: masking 0600 with 0277
    // would leave 0400, yet 0600 is expected.
    mode_t expected;
  };
  const Case cases[] = {
      {"replace, owner only, umask 000", Writer::Replace, Mode::OwnerOnly, 0, 0600},
      {"replace, owner only, umask 077", Writer::Replace, Mode::OwnerOnly, 077, 0600},
      {"replace, owner only, umask 277", Writer::Replace, Mode::OwnerOnly, 0277, 0600},
      {"replace, default, umask 022", Writer::Replace, Mode::Default, 022, 0644},
      {"replace, default, umask 000", Writer::Replace, Mode::Default, 0, 0666},
      {"in place, owner only, umask 000", Writer::InPlace, Mode::OwnerOnly, 0, 0600},
      {"in place, default, umask 022", Writer::InPlace, Mode::Default, 022, 0644},
      {"publish, umask 000", Writer::Publish, Mode::OwnerOnly, 0, 0600},
      {"publish, umask 277", Writer::Publish, Mode::OwnerOnly, 0277, 0600},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh name for each case, since the mode of an existing file could otherwise influence the
    // result.
    const fs::path path = dir_ / ("file-" + std::to_string(n++));
    {
      ScopedUmask umask(c.umask);
      switch (c.writer) {
        case Writer::Replace:
          ASSERT_TRUE(vir::platform::replace_file_atomically(path, "secret", c.mode));
          break;
        case Writer::InPlace:
          ASSERT_TRUE(vir::platform::write_file_in_place(path, "secret", c.mode, Sync::Yes));
          break;
        case Writer::Publish:
          // Takes no mode argument; the table expects a published file to be owner only.
          ASSERT_TRUE(vir::platform::publish_file(path, "secret"));
          break;
      }
    }
    EXPECT_EQ(mode_of(path), c.expected);
    EXPECT_EQ(content_of(path), "secret");
  }
  // No temporary sibling is left behind by a successful write.
  EXPECT_EQ(names_in(dir_).size(), std::size(cases));
}

TEST_F(Files, AtomicReplaceSwapsTheWholeContent) {
  const fs::path path = dir_ / "dataset.enc";
  // Much longer than its replacement, so any old bytes left behind the new end would show.
  put(path, std::string(100000, 'x'), 0600);
  ASSERT_TRUE(vir::platform::replace_file_atomically(path, "short", Mode::OwnerOnly));
  EXPECT_EQ(content_of(path), "short");
  const std::vector<std::uint8_t> binary = {0, 1, 2, 255, 0};
  ASSERT_TRUE(vir::platform::replace_file_atomically(path, binary, Mode::OwnerOnly));
  // The length is given because the content starts with a NUL; without it the expected string
  // would be empty.
  EXPECT_EQ(content_of(path), std::string("\0\1\2\xff\0", 5));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"dataset.enc"});
}

TEST_F(Files, AFailedReplaceLeavesTheTargetAndNoTemporary) {
  // A non-empty directory in the target's place makes the final rename fail after the data is written.
  const fs::path path = dir_ / "layout.json";
  fs::create_directory(path);
  put(path / "inside", "keep");
  EXPECT_EQ(vir::platform::replace_file_atomically(path, "new", Mode::Default),
            std::unexpected(FileError::Failed));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"layout.json"});
  EXPECT_EQ(content_of(path / "inside"), "keep");

  // The parent directory is not created on the way, and its absence is reported as Failed, not
  // NotFound.
  EXPECT_EQ(vir::platform::replace_file_atomically(dir_ / "missing" / "file", "new", Mode::OwnerOnly),
            std::unexpected(FileError::Failed));
}

// How many more writes the failing disk takes, one byte each, before it is full.
std::atomic<int> writes_left{0};

// fetch_sub returns the count before the subtraction. Starting from 2, the first two calls write
// one byte each and the third sees 0 and fails, so of "new" just "ne" reaches the disk. The short
// writes also oblige the caller to continue after a partial result.
ssize_t write_until_full(int fd, const void* bytes, std::size_t size) {
  if (writes_left.fetch_sub(1) <= 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, bytes, std::min<std::size_t>(size, 1));
}

int failing_sync(int) {
  errno = EIO;
  return -1;
}

// A disk that fills up at once or part way through, or a device whose flush fails: every writer
// reports the failure, and leaves the target as it was and no temporary behind.
TEST_F(Files, AFailedWriteOrSyncLeavesTheTargetAndNoTemporary) {
  const fs::path path = dir_ / "book.enc";
  const fs::path next = dir_ / "book.enc.next";
  put(path, "old", 0600);
  using Result = std::expected<void, FileError>;
  // Gives the different writers one signature, so that each can be run against each fault. The
  // lambdas refer to path, next and dir_, which outlive the array.
  const std::pair<const char*, std::function<Result()>> writers[] = {
      {"atomic replace",
       [&] { return vir::platform::replace_file_atomically(path, "new", Mode::OwnerOnly); }},
      {"replace through a named temporary",
       [&] { return vir::platform::replace_file_through(path, next, "new", Mode::OwnerOnly); }},
      {"replacement in pieces",
       [&]() -> Result {
         // On a failed piece the lambda returns early and the replacement is destroyed
         // uncommitted, which has to remove its sibling before the directory is listed.
         auto replacement = vir::platform::FileReplacement::begin(path, next, Mode::OwnerOnly);
         if (!replacement) return std::unexpected(replacement.error());
         for (std::string_view piece : {"ne", "w"})
           if (auto written = replacement->write(piece); !written) return written;
         return replacement->commit();
       }},
      {"publish", [&] { return vir::platform::publish_file(dir_ / "published", "new"); }},
  };
  struct Fault {
    const char* name;
    int writes;  // before the disk is full; none for the failing flush
  };
  const Fault faults[] = {{"full at once", 0}, {"full part way", 2}, {"flush fails", -1}};
  // The edges would otherwise stay in place for later tests if something threw inside the loop;
  // passing nullptr brings back the real calls.
  struct RestoreEdges {
    ~RestoreEdges() {
      vir::platform::set_write_edge_for_testing(nullptr);
      vir::platform::set_sync_edge_for_testing(nullptr);
    }
  } restore;
  for (const auto& [writer, write] : writers) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(writer) + ", " + fault.name);
      // Set anew for each combination, as the previous run has used the count up. The -1 of the
      // failing flush only selects the other branch, where no write edge is installed.
      writes_left = fault.writes;
      if (fault.writes >= 0) {
        vir::platform::set_write_edge_for_testing(&write_until_full);
      } else {
        vir::platform::set_sync_edge_for_testing(&failing_sync);
      }
      EXPECT_EQ(write(), std::unexpected(FileError::Failed));
      // Reset before the checks and before the next fault, so that a flush failure is not mixed
      // with a full disk.
      vir::platform::set_write_edge_for_testing(nullptr);
      vir::platform::set_sync_edge_for_testing(nullptr);
      EXPECT_EQ(content_of(path), "old");
      // Also shows that the failed publish left no file called "published".
      EXPECT_EQ(names_in(dir_), std::vector<std::string>{"book.enc"});
    }
  }
  // The edges restored, every writer works again.
  ASSERT_TRUE(vir::platform::replace_file_atomically(path, "new", Mode::OwnerOnly));
  EXPECT_EQ(content_of(path), "new");
}

TEST_F(Files, AReplaceThroughANamedTemporaryNeverWritesIntoALeftover) {
  const fs::path path = dir_ / "book.enc";
  const fs::path next = dir_ / "book.enc.next";
  put(path, "old", 0600);
  // A leftover of an earlier failure, readable by others: removed, not written into.
  put(next, std::string(5000, 'x'), 0644);
  {
    // With nothing masked, 0600 must come from the writer. Writing into the leftover would have
    // kept its 0644 and, without truncation, most of its 5000 bytes.
    ScopedUmask umask(0);
    ASSERT_TRUE(vir::platform::replace_file_through(path, next, "new", Mode::OwnerOnly));
  }
  EXPECT_EQ(content_of(path), "new");
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"book.enc"});

  {
    ScopedUmask umask(022);
    ASSERT_TRUE(vir::platform::replace_file_through(path, next, "layout", Mode::Default));
  }
  // The mode follows the current call, 0666 & ~022, and is not carried over from the 0600 file
  // that was replaced.
  EXPECT_EQ(mode_of(path), 0644);

  // A temporary name that cannot be taken fails before the target is touched.
  fs::create_directories(next / "entry");
  EXPECT_EQ(vir::platform::replace_file_through(path, next, "lost", Mode::OwnerOnly),
            std::unexpected(FileError::Failed));
  EXPECT_EQ(content_of(path), "layout");
}

TEST_F(Files, AReplacementWrittenInPiecesChangesTheTargetOnlyWhenCommitted) {
  const fs::path path = dir_ / "book.enc";
  const fs::path next = dir_ / "book.enc.next";
  put(path, "old", 0600);
  put(next, "leftover", 0644);
  {
    ScopedUmask umask(0);
    auto replacement = vir::platform::FileReplacement::begin(path, next, Mode::OwnerOnly);
    ASSERT_TRUE(replacement);
    // Checked while the sibling is still empty: the leftover's 0644 must be gone before any
    // content is written.
    EXPECT_EQ(mode_of(next), 0600);
    ASSERT_TRUE(replacement->write("ne"));
    ASSERT_TRUE(replacement->write(std::string(70000, 'w')));
    // The pieces have gone to the sibling so far; the target changes at commit.
    EXPECT_EQ(content_of(path), "old");
    ASSERT_TRUE(replacement->commit());
  }
  EXPECT_EQ(content_of(path), "ne" + std::string(70000, 'w'));
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"book.enc"});

  // Dropped before its commit: the target stays, the sibling goes.
  {
    // Leaving the block without a commit runs the destructor, which is what removes the sibling.
    auto replacement = vir::platform::FileReplacement::begin(path, next, Mode::OwnerOnly);
    ASSERT_TRUE(replacement);
    ASSERT_TRUE(replacement->write("half"));
  }
  EXPECT_EQ(content_of(path), "ne" + std::string(70000, 'w'));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"book.enc"});

  // A rename that fails (a non-empty directory in the target's place) removes the sibling.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "inside");
  {
    // Beginning and writing succeed, because the directory in the target's place gets in the way
    // only at the rename.
    auto replacement = vir::platform::FileReplacement::begin(blocked, dir_ / "blocked.next", Mode::Default);
    ASSERT_TRUE(replacement);
    ASSERT_TRUE(replacement->write("new"));
    EXPECT_EQ(replacement->commit(), std::unexpected(FileError::Failed));
    // After a failed commit the object is finished, and further writes report an error instead of
    // starting again.
    EXPECT_EQ(replacement->write("more"), std::unexpected(FileError::Failed));
  }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"blocked", "book.enc"}));
}

// A writer killed with SIGKILL at an arbitrary moment, over and over, must leave the target holding
// one complete version. The writer runs in a child with umask 000, so the temporaries it leaves
// behind also show whether a temporary was ever readable by others.
TEST_F(Files, AReplaceKilledAtAnyMomentLeavesTheOldOrTheNewContentNeverAMix) {
  const fs::path path = dir_ / "dataset.enc";
  const std::string first(std::size_t{1} << 20, 'a');
  // The two versions differ in every byte and in length, 1048576 against 1052669, so a mix or a
  // cut-off file equals neither.
  const std::string second((std::size_t{1} << 20) + 4093, 'b');
  ASSERT_TRUE(vir::platform::replace_file_atomically(path, first, Mode::OwnerOnly));

  std::mt19937 random(std::random_device{}());
  // Most kills land soon after a replacement starts, while the bytes are being written; the others
  // anywhere up to well past the sync and the rename.
  std::uniform_int_distribution<int> early_us(0, 2000);
  std::uniform_int_distribution<int> late_us(0, 30000);
  // Every third round draws its delay from late_us, which makes 20 late kills and 40 early ones.
  constexpr int kRounds = 60;
  int saw_second = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The child sends one byte before each replacement, so the parent can time its kill from a
    // known point instead of from the fork.
    int starting[2];
    ASSERT_EQ(::pipe(starting), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(starting[0]);
      ::umask(0);
      // Even rounds write the second version and odd ones the first, so the content changes with
      // each replacement. The loop ends by SIGKILL or by _exit, which skips the cleanup of the
      // test process it was forked from.
      for (unsigned long n = 0;; ++n) {
        if (::write(starting[1], "x", 1) != 1) _exit(3);
        if (!vir::platform::replace_file_atomically(path, n % 2 == 0 ? second : first, Mode::OwnerOnly)) {
          _exit(2);
        }
      }
    }
    ::close(starting[1]);
    // The second start means one replacement is complete; kill the child during a later one.
    char byte = 0;
    // Two bytes mean that n = 0 has finished, leaving the second version in place, and n = 1 is
    // about to start. The parent has closed its own write end, so if the child dies early the read
    // returns 0 and the ASSERT fails instead of waiting on.
    for (int started = 0; started < 2; ++started) {
      pollfd wait_start{starting[0], POLLIN, 0};
      ASSERT_EQ(::poll(&wait_start, 1, 60000), 1) << "the writer does not get on";
      ASSERT_EQ(::read(starting[0], &byte, 1), 1);
    }
    ::usleep(static_cast<useconds_t>(round % 3 == 2 ? late_us(random) : early_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Once the child is reaped it can no longer touch the file, so what is read next is final.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(starting[0]);
    // Sending a signal also succeeds for a child that has exited but is not yet reaped. This check
    // tells a real kill from a writer that stopped by itself with code 2 or 3.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer failed: " << status;

    const std::string now = content_of(path);
    ASSERT_TRUE(now == first || now == second)
        << "round " << round << ": mixed content of size " << now.size();
    if (now == second) ++saw_second;
    EXPECT_EQ(mode_of(path), 0600);
  }
  // The target began with the first version, so seeing the second proves that replacements by the
  // child took effect and the loop did not just reread the initial file.
  EXPECT_GT(saw_second, 0);
  // SIGKILL leaves no chance to clean up, so temporaries may remain here. They must be
  // recognisable by name and owner only, although the child ran with umask 0.
  for (const auto& name : names_in(dir_)) {
    if (name == "dataset.enc") continue;
    EXPECT_TRUE(name.starts_with(".dataset.enc.") && name.ends_with(".tmp")) << name;
    EXPECT_EQ(mode_of(dir_ / name), 0600) << name;
  }
}

TEST_F(Files, InPlaceWriteTruncatesAndRestrictsAnExistingFileOnlyWhenAsked) {
  const fs::path restricted = dir_ / "contact-destination.json";
  put(restricted, "a much longer previous content", 0644);
  // The file is kept and rewritten, so its old mode would survive unless tightened; OwnerOnly
  // takes it from 0644 to 0600.
  ASSERT_TRUE(vir::platform::write_file_in_place(restricted, "new", Mode::OwnerOnly, Sync::Yes));
  EXPECT_EQ(content_of(restricted), "new");
  EXPECT_EQ(mode_of(restricted), 0600);

  const fs::path plain = dir_ / "placement.json";
  put(plain, "a much longer previous content", 0640);
  ASSERT_TRUE(vir::platform::write_file_in_place(plain, "new", Mode::Default, Sync::No));
  EXPECT_EQ(content_of(plain), "new");
  // Default leaves the mode of an existing file alone, here 0640.
  EXPECT_EQ(mode_of(plain), 0640);

  EXPECT_EQ(vir::platform::write_file_in_place(dir_ / "missing" / "f", "x", Mode::Default, Sync::No),
            std::unexpected(FileError::Failed));
}

TEST_F(Files, PublishNeverReplacesAnExistingName) {
  const fs::path marker = dir_ / "transition.json";
  // Where the dangling link points. Nothing may appear there, which would happen if publishing
  // wrote through the link.
  const fs::path elsewhere = home_.root() / "elsewhere";
  struct Case {
    const char* label;
    void (*make)(const fs::path& marker, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"regular file", [](const fs::path& m, const fs::path&) { put(m, "old marker"); }},
      {"empty file", [](const fs::path& m, const fs::path&) { put(m, ""); }},
      {"dangling symbolic link", [](const fs::path& m, const fs::path& e) { fs::create_symlink(e, m); }},
      {"directory", [](const fs::path& m, const fs::path&) { fs::create_directory(m); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.make(marker, elsewhere);
    // Looks at the entry without following it, so the link case compares as a link and not as a
    // missing file.
    const auto before = fs::symlink_status(marker).type();
    // Only a regular file has content to compare; content_of would fail the test for a directory
    // or a dangling link.
    const std::string old = fs::is_regular_file(fs::symlink_status(marker)) ? content_of(marker) : "";
    EXPECT_EQ(vir::platform::publish_file(marker, "new marker"), std::unexpected(FileError::Exists));
    EXPECT_EQ(fs::symlink_status(marker).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(content_of(marker), old);
    }
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"transition.json"});
    // Takes away the link, file or empty directory so that the next case, and the successful
    // publish after the loop, find the name free.
    fs::remove(marker);
  }

  ASSERT_TRUE(vir::platform::publish_file(marker, "new marker"));
  EXPECT_EQ(content_of(marker), "new marker");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"transition.json"});
  // A temporary still hard-linked to the published file would raise the count to 2, wherever its
  // name was.
  EXPECT_EQ(fs::hard_link_count(marker), 1u);
}

TEST_F(Files, OfConcurrentPublishersExactlyOneWins) {
  const fs::path marker = dir_ / "transition.json";
  constexpr int kWriters = 8;
  // Holds the threads until all eight are ready, so that their calls overlap as much as possible.
  std::barrier start(kWriters);
  std::atomic<int> won{0}, refused{0}, other{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes different content, so the file shows whose call took effect.
      auto result = vir::platform::publish_file(marker, "writer " + std::to_string(i));
      if (result) {
        ++won;
        winner = i;
      } else if (result.error() == FileError::Exists) {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  // The counters and the file are final once all threads have been joined.
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, kWriters - 1);
  EXPECT_EQ(other, 0);
  // The file must come from the thread that was told it had won; a refused one must not have
  // altered it.
  EXPECT_EQ(content_of(marker), "writer " + std::to_string(winner.load()));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"transition.json"});
}

TEST_F(Files, BoundedReadTellsMissingFromTooLargeFromUnreadable) {
  put(dir_ / "exact", std::string(1024, 'e'));
  put(dir_ / "over", std::string(1025, 'o'));
  put(dir_ / "empty", "");
  fs::create_directory(dir_ / "dir");
  // No process has this pipe open for writing, so an ordinary blocking open for reading would
  // hang. The reader has to notice the type and return Failed.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "exact", dir_ / "link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");

  struct Case {
    const char* name;
    Symlinks symlinks;
    // Against the limit of 1024 bytes, "exact" is the largest file that fits and "over" is one
    // byte too long.
    std::expected<std::string, FileError> expected;
  };
  const Case cases[] = {
      {"missing", Symlinks::Follow, std::unexpected(FileError::NotFound)},
      {"exact", Symlinks::Follow, std::string(1024, 'e')},
      {"over", Symlinks::Follow, std::unexpected(FileError::TooLarge)},
      {"empty", Symlinks::Follow, std::string()},
      {"dir", Symlinks::Follow, std::unexpected(FileError::Failed)},
      {"fifo", Symlinks::Follow, std::unexpected(FileError::Failed)},
      {"link", Symlinks::Follow, std::string(1024, 'e')},
      {"link", Symlinks::Refuse, std::unexpected(FileError::Failed)},
      // A link in a refused name is something in its place, not a missing file.
      {"dangling", Symlinks::Refuse, std::unexpected(FileError::Failed)},
      {"dangling", Symlinks::Follow, std::unexpected(FileError::NotFound)},
      {"exact", Symlinks::Refuse, std::string(1024, 'e')},
      {"exact/below", Symlinks::Follow, std::unexpected(FileError::Failed)},
  };
  // The same reading into one buffer, reused from case to case.
  vir::platform::ReadBuffer buffer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vir::platform::read_file(dir_ / c.name, 1024, c.symlinks), c.expected);
    // read_file_into is called without a symlink choice, so the cases that refuse links do not
    // apply to it.
    if (c.symlinks == Symlinks::Refuse) continue;
    auto into = vir::platform::read_file_into(dir_ / c.name, 1024, buffer, 8);
    // The two results must agree on success before the code below reads either the value or the
    // error.
    ASSERT_EQ(into.has_value(), c.expected.has_value());
    if (!into) {
      EXPECT_EQ(into.error(), c.expected.error());
      continue;
    }
    // The call returns the number of bytes read. The buffer may still hold more from an earlier
    // case, so the view is cut to that number.
    EXPECT_EQ(std::string_view(buffer.data(), *into), *c.expected);
    // The last argument asks for spare room behind the content: 1024 bytes read with 8 extra need
    // a capacity of at least 1032.
    EXPECT_GE(buffer.capacity(), *into + 8);
  }
  // A limit of 0 is a real limit and does not mean unlimited: an empty file still fits, any
  // content is too large.
  EXPECT_EQ(vir::platform::read_file(dir_ / "exact", 0), std::unexpected(FileError::TooLarge));
  EXPECT_EQ(vir::platform::read_file(dir_ / "empty", 0), std::string());
}

TEST_F(Files, RemoveTellsAMissingFileApart) {
  put(dir_ / "file", "x");
  fs::create_directory(dir_ / "dir");
  EXPECT_TRUE(vir::platform::remove_file(dir_ / "file"));
  EXPECT_FALSE(fs::exists(dir_ / "file"));
  EXPECT_EQ(vir::platform::remove_file(dir_ / "file"), std::unexpected(FileError::NotFound));
  // An empty directory is refused as well, although fs::remove would delete it.
  EXPECT_EQ(vir::platform::remove_file(dir_ / "dir"), std::unexpected(FileError::Failed));
  EXPECT_TRUE(fs::is_directory(dir_ / "dir"));
}

TEST_F(Files, SyncDirectoryNeedsADirectory) {
  put(dir_ / "file", "x");
  EXPECT_TRUE(vir::platform::sync_directory(dir_));
  // A missing directory gives Failed here, whereas read_file and remove_file report NotFound for a
  // missing name.
  EXPECT_EQ(vir::platform::sync_directory(dir_ / "missing"), std::unexpected(FileError::Failed));
  EXPECT_EQ(vir::platform::sync_directory(dir_ / "file"), std::unexpected(FileError::Failed));
}

}  // namespace
