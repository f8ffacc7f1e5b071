#include "platform/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "platform/unique_fd.h"

#if VIR_TEST_FLAVOUR
#include <array>
#include <mutex>
#endif

namespace vir::platform {
namespace {

namespace fs = std::filesystem;

// An XDG variable counts only when it holds an absolute path; a relative one is ignored.
std::optional<fs::path> absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The bundle identifier becomes one path component; it must not climb out of or into anything.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<fs::path, DirsError> xdg_base(const char* variable, const char* below_home) {
  if (auto base = absolute_from_environment(variable)) return *base;
  auto home = absolute_from_environment("HOME");
  if (!home) return std::unexpected(DirsError::Unresolvable);
  return *home / below_home;
}

#if VIR_TEST_FLAVOUR
std::mutex dir_overrides_mutex;
std::array<std::optional<std::expected<fs::path, DirsError>>, 3> dir_overrides;

std::optional<std::expected<fs::path, DirsError>> overridden(DirKind kind) {
  std::lock_guard lock(dir_overrides_mutex);
  return dir_overrides[static_cast<std::size_t>(kind)];
}
#endif

std::expected<fs::path, DirsError> config_base() {
#if VIR_TEST_FLAVOUR
  if (auto base = overridden(DirKind::Config)) return *base;
#endif
  return xdg_base("XDG_CONFIG_HOME", ".config");
}

std::expected<fs::path, DirsError> data_base() {
#if VIR_TEST_FLAVOUR
  if (auto base = overridden(DirKind::Data)) return *base;
#endif
  return xdg_base("XDG_DATA_HOME", ".local/share");
}

std::expected<fs::path, DirsError> under_bundle(std::expected<fs::path, DirsError> base,
                                                std::string_view bundle_identifier) {
  if (!base) return base;
  if (!is_single_component(bundle_identifier)) return std::unexpected(DirsError::Unresolvable);
  return *base / fs::path(bundle_identifier);
}

}  // namespace

std::expected<fs::path, DirsError> config_dir(std::string_view bundle_identifier) {
  return under_bundle(config_base(), bundle_identifier);
}

std::expected<fs::path, DirsError> data_dir(std::string_view bundle_identifier) {
  return under_bundle(data_base(), bundle_identifier);
}

std::expected<fs::path, DirsError> runtime_dir() {
#if VIR_TEST_FLAVOUR
  if (auto base = overridden(DirKind::Runtime)) return *base;
#endif
  if (auto base = absolute_from_environment("XDG_RUNTIME_DIR")) return *base;
  return runtime_fallback_dir();
}

std::expected<fs::path, DirsError> runtime_fallback_dir() {
  // Below this HOME, not in the shared temporary directory: runs with another HOME never meet, and
  // nobody else can plant or swap entries.
  auto cache = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!cache) return cache;
  fs::path own = *cache / "vir-evazove-runtime";
  if (!ensure_private_directory(own)) return std::unexpected(DirsError::Unresolvable);
  return own;
}

std::expected<void, PrivateDirectoryError> create_owner_only_directories(const fs::path& path) {
  fs::path prefix;
  for (const fs::path& part : path.lexically_normal()) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    // 0700 from the start: the umask can take bits away, never add them.
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int failure = errno;
    std::error_code error;
    if (fs::is_directory(prefix, error)) continue;  // a parent of ours we may not write to, such as /home
    return std::unexpected(failure == EEXIST ? PrivateDirectoryError::NotADirectory
                                             : PrivateDirectoryError::CreateFailed);
  }
  return {};
}

std::expected<void, PrivateDirectoryError> ensure_private_directory(const fs::path& requested) {
  // A trailing separator would make the kernel follow a symbolic link despite O_NOFOLLOW.
  fs::path path = requested;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();

  if (path.has_parent_path()) {
    if (!create_owner_only_directories(path.parent_path()))
      return std::unexpected(PrivateDirectoryError::CreateFailed);
  }
  bool created = false;
  if (::mkdir(path.c_str(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return std::unexpected(PrivateDirectoryError::CreateFailed);
  }

  // Examine what the name refers to through one descriptor, so a swap after the check cannot matter.
  UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(PrivateDirectoryError::NotADirectory);
    return std::unexpected(PrivateDirectoryError::Failed);
  }
  struct stat status{};
  if (::fstat(directory.get(), &status) != 0) return std::unexpected(PrivateDirectoryError::Failed);
  if (!S_ISDIR(status.st_mode)) return std::unexpected(PrivateDirectoryError::NotADirectory);
  if (status.st_uid != ::geteuid()) return std::unexpected(PrivateDirectoryError::WrongOwner);
  if ((status.st_mode & 07777) != 0700) {
    // Only a directory made just now is set right (the umask may have taken bits from it); one that
    // existed with another mode may already have been entered by others.
    if (!created) return std::unexpected(PrivateDirectoryError::WrongMode);
    if (::fchmod(directory.get(), 0700) != 0) return std::unexpected(PrivateDirectoryError::Failed);
  }
  return {};
}

#if VIR_TEST_FLAVOUR
void override_dir(DirKind kind, fs::path base) {
  std::lock_guard lock(dir_overrides_mutex);
  dir_overrides[static_cast<std::size_t>(kind)] = std::move(base);
}

void make_dir_unresolvable(DirKind kind) {
  std::lock_guard lock(dir_overrides_mutex);
  dir_overrides[static_cast<std::size_t>(kind)] = std::unexpected(DirsError::Unresolvable);
}

void clear_dir_overrides() {
  std::lock_guard lock(dir_overrides_mutex);
  dir_overrides.fill(std::nullopt);
}
#endif

}  // namespace vir::platform
