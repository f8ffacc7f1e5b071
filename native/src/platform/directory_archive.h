#pragma once

// Unpacking a directory that was packed as a gzip-compressed tar archive, without trusting the
// archive: nothing it holds can reach outside the destination.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace vir::platform {

enum class ArchiveError {
  Malformed,    // not a gzip tar archive, cut short, or not one top-level directory
  UnsafeEntry,  // an absolute path, "..", a link leading out of the tree, a device, FIFO or socket, a
                // path through a link, or a second entry of the same name
  TooLarge,     // more entries or more unpacked bytes than the limits allow
  WriteFailed,  // the destination could not be written
};

struct ArchiveLimits {
  std::size_t max_entries = 100'000;
  std::uint64_t max_unpacked_bytes = 4ull * 1024 * 1024 * 1024;
};

// The archive holds one top-level directory (of any name) and everything under it, as
// `tar -czf package.tar.gz -C <parent> <directory>` writes it. Its contents are unpacked into
// `destination`, which must be an existing empty directory: directories, regular files (mode 0755 when
// the archive marks them executable, else 0644), symbolic links whose relative target stays inside the
// tree (any ".." components first, as in "../lib/x"), and hard links to files unpacked before. Everything is
// synced to disk before success, which answers the top-level directory's name. On failure `destination` may
// hold part of the tree; the caller removes it.
std::expected<std::string, ArchiveError> unpack_directory_archive(std::span<const std::uint8_t> archive,
                                                                  const std::filesystem::path& destination,
                                                                  const ArchiveLimits& limits = {});

}  // namespace vir::platform
