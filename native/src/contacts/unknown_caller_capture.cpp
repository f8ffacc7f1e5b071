/*
 * Keeps two on/off switches, local and business, each in its own JSON file with a value cached in
 * memory, and answers four IPC commands that read or set them. The pair is meant to have at most
 * one switch on, and business wins when both are found on. A read first settles the pair, which
 * may itself write, and then answers. A write that turns one switch on turns the other off first,
 * stores the chosen one, settles and answers with the resulting state. A missing file counts as
 * off, while a malformed one is an error.
 */
#include "contacts/unknown_caller_capture.h"

#include <cstdint>
#include <limits>
#include <system_error>

#include "contacts/unknown_caller_contacts.h"
#include "ipc/exceptions_as_code.h"
#include "ipc/ipc_dispatcher.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/json.h"
#include "shell/application.h"

namespace vir {

namespace fs = std::filesystem;

namespace {

using platform::kUnbounded;

// Replaces the whole file without reading the old one, so setting a switch also overwrites a
// record that read_preference would refuse.
std::expected<void, Code> write_preference(const fs::path& path, bool enabled) {
  if (!path.has_parent_path()) return std::unexpected(kUnknownCallerPreferencePathUnavailable);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(kUnknownCallerPreferenceWriteFailed);
  // The ordered variant keeps insertion order, so "version" comes first in the file.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["version"] = 1;
  json["enabled"] = enabled;
  auto text = platform::write_json(json);
  if (!text) return std::unexpected(kUnknownCallerPreferenceInvalid);
  return unknown_caller_contacts::replace_file(path, *text, kUnknownCallerPreferenceWriteFailed);
}

std::expected<bool, Code> read_preference(const fs::path& path) {
  auto text = platform::read_file(path, kUnbounded);
  if (!text) {
    // Before a first set there is no file, and the switch reads as off.
    if (text.error() == platform::FileError::NotFound) return false;
    return std::unexpected(kUnknownCallerPreferenceReadFailed);
  }
  auto value = platform::parse_json(*text, kUnbounded);
  if (!value) return std::unexpected(kUnknownCallerPreferenceInvalid);
  platform::JsonRecordReader reader(*value, platform::UnknownKeys::Refuse, platform::ArrayForm::Accept);
  const auto version = reader.required_uint("version", std::numeric_limits<std::uint8_t>::max());
  const bool enabled = reader.required_bool("enabled");
  // Unlike a missing file, a malformed record, an unknown key or a version other than 1 is
  // reported, so damage is not mistaken for a deliberate "off".
  if (!reader.finish() || version != 1) return std::unexpected(kUnknownCallerPreferenceInvalid);
  return enabled;
}

}  // namespace

// Found by nlohmann::json through argument-dependent lookup when a command's answer is serialized.
// Its "specVersion" is a string describing the answer, separate from the numeric "version" in the
// files.
void to_json(nlohmann::ordered_json& json, const UnknownCallerCapturePreferenceProjection& projection) {
  json = nlohmann::ordered_json::object();
  json["specVersion"] = "1.0";
  json["enabled"] = projection.enabled;
}

// Loads on first use. Once enabled_ holds a value the file is not consulted here, so an edit made
// outside the program goes unnoticed. A failed read is not cached, and the next call tries again.
std::expected<bool, Code> CaptureSwitch::current() {
  return exceptions_as_code(unavailable_, [&]() -> std::expected<bool, Code> {
    // Held across the file read, so that simultaneous first calls load the value once. It is taken
    // inside the wrapper, so an exception from locking is also turned into unavailable_.
    std::lock_guard lock(mutex_);
    if (enabled_) return *enabled_;
    auto read = read_preference(path_);
    if (!read) return read;
    enabled_ = *read;
    return *read;
  });
}

std::expected<void, Code> CaptureSwitch::set(bool enabled) {
  // The file comes before the cache: when the write fails, enabled_ keeps its earlier value and
  // current() does not report a setting that was not stored.
  if (auto written = write_preference(path_, enabled); !written) return written;
  return exceptions_as_code(unavailable_, [&]() -> std::expected<void, Code> {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    return {};
  });
}

// Can fail just for want of a configuration directory; whether the preference file exists or is
// valid shows up later, in current().
std::expected<UnknownCallerCapturePreference, Code> UnknownCallerCapturePreference::create(
    shell::Application& app) {
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kUnknownCallerPreferencePathUnavailable);
  return UnknownCallerCapturePreference(*directory / "unknown-caller-capture-v1.json");
}

std::expected<UnknownCallerBusinessCapturePreference, Code> UnknownCallerBusinessCapturePreference::create(
    shell::Application& app) {
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kUnknownCallerBusinessPreferencePathUnavailable);
  // A file name of its own keeps the two switches independent in storage; their exclusion is
  // enforced by the functions below.
  return UnknownCallerBusinessCapturePreference(*directory / "unknown-caller-business-capture-v1.json");
}

