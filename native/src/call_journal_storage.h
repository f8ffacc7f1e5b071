#pragma once

// Where the call journal is kept: the persistent journal under the keychain key, or a journal for
// this session only. For now only the preference state that the setup step registers.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>

#include "code.h"

namespace vir::shell {
class Application;
}

namespace vir {

inline constexpr Code kCallJournalPreferencePathUnavailable{"CALL_JOURNAL_PREFERENCE_PATH_UNAVAILABLE"};

enum class CallJournalStorageMode { SystemVault, SessionOnly };

class CallJournalStoragePreference {
 public:
  // Locates "call-journal-storage-v1.json" in the application configuration directory; reads and
  // creates nothing (a missing file later means the system vault).
  static std::expected<CallJournalStoragePreference, Code> create(shell::Application& app);

  // Only for handing a fresh preference to the state registry, before anything shares it.
  CallJournalStoragePreference(CallJournalStoragePreference&& other) noexcept
      : path_(std::move(other.path_)), cached_mode_(other.cached_mode_) {}

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit CallJournalStoragePreference(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<CallJournalStorageMode> cached_mode_;
};

}  // namespace vir
