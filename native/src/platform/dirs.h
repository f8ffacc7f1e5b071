#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace vir::platform {

enum class DirsError {
  Unresolvable,  // no usable base directory (HOME unset or relative, no safe per-user temporary directory)
};

// The per-user application configuration directory: $XDG_CONFIG_HOME (or ~/.config) / bundle identifier.
// Nothing is created.
std::expected<std::filesystem::path, DirsError> config_dir(std::string_view bundle_identifier);

// The per-user application data directory: $XDG_DATA_HOME (or ~/.local/share) / bundle identifier.
// Nothing is created.
std::expected<std::filesystem::path, DirsError> data_dir(std::string_view bundle_identifier);

// The base for per-process temporary data: $XDG_RUNTIME_DIR when set, else runtime_fallback_dir().
std::expected<std::filesystem::path, DirsError> runtime_dir();

// The runtime directory without $XDG_RUNTIME_DIR: "vir-evazove-runtime" in $XDG_CACHE_HOME (or
// ~/.cache), created owner-only and checked like ensure_private_directory.
std::expected<std::filesystem::path, DirsError> runtime_fallback_dir();

enum class PrivateDirectoryError {
  CreateFailed,   // it, or a missing parent, could not be created
  NotADirectory,  // a symbolic link or something other than a directory is in its place
  WrongOwner,     // it belongs to another user
  WrongMode,      // it existed with a mode other than 0700
  Failed,         // it could not be opened or examined
};

// Creates `path` and each missing parent with mode 0700 from the start, whatever the umask; directories
// that exist already are left as they are. The program's own directories are made this way.
// CreateFailed, or NotADirectory when something else stands at one of the names.
std::expected<void, PrivateDirectoryError> create_owner_only_directories(const std::filesystem::path& path);

// Makes sure `path` is a directory only this user can enter: missing parents and a missing `path` are
// created 0700. An existing one is accepted only when it is a real
// directory (not a symbolic link) owned by this user with mode 0700; it is never loosened or fixed up.
std::expected<void, PrivateDirectoryError> ensure_private_directory(const std::filesystem::path& path);

#if VIR_TEST_FLAVOUR
// Test seams. While an override is set, lookups of that kind use it instead of the environment.
enum class DirKind { Config, Data, Runtime };
// `base` stands in for $XDG_CONFIG_HOME, $XDG_DATA_HOME or the runtime directory respectively.
void override_dir(DirKind kind, std::filesystem::path base);
void make_dir_unresolvable(DirKind kind);
void clear_dir_overrides();
#endif

}  // namespace vir::platform
