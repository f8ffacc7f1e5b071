/*
 * Unpacks a gzip-compressed tar held in memory into an existing directory, dropping the archive's
 * single top-level directory and answering its name. The entry function opens the destination,
 * then hands libarchive's headers one by one to an unpacker, which checks each path and creates
 * the object relative to an open descriptor of its parent. No path is resolved as a whole string,
 * so a symbolic link unpacked earlier can't redirect a later entry. The first error ends the run,
 * and what was written before it stays in the destination.
 */
#include "platform/directory_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace vir::platform {
namespace {

struct ReadDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;

using Parts = std::vector<std::string>;
using Result = std::expected<void, ArchiveError>;

std::unexpected<ArchiveError> fail(ArchiveError error) { return std::unexpected(error); }

// The path's components without "." and empty ones; nullopt for an absolute path or any "..".
std::optional<Parts> split_path(std::string_view path) {
  // An absolute path is refused rather than made relative. For the rest, "app//bin/./x/" gives
  // app, bin, x.
  if (path.starts_with('/')) return std::nullopt;
  Parts parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    // The last component has no slash after it; without this break, npos + 1 would wrap to 0 and
    // the loop would never advance.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Whether a relative link target, seen from the directory `parent` (components below the tree's
// root), stays inside the tree without passing above its root. Its ".." components must all come
// first: the directories they climb are the link's real ancestors, whereas a ".." after a name climbs
// from wherever that name leads, and a link there ("s" -> "..") would let "s/../.." leave the tree.
bool link_stays_inside(const Parts& parent, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t depth = parent.size();
  bool named = false;
  while (!target.empty()) {
    auto slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    if (part == "..") {
      // With parent lib/x the depth starts at 2, so "../../bin/tool" climbs to 0 and is accepted,
      // while a third ".." finds depth 0 and is refused.
      if (depth == 0 || named) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      named = true;
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// Opens the directory at `parts` below `root`, one component at a time and never through a symbolic
// link, creating missing ones when asked.
std::expected<UniqueFd, ArchiveError> open_directory(int root, std::span<const std::string> parts,
                                                     bool create) {
  // A duplicate descriptor lets the result be owned and closed like any other while the caller's
  // root stays open. With no parts, this duplicate is the answer.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return fail(ArchiveError::WriteFailed);
  for (const auto& part : parts) {
    // EEXIST says only that the name is taken, perhaps by a file or a link; the openat below
    // decides whether it is a real directory.
    if (create && ::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(ArchiveError::WriteFailed);
    UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // A symbolic link or a plain file in the path ends here. ENOENT arises mainly when nothing
      // is created, as for a hard link whose target directory was never unpacked.
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return fail(ArchiveError::UnsafeEntry);
      return fail(ArchiveError::WriteFailed);
    }
    current = std::move(next);
  }
  return current;
}

// Holds the state that spans entries: the top-level name and the running totals checked against
// the limits. It borrows the reader, the root descriptor and the limits, which must all outlive
// it.
class Unpacker {
 public:
  Unpacker(archive* reader, int root, const ArchiveLimits& limits)
      : reader_(reader), root_(root), limits_(limits) {}

  // The one top-level directory; none before an entry has been unpacked.
  const std::optional<std::string>& top() const { return top_; }

  // Must be called right after the reader has moved to this entry's header, because file contents
  // are read from the reader's current position.
  Result entry(archive_entry* entry) {
    // Every header counts, the top-level directory's included: with a limit of 3, the fourth entry
    // fails before anything is created for it.
    if (++entries_ > limits_.max_entries) return fail(ArchiveError::TooLarge);
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) return fail(ArchiveError::Malformed);
    auto parts = inside_top(raw_path);
    if (!parts) return std::unexpected(parts.error());
    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);

    if (parts->empty()) {
      // The top-level directory itself: that is the destination.
      if (hardlink != nullptr || type != AE_IFDIR) return fail(ArchiveError::Malformed);
      return {};
    }
    const std::string name = parts->back();
    parts->pop_back();
    // Parents are created on demand, so an archive may list app/a/b before app/a, or leave app/a
    // out.
    auto parent = open_directory(root_, *parts, true);
    if (!parent) return std::unexpected(parent.error());

    // Tested before the type, since a hard link entry can carry a regular file's type and would
    // otherwise be written as a file.
    if (hardlink != nullptr) return make_hardlink(parent->get(), name, hardlink);
    switch (type) {
      case AE_IFDIR:
        return make_directory(parent->get(), name);
      case AE_IFREG:
        return make_file(parent->get(), name, archive_entry_perm(entry));
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        // The target is judged from the directory holding the link, which is what remains in parts
        // once the name is removed.
        if (target == nullptr || !link_stays_inside(*parts, target)) return fail(ArchiveError::UnsafeEntry);
        if (::symlinkat(target, parent->get(), name.c_str()) != 0)
          return fail(errno == EEXIST ? ArchiveError::UnsafeEntry : ArchiveError::WriteFailed);
        return {};
      }
      default:
        return fail(ArchiveError::UnsafeEntry);  // devices, FIFOs, sockets
    }
  }

 private:
  // The components below the one top-level directory.
  std::expected<Parts, ArchiveError> inside_top(std::string_view path) {
    auto parts = split_path(path);
    if (!parts) return fail(ArchiveError::UnsafeEntry);
    if (parts->empty()) return fail(ArchiveError::Malformed);
    // The first path seen fixes the top-level name; a later path starting with another name makes
    // the archive malformed.
    if (!top_) top_ = parts->front();
    if (parts->front() != *top_) return fail(ArchiveError::Malformed);
    parts->erase(parts->begin());
    return std::move(*parts);
  }

  // An existing directory is accepted because an earlier entry may have created it as a parent.
  // The check doesn't follow links, so a symbolic link to a directory is refused.
  Result make_directory(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0755) == 0) return {};
    if (errno != EEXIST) return fail(ArchiveError::WriteFailed);
    struct stat existing{};
    if (::fstatat(parent, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(existing.st_mode))
      return fail(ArchiveError::UnsafeEntry);
    return {};
  }

  Result make_file(int parent, const std::string& name, mode_t archived_mode) {
    // Only the owner's execute bit survives from the archive: 0750 becomes 0755, 0600 becomes
    // 0644, and setuid or setgid bits are dropped.
    const mode_t mode = (archived_mode & 0100) != 0 ? 0755 : 0644;
    // O_EXCL refuses a name that already exists, so a duplicate entry can neither overwrite a file
    // nor write through a link.
    UniqueFd file(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return fail(errno == EEXIST ? ArchiveError::UnsafeEntry : ArchiveError::WriteFailed);
    // The process umask narrows the mode given to openat (077 would turn 0755 into 0700), so the
    // mode is set again explicitly.
    if (::fchmod(file.get(), mode) != 0) return fail(ArchiveError::WriteFailed);
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      const la_ssize_t read = archive_read_data(reader_, buffer.data(), buffer.size());
      if (read < 0) return fail(ArchiveError::Malformed);
      if (read == 0) return {};
      // The total runs across all files and counts the bytes actually decompressed, not the size a
      // header declares. It is checked before the write, so the chunk that crosses the limit never
      // reaches the disk.
      unpacked_bytes_ += static_cast<std::uint64_t>(read);
      if (unpacked_bytes_ > limits_.max_unpacked_bytes) return fail(ArchiveError::TooLarge);
      // A write may take fewer bytes than offered; the loop resumes after those already written,
      // and retries when a signal interrupts it.
      for (la_ssize_t done = 0; done < read;) {
        const ssize_t written =
            ::write(file.get(), buffer.data() + done, static_cast<std::size_t>(read - done));
        if (written < 0) {
          if (errno == EINTR) continue;
          return fail(ArchiveError::WriteFailed);
        }
        done += written;
      }
    }
  }

  // The target is a path within the archive, top-level name included, and must have been unpacked
  // already. Any trouble in finding it is reported as UnsafeEntry.
  Result make_hardlink(int parent, const std::string& name, std::string_view target_path) {
    auto target = inside_top(target_path);
    if (!target) return fail(ArchiveError::UnsafeEntry);
    if (target->empty()) return fail(ArchiveError::UnsafeEntry);
    const std::string target_name = target->back();
    target->pop_back();
    auto target_parent = open_directory(root_, *target, false);
    if (!target_parent) return fail(ArchiveError::UnsafeEntry);
    struct stat existing{};
    // Only a regular file may be linked to; a symbolic link is examined itself, not what it points
    // to.
    if (::fstatat(target_parent->get(), target_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(existing.st_mode))
      return fail(ArchiveError::UnsafeEntry);
    if (::linkat(target_parent->get(), target_name.c_str(), parent, name.c_str(), 0) != 0)
      return fail(errno == EEXIST ? ArchiveError::UnsafeEntry : ArchiveError::WriteFailed);
    return {};
  }

  archive* reader_;
  int root_;
  const ArchiveLimits& limits_;
  std::optional<std::string> top_;
  std::size_t entries_ = 0;
  std::uint64_t unpacked_bytes_ = 0;
};

}  // namespace

// The destination must already exist and must not itself be a symbolic link. The limits apply to
// the archive as a whole.
std::expected<std::string, ArchiveError> unpack_directory_archive(std::span<const std::uint8_t> bytes,
                                                                  const std::filesystem::path& destination,
                                                                  const ArchiveLimits& limits) {
  UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(ArchiveError::WriteFailed);

  Reader reader(archive_read_new());
  if (!reader) return fail(ArchiveError::WriteFailed);
  // Only these are enabled, so input in another archive format ends as Malformed.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(ArchiveError::Malformed);

  Unpacker unpacker(reader.get(), root.get(), limits);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so unpacking goes on; any other status besides the
    // end of the archive stops it.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return fail(ArchiveError::Malformed);
    if (auto done = unpacker.entry(entry); !done) return std::unexpected(done.error());
  }
  // Every entry unpacked names the top-level directory, so an archive without one has no entries.
  const std::optional<std::string>& top = unpacker.top();
  if (!top) return fail(ArchiveError::Malformed);
  // The tree is about to replace a working installation: it must be on disk before anything moves.
  if (::syncfs(root.get()) != 0) return fail(ArchiveError::WriteFailed);
  return *top;
}

}  // namespace vir::platform