namespace unknown_caller_contacts {

// Brings the pair to a state with at most one switch on. Both on becomes local off and business
// on; local on with business off is left alone.
std::expected<void, Code> settle_capture_switches(UnknownCallerCapturePreference& local,
                                                  UnknownCallerBusinessCapturePreference& business) {
  auto business_on = business.current();
  if (!business_on) return std::unexpected(business_on.error());
  // With business off there can be no conflict, so local is not read and trouble with its file
  // does not surface here.
  if (!*business_on) return {};
  auto local_on = local.current();
  if (!local_on) return std::unexpected(local_on.error());
  // Writes when there is a conflict to resolve, so ordinary reads leave the files untouched.
  if (*local_on) return local.set(false);
  return {};
}

namespace {

CommandResult<UnknownCallerCapturePreferenceProjection> answer(CaptureSwitch& capture_switch) {
  auto enabled = capture_switch.current();
  if (!enabled) return std::unexpected(enabled.error());
  return UnknownCallerCapturePreferenceProjection{*enabled};
}

// One switch's reading once the pair is settled.
CommandResult<UnknownCallerCapturePreferenceProjection> read_switch(
    UnknownCallerCapturePreference& local, UnknownCallerBusinessCapturePreference& business,
    CaptureSwitch& chosen) {
  // Settling comes first, otherwise a read of local could answer true while business is on as
  // well.
  if (auto settled = settle_capture_switches(local, business); !settled)
    return std::unexpected(settled.error());
  return answer(chosen);
}

// At most one switch is on: turning `chosen` on turns `other` off first.
CommandResult<UnknownCallerCapturePreferenceProjection> write_switch(
    UnknownCallerCapturePreference& local, UnknownCallerBusinessCapturePreference& business,
    CaptureSwitch& chosen, CaptureSwitch& other, bool enabled) {
  if (enabled) {
    // The order decides what a failure leaves behind: if storing `chosen` fails after this step,
    // both are off, whereas the reverse order could leave both on. Turning a switch off skips this
    // and does not change the other one.
    if (auto off = other.set(false); !off) return std::unexpected(off.error());
  }
  if (auto set = chosen.set(enabled); !set) return std::unexpected(set.error());
  // An error from here is returned although `chosen` has already been stored.
  if (auto settled = settle_capture_switches(local, business); !settled)
    return std::unexpected(settled.error());
  // Answers from the switch itself and not from the `enabled` argument, so the caller sees the
  // state after settling.
  return answer(chosen);
}

}  // namespace

CommandResult<UnknownCallerCapturePreferenceProjection> get_unknown_caller_capture_preference(
    UnknownCallerCapturePreference& local, UnknownCallerBusinessCapturePreference& business) {
  // The first two arguments keep their fixed roles for settling; the third picks which switch is
  // answered.
  return read_switch(local, business, local);
}

CommandResult<UnknownCallerCapturePreferenceProjection> set_unknown_caller_capture_preference(
    UnknownCallerCapturePreference& local, UnknownCallerBusinessCapturePreference& business, bool enabled) {
  return write_switch(local, business, local, business, enabled);
}

CommandResult<UnknownCallerCapturePreferenceProjection> get_unknown_caller_business_capture_preference(
    UnknownCallerCapturePreference& local, UnknownCallerBusinessCapturePreference& business) {
  return read_switch(local, business, business);
}

CommandResult<UnknownCallerCapturePreferenceProjection> set_unknown_caller_business_capture_preference(
    UnknownCallerCapturePreference& local, UnknownCallerBusinessCapturePreference& business, bool enabled) {
  // Here business is the chosen switch and local the one to turn off, the reverse of the local
  // setter.
  return write_switch(local, business, business, local, enabled);
}

void add_unknown_caller_capture_commands(IpcDispatcher& dispatcher) {
  const WindowRule windows = main_window_only(kUnknownCallerPreferenceCallerForbidden);
  // These descriptors are shared by the four registrations below, where they must stand in the
  // order of the handlers' parameters: local, business, then the flag for the setters.
  const auto local = state_parameter<UnknownCallerCapturePreference>("capturePreference");
  const auto business = state_parameter<UnknownCallerBusinessCapturePreference>("businessCapturePreference");
  dispatcher.add("get_unknown_caller_capture_preference", CommandMode::Sync, windows,
                 &get_unknown_caller_capture_preference, local, business);
  dispatcher.add("set_unknown_caller_capture_preference", CommandMode::Sync, windows,
                 &set_unknown_caller_capture_preference, local, business, argument<bool>("enabled"));
  dispatcher.add("get_unknown_caller_business_capture_preference", CommandMode::Sync, windows,
                 &get_unknown_caller_business_capture_preference, local, business);
  dispatcher.add("set_unknown_caller_business_capture_preference", CommandMode::Sync, windows,
                 &set_unknown_caller_business_capture_preference, local, business, argument<bool>("enabled"));
}

}  // namespace unknown_caller_contacts

}  // namespace vir
