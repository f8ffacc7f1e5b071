#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vir::test {

// One member of a test archive, written as given: nothing is checked or normalised, so tests can build
// hostile archives too.
struct TarMember {
  enum class Kind { Directory, File, Symlink, Hardlink, CharacterDevice, Fifo };
  Kind kind = Kind::File;
  std::string path;
  std::string content{};  // File
  std::string target{};   // Symlink, Hardlink
  int mode = 0644;
};

// A gzip-compressed tar archive (pax format) of the members, in memory.
std::string make_tar_gz(const std::vector<TarMember>& members);

// Everything under `root` (not following links): relative path -> "dir <mode>", "file <mode> <bytes>"
// or "link <target>". Two equal snapshots mean byte-identical trees.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);

}  // namespace vir::test
