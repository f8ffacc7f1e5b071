#pragma once

// The updater plug-in: reads the update feed, offers a newer version, downloads its package with
// progress reports, checks the package's minisign signature and installs it by swapping the install
// directory. Every operation blocks; the shell runs them on a worker thread and answers the page from
// there. Only bytes whose signature verified are ever unpacked.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vir::shell {

// The four stages the settings page tells apart; their texts are what the page receives.
enum class UpdateFailureCode { CheckFailed, DownloadFailed, VerificationFailed, InstallationFailed };
// "check_failed", "download_failed", "verification_failed", "installation_failed".
std::string_view failure_code_text(UpdateFailureCode code);

enum class UpdateFailureReason {
  FeedUnreachable,       // check: no answer in time, or a status other than 2xx
  FeedNotJson,           // check: the answer is not JSON
  FeedInvalid,           // check: JSON, but not an update feed
  VersionInvalid,        // check: the offered version is not a semantic version
  NoPackageForPlatform,  // check: neither platforms["linux-x86_64"] nor a top-level url and signature
  UnknownOffer,          // the offer was released, or never made
  Busy,                  // a download or installation of it is already running
  DownloadFailed,        // download: no answer, a status other than 2xx, cut short, or too large
  DownloadCancelled,     // download: the offer was released meanwhile
  SignatureInvalid,      // download: a malformed signature, another key, or bytes that do not verify
  NotDownloaded,         // install: no verified package for this offer
  InstallFailed,         // install: the install directory is unusable, or unpacking or the swap failed
};

struct UpdateFailure {
  UpdateFailureCode code;
  UpdateFailureReason reason;
  std::string detail;  // for logs: may name local paths and URLs, so it never reaches the page
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // tried in order until one answers
  std::string public_key_base64;       // Base64 of a minisign public key file
  std::string current_version;         // the running version, a semantic version
  std::string platform_key = "linux-x86_64";
  std::filesystem::path install_directory;
  // The program's path inside the install directory; a package without it there is not installed.
  std::filesystem::path program_path;
  std::string user_agent;
  std::size_t max_package_bytes = 512 * 1024 * 1024;
#if VIR_TEST_FLAVOUR
  // Test seam: called right after the new directory took the old one's place; true fails the
  // installation there, as a crash of a later step would.
  std::function<bool()> fail_after_swap;
#endif
};

using UpdateId = std::uint64_t;

struct UpdateOffer {
  UpdateId id = 0;
  std::string version;  // as offered, without leading "v" characters
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // RFC 3339, as the feed wrote it
};

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: as announced, if it was
  std::uint64_t chunk_length = 0;               // Progress
};
// Called on the downloading thread: Started once the package answers, Progress for every piece,
// Finished when all bytes arrived, before the signature is checked.
using DownloadObserver = std::function<void(const DownloadEvent&)>;

class Updater {
 public:
  // Fails when the key is not a minisign public key or the running version is not a semantic version.
  static std::expected<std::unique_ptr<Updater>, std::string> create(UpdaterConfig config);
  // Stops checks and downloads in flight (they fail) and waits for the operations run_async started.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Asks the feed: nullopt when it answers 204 or offers no newer version. An offer stays until
  // released.
  std::expected<std::optional<UpdateOffer>, UpdateFailure> check(std::chrono::milliseconds timeout);
  // Fetches the offer's package within `timeout` and keeps it only once its signature verified.
  std::expected<void, UpdateFailure> download(UpdateId id, std::chrono::milliseconds timeout,
                                              const DownloadObserver& observer);
  // Installs the verified package: unpacks it beside the install directory and swaps the two; on any
  // failure the old directory stays (or is put back) in place. No administrator rights are asked for.
  // The package's top-level directory must have the install directory's name, and hold the program.
  std::expected<void, UpdateFailure> install(UpdateId id);
  std::expected<void, UpdateFailure> download_and_install(UpdateId id, std::chrono::milliseconds timeout,
                                                          const DownloadObserver& observer);
  // Forgets an offer and stops a download of it in flight. False when it was unknown.
  bool release(UpdateId id);

  // Runs run_updater_operation (below) on a thread of the updater's own and calls `done` there with
  // its answer; `on_event` is called on that thread too. For the shell, which must not block its main
  // thread or its workers on a download.
  using OperationDone = std::function<void(std::expected<nlohmann::json, UpdateFailure>)>;
  void run_async(std::string operation, nlohmann::json arguments,
                 std::function<void(nlohmann::json)> on_event, OperationDone done);

 private:
  struct State;
  explicit Updater(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What the page receives: {rid, currentVersion, version, notes, date}.
nlohmann::json offer_to_json(const UpdateOffer& offer);
// {"event":"Started","contentLength":n|null}, {"event":"Progress","chunkLength":n}, {"event":"Finished"}.
nlohmann::json download_event_to_json(const DownloadEvent& event);

// Runs "plugin:updater|<operation>" with the page's arguments: "check" {timeout} -> offer or null;
// "download", "download_and_install" {rid, timeout, onEvent} -> null, reporting events to `on_event`
// (with "channel": the onEvent value, when given);
// "install" {rid} -> null. Time-outs are in milliseconds. A failure's code text is what the page gets.
std::expected<nlohmann::json, UpdateFailure> run_updater_operation(
    Updater& updater, std::string_view operation, const nlohmann::json& arguments,
    const std::function<void(nlohmann::json event)>& on_event);

// The running program's install directory (the directory of its executable, as it was when the
// program started) and the program's path there.
struct RunningInstallation {
  std::filesystem::path install_directory;
  std::filesystem::path program_path;
};
std::expected<RunningInstallation, std::string> running_installation();

#if VIR_TEST_FLAVOUR
inline constexpr std::string_view kLoopbackUpdateFeed = "http://127.0.0.1:3106/desktop/latest.json";

// Test seam: the feed is the loopback double (VIR_TEST_UPDATER_ENDPOINT names another);
// VIR_TEST_UPDATER_PUBKEY and VIR_TEST_UPDATER_INSTALL_DIR, when set, replace the key and the install
// directory (the program path then is relative to it as before).
void apply_updater_test_environment(UpdaterConfig& config);
#endif

}  // namespace vir::shell
