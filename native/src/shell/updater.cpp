// The updater's offers: the check, the download with its signature check, and the installation, which
// share the offer table and its locks. The feed is read in updater_feed.cpp, the page's operations are
// in updater_operations.cpp.

#include "shell/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "platform/crypto.h"
#include "platform/directory_archive.h"
#include "platform/http.h"
#include "platform/minisign.h"
#include "shell/plugins.h"
#include "shell/updater_feed.h"

namespace vir::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::HttpRequest;

std::unexpected<UpdateFailure> failure(UpdateFailureCode code, UpdateFailureReason reason,
                                       std::string detail) {
  return std::unexpected(UpdateFailure{code, reason, std::move(detail)});
}

using update_feed::Package;
using update_feed::Version;

// Only 2xx counts, so a 304 or any other redirect status that reaches the caller is a failure.
bool is_success(long status) { return status >= 200 && status < 300; }

// ---------------------------------------------------------------------------------------------------
// Installing.

int exchange_paths(const fs::path& a, const fs::path& b) {
  // RENAME_EXCHANGE swaps two existing paths in one step, so there is no moment at which either
  // name is missing. Returns 0, or -1 with the reason in errno, which swap_in() reads.
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

// A rename lives in the parent directory's entries, so it survives a power cut for certain only
// after an fsync of that directory.
bool sync_directory(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// One update found by check(). The table and a running download or installation share it through
// shared_ptr, so it outlives its removal from the table. Whoever holds `busy` may touch
// `verified_package` and `installed`.
struct Offer {
  UpdateOffer offer;
  Package package;
  std::mutex busy;  // held by the download or installation of this offer
  // Atomic because release() sets it without `busy`, while a download may be polling it on another
  // thread.
  std::atomic<bool> released{false};
  std::optional<std::string> verified_package;  // set only after the signature verified
  bool installed = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------

std::string_view failure_code_text(UpdateFailureCode code) {
  switch (code) {
    case UpdateFailureCode::CheckFailed:
      return "check_failed";
    case UpdateFailureCode::DownloadFailed:
      return "download_failed";
    case UpdateFailureCode::VerificationFailed:
      return "verification_failed";
    case UpdateFailureCode::InstallationFailed:
      return "installation_failed";
  }
  // Reached only by a value outside the enumerators.
  return "check_failed";
}

// Everything the operations share. `mutex` is held just for table access, not during network or
// disk work. install() takes an offer's `busy` first and `install_mutex` second, both by try_lock,
// so a clash ends in Busy instead of a wait or a deadlock.
struct Updater::State {
  UpdaterConfig config;
  platform::MinisignPublicKey key;
  Version current;
  std::mutex mutex;  // guards offers and next_id
  std::map<UpdateId, std::shared_ptr<Offer>> offers;
  // Ids start at 1; check() uses 0 as a placeholder until the offer enters the table.
  UpdateId next_id = 1;
  std::mutex install_mutex;  // one installation at a time
  std::atomic<bool> stopping{false};

  // A thread of run_async(). The flag is shared with the thread's closure because the vector may
  // move or erase this entry while the closure still needs the flag.
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex running_mutex;
  std::vector<Running> running;

  // Returns a shared owner, or nullptr for an unknown or released id, so the caller can go on
  // using the offer after the table lock is gone.
  std::shared_ptr<Offer> find(UpdateId id) {
    std::lock_guard lock(mutex);
    auto found = offers.find(id);
    return found == offers.end() ? nullptr : found->second;
  }

  std::vector<platform::HttpHeader> headers(std::string accept) const {
    std::vector<platform::HttpHeader> list{{"Accept", std::move(accept)}};
    if (!config.user_agent.empty()) list.push_back({"User-Agent", config.user_agent});
    return list;
  }

  // Puts `tree` in the place of the install directory. The caller holds `install_mutex` and has
  // made `staging` beside the target; whatever is left in `staging` afterwards, the old version
  // included, is the caller's to remove.
  std::expected<void, UpdateFailure> swap_in(const fs::path& tree, const fs::path& staging);
};

Updater::Updater(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Raises the stop flags first, so that transfers end at their next callback, then joins the
// threads, which use this object until they end. An installation under way looks at neither flag
// and is waited for. Must not run on one of those threads, for example from `done`, since a thread
// cannot join itself.
Updater::~Updater() {
  State& s = *state_;
  s.stopping.store(true);
  {
    std::lock_guard lock(s.mutex);
    for (auto& [id, offer] : s.offers) offer->released.store(true);
  }
  std::vector<State::Running> running;
  {
    std::lock_guard lock(s.running_mutex);
    // Taken out under the lock and joined without it, so the lock is not held for as long as the
    // slowest operation takes.
    running.swap(s.running);
  }
  for (auto& entry : running) entry.thread.join();
}

// Starts the operation on a thread of its own and returns at once. `done` is called on that
// thread, not on the caller's, and must cope with that.
void Updater::run_async(std::string operation, json arguments, std::function<void(json)> on_event,
                        OperationDone done) {
  State& s = *state_;
  std::lock_guard lock(s.running_mutex);
  // Threads that ended are joined here, so their number stays that of the operations in flight.
  std::erase_if(s.running, [](State::Running& entry) {
    // The flag is the closure's last statement, so joining a finished entry waits only for the
    // thread to wind down, while a running one is left alone.
    if (!entry.finished->load()) return false;
    entry.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, operation = std::move(operation), arguments = std::move(arguments),
                      on_event = std::move(on_event), done = std::move(done), finished] {
    auto result = run_updater_operation(*this, operation, arguments, on_event);
    if (done) done(std::move(result));
    // Set after `done`: set earlier, the next run_async() could block in join() for as long as the
    // callback runs.
    finished->store(true);
  });
  s.running.push_back({std::move(thread), std::move(finished)});
}

// Checks the key, the version and the endpoint list up front, so the other methods can rely on a
// parsed key and version and on at least one endpoint.
std::expected<std::unique_ptr<Updater>, std::string> Updater::create(UpdaterConfig config) {
  auto key = platform::parse_minisign_public_key_base64(config.public_key_base64);
  if (!key) return std::unexpected("the updater's public key is not a minisign public key");
  auto current = update_feed::parse_version(config.current_version);
  if (!current) return std::unexpected("the running version is not a semantic version");
  if (config.endpoints.empty()) return std::unexpected("the updater has no endpoint");
  auto state = std::make_unique<State>();
  // Moved only after the last check, as the parsing above still reads from `config`.
  state->config = std::move(config);
  state->key = *key;
  state->current = *current;
  return std::unique_ptr<Updater>(new Updater(std::move(state)));
}

// Asks the endpoints in order. An endpoint that fails in any way passes the turn to the next; the
// first usable answer decides, even when it says there is nothing new. If all fail, the caller
// gets the failure of the last one. A found update becomes a new table entry that stays until
// release(), also when the same version was offered before.
std::expected<std::optional<UpdateOffer>, UpdateFailure> Updater::check(std::chrono::milliseconds timeout) {
  State& s = *state_;
  UpdateFailure last{UpdateFailureCode::CheckFailed, UpdateFailureReason::FeedUnreachable, "no endpoint"};
  for (const auto& endpoint : s.config.endpoints) {
    HttpRequest request{"GET", endpoint, s.headers("application/json"),
                        "",    timeout,  update_feed::kMaxFeedBytes};
    platform::HttpObserver watch;
    // Lets the destructor break off a check that is waiting for a slow feed.
    watch.keep_going = [&] { return !s.stopping.load(); };
    auto response = platform::http_perform(request, watch);
    if (!response) {
      last = {UpdateFailureCode::CheckFailed, UpdateFailureReason::FeedUnreachable,
              "the feed " + endpoint + " did not answer"};
      continue;
    }
    // 204 No Content is the feed's way to say there is no update, so it is a result and not a
    // reason to try the next endpoint.
    if (response->status == 204) return std::nullopt;
    if (!is_success(response->status)) {
      last = {UpdateFailureCode::CheckFailed, UpdateFailureReason::FeedUnreachable,
              "the feed " + endpoint + " answered " + std::to_string(response->status)};
      continue;
    }
    auto feed = update_feed::read_feed(response->body);
    if (!feed) {
      last = std::move(feed.error());
      continue;
    }
    // A leading v is dropped for both the comparison and the offer: "v1.4.0" becomes "1.4.0". This
    // is a view into `feed`, so the offer below makes its own copy.
    std::string_view offered = feed->version;
    while (offered.starts_with('v')) offered.remove_prefix(1);
    auto version = update_feed::parse_version(offered);
    if (!version) {
      last = {UpdateFailureCode::CheckFailed, UpdateFailureReason::VersionInvalid,
              "the feed's version is not a semantic version"};
      continue;
    }
    // An equal or older version is no update: with 1.4.0 running, a feed with 1.4.0 or 1.3.9 ends
    // the check with no offer.
    if (update_feed::compare(*version, s.current) <= 0) return std::nullopt;
    auto package = update_feed::package_for(*feed, s.config.platform_key);
    if (!package) {
      last = std::move(package.error());
      continue;
    }

    auto offer = std::make_shared<Offer>();
    offer->offer = UpdateOffer{0, std::string(offered), s.config.current_version, feed->notes, feed->date};
    offer->package = std::move(*package);
    // Locked only now, after the network work, so that find() and release() are not held up by a
    // slow feed.
    std::lock_guard lock(s.mutex);
    offer->offer.id = s.next_id++;
    s.offers.emplace(offer->offer.id, offer);
    return offer->offer;
  }
  return std::unexpected(std::move(last));
}

// Fetches the package into memory, checks its signature and keeps the bytes for install(). Runs on
// the calling thread until the transfer ends, and the observer is called from within it.
std::expected<void, UpdateFailure> Updater::download(UpdateId id, std::chrono::milliseconds timeout,
                                                     const DownloadObserver& observer) {
  State& s = *state_;
  auto offer = s.find(id);
  if (!offer)
    return failure(UpdateFailureCode::DownloadFailed, UpdateFailureReason::UnknownOffer, "no such offer");
  // A second download, or an installation, of the same offer is refused at once instead of queued.
  std::unique_lock busy(offer->busy, std::try_to_lock);
  if (!busy.owns_lock())
    return failure(UpdateFailureCode::DownloadFailed, UpdateFailureReason::Busy, "the offer is in use");
  // Dropped before the new attempt, so after a failed repeat there is no older package left for
  // install() to use.
  offer->verified_package.reset();

  auto report = [&](const DownloadEvent& event) {
    if (observer) observer(event);
  };
  // True after release() of this offer or once the updater is being destroyed; both end the
  // transfer the same way.
  auto cancelled = [&] { return offer->released.load() || s.stopping.load(); };
  long status = 0;
  platform::HttpObserver watch;
  watch.on_head = [&](const platform::HttpResponse& head) {
    // Kept outside the response, so the error text can name the status even when http_perform()
    // returns no response.
    status = head.status;
    if (!is_success(head.status)) return false;
    DownloadEvent started{DownloadEvent::Kind::Started, std::nullopt, 0};
    if (auto length = head.header("content-length")) {
      std::uint64_t value = 0;
      auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
      // The length is reported only if the whole header is a number that fits: "1048576" is passed
      // on, while "12x" or an overflowing value leaves it empty.
      if (error == std::errc() && end == length->data() + length->size()) started.content_length = value;
    }
    report(started);
    return !cancelled();
  };
  watch.on_body = [&](std::string_view chunk) {
    // Carries the size of this chunk, not a running total; the observer has to add them up.
    report({DownloadEvent::Kind::Progress, std::nullopt, chunk.size()});
    return !cancelled();
  };
  watch.keep_going = [&] { return !cancelled(); };

  HttpRequest request{"GET",   offer->package.url,        s.headers("application/octet-stream"), "",
                      timeout, s.config.max_package_bytes};
  auto response = platform::http_perform(request, watch);
  // Tested before the response, since a cancelled transfer would otherwise be reported as a failed
  // download. It also catches a release that came after the last chunk.
  if (cancelled())
    return failure(UpdateFailureCode::DownloadFailed, UpdateFailureReason::DownloadCancelled,
                   "the offer was released during its download");
  if (!response || !is_success(response->status)) {
    std::string detail = "the package " + offer->package.url + " could not be downloaded";
    if (status != 0) detail += " (status " + std::to_string(status) + ")";
    return failure(UpdateFailureCode::DownloadFailed, UpdateFailureReason::DownloadFailed, std::move(detail));
  }
  // Means that the transfer is complete. The signature is checked after this, so the call can
  // still fail with VerificationFailed.
  report({DownloadEvent::Kind::Finished, std::nullopt, 0});

  auto signature = platform::parse_minisign_signature_base64(offer->package.signature);
  if (!signature)
    return failure(UpdateFailureCode::VerificationFailed, UpdateFailureReason::SignatureInvalid,
                   "the package's signature is not a minisign signature");
  if (auto verified = platform::minisign_verify(s.key, *signature, platform::byte_span(response->body));
      !verified) {
    return failure(UpdateFailureCode::VerificationFailed, UpdateFailureReason::SignatureInvalid,
                   verified.error() == platform::MinisignError::KeyMismatch
                       ? "the package was signed with another key"
                       : "the package does not match its signature");
  }
  // The only place that fills this field, behind the signature check; install() takes its bytes
  // from nowhere else.
  offer->verified_package = std::move(response->body);
  return {};
}

std::expected<void, UpdateFailure> Updater::State::swap_in(const fs::path& tree, const fs::path& staging) {
  const fs::path& target = config.install_directory;
  auto failed = [](std::string detail) {
    return failure(UpdateFailureCode::InstallationFailed, UpdateFailureReason::InstallFailed,
                   std::move(detail));
  };
  // Swapped atomically where the file system can; otherwise the old directory is moved aside first
  // and moved back when the new one cannot take its place.
  const fs::path old_aside = staging / "previous";
  bool exchanged = exchange_paths(tree, target) == 0;
  if (!exchanged) {
    // EINVAL means the file system cannot exchange, ENOSYS that the kernel lacks the call; only
    // these lead to the two renames. Any other error, such as EACCES, ends here with the target
    // untouched.
    if (errno != EINVAL && errno != ENOSYS) return failed("the install directory could not be swapped");
    // Between this rename and the next, no directory exists at the install path.
    if (::rename(target.c_str(), old_aside.c_str()) != 0)
      return failed("the install directory could not be moved");
    if (::rename(tree.c_str(), target.c_str()) != 0) {
      ::rename(old_aside.c_str(), target.c_str());
      return failed("the new install directory could not be moved into place");
    }
  }
  // Undoes whichever way was taken. After an exchange, `tree` holds the old version, so exchanging
  // again restores it; after the renames, the new version goes back to `tree` before the old one
  // returns from `old_aside`.
  auto put_back = [&] {
    if (exchanged) {
      exchange_paths(tree, target);
    } else {
      ::rename(target.c_str(), tree.c_str());
      ::rename(old_aside.c_str(), target.c_str());
    }
    sync_directory(target.parent_path());
  };
#if VIR_TEST_FLAVOUR
  if (config.fail_after_swap && config.fail_after_swap()) {
    put_back();
    return failed("the installation was interrupted");
  }
#endif
  // A swap that might not survive a crash is reported as a failure, and so it is undone first.
  if (!sync_directory(target.parent_path())) {
    put_back();
    return failed("the swap could not be made durable");
  }
  return {};
}

// Unpacks the verified package beside the install directory, checks it there and swaps it in as
// the last risky step. Until swap_in() the installed program is untouched, so each earlier failure
// needs no more than the removal of the staging directory.
std::expected<void, UpdateFailure> Updater::install(UpdateId id) {
  State& s = *state_;
  auto failed = [](UpdateFailureReason reason, std::string detail) {
    return failure(UpdateFailureCode::InstallationFailed, reason, std::move(detail));
  };
  auto offer = s.find(id);
  if (!offer) return failed(UpdateFailureReason::UnknownOffer, "no such offer");
  std::unique_lock busy(offer->busy, std::try_to_lock);
  if (!busy.owns_lock()) return failed(UpdateFailureReason::Busy, "the offer is in use");
  // A repeated call succeeds without work. This has to come before the package test, because a
  // finished installation has dropped its package.
  if (offer->installed) return {};
  const std::optional<std::string>& package = offer->verified_package;
  if (!package) return failed(UpdateFailureReason::NotDownloaded, "no verified package");
  std::unique_lock installing(s.install_mutex, std::try_to_lock);
  if (!installing.owns_lock()) return failed(UpdateFailureReason::Busy, "another installation runs");

  const fs::path target = s.config.install_directory;
  if (target.empty() || !target.is_absolute())
    return failed(UpdateFailureReason::InstallFailed, "no install directory");
  struct stat info{};
  // lstat does not follow links, so an install path that is itself a symbolic link is refused, as
  // is a directory owned by another user.
  if (::lstat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return failed(UpdateFailureReason::InstallFailed,
                  "the install directory is not a directory of this user");
  const fs::path parent = target.parent_path();
  if (::access(parent.c_str(), W_OK) != 0)
    return failed(UpdateFailureReason::InstallFailed, "the install directory's parent is not writable");

  // Beside the install directory, so the swap is a rename within one file system.
  std::string pattern = (parent / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // mkdtemp writes the final name into `pattern` and makes the directory with mode 0700. For
  // /opt/app the name is /opt/.app.update- and six characters.
  if (::mkdtemp(pattern.data()) == nullptr)
    return failed(UpdateFailureReason::InstallFailed, "no staging directory beside the install directory");
  const fs::path staging = pattern;
  // Cleans up on every return below. After a successful swap this is also what deletes the old
  // version, which then lies in `staging` as "tree" or "previous".
  struct RemoveStaging {
    fs::path path;
    ~RemoveStaging() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_staging{staging};

  const fs::path tree = staging / "tree";
  // mkdir's mode is cut by the umask, chmod's is not: with 0775 and umask 022, mkdir alone would
  // give 0755 and the new directory would lose the old one's permissions.
  if (::mkdir(tree.c_str(), info.st_mode & 0777) != 0 || ::chmod(tree.c_str(), info.st_mode & 0777) != 0)
    return failed(UpdateFailureReason::InstallFailed, "the staging directory could not be made");
  const std::string& bytes = *package;
  auto unpacked = platform::unpack_directory_archive(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), tree);
  if (!unpacked) return failed(UpdateFailureReason::InstallFailed, "the package could not be unpacked");
  // The package is a packed install directory; one of another name is not ours to replace, which keeps
  // a program started from a shared directory (a "bin" of many programs) from swapping that directory.
  if (*unpacked != target.filename().string())
    return failed(UpdateFailureReason::InstallFailed, "the package holds the directory " + *unpacked);
  // With a program path set, the tree must hold a regular file there that its owner may execute; a
  // symbolic link does not pass. An empty path skips the test.
  if (!s.config.program_path.empty()) {
    struct stat program{};
    if (::lstat((tree / s.config.program_path).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
        (program.st_mode & 0100) == 0)
      return failed(UpdateFailureReason::InstallFailed, "the package does not hold the program");
  }

  if (auto swapped = s.swap_in(tree, staging); !swapped) return swapped;
  // The directory's time tells desktop caches that the program changed.
  ::utimensat(AT_FDCWD, target.c_str(), nullptr, 0);
  offer->installed = true;
  // Frees the package's memory; `installed` now answers later calls.
  offer->verified_package.reset();
  return {};
}

// Neither step may run under a lock taken here: both take the offer's `busy` themselves, and a
// std::mutex cannot be locked twice by one thread.
std::expected<void, UpdateFailure> Updater::download_and_install(UpdateId id,
                                                                 std::chrono::milliseconds timeout,
                                                                 const DownloadObserver& observer) {
  if (auto downloaded = download(id, timeout, observer); !downloaded) return downloaded;
  return install(id);
}

// Removes the offer without waiting for its user. A running download sees the flag at its next
// callback and ends as cancelled; an installation does not look at it and completes. False for an
// id that is unknown or already released.
bool Updater::release(UpdateId id) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->offers.find(id);
  if (found == state_->offers.end()) return false;
  found->second->released.store(true);
  state_->offers.erase(found);
  return true;
}

// Splits the executable's path: /opt/app/run gives the directory /opt/app and the program "run",
// relative to it.
std::expected<RunningInstallation, std::string> running_installation() {
  auto program = current_executable();
  if (!program || !program->is_absolute()) return std::unexpected("the running program's path is unknown");
  return RunningInstallation{program->parent_path(), program->filename()};
}

#if VIR_TEST_FLAVOUR
// Has to be applied before create(), which parses the key and takes the config over. The endpoint
// list is replaced in any case, the key and the directory only when their variables are set.
void apply_updater_test_environment(UpdaterConfig& config) {
  auto value = [](const char* name) -> std::optional<std::string> {
    const char* text = std::getenv(name);
    // An empty variable counts as unset.
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::string(text);
  };
  // The test flavour never asks the release host: its feed is the loopback double unless a test names
  // another.
  config.endpoints = {value("VIR_TEST_UPDATER_ENDPOINT").value_or(std::string(kLoopbackUpdateFeed))};
  if (auto key = value("VIR_TEST_UPDATER_PUBKEY")) config.public_key_base64 = *key;
  if (auto directory = value("VIR_TEST_UPDATER_INSTALL_DIR")) config.install_directory = *directory;
}
#endif

}  // namespace vir::shell
