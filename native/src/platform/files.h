#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vir::platform {

enum class FileError {
  NotFound,    // read, remove: there is no such file
  TooLarge,    // read: the file holds more than the limit
  Exists,      // publish: a file of that name exists already; nothing was changed
  NotDurable,  // publish, replace: the new file is in place, but its directory could not be synced
  Failed,      // anything else; for publish and replace the target is unchanged
};

// Mode of a file created here.
enum class Mode {
  OwnerOnly,  // exactly 0600 from the first byte on, whatever the umask
  Default,    // 0666 less the umask, as a plain open would create it
};

enum class Sync { Yes, No };

enum class Symlinks { Follow, Refuse };

// Replaces `path` as a whole: the bytes go to a new temporary sibling (created exclusively, with its
// final mode from the start), are synced, and the sibling is renamed over `path`, after which the
// directory is synced. Readers and crashes see the old content or the new, never a mix. The temporary
// sibling is removed on failure. The directory must exist.
std::expected<void, FileError> replace_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes, Mode mode);

// As replace_file_atomically, but through the temporary sibling named `temporary` instead of a fresh
// random name, for files whose temporary has a fixed name ("<name>.next"). A leftover of that name is
// removed first, so the new temporary too has its final mode from the first byte.
std::expected<void, FileError> replace_file_through(const std::filesystem::path& path,
                                                    const std::filesystem::path& temporary,
                                                    std::string_view bytes, Mode mode);

// The same replacement written in pieces, for content too large to hold at once: begin creates the
// sibling `temporary` (a leftover removed first; its final mode from the first byte), write appends,
// commit syncs it, renames it over `path` and syncs the directory. Until commit succeeds `path` is
// unchanged, and a replacement dropped uncommitted, or whose write or commit failed, removes its
// sibling.
class FileReplacement {
 public:
  static std::expected<FileReplacement, FileError> begin(const std::filesystem::path& path,
                                                         const std::filesystem::path& temporary, Mode mode);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement();

  std::expected<void, FileError> write(std::string_view bytes);
  // Failed with `path` unchanged, or NotDurable with the new file in place.
  std::expected<void, FileError> commit();

 private:
  FileReplacement(std::filesystem::path path, std::filesystem::path temporary, int fd);
  void abandon();
  std::filesystem::path path_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool open_ = false;  // the sibling exists and is ours to remove
};

// Writes `path` in place: created or truncated, then written. With Mode::OwnerOnly the file is also
// restricted to 0600 when it existed with another mode. A failure may leave it partly written.
std::expected<void, FileError> write_file_in_place(const std::filesystem::path& path, std::string_view bytes,
                                                   Mode mode, Sync sync);

// Creates `path` with the bytes unless a file of that name exists; an existing file is never replaced
// (FileError::Exists). The bytes are written to a new 0600 temporary sibling, synced and hard-linked to
// `path`; then the directory is synced and the sibling removed. No reader sees `path` half written.
std::expected<void, FileError> publish_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a regular file of at most `max_bytes` bytes. Anything but a regular file is Failed, so is a
// symbolic link with Symlinks::Refuse.
std::expected<std::string, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                Symlinks symlinks = Symlinks::Follow);

// A buffer for reading files into again and again: it only grows, so the memory it was given stays with
// it from one read to the next instead of being handed back and faulted in afresh.
class ReadBuffer {
 public:
  char* data() { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }
  // At least `bytes`, the first `keep` of them kept.
  void reserve(std::size_t bytes, std::size_t keep = 0);
  // Overwrites the first `bytes` with zeros.
  void wipe(std::size_t bytes);

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
};

// The same reading into `buffer`, sized from the file's size once, with `spare` bytes of capacity
// after the content; answers the content's size. Symbolic links are followed.
std::expected<std::size_t, FileError> read_file_into(const std::filesystem::path& path, std::size_t max_bytes,
                                                     ReadBuffer& buffer, std::size_t spare);

std::expected<void, FileError> remove_file(const std::filesystem::path& path);

// Flushes a directory's entries (new and renamed names) to stable storage.
std::expected<void, FileError> sync_directory(const std::filesystem::path& path);

// Test seam, the file edge of the replacing writers: while set, the rename step of
// replace_file_atomically and replace_file_through goes through `rename` (same contract as ::rename)
// instead of the system call, so a test can fail it where mode bits would not (as root). nullptr
// restores the system call.
using RenameEdge = int (*)(const char* from, const char* to);
void set_rename_edge_for_testing(RenameEdge rename);
// The same for the bytes: while set, every write of the writers here goes through `write` and every
// fsync (of a file or a directory) through `sync`, with the contracts of ::write and ::fsync, so a
// test can fail a full disk or a failing device at any write. nullptr restores the system call.
using WriteEdge = ssize_t (*)(int fd, const void* bytes, std::size_t size);
using SyncEdge = int (*)(int fd);
void set_write_edge_for_testing(WriteEdge write);
void set_sync_edge_for_testing(SyncEdge sync);

// Byte-container overloads, for binary content and secrets.
namespace detail {
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace detail
inline std::expected<void, FileError> replace_file_atomically(const std::filesystem::path& path,
                                                              std::span<const std::uint8_t> bytes,
                                                              Mode mode) {
  return replace_file_atomically(path, detail::as_text(bytes), mode);
}
inline std::expected<void, FileError> write_file_in_place(const std::filesystem::path& path,
                                                          std::span<const std::uint8_t> bytes, Mode mode,
                                                          Sync sync) {
  return write_file_in_place(path, detail::as_text(bytes), mode, sync);
}
inline std::expected<void, FileError> publish_file(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  return publish_file(path, detail::as_text(bytes));
}

}  // namespace vir::platform
