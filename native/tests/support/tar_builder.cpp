/*
 * Packs a list of members into a compressed tar archive with libarchive, and describes a directory
 * tree as a map that can be compared. The archive never touches the disk: libarchive hands its
 * output to a callback that appends to a string. The two functions share no state, so a test can
 * take snapshots before and after unpacking an archive and compare them.
 */
#include "support/tar_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace vir::test {
namespace {

struct WriteDeleter {
  void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryDeleter {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// A return value below size would count as a short write, so the full size is reported.
la_ssize_t append(archive*, void* user, const void* data, size_t size) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

std::string make_tar_gz(const std::vector<TarMember>& members) {
  // Declared before writer so that it outlives it: freeing a writer that is still open, as after a
  // throw, flushes into this string.
  std::string out;
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_new());
  archive_write_add_filter_gzip(writer.get());
  // Restricted pax adds extended headers only to members that plain ustar cannot describe.
  archive_write_set_format_pax_restricted(writer.get());
  // A value of 1 turns off the padding of the last output block.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  if (archive_write_open(writer.get(), &out, nullptr, &append, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("make_tar_gz: open failed");
  for (const auto& member : members) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), member.path.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(member.mode));
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (member.kind) {
      case TarMember::Kind::Directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarMember::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size goes into the header, which is written before the data, so it must be known
        // here.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.content.size()));
        break;
      case TarMember::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), member.target.c_str());
        break;
      case TarMember::Kind::Hardlink:
        // There is no separate file type for hard links; the link target set on a regular entry
        // makes it one, and no content follows.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), member.target.c_str());
        break;
      case TarMember::Kind::CharacterDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        // Device 1,3 is /dev/null on Linux.
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
      case TarMember::Kind::Fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    // Warnings are refused as well, since only ARCHIVE_OK passes.
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error("make_tar_gz: header failed");
    if (member.kind == TarMember::Kind::File && !member.content.empty())
      archive_write_data(writer.get(), member.content.data(), member.content.size());
  }
  // Closing writes the end of the archive and the gzip trailer, so it must come before out is
  // returned.
  archive_write_close(writer.get());
  return out;
}

std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    struct stat info{};
    // lstat describes a link itself; stat would follow it and fail on a dangling one.
    if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("snapshot_tree: lstat failed");
    std::ostringstream mode;
    // The mask drops the file type but keeps setuid, setgid and sticky: 0100644 becomes "644".
    mode << std::oct << (info.st_mode & 07777);
    const std::string key = path.lexically_relative(root).string();
    if (S_ISLNK(info.st_mode)) {
      tree[key] = "link " + fs::read_symlink(path).string();
    } else if (S_ISDIR(info.st_mode)) {
      tree[key] = "dir " + mode.str();
    } else {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      tree[key] = "file " + mode.str() + " " + bytes.str();
    }
  }
  return tree;
}

}  // namespace vir::test
