#pragma once

// The two capture switches for unknown callers: whether a caller may be named into the local contact
// book, and whether one may be saved into a business system. At most one is on.

#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "ipc/code.h"

namespace vir::shell {
class Application;
}  // namespace vir::shell

namespace vir {

class IpcDispatcher;

inline constexpr Code kUnknownCallerPreferenceCallerForbidden{"UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN"};
inline constexpr Code kUnknownCallerPreferencePathUnavailable{"UNKNOWN_CALLER_PREFERENCE_PATH_UNAVAILABLE"};
inline constexpr Code kUnknownCallerBusinessPreferencePathUnavailable{
    "UNKNOWN_CALLER_BUSINESS_PREFERENCE_PATH_UNAVAILABLE"};
inline constexpr Code kUnknownCallerPreferenceReadFailed{"UNKNOWN_CALLER_PREFERENCE_READ_FAILED"};
inline constexpr Code kUnknownCallerPreferenceInvalid{"UNKNOWN_CALLER_PREFERENCE_INVALID"};
inline constexpr Code kUnknownCallerPreferenceWriteFailed{"UNKNOWN_CALLER_PREFERENCE_WRITE_FAILED"};
inline constexpr Code kUnknownCallerPreferenceUnavailable{"UNKNOWN_CALLER_PREFERENCE_UNAVAILABLE"};
inline constexpr Code kUnknownCallerBusinessPreferenceUnavailable{
    "UNKNOWN_CALLER_BUSINESS_PREFERENCE_UNAVAILABLE"};

// {"specVersion":"1.0","enabled":…}: the reply of the four switch commands.
struct UnknownCallerCapturePreferenceProjection {
  bool enabled = false;

  friend bool operator==(const UnknownCallerCapturePreferenceProjection&,
                         const UnknownCallerCapturePreferenceProjection&) = default;
};
void to_json(nlohmann::ordered_json& json, const UnknownCallerCapturePreferenceProjection& projection);

// A capture switch kept in one small file of the application configuration directory
// ({"version":1,"enabled":…}, or the array of the two); the file is read on first use (missing: off)
// and then served from the cache.
class CaptureSwitch {
 public:
  CaptureSwitch(CaptureSwitch&& other) noexcept
      : path_(std::move(other.path_)), unavailable_(other.unavailable_), enabled_(other.enabled_) {}

  const std::filesystem::path& path() const { return path_; }

  // The switch's value; a failed read caches nothing.
  std::expected<bool, Code> current();
  // Writes the file (through "<file>.next", owner-only from the first byte), then the cache.
  std::expected<void, Code> set(bool enabled);

 protected:
  CaptureSwitch(std::filesystem::path path, Code unavailable)
      : path_(std::move(path)), unavailable_(unavailable) {}

 private:
  std::filesystem::path path_;
  Code unavailable_;  // the switch's code for a broken cache lock
  std::mutex mutex_;
  std::optional<bool> enabled_;  // none: not read yet
};

// Whether unknown callers may be named into the local contact book.
class UnknownCallerCapturePreference : public CaptureSwitch {
 public:
  // Locates "unknown-caller-capture-v1.json"; reads and creates nothing.
  static std::expected<UnknownCallerCapturePreference, Code> create(shell::Application& app);
  explicit UnknownCallerCapturePreference(std::filesystem::path path)
      : CaptureSwitch(std::move(path), kUnknownCallerPreferenceUnavailable) {}
};

// Whether unknown callers may be saved into a business system.
class UnknownCallerBusinessCapturePreference : public CaptureSwitch {
 public:
  // Locates "unknown-caller-business-capture-v1.json"; reads and creates nothing.
  static std::expected<UnknownCallerBusinessCapturePreference, Code> create(shell::Application& app);
  explicit UnknownCallerBusinessCapturePreference(std::filesystem::path path)
      : CaptureSwitch(std::move(path), kUnknownCallerBusinessPreferenceUnavailable) {}
};

namespace unknown_caller_contacts {

// At most one switch on: when both are, the local one is switched off.
std::expected<void, Code> settle_capture_switches(UnknownCallerCapturePreference& local,
                                                  UnknownCallerBusinessCapturePreference& business);

// The four switch commands; each settles the switches.
CommandResult<UnknownCallerCapturePreferenceProjection> get_unknown_caller_capture_preference(
    UnknownCallerCapturePreference& local, UnknownCallerBusinessCapturePreference& business);
CommandResult<UnknownCallerCapturePreferenceProjection> set_unknown_caller_capture_preference(
    UnknownCallerCapturePreference& local, UnknownCallerBusinessCapturePreference& business, bool enabled);
CommandResult<UnknownCallerCapturePreferenceProjection> get_unknown_caller_business_capture_preference(
    UnknownCallerCapturePreference& local, UnknownCallerBusinessCapturePreference& business);
CommandResult<UnknownCallerCapturePreferenceProjection> set_unknown_caller_business_capture_preference(
    UnknownCallerCapturePreference& local, UnknownCallerBusinessCapturePreference& business, bool enabled);

// Adds the four switch commands to the IPC table.
void add_unknown_caller_capture_commands(IpcDispatcher& dispatcher);

}  // namespace unknown_caller_contacts

}  // namespace vir
