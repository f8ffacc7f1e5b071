#pragma once

// The update feed as its endpoint answers it, read without trusting it: the feed's JSON, the semantic
// versions it offers and the package it names for a platform. Changes with the feed's format; the
// updater (updater.h) fetches it and acts on what it offers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/updater.h"

namespace vir::shell::update_feed {

// The most a feed may be: the check reads no more of the answer, and the reader refuses more.
inline constexpr std::size_t kMaxFeedBytes = 1024 * 1024;

// A semantic version (2.0.0) without its build metadata, which precedence ignores.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  friend bool operator==(const Version&, const Version&) = default;
};
std::optional<Version> parse_version(std::string_view text);
// Precedence: -1, 0 or 1; a pre-release ranks below its release.
int compare(const Version& a, const Version& b);

// "2020-06-22T19:25:57Z", with optional fractional seconds and a "Z" or "+hh:mm" offset.
bool is_rfc3339(std::string_view text);

struct Package {
  std::string url;
  std::string signature;  // Base64 of a minisign signature file
  friend bool operator==(const Package&, const Package&) = default;
};

struct Feed {
  std::string version;  // as the feed wrote it ("version", else "name"); not yet checked
  std::optional<std::string> notes;
  std::optional<std::string> date;
  // By platform key; none for an entry that is no object with a url and a signature.
  std::optional<std::map<std::string, std::optional<Package>>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  friend bool operator==(const Feed&, const Feed&) = default;
};
// The feed's JSON (at most kMaxFeedBytes); unknown keys are skipped.
std::expected<Feed, UpdateFailure> read_feed(std::string_view body);
// The package for `platform_key`: its entry of "platforms" when the feed has them, else the top-level
// url and signature.
std::expected<Package, UpdateFailure> package_for(const Feed& feed, const std::string& platform_key);

}  // namespace vir::shell::update_feed
