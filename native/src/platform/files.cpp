/*
 * Reads, replaces, publishes and removes whole files through POSIX descriptors and reports
 * failures as FileError values. The replacing and publishing writers share one path: create a
 * sibling exclusively, write it, sync it, close it, give it the target's name by rename or link,
 * then sync the directory. That order matters, because the name must not reach disk before the
 * bytes it stands for. Writes, syncs and renames pass through process-wide atomic edges, which
 * fall back to the system calls while null. The readers check the open descriptor rather than the
 * path and count the bytes they really get against the limit.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/unique_fd.h"

namespace vir::platform {
namespace {

namespace fs = std::filesystem;

std::atomic<WriteEdge> write_edge{nullptr};
std::atomic<SyncEdge> sync_edge{nullptr};

// The pointer is loaded once into a local, so a setter running at the same time cannot null it
// between the test and the call.
ssize_t write_through_edge(int fd, const void* bytes, std::size_t size) {
  if (WriteEdge edge = write_edge.load()) return edge(fd, bytes, size);
  return ::write(fd, bytes, size);
}

int sync_through_edge(int fd) {
  if (SyncEdge edge = sync_edge.load()) return edge(fd);
  return ::fsync(fd);
}

// One write may take only part of the bytes, so the loop drops what was taken and offers the rest.
// An interrupted call is repeated with the same bytes; empty input succeeds without any call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write_through_edge(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool sync_fd(int fd) {
  while (sync_through_edge(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A bare name such as "state" has an empty parent, and opening "" fails, so the current directory
// is named explicitly.
fs::path directory_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::atomic<RenameEdge> rename_edge{nullptr};

int rename_through_edge(const char* from, const char* to) {
  if (RenameEdge edge = rename_edge.load()) return edge(from, to);
  return ::rename(from, to);
}

// A name no other writer uses: the random part keeps concurrent writers and crashed leftovers apart.
fs::path temporary_sibling(const fs::path& path) {
  std::array<unsigned char, 8> random{};
  // Without random bytes, the process id, a counter and the clock are mixed instead. Uniqueness
  // does not rest on this alone: create_temporary opens with O_EXCL and tries another name on a
  // clash.
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t mix =
        static_cast<std::uint64_t>(::getpid()) << 40 ^ counter.fetch_add(1) ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Takes the mix apart lowest byte first: 0x0102 gives random[0] = 0x02 and random[1] = 0x01.
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  // Two digits per byte, high half first, so 0xa3 becomes "a3" and the eight bytes give 16 digits.
  // A target "dir/key" thus gets "dir/.key.<16 digits>.tmp".
  for (unsigned char byte : random) {
    suffix.push_back(kHex[byte >> 4]);
    suffix.push_back(kHex[byte & 0xf]);
  }
  // Appended piece by piece: GCC 12 at -O3 misreads a chain of string `+` as an overlapping copy.
  std::string name = ".";
  name.append(path.filename().string()).append(".").append(suffix).append(".tmp");
  // The sibling stays in the target's directory because rename and link cannot cross file systems.
  return directory_of(path) / name;
}

// Makes a file's mode exactly 0600: the umask may have taken bits from the creation mode.
bool restrict_to_owner(int fd) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return false;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those count as a
  // difference too. A umask of 0277 would have left 0400, which fchmod turns into 0600.
  if ((status.st_mode & 07777) == 0600) return true;
  return ::fchmod(fd, 0600) == 0;
}

// A new temporary sibling of `path`, open for writing, created exclusively with its final mode so the
// bytes are never readable by others, not even for a moment.
struct Temporary {
  fs::path path;
  UniqueFd fd{-1};
};

// On success the caller owns an open, empty file and must rename or unlink it; on failure no file
// is left behind.
bool create_temporary(const fs::path& target, Mode mode, Temporary& temporary) {
  const mode_t bits = mode == Mode::OwnerOnly ? 0600 : 0666;
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path candidate = temporary_sibling(target);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
    if (fd < 0) {
      // Only a taken name or an interruption is worth another try, each with a fresh name; other
      // errors, such as a missing directory, would just repeat.
      if (errno == EEXIST || errno == EINTR) continue;
      return false;
    }
    temporary.path = std::move(candidate);
    temporary.fd.reset(fd);
    if (mode == Mode::OwnerOnly && !restrict_to_owner(fd)) {
      ::unlink(temporary.path.c_str());
      return false;
    }
    return true;
  }
  return false;
}

// Writes, syncs and closes the temporary file; removes it when any of that fails.
bool fill_temporary(Temporary& temporary, std::string_view bytes) {
  // Each step runs only if the one before succeeded. On success the file stays under its temporary
  // name for the caller to rename or link.
  const bool ok = write_all(temporary.fd.get(), bytes) && sync_fd(temporary.fd.get()) && temporary.fd.close();
  if (!ok) ::unlink(temporary.path.c_str());
  return ok;
}

}  // namespace

void set_rename_edge_for_testing(RenameEdge rename) { rename_edge.store(rename); }
void set_write_edge_for_testing(WriteEdge write) { write_edge.store(write); }
void set_sync_edge_for_testing(SyncEdge sync) { sync_edge.store(sync); }

std::expected<void, FileError> replace_file_atomically(const fs::path& path, std::string_view bytes,
                                                       Mode mode) {
  Temporary temporary;
  if (!create_temporary(path, mode, temporary)) return std::unexpected(FileError::Failed);
  if (!fill_temporary(temporary, bytes)) return std::unexpected(FileError::Failed);
  // The bytes are already synced here, so a crash after the rename cannot leave the name on
  // unwritten content.
  if (rename_through_edge(temporary.path.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.path.c_str());
    return std::unexpected(FileError::Failed);
  }
  // Nothing is unlinked here, since the rename has already used up the temporary name.
  if (!sync_directory(directory_of(path))) return std::unexpected(FileError::NotDurable);
  return {};
}

std::expected<void, FileError> replace_file_through(const fs::path& path, const fs::path& temporary,
                                                    std::string_view bytes, Mode mode) {
  auto replacement = FileReplacement::begin(path, temporary, mode);
  if (!replacement) return std::unexpected(replacement.error());
  if (auto written = replacement->write(bytes); !written) return written;
  return replacement->commit();
}

FileReplacement::FileReplacement(fs::path path, fs::path temporary, int fd)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd), open_(true) {}

// The source must give up both descriptor and sibling, or its destructor would close and unlink
// what the new object now owns.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_),
      open_(other.open_) {
  other.fd_ = -1;
  other.open_ = false;
}

FileReplacement::~FileReplacement() { abandon(); }

// Can be called repeatedly. Descriptor and sibling are tracked apart because commit closes the
// file before renaming it: if the rename fails, fd_ is already -1 while open_ still asks for the
// unlink.
void FileReplacement::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (open_) ::unlink(temporary_.c_str());
  open_ = false;
}

std::expected<FileReplacement, FileError> FileReplacement::begin(const fs::path& path,
                                                                 const fs::path& temporary, Mode mode) {
  // No leftover is the normal case, so ENOENT passes. Since whatever holds the name is removed,
  // only one replacement at a time may use a given `temporary`.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(FileError::Failed);
  const mode_t bits = mode == Mode::OwnerOnly ? 0600 : 0666;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
  if (fd < 0) return std::unexpected(FileError::Failed);
  // Built before the mode check, so that a failure there closes and removes the sibling through
  // the destructor.
  FileReplacement replacement(path, temporary, fd);
  if (mode == Mode::OwnerOnly && !restrict_to_owner(fd)) return std::unexpected(FileError::Failed);
  return replacement;
}

// A failed write ends the replacement: abandon sets fd_ to -1, so later writes and commit fail
// too.
std::expected<void, FileError> FileReplacement::write(std::string_view bytes) {
  if (fd_ < 0 || !write_all(fd_, bytes)) {
    abandon();
    return std::unexpected(FileError::Failed);
  }
  return {};
}

std::expected<void, FileError> FileReplacement::commit() {
  if (fd_ < 0) {
    abandon();
    return std::unexpected(FileError::Failed);
  }
  // Taken out of the object so that abandon cannot close it a second time, when the number might
  // already belong to another file.
  const int fd = std::exchange(fd_, -1);
  // The result is kept instead of returned at once, because the descriptor has to be closed even
  // when the sync fails.
  bool ok = sync_fd(fd);
  // The close may report a late write error.
  ok = ::close(fd) == 0 && ok;
  if (!ok || rename_through_edge(temporary_.c_str(), path_.c_str()) != 0) {
    abandon();
    return std::unexpected(FileError::Failed);
  }
  // After the rename the sibling's name is no longer ours, so the destructor must not unlink it,
  // even if the directory sync fails.
  open_ = false;
  if (!sync_directory(directory_of(path_))) return std::unexpected(FileError::NotDurable);
  return {};
}

std::expected<void, FileError> write_file_in_place(const fs::path& path, std::string_view bytes, Mode mode,
                                                   Sync sync) {
  const mode_t bits = mode == Mode::OwnerOnly ? 0600 : 0666;
  // The mode bits apply only to a newly created file; an existing 0644 file keeps its mode until
  // restrict_to_owner. The old content is gone once this open succeeds.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits));
  if (!file) return std::unexpected(FileError::Failed);
  // Restrict before writing, so the new bytes never sit in a file others may read.
  if (mode == Mode::OwnerOnly && !restrict_to_owner(file.get())) return std::unexpected(FileError::Failed);
  if (!write_all(file.get(), bytes)) return std::unexpected(FileError::Failed);
  // Syncs the file's content only; a caller that needs a new name to survive a crash must also
  // call sync_directory.
  if (sync == Sync::Yes && !sync_fd(file.get())) return std::unexpected(FileError::Failed);
  if (!file.close()) return std::unexpected(FileError::Failed);
  return {};
}

std::expected<void, FileError> publish_file(const fs::path& path, std::string_view bytes) {
  Temporary temporary;
  if (!create_temporary(path, Mode::OwnerOnly, temporary)) return std::unexpected(FileError::Failed);
  if (!fill_temporary(temporary, bytes)) return std::unexpected(FileError::Failed);
  // link() fails when the name exists, which is what keeps an existing file from being replaced.
  std::expected<void, FileError> result;
  // After a successful link both names refer to the same file, so the unlink below removes only
  // the temporary name, whatever the outcome.
  if (::link(temporary.path.c_str(), path.c_str()) != 0) {
    result = std::unexpected(errno == EEXIST ? FileError::Exists : FileError::Failed);
  } else if (!sync_directory(directory_of(path))) {
    result = std::unexpected(FileError::NotDurable);
  }
  ::unlink(temporary.path.c_str());
  return result;
}

std::expected<std::string, FileError> read_file(const fs::path& path, std::size_t max_bytes,
                                                Symlinks symlinks) {
  // O_NONBLOCK keeps a FIFO in the file's place from blocking the open; it is refused below anyway.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  // Applies to the last path component only; links in parent directories are still followed. A
  // refused link ends as Failed.
  if (symlinks == Symlinks::Refuse) flags |= O_NOFOLLOW;
  UniqueFd file(::open(path.c_str(), flags));
  if (!file) return std::unexpected(errno == ENOENT ? FileError::NotFound : FileError::Failed);
  struct stat status{};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::unexpected(FileError::Failed);

  // The size from fstat is only a hint: the file may grow while it is read.
  std::string content;
  content.reserve(std::min<std::size_t>(static_cast<std::size_t>(status.st_size), max_bytes) + 1);
  std::array<char, 16384> chunk{};
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::Failed);
    }
    if (got == 0) break;
    // Checked before appending, so content never exceeds the limit, while a file of exactly
    // max_bytes is accepted.
    if (content.size() + static_cast<std::size_t>(got) > max_bytes)
      return std::unexpected(FileError::TooLarge);
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return content;
}

std::expected<std::size_t, FileError> read_file_into(const fs::path& path, std::size_t max_bytes,
                                                     ReadBuffer& buffer, std::size_t spare) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::unexpected(errno == ENOENT ? FileError::NotFound : FileError::Failed);
  struct stat status{};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::unexpected(FileError::Failed);
  // One byte more than the size, so that one read shows the end; a file that grew is read on.
  std::size_t size = 0;
  // With a 100-byte file and a limit of 1000, want is 101: the first read returns 100, the next
  // asks for one byte and gets 0, and no growth was needed.
  std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(status.st_size), max_bytes) + 1;
  for (;;) {
    // Passing size keeps the bytes read so far if the buffer moves; data() is fetched again
    // afterwards for the same reason.
    buffer.reserve(want + spare, size);
    const ssize_t got = ::read(file.get(), buffer.data() + size, want - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::Failed);
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
    if (size > max_bytes) return std::unexpected(FileError::TooLarge);
    // A file that filled 101 bytes is read on with want 202, capped at one past the limit. As size
    // is at most max_bytes here, want stays above size, so a read of 0 means the end and not an
    // empty request.
    if (size == want) want = std::min(want * 2, max_bytes + 1);
  }
  return size;
}

// `keep` must not exceed the current capacity, since that many bytes are copied from the old
// block. Growing invalidates earlier data() pointers.
void ReadBuffer::reserve(std::size_t bytes, std::size_t keep) {
  if (bytes <= capacity_) return;
  auto grown = std::make_unique_for_overwrite<char[]>(bytes);
  std::copy(bytes_.get(), bytes_.get() + keep, grown.get());
  // The old block is cleared before it is freed, so file content does not linger in released
  // memory.
  wipe(capacity_);
  bytes_ = std::move(grown);
  capacity_ = bytes;
}

void ReadBuffer::wipe(std::size_t bytes) {
  // OPENSSL_cleanse is not optimised away as a plain memset before a free may be. The count is
  // capped at the capacity, so a larger one clears the whole buffer.
  if (bytes_) OPENSSL_cleanse(bytes_.get(), std::min(bytes, capacity_));
}

// Unlinks the name itself, so a symbolic link goes and its target stays. The directory is not
// synced here.
std::expected<void, FileError> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(errno == ENOENT ? FileError::NotFound : FileError::Failed);
  return {};
}

std::expected<void, FileError> sync_directory(const fs::path& path) {
  // Read access is enough for fsync, and O_DIRECTORY makes the open fail on anything else.
  UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return std::unexpected(FileError::Failed);
  if (!sync_fd(directory.get())) return std::unexpected(FileError::Failed);
  return {};
}

}  // namespace vir::platform
