/*
 * Runs the minisign program as a child process to make key pairs and signature files, and hands
 * their text back to tests. Construction creates a temporary directory and a first key pair in it.
 * Signing writes the message there, runs the tool on it and reads the signature file back. The
 * file names are fixed, so calls on one object replace each other's files and must not overlap.
 * run_program reports only success or failure, and the class turns a failed run into an exception.
 */
#include "support/minisign_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/codec.h"
#include "platform/crypto.h"

extern char** environ;

namespace vir::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMinisign = "/usr/bin/minisign";

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

bool run_program(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer into argv_storage, so it has to be complete by now: growing it later could
  // move the strings and leave argv dangling.
  for (auto& argument : argv_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No terminal to prompt on: a tool that asks for a password fails instead of waiting.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and may leave pid unset on failure, so there is no
  // child to wait for.
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by a signal counts as a failure; WEXITSTATUS has a meaning only after a normal
  // exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string base64_of(const std::string& text) {
  return platform::base64_encode(platform::byte_span(text), platform::Base64Variant::Standard);
}

MinisignTool::MinisignTool() {
  if (::access(kMinisign, X_OK) != 0)
    throw std::runtime_error(
        "minisign is not installed: apt-get install -y --no-install-recommends minisign");
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vir-minisign-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("MinisignTool: mkdtemp failed");
  directory_ = pattern;
  generate_key();
}

MinisignTool::~MinisignTool() {
  std::error_code error;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(directory_, error);
}

void MinisignTool::generate_key() {
  std::error_code error;
  // minisign -G refuses to overwrite an existing secret key, so the old pair goes first. On the
  // first call there is nothing to remove, which fs::remove does not treat as an error.
  fs::remove(directory_ / "key.pub", error);
  fs::remove(directory_ / "key.sec", error);
  if (!run_program(kMinisign, {"-G", "-W", "-p", (directory_ / "key.pub").string(), "-s",
                               (directory_ / "key.sec").string()}))
    throw std::runtime_error("minisign -G failed");
}

std::string MinisignTool::public_key_file() const { return read_text(directory_ / "key.pub"); }

std::string MinisignTool::public_key_base64() const { return base64_of(public_key_file()); }

std::string MinisignTool::sign(const std::string& bytes, Algorithm algorithm,
                               const std::string& trusted_comment) const {
  const fs::path message = directory_ / "message";
  const fs::path signature = directory_ / "message.minisig";
  write_text(message, bytes);
  std::error_code error;
  // With the previous signature gone, the text read at the end can only come from this run.
  fs::remove(signature, error);
  std::vector<std::string> arguments{"-S",
                                     "-s",
                                     (directory_ / "key.sec").string(),
                                     "-m",
                                     message.string(),
                                     "-x",
                                     signature.string(),
                                     "-t",
                                     trusted_comment};
  // The legacy format signs the message itself, the prehashed one a hash of it.
  if (algorithm == Algorithm::Legacy) arguments.push_back("-l");
  if (!run_program(kMinisign, arguments)) throw std::runtime_error("minisign -S failed");
  return read_text(signature);
}

std::string MinisignTool::sign_base64(const std::string& bytes, Algorithm algorithm) const {
  return base64_of(sign(bytes, algorithm));
}

}  // namespace vir::test
