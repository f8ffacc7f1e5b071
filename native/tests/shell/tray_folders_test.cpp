// The tray icon folders a killed program leaves in the runtime directory, cleared at the next start.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/gtk_tray.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBundle = "de.zez-ov.cti.test";

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(TrayFolders, OnlyTheFoldersOfEndedProcessesOfTheBundleGo) {
  std::string pattern = (fs::temp_directory_path() / "vir-tray-folders-XXXXXX").native();
  const fs::path runtime = ::mkdtemp(pattern.data());
  const std::string ended = std::to_string(ended_process());
  const std::string bundle = std::string(kBundle) + "-tray-";

  struct Entry {
    std::string name;
    bool folder;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {bundle + ended, true, false},
      {bundle + std::to_string(::getpid()), true, true},   // this process's own
      {bundle + std::to_string(::getppid()), true, true},  // another process that runs
      {"de.zez-ov.cti-tray-" + ended, true, true},         // another bundle's
      {std::string(kBundle) + ".extra-tray-" + ended, true, true},
      {bundle + ended + "x", true, true},
      {bundle + "0" + ended, true, true},
      {bundle, true, true},
      {bundle + "-" + ended, true, true},
      {bundle + "99999999999999999999", true, true},
      {std::string(kBundle) + ".lock", false, true},
      {std::string(kBundle) + ".sock", false, true},
  };
  for (const auto& entry : entries) {
    if (entry.folder) {
      fs::create_directory(runtime / entry.name);
      std::ofstream(runtime / entry.name / "rir-cti-background-runtime.png") << "png";
    } else {
      std::ofstream(runtime / entry.name) << "";
    }
  }
  // A link by an ended process's name is not followed, nor removed.
  const std::string linked = std::to_string(ended_process());
  fs::create_directory(runtime / "kept");
  fs::create_directory_symlink(runtime / "kept", runtime / (bundle + linked));

  shell::remove_orphaned_tray_folders(runtime, kBundle);

  for (const auto& entry : entries) EXPECT_EQ(fs::exists(runtime / entry.name), entry.stays) << entry.name;
  EXPECT_TRUE(fs::is_symlink(runtime / (bundle + linked)));
  EXPECT_TRUE(fs::is_directory(runtime / "kept"));
  fs::remove_all(runtime);
}

TEST(TrayFolders, AMissingRuntimeDirectoryIsNoFailure) {
  shell::remove_orphaned_tray_folders(fs::temp_directory_path() / "vir-tray-folders-none" / "runtime",
                                      kBundle);
}

}  // namespace
}  // namespace vir::test
