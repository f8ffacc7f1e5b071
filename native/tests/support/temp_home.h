#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vir::test {

// A fresh directory tree standing in for the user's home for one test: HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR point into it while it lives. On destruction the
// variables get their old values back and the tree is removed. The environment is process-wide:
// create it before the test starts threads that read the environment.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config_home() const { return root_ / "config"; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path cache_home() const { return root_ / "cache"; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }

  // Sets (or with nullopt unsets) another variable for the test's lifetime; restored like the rest.
  void set_env(const std::string& name, std::optional<std::string> value);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vir::test
