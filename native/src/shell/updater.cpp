#include "shell/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
#include "platform/json.h"
#include "platform/minisign.h"
#include "shell/plugins.h"

namespace vir::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::HttpRequest;

constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
constexpr std::size_t kMaxFeedText = 64 * 1024;  // notes, URLs and signatures of a feed
constexpr std::chrono::milliseconds kDefaultCheckTimeout{30'000};
constexpr std::chrono::milliseconds kDefaultDownloadTimeout{300'000};

std::unexpected<UpdateFailure> failure(UpdateFailureCode code, UpdateFailureReason reason,
                                       std::string detail) {
  return std::unexpected(UpdateFailure{code, reason, std::move(detail)});
}

// ---------------------------------------------------------------------------------------------------
// Semantic versions (2.0.0) and the feed.

bool is_numeric(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
  });
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!is_numeric(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = is_numeric(a), b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

namespace update_feed {

std::optional<Version> parse_version(std::string_view text) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!is_identifier(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version version;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(part) || (is_numeric(part) && !parse_number(part))) return std::nullopt;
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i)
    if (int c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

// ---------------------------------------------------------------------------------------------------
// The feed.

// "2020-06-22T19:25:57Z", with optional fractional seconds and a "Z" or "+hh:mm" offset.
bool is_rfc3339(std::string_view text) {
  auto digits = [&](std::size_t at, std::size_t count) {
    return at + count <= text.size() && is_numeric(text.substr(at, count));
  };
  if (!digits(0, 4) || text.size() < 20 || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
      !digits(8, 2) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2) || text[13] != ':' ||
      !digits(14, 2) || text[16] != ':' || !digits(17, 2))
    return false;
  std::size_t at = 19;
  if (text[at] == '.') {
    std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return false;
  }
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && is_numeric(zone.substr(1, 2)) &&
         zone[3] == ':' && is_numeric(zone.substr(4, 2));
}

std::expected<Feed, UpdateFailure> read_feed(std::string_view body) {
  auto invalid = [](std::string detail) {
    return failure(UpdateFailureCode::CheckFailed, UpdateFailureReason::FeedInvalid, std::move(detail));
  };
  auto value = platform::parse_json(body, kMaxFeedBytes);
  if (!value) {
    if (value.error() == platform::JsonError::DuplicateKey) return invalid("the feed repeats a key");
    return failure(UpdateFailureCode::CheckFailed, UpdateFailureReason::FeedNotJson, "the feed is not JSON");
  }
  if (!value->is_object()) return invalid("the feed is not a JSON object");

  Feed feed;
  platform::JsonRecordReader reader(*value, platform::UnknownKeys::Skip);
  auto version = reader.optional_string("version", 256);
  auto name = reader.optional_string("name", 256);
  feed.notes = reader.optional_string("notes", kMaxFeedText);
  feed.date = reader.optional_string("pub_date", 64);
  const json* platforms = reader.optional_value("platforms");
  feed.url = reader.optional_string("url", kMaxFeedText);
  feed.signature = reader.optional_string("signature", kMaxFeedText);
  if (!reader.finish()) return invalid("a feed field has the wrong type or size");
  if (!version && !name) return invalid("the feed names no version");
  feed.version = version ? *version : *name;
  if (feed.date && !is_rfc3339(*feed.date)) return invalid("pub_date is not an RFC 3339 time");

  if (platforms != nullptr) {
    if (!platforms->is_object()) return invalid("platforms is not an object");
    feed.platforms.emplace();
    for (const auto& [key, entry] : platforms->items()) {
      // Only our own entry must be readable; another platform's oddities are not ours to judge.
      if (!entry.is_object()) {
        feed.platforms->emplace(key, std::nullopt);
        continue;
      }
      platform::JsonRecordReader entry_reader(entry, platform::UnknownKeys::Skip);
      Package package{entry_reader.required_string("url", kMaxFeedText),
                      entry_reader.required_string("signature", kMaxFeedText)};
      if (entry_reader.finish())
        feed.platforms->emplace(key, std::move(package));
      else
        feed.platforms->emplace(key, std::nullopt);
    }
  }
  return feed;
}

std::expected<Package, UpdateFailure> package_for(const Feed& feed, const std::string& platform_key) {
  auto missing = [&](std::string detail) {
    return failure(UpdateFailureCode::CheckFailed, UpdateFailureReason::NoPackageForPlatform,
                   std::move(detail));
  };
  if (feed.platforms) {
    auto found = feed.platforms->find(platform_key);
    if (found == feed.platforms->end()) return missing("the feed has no package for " + platform_key);
    const std::optional<Package>& package = found->second;
    if (!package)
      return failure(UpdateFailureCode::CheckFailed, UpdateFailureReason::FeedInvalid,
                     "the feed's entry for " + platform_key + " lacks a url or signature");
    return *package;
  }
  if (!feed.url || !feed.signature) return missing("the feed has neither platforms nor a url and signature");
  return Package{*feed.url, *feed.signature};
}

}  // namespace update_feed

namespace {

using update_feed::Package;
using update_feed::Version;

bool is_success(long status) { return status >= 200 && status < 300; }

// ---------------------------------------------------------------------------------------------------
// Installing.

int exchange_paths(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

bool sync_directory(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

struct Offer {
  UpdateOffer offer;
  Package package;
  std::mutex busy;  // held by the download or installation of this offer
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
  return "check_failed";
}

struct Updater::State {
  UpdaterConfig config;
  platform::MinisignPublicKey key;
  Version current;
  std::mutex mutex;  // guards offers and next_id
  std::map<UpdateId, std::shared_ptr<Offer>> offers;
  UpdateId next_id = 1;
  std::mutex install_mutex;  // one installation at a time
  std::atomic<bool> stopping{false};

  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex running_mutex;
  std::vector<Running> running;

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

  std::expected<void, UpdateFailure> swap_in(const fs::path& tree, const fs::path& staging);
};

Updater::Updater(std::unique_ptr<State> state) : state_(std::move(state)) {}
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
    running.swap(s.running);
  }
  for (auto& entry : running) entry.thread.join();
}

void Updater::run_async(std::string operation, json arguments, std::function<void(json)> on_event,
                        OperationDone done) {
  State& s = *state_;
  std::lock_guard lock(s.running_mutex);
  // Threads that ended are joined here, so their number stays that of the operations in flight.
  std::erase_if(s.running, [](State::Running& entry) {
    if (!entry.finished->load()) return false;
    entry.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, operation = std::move(operation), arguments = std::move(arguments),
                      on_event = std::move(on_event), done = std::move(done), finished] {
    auto result = run_updater_operation(*this, operation, arguments, on_event);
    if (done) done(std::move(result));
    finished->store(true);
  });
  s.running.push_back({std::move(thread), std::move(finished)});
}

std::expected<std::unique_ptr<Updater>, std::string> Updater::create(UpdaterConfig config) {
  auto key = platform::parse_minisign_public_key_base64(config.public_key_base64);
  if (!key) return std::unexpected("the updater's public key is not a minisign public key");
  auto current = update_feed::parse_version(config.current_version);
  if (!current) return std::unexpected("the running version is not a semantic version");
  if (config.endpoints.empty()) return std::unexpected("the updater has no endpoint");
  auto state = std::make_unique<State>();
  state->config = std::move(config);
  state->key = *key;
  state->current = *current;
  return std::unique_ptr<Updater>(new Updater(std::move(state)));
}

std::expected<std::optional<UpdateOffer>, UpdateFailure> Updater::check(std::chrono::milliseconds timeout) {
  State& s = *state_;
  UpdateFailure last{UpdateFailureCode::CheckFailed, UpdateFailureReason::FeedUnreachable, "no endpoint"};
  for (const auto& endpoint : s.config.endpoints) {
    HttpRequest request{"GET", endpoint, s.headers("application/json"), "", timeout, kMaxFeedBytes};
    platform::HttpObserver watch;
    watch.keep_going = [&] { return !s.stopping.load(); };
    auto response = platform::http_perform(request, watch);
    if (!response) {
      last = {UpdateFailureCode::CheckFailed, UpdateFailureReason::FeedUnreachable,
              "the feed " + endpoint + " did not answer"};
      continue;
    }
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
    std::string_view offered = feed->version;
    while (offered.starts_with('v')) offered.remove_prefix(1);
    auto version = update_feed::parse_version(offered);
    if (!version) {
      last = {UpdateFailureCode::CheckFailed, UpdateFailureReason::VersionInvalid,
              "the feed's version is not a semantic version"};
      continue;
    }
    if (update_feed::compare(*version, s.current) <= 0) return std::nullopt;
    auto package = update_feed::package_for(*feed, s.config.platform_key);
    if (!package) {
      last = std::move(package.error());
      continue;
    }

    auto offer = std::make_shared<Offer>();
    offer->offer = UpdateOffer{0, std::string(offered), s.config.current_version, feed->notes, feed->date};
    offer->package = std::move(*package);
    std::lock_guard lock(s.mutex);
    offer->offer.id = s.next_id++;
    s.offers.emplace(offer->offer.id, offer);
    return offer->offer;
  }
  return std::unexpected(std::move(last));
}

std::expected<void, UpdateFailure> Updater::download(UpdateId id, std::chrono::milliseconds timeout,
                                                     const DownloadObserver& observer) {
  State& s = *state_;
  auto offer = s.find(id);
  if (!offer)
    return failure(UpdateFailureCode::DownloadFailed, UpdateFailureReason::UnknownOffer, "no such offer");
  std::unique_lock busy(offer->busy, std::try_to_lock);
  if (!busy.owns_lock())
    return failure(UpdateFailureCode::DownloadFailed, UpdateFailureReason::Busy, "the offer is in use");
  offer->verified_package.reset();

  auto report = [&](const DownloadEvent& event) {
    if (observer) observer(event);
  };
  auto cancelled = [&] { return offer->released.load() || s.stopping.load(); };
  long status = 0;
  platform::HttpObserver watch;
  watch.on_head = [&](const platform::HttpResponse& head) {
    status = head.status;
    if (!is_success(head.status)) return false;
    DownloadEvent started{DownloadEvent::Kind::Started, std::nullopt, 0};
    if (auto length = head.header("content-length")) {
      std::uint64_t value = 0;
      auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (error == std::errc() && end == length->data() + length->size()) started.content_length = value;
    }
    report(started);
    return !cancelled();
  };
  watch.on_body = [&](std::string_view chunk) {
    report({DownloadEvent::Kind::Progress, std::nullopt, chunk.size()});
    return !cancelled();
  };
  watch.keep_going = [&] { return !cancelled(); };

  HttpRequest request{"GET",   offer->package.url,        s.headers("application/octet-stream"), "",
                      timeout, s.config.max_package_bytes};
  auto response = platform::http_perform(request, watch);
  if (cancelled())
    return failure(UpdateFailureCode::DownloadFailed, UpdateFailureReason::DownloadCancelled,
                   "the offer was released during its download");
  if (!response || !is_success(response->status)) {
    std::string detail = "the package " + offer->package.url + " could not be downloaded";
    if (status != 0) detail += " (status " + std::to_string(status) + ")";
    return failure(UpdateFailureCode::DownloadFailed, UpdateFailureReason::DownloadFailed, std::move(detail));
  }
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
    if (errno != EINVAL && errno != ENOSYS) return failed("the install directory could not be swapped");
    if (::rename(target.c_str(), old_aside.c_str()) != 0)
      return failed("the install directory could not be moved");
    if (::rename(tree.c_str(), target.c_str()) != 0) {
      ::rename(old_aside.c_str(), target.c_str());
      return failed("the new install directory could not be moved into place");
    }
  }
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
  if (!sync_directory(target.parent_path())) {
    put_back();
    return failed("the swap could not be made durable");
  }
  return {};
}

std::expected<void, UpdateFailure> Updater::install(UpdateId id) {
  State& s = *state_;
  auto failed = [](UpdateFailureReason reason, std::string detail) {
    return failure(UpdateFailureCode::InstallationFailed, reason, std::move(detail));
  };
  auto offer = s.find(id);
  if (!offer) return failed(UpdateFailureReason::UnknownOffer, "no such offer");
  std::unique_lock busy(offer->busy, std::try_to_lock);
  if (!busy.owns_lock()) return failed(UpdateFailureReason::Busy, "the offer is in use");
  if (offer->installed) return {};
  const std::optional<std::string>& package = offer->verified_package;
  if (!package) return failed(UpdateFailureReason::NotDownloaded, "no verified package");
  std::unique_lock installing(s.install_mutex, std::try_to_lock);
  if (!installing.owns_lock()) return failed(UpdateFailureReason::Busy, "another installation runs");

  const fs::path target = s.config.install_directory;
  if (target.empty() || !target.is_absolute())
    return failed(UpdateFailureReason::InstallFailed, "no install directory");
  struct stat info{};
  if (::lstat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return failed(UpdateFailureReason::InstallFailed,
                  "the install directory is not a directory of this user");
  const fs::path parent = target.parent_path();
  if (::access(parent.c_str(), W_OK) != 0)
    return failed(UpdateFailureReason::InstallFailed, "the install directory's parent is not writable");

  // Beside the install directory, so the swap is a rename within one file system.
  std::string pattern = (parent / ("." + target.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return failed(UpdateFailureReason::InstallFailed, "no staging directory beside the install directory");
  const fs::path staging = pattern;
  struct RemoveStaging {
    fs::path path;
    ~RemoveStaging() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_staging{staging};

  const fs::path tree = staging / "tree";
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
  offer->verified_package.reset();
  return {};
}

std::expected<void, UpdateFailure> Updater::download_and_install(UpdateId id,
                                                                 std::chrono::milliseconds timeout,
                                                                 const DownloadObserver& observer) {
  if (auto downloaded = download(id, timeout, observer); !downloaded) return downloaded;
  return install(id);
}

bool Updater::release(UpdateId id) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->offers.find(id);
  if (found == state_->offers.end()) return false;
  found->second->released.store(true);
  state_->offers.erase(found);
  return true;
}

// ---------------------------------------------------------------------------------------------------

json offer_to_json(const UpdateOffer& offer) {
  return json{{"rid", offer.id},
              {"currentVersion", offer.current_version},
              {"version", offer.version},
              {"notes", offer.notes ? json(*offer.notes) : json(nullptr)},
              {"date", offer.date ? json(*offer.date) : json(nullptr)}};
}

json download_event_to_json(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      return json{{"event", "Started"},
                  {"contentLength", event.content_length ? json(*event.content_length) : json(nullptr)}};
    case DownloadEvent::Kind::Progress:
      return json{{"event", "Progress"}, {"chunkLength", event.chunk_length}};
    case DownloadEvent::Kind::Finished:
      break;
  }
  return json{{"event", "Finished"}};
}

std::expected<json, UpdateFailure> run_updater_operation(Updater& updater, std::string_view operation,
                                                         const json& arguments,
                                                         const std::function<void(json event)>& on_event) {
  auto bad_argument = [&](UpdateFailureCode code, std::string detail) {
    return failure(code, UpdateFailureReason::UnknownOffer, std::move(detail));
  };
  auto timeout = [&](std::chrono::milliseconds fallback) {
    auto found = arguments.find("timeout");
    if (found == arguments.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() == 0)
      return fallback;
    return std::chrono::milliseconds(
        std::min<std::uint64_t>(found->get<std::uint64_t>(), 24ull * 3600 * 1000));
  };
  auto rid = [&]() -> std::optional<UpdateId> {
    auto found = arguments.find("rid");
    if (found == arguments.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<UpdateId>();
  };
  // The page tells its downloads apart by the channel it named; every event carries it back.
  const json channel = arguments.contains("onEvent") ? arguments["onEvent"] : json(nullptr);
  DownloadObserver observer = [&](const DownloadEvent& event) {
    if (!on_event) return;
    json payload = download_event_to_json(event);
    if (!channel.is_null()) payload["channel"] = channel;
    on_event(std::move(payload));
  };

  if (operation == "check") {
    auto offer = updater.check(timeout(kDefaultCheckTimeout));
    if (!offer) return std::unexpected(std::move(offer.error()));
    const std::optional<UpdateOffer>& found = *offer;
    return found ? offer_to_json(*found) : json(nullptr);
  }
  if (operation == "download" || operation == "download_and_install") {
    auto id = rid();
    if (!id) return bad_argument(UpdateFailureCode::DownloadFailed, "rid must be an offer's id");
    auto done = operation == "download"
                    ? updater.download(*id, timeout(kDefaultDownloadTimeout), observer)
                    : updater.download_and_install(*id, timeout(kDefaultDownloadTimeout), observer);
    if (!done) return std::unexpected(std::move(done.error()));
    return json(nullptr);
  }
  if (operation == "install") {
    auto id = rid();
    if (!id) return bad_argument(UpdateFailureCode::InstallationFailed, "rid must be an offer's id");
    if (auto done = updater.install(*id); !done) return std::unexpected(std::move(done.error()));
    return json(nullptr);
  }
  return bad_argument(UpdateFailureCode::CheckFailed,
                      "plugin:updater|" + std::string(operation) + " is not supported by this shell");
}

std::expected<RunningInstallation, std::string> running_installation() {
  auto program = current_executable();
  if (!program || !program->is_absolute()) return std::unexpected("the running program's path is unknown");
  return RunningInstallation{program->parent_path(), program->filename()};
}

#if VIR_TEST_FLAVOUR
void apply_updater_test_environment(UpdaterConfig& config) {
  auto value = [](const char* name) -> std::optional<std::string> {
    const char* text = std::getenv(name);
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
