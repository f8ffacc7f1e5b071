/*
 * Builds small tar.gz archives in memory, unpacks them with unpack_directory_archive and checks
 * both the answer and what is on disk afterwards. The fixture gives each test a scratch directory
 * with the destination two levels down and a sibling named outside, which must stay empty when an
 * archive tries to leave the tree. On success the call returns the name of the archive's single
 * top directory, whose contents land directly in the destination. Tests that unpack several
 * archives recreate the destination wherever an earlier one may have left files.
 */
#include "platform/directory_archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "support/tar_builder.h"

namespace vir::platform {
namespace {

namespace fs = std::filesystem;
using test::make_tar_gz;
using test::snapshot_tree;
using Kind = test::TarMember::Kind;
using Members = std::vector<test::TarMember>;

class DirectoryArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vir-archive-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string itself, so pattern must be writable and
    // is copied to scratch only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch = pattern;
    // The depth matters for the hostile names: with "top/" stripped, "top/../../outside/x" leads
    // from here to scratch/outside/x, a directory that exists, so a write that escaped would
    // succeed and be seen.
    destination = scratch / "staging" / "tree";
    fs::create_directories(destination);
    fs::create_directories(scratch / "outside");
  }
  void TearDown() override { fs::remove_all(scratch); }

  std::expected<std::string, ArchiveError> unpack(const std::string& archive,
                                                  const ArchiveLimits& limits = {}) {
    return unpack_directory_archive(byte_span(archive), destination, limits);
  }

  fs::path scratch;
  fs::path destination;
};

TEST_F(DirectoryArchiveTest, UnpacksTheTopDirectorysContents) {
  // The order and spelling of the entries matter. share/readme.txt comes before any entry for
  // share, and bin has none, so parents must be created on demand. The symlink target is relative
  // to the link, while the hard link names its target from the archive's root. The last entry
  // reduces to share, which already exists; a repeated directory is accepted, unlike a repeated
  // file.
  const std::string archive = make_tar_gz({
      {Kind::Directory, "vir-evazove/", "", "", 0755},
      {Kind::File, "vir-evazove/vir-evazove", "#!/bin/sh\n", "", 04755},
      {Kind::File, "vir-evazove/share/readme.txt", "hello", "", 0600},
      {Kind::Symlink, "vir-evazove/bin/start", "", "../vir-evazove"},
      {Kind::Hardlink, "vir-evazove/share/copy.txt", "", "vir-evazove/share/readme.txt"},
      {Kind::Directory, "./vir-evazove/./share/", "", "", 0700},
  });
  EXPECT_EQ(unpack(archive), "vir-evazove");
  // Set-id bits and odd modes are not carried over: executables get 0755, other files 0644.
  const std::map<std::string, std::string> expected{
      {"vir-evazove", "file 755 #!/bin/sh\n"}, {"share", "dir 755"}, {"share/readme.txt", "file 644 hello"},
      {"share/copy.txt", "file 644 hello"},    {"bin", "dir 755"},   {"bin/start", "link ../vir-evazove"},
  };
  // Comparing whole maps also catches entries that should not be there, such as a second
  // vir-evazove level.
  EXPECT_EQ(snapshot_tree(destination), expected);
}

