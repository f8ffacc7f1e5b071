#pragma once

// The encrypted local contact book and the two capture switches for unknown callers. For now only
// the states that the setup step registers.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "code.h"
#include "platform/secret.h"

namespace vir::shell {
class Application;
}

namespace vir {

inline constexpr Code kUnknownCallerPreferencePathUnavailable{"UNKNOWN_CALLER_PREFERENCE_PATH_UNAVAILABLE"};
inline constexpr Code kUnknownCallerBusinessPreferencePathUnavailable{
    "UNKNOWN_CALLER_BUSINESS_PREFERENCE_PATH_UNAVAILABLE"};

class LocalContactBookKeyState {
 public:
  // No cached book key, not quarantined, book write lock free; touches no keychain item.
  explicit LocalContactBookKeyState(std::string_view keychain_service) : service_(keychain_service) {}

  LocalContactBookKeyState(const LocalContactBookKeyState&) = delete;
  LocalContactBookKeyState& operator=(const LocalContactBookKeyState&) = delete;

  const std::string& keychain_service() const { return service_; }

 private:
  const std::string service_;
  std::mutex book_write_lock_;
  std::mutex key_mutex_;
  std::optional<platform::SecretBytes> cached_key_;
  bool quarantined_ = false;
};

// A capture switch kept in one small file of the application configuration directory; the file is
// read on first use (missing: off).
class CaptureSwitch {
 public:
  CaptureSwitch(CaptureSwitch&& other) noexcept : path_(std::move(other.path_)), enabled_(other.enabled_) {}

  const std::filesystem::path& path() const { return path_; }

 protected:
  explicit CaptureSwitch(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<bool> enabled_;  // none: not read yet
};

// Whether unknown callers may be named into the local contact book.
class UnknownCallerCapturePreference : public CaptureSwitch {
 public:
  // Locates "unknown-caller-capture-v1.json"; reads and creates nothing.
  static std::expected<UnknownCallerCapturePreference, Code> create(shell::Application& app);

 private:
  explicit UnknownCallerCapturePreference(std::filesystem::path path) : CaptureSwitch(std::move(path)) {}
};

// Whether unknown callers may be saved into the chosen business system.
class UnknownCallerBusinessCapturePreference : public CaptureSwitch {
 public:
  // Locates "unknown-caller-business-capture-v1.json"; reads and creates nothing.
  static std::expected<UnknownCallerBusinessCapturePreference, Code> create(shell::Application& app);

 private:
  explicit UnknownCallerBusinessCapturePreference(std::filesystem::path path)
      : CaptureSwitch(std::move(path)) {}
};

}  // namespace vir
