// One instance per user and HOME: a lock file and a Unix socket in the private runtime directory.
//
// GApplication's uniqueness over D-Bus would not do the same. It is scoped by the session bus, not by
// the HOME whose files the instance writes, so two HOMEs on one bus (as the single-instance tests
// run) would hand over to each other; without a session bus it fails to register, and the program
// would need this lock as its fallback all the same. Its application id must be a D-Bus name, which
// the tests' per-run keys are not; and the lock and socket files, gone again after SIGTERM or SIGINT,
// are what the unit and end-to-end tests check.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/dirs.h"
#include "platform/unique_fd.h"
#include "shell/plugins.h"

namespace vir::shell {
namespace {

using platform::UniqueFd;

constexpr std::size_t kMaxHandoverBytes = 1 << 20;
constexpr auto kHandoverPatience = std::chrono::seconds(10);
constexpr int kReadTimeoutMs = 5000;

ShellError system_error(std::string_view what) {
  return ShellError{std::string(what) + ": " + std::strerror(errno)};
}

bool key_is_safe(std::string_view key) {
  if (key.empty() || key.size() > 64 || key.front() == '.') return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<sockaddr_un, ShellError> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path))
    return std::unexpected(ShellError{"single-instance socket path is too long: " + text});
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first newline; nullopt on time-out, error or oversize.
std::optional<std::string> read_line(int fd) {
  std::string buffer;
  char chunk[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kReadTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (auto end = buffer.find('\n'); end != std::string::npos) return buffer.substr(0, end);
    if (buffer.size() > kMaxHandoverBytes) return std::nullopt;
  }
}

// Whether the holder of the lock took our arguments: it answers "ok" once it has read them all. A
// holder that is ending (killed, crashed, quitting) may still hold the lock and its socket for a
// moment, long enough for a connection to wait in its backlog; it never reads it, and a start that
// took that for a handover would end with nothing shown.
std::expected<bool, ShellError> hand_over(const std::filesystem::path& socket_path, const Handover& self) {
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  nlohmann::json message{{"argv", self.argv}, {"cwd", self.cwd}};
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(system_error("single-instance socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
  if (!write_all(fd.get(), line)) return false;
  return read_line(fd.get()) == "ok";
}

}  // namespace

std::expected<std::filesystem::path, ShellError> runtime_directory() {
  struct stat info{};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && ::lstat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == ::getuid() && (info.st_mode & 0077) == 0)
    return std::filesystem::path(runtime);
  auto own = platform::runtime_fallback_dir();
  if (!own)
    return std::unexpected(ShellError{
        "no runtime directory: XDG_RUNTIME_DIR is unset or not private, and no private directory could "
        "be made below the cache directory of HOME"});
  return *own;
}

std::expected<std::variant<std::unique_ptr<SingleInstance>, HandedOver>, ShellError> SingleInstance::acquire(
    std::string_view key, const Handover& self, HandoverHandler handler) {
  if (!key_is_safe(key))
    return std::unexpected(ShellError{"single-instance key is not a plain name: " + std::string(key)});
  auto dir = runtime_directory();
  if (!dir) return std::unexpected(dir.error());
  auto lock_path = *dir / (std::string(key) + ".lock");
  auto socket_path = *dir / (std::string(key) + ".sock");

  // The holder removes the lock file when it ends, so a lock file that is no longer the one at the path
  // tells nothing, held or not: try again on the new one.
  auto still_named = [&](int fd) {
    struct stat held{};
    struct stat named{};
    return ::fstat(fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  };
  // A holder that does not take the handover is still starting (between the lock and listening) or
  // ending: ask the lock again until it answers or is free.
  const auto deadline = std::chrono::steady_clock::now() + kHandoverPatience;
  UniqueFd lock;
  while (true) {
    lock = UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return std::unexpected(system_error("cannot open " + lock_path.native()));
    const bool locked = ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno != EWOULDBLOCK)
      return std::unexpected(system_error("cannot lock " + lock_path.native()));
    if (!still_named(lock.get())) continue;
    if (locked) break;
    auto taken = hand_over(socket_path, self);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return HandedOver{};
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected(ShellError{"the running instance holds its lock but does not answer"});
    ::usleep(50'000);
  }

  // We hold the lock, so a socket file left behind is stale.
  ::unlink(socket_path.c_str());
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return std::unexpected(system_error("single-instance socket"));
  mode_t old_mask = ::umask(0077);
  int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  ::umask(old_mask);
  if (bound != 0 || ::listen(listener.get(), 8) != 0)
    return std::unexpected(system_error("cannot listen on " + socket_path.native()));

  return std::unique_ptr<SingleInstance>(
      new SingleInstance(lock.release(), listener.release(), socket_path, lock_path, std::move(handler)));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path,
                               std::filesystem::path lock_path, HandoverHandler handler)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      socket_path_(std::move(socket_path)),
      lock_path_(std::move(lock_path)),
      handler_(std::move(handler)) {
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) wake_fds_[0] = wake_fds_[1] = -1;
  listener_ = std::thread([this] { listen_loop(); });
}

SingleInstance::~SingleInstance() {
  if (wake_fds_[1] >= 0) {
    char byte = 1;
    (void)!::write(wake_fds_[1], &byte, 1);
  } else {
    ::shutdown(listen_fd_, SHUT_RDWR);
  }
  if (listener_.joinable()) listener_.join();
  // Remove the socket and the lock file before letting go of the lock, so the next holder never
  // meets ours and nothing is left behind.
  ::unlink(socket_path_.c_str());
  ::unlink(lock_path_.c_str());
  ::close(listen_fd_);
  for (int fd : wake_fds_)
    if (fd >= 0) ::close(fd);
  ::close(lock_fd_);
}

void SingleInstance::listen_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int ready = ::poll(fds, wake_fds_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) {
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      continue;
    }
    UniqueFd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0) continue;
    // Only processes of this user may hand over.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::getuid())
      continue;
    auto line = read_line(peer.get());
    if (!line) continue;
    auto message = nlohmann::json::parse(*line, nullptr, false);
    if (!message.is_object() || !message.contains("argv") || !message["argv"].is_array() ||
        !message.contains("cwd") || !message["cwd"].is_string())
      continue;
    Handover handover;
    bool valid = true;
    for (const auto& item : message["argv"]) {
      if (!item.is_string()) {
        valid = false;
        break;
      }
      handover.argv.push_back(item.get<std::string>());
    }
    if (!valid) continue;
    handover.cwd = message["cwd"].get<std::string>();
    write_all(peer.get(), "ok\n");
    if (handler_) handler_(std::move(handover));
  }
}

}  // namespace vir::shell
