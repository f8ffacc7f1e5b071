/*
 * Creates a directory tree for one test, points the home and XDG variables into it, and undoes
 * both at the end. The directories exist before a variable changes. Each change goes through
 * set_env, which remembers the value found first, and the destructor restores those values before
 * it deletes the tree.
 */
#include "support/temp_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vir::test {
namespace {

namespace fs = std::filesystem;

// Unset and empty stay distinct, so a variable that was unset is unset again rather than restored
// as empty.
std::optional<std::string> current_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void put_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Tests may leave directories without write or search permission behind; give them back before the
// removal so the tree always goes. Symbolic links are not followed.
void make_removable(const fs::path& root) {
  std::error_code error;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // The iterator descends only after this step, so a directory left with mode 0000 gets its
    // owner bits back before it is opened.
    if (it->is_directory(error) && !it->is_symlink(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
}

}  // namespace

TempHome::TempHome() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vir-test-home-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("TempHome: mkdtemp failed");
  root_ = fs::path(buffer.data());
  for (const fs::path& dir : {home(), config_home(), data_home(), cache_home(), runtime_dir()}) {
    fs::create_directory(dir);
  }
  // create_directory is subject to the umask and commonly gives 0755, while the XDG rules demand
  // 0700 for the runtime directory.
  fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
  set_env("HOME", home().string());
  set_env("XDG_CONFIG_HOME", config_home().string());
  set_env("XDG_DATA_HOME", data_home().string());
  set_env("XDG_CACHE_HOME", cache_home().string());
  set_env("XDG_RUNTIME_DIR", runtime_dir().string());
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) put_variable(name, value);
  make_removable(root_);
  std::error_code error;
  fs::remove_all(root_, error);
}

void TempHome::set_env(const std::string& name, std::optional<std::string> value) {
  // try_emplace keeps the first entry: a variable changed from "a" to "b" and then "c" is restored
  // to "a".
  saved_.try_emplace(name, current_value(name));
  put_variable(name, value);
}

}  // namespace vir::test
