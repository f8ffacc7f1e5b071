// Restart re-executes the program after the exit clean-up; the restarted program is this test binary
// running only the disabled child case, which reports whether it became the single instance.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/headless.h"
#include "shell/plugins.h"

namespace vir::test {
namespace {

constexpr const char* kMarkerVariable = "VIR_RESTART_MARKER";
constexpr const char* kKeyVariable = "VIR_RESTART_KEY";

TEST(ProcessChild, DISABLED_AfterRestart) {
  const char* marker = std::getenv(kMarkerVariable);
  const char* key = std::getenv(kKeyVariable);
  ASSERT_TRUE(marker != nullptr && key != nullptr);
  auto acquired = shell::SingleInstance::acquire(key, shell::Handover{{"again"}, "/"}, nullptr);
  bool primary = acquired && std::holds_alternative<std::unique_ptr<shell::SingleInstance>>(*acquired);
  std::ofstream(marker) << (primary ? "first instance" : "handed over");
}

TEST(Process, RestartStartsTheProgramAgainAfterReleasingTheSingleInstanceLock) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vir-restart-XXXXXX").native();
  std::filesystem::path runtime = ::mkdtemp(pattern.data());
  ::chmod(runtime.c_str(), 0700);
  auto marker = runtime / "marker";
  std::string key = "vir-test-restart-" + std::to_string(::getpid());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv(kMarkerVariable, marker.c_str(), 1);
    ::setenv(kKeyVariable, key.c_str(), 1);
    shell::ApplicationConfig config;
    config.plugins.single_instance.key = key;
    config.argv = {std::filesystem::read_symlink("/proc/self/exe").native(),
                   "--gtest_filter=ProcessChild.DISABLED_AfterRestart", "--gtest_also_run_disabled_tests"};
    auto backend = std::make_unique<shell::HeadlessBackend>();
    auto* loop = backend.get();
    auto app = shell::ApplicationBuilder().build(config, std::move(backend));
    if (!app) ::_exit(91);
    loop->post([&] { (*app)->restart(); });
    (*app)->run();
    ::_exit(92);  // reached only when the program could not be started again
  }

  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::stringstream text;
  text << std::ifstream(marker).rdbuf();
  std::error_code ignored;
  std::filesystem::remove_all(runtime, ignored);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text.str(), "first instance");
}

}  // namespace
}  // namespace vir::test