TEST_F(DirectoryArchiveTest, RefusesEntriesThatLeaveTheTree) {
  struct Case {
    const char* name;
    Members members;
    ArchiveError error;
  };
  // UnsafeEntry is for a single entry that is refused, Malformed for an archive without exactly
  // one top directory. In the case of "s/../.." inside d, the text alone reads as d/s, d, then the
  // tree, which looks harmless. Followed on disk, s already leads to the tree, and the two climbs
  // end two levels above it.
  const std::vector<Case> cases{
      {"dot-dot", {{Kind::File, "top/../../outside/x", "x"}}, ArchiveError::UnsafeEntry},
      {"dot-dot at the start", {{Kind::File, "../outside/x", "x"}}, ArchiveError::UnsafeEntry},
      {"absolute path", {{Kind::File, "/tmp/vir-archive-absolute", "x"}}, ArchiveError::UnsafeEntry},
      {"absolute link", {{Kind::Symlink, "top/l", "", "/etc"}}, ArchiveError::UnsafeEntry},
      {"link out of the tree", {{Kind::Symlink, "top/l", "", "../outside"}}, ArchiveError::UnsafeEntry},
      {"link out from below", {{Kind::Symlink, "top/a/b/l", "", "../../../x"}}, ArchiveError::UnsafeEntry},
      {"empty link", {{Kind::Symlink, "top/l", "", ""}}, ArchiveError::UnsafeEntry},
      {"a path through a link",
       {{Kind::Directory, "top/sub/", "", "", 0755},
        {Kind::Symlink, "top/l", "", "sub"},
        {Kind::File, "top/l/x", "x"}},
       ArchiveError::UnsafeEntry},
      // A link to a directory higher up would make a later "../" relative to it leave the tree.
      {"a link's target reached through a link",
       {{Kind::Symlink, "top/a", "", "."}, {Kind::Symlink, "top/a/l", "", "../outside"}},
       ArchiveError::UnsafeEntry},
      // "s/.." climbs from where "s" leads, not from "d": here above the tree. In either order.
      {"a link that climbs back through another link",
       {{Kind::Directory, "top/d/", "", "", 0755},
        {Kind::Symlink, "top/d/s", "", ".."},
        {Kind::Symlink, "top/d/l", "", "s/../.."}},
       ArchiveError::UnsafeEntry},
      {"a link that climbs back through a later link",
       {{Kind::Directory, "top/d/", "", "", 0755},
        {Kind::Symlink, "top/d/l", "", "s/../.."},
        {Kind::Symlink, "top/d/s", "", ".."}},
       ArchiveError::UnsafeEntry},
      {"hard link to a file outside",
       {{Kind::Hardlink, "top/l", "", "/etc/passwd"}},
       ArchiveError::UnsafeEntry},
      {"hard link out of the tree", {{Kind::Hardlink, "top/l", "", "top/../x"}}, ArchiveError::UnsafeEntry},
      {"hard link to a directory",
       {{Kind::Directory, "top/d/", "", "", 0755}, {Kind::Hardlink, "top/l", "", "top/d"}},
       ArchiveError::UnsafeEntry},
      {"character device", {{Kind::CharacterDevice, "top/null"}}, ArchiveError::UnsafeEntry},
      {"FIFO", {{Kind::Fifo, "top/pipe"}}, ArchiveError::UnsafeEntry},
      {"a name twice", {{Kind::File, "top/x", "a"}, {Kind::File, "top/x", "b"}}, ArchiveError::UnsafeEntry},
      {"a file over a link",
       {{Kind::Symlink, "top/x", "", "y"}, {Kind::File, "top/x", "b"}},
       ArchiveError::UnsafeEntry},
      {"two top-level directories",
       {{Kind::File, "a/x", "a"}, {Kind::File, "b/x", "b"}},
       ArchiveError::Malformed},
      {"a file at the top", {{Kind::File, "top", "a"}}, ArchiveError::Malformed},
      {"no entries at all", {}, ArchiveError::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse names such as top/x and top/l, so a leftover from one could get the next
    // refused for the wrong reason.
    fs::remove_all(destination);
    fs::create_directories(destination);
    auto result = unpack(make_tar_gz(c.members));
    // Must be fatal, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(fs::is_empty(scratch / "outside"));
    // Only staging and outside belong in scratch; a third entry would have climbed out of the
    // destination.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(scratch), fs::directory_iterator()).size(), 2u);
    EXPECT_FALSE(fs::exists("/tmp/vir-archive-absolute"));
  }
}

TEST_F(DirectoryArchiveTest, RefusesDamagedAndOversizedArchives) {
  const std::string good = make_tar_gz({{Kind::File, "top/x", std::string(100000, 'x')}});
  // Half of the file ends in the middle of the compressed data.
  EXPECT_EQ(unpack(good.substr(0, good.size() / 2)).error(), ArchiveError::Malformed);
  fs::remove_all(destination);
  fs::create_directories(destination);
  EXPECT_EQ(unpack("not an archive at all, not even close").error(), ArchiveError::Malformed);
  EXPECT_EQ(unpack("").error(), ArchiveError::Malformed);

  const std::string many = make_tar_gz({{Kind::File, "top/a", "1"}, {Kind::File, "top/b", "2"}});
  fs::remove_all(destination);
  fs::create_directories(destination);
  // Naming one field leaves the other limit at its default, so the second entry is what exceeds
  // the allowed count of one.
  EXPECT_EQ(unpack(many, ArchiveLimits{.max_entries = 1}).error(), ArchiveError::TooLarge);
  fs::remove_all(destination);
  fs::create_directories(destination);
  // The limit applies to unpacked data: 100000 repeated letters compress to very little but exceed
  // 1000 bytes once written out.
  EXPECT_EQ(unpack(good, ArchiveLimits{.max_unpacked_bytes = 1000}).error(), ArchiveError::TooLarge);
}

}  // namespace
}  // namespace vir::platform
