/*
 * Checks the on-disk session journal and its lease file across real process boundaries. A test
 * starts its own program again, filtered to the helper test, and passes an action, a path and a
 * ready file through environment variables. The helper takes a lease or creates a journal, then
 * answers through its exit status and the text of the ready file. The parent waits for that answer
 * before it compares it with what is left in the journal directory.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "journal/call_journal.h"
#include "platform/codec.h"
#include "support/call_journal_harness.h"
#include "support/eventually.h"
#include "support/temp_home.h"

extern char** environ;

namespace vir::test {
namespace {

namespace fs = std::filesystem;
using call_journal::session::lock_lease;

// The session journals of other processes are tested against real other processes: this test
// program started again, running only the helper below, so that no SQLite state is shared with it.
constexpr const char* kHelperAction = "VIR_JOURNAL_HELPER_ACTION";
constexpr const char* kHelperPath = "VIR_JOURNAL_HELPER_PATH";
constexpr const char* kHelperReady = "VIR_JOURNAL_HELPER_READY";
// Both codes lie outside 0 to 3, which the helper uses for its other outcomes, so a refused lease
// cannot be mistaken for a failed run.
constexpr int kLeaseTaken = 20;
constexpr int kLeaseRefused = 21;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

void signal_ready() { std::ofstream(environment(kHelperReady)) << "ready"; }

// The branches end in std::_Exit or a signal, so control does not return to gtest and its result
// is not reported; the parent sees the status alone.
TEST(SessionJournalHelper, Run) {
  const std::string action = environment(kHelperAction);
  if (action.empty()) GTEST_SKIP() << "runs only as a helper process";
  const fs::path path = environment(kHelperPath);
  if (action == "probe") {
    auto lease = lock_lease(path, 0);
    std::_Exit(lease ? kLeaseTaken
                     : (lease.error() == kCallJournalSessionLeaseUnavailable ? kLeaseRefused : 1));
  }
  if (action == "hold-maintenance") {
    auto lease = lock_lease(path / "maintenance.sqlite3", 2);
    if (!lease) std::_Exit(1);
    signal_ready();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(0);
  }
  if (action == "crash" || action == "create-and-drop") {
    auto journal = SessionJournal::create(path);
    if (!journal) std::_Exit(1);
    auto db = call_journal::open_journal_path(journal->journal_path());
    // The insert gives the write-ahead log content, so a killed process leaves a -wal file behind
    // for the next one to remove.
    if (!db || !db->execute("INSERT INTO call_journal VALUES ('a', 'b', 1, x'00', x'00', 1)")) std::_Exit(2);
    std::ofstream(environment(kHelperReady)) << journal->journal_path().string();
    if (action == "crash") ::raise(SIGKILL);  // no clean-up of any kind, the database still open
    // Assigning an error destroys the open database first, so the connection is closed before the
    // journal deletes its files.
    db = std::unexpected(kCallJournalUnavailable);
    journal = std::unexpected(kCallJournalUnavailable);  // dropped: its files go
    std::_Exit(0);
  }
  std::_Exit(3);
}

// Owns one child process: unless wait has already collected it, the destructor kills and reaps it,
// so a failed assertion leaves no helper running.
struct Helper {
  pid_t pid = -1;
  fs::path ready;
  ~Helper() {
    // The test for a positive pid matters because kill with -1 signals every process the user may
    // signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The helper's exit status, or -signal when it was killed.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The pid is free for reuse once reaped, so it is cleared to keep the destructor from killing
    // a stranger.
    pid = -1;
    // An exit with 21 comes back as 21 and a death by SIGKILL as -9, so the two ranges cannot
    // overlap.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  bool wait_ready() {
    return eventually([&] { return fs::exists(ready); }, std::chrono::seconds(30));
  }
  std::string ready_text() {
    std::ifstream in(ready);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

std::unique_ptr<Helper> start_helper(const std::string& action, const fs::path& path, const fs::path& ready) {
  auto helper = std::make_unique<Helper>();
  helper->ready = ready;
  // These strings own the bytes that env points into, so the vector must stay complete and
  // unchanged until posix_spawn returns.
  std::vector<std::string> env_text = {std::string(kHelperAction) + "=" + action,
                                       std::string(kHelperPath) + "=" + path.string(),
                                       std::string(kHelperReady) + "=" + ready.string()};
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  // The inherited variables come after the helper's own, so a lookup from the front finds the
  // helper's values first.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SessionJournalHelper.Run";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // A failed spawn leaves the pid unspecified, so it is reset to the value the destructor ignores.
  if (::posix_spawn(&helper->pid, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) helper->pid = -1;
  return helper;
}

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

class SessionJournalTest : public ::testing::Test {
 protected:
  TempHome home;
  fs::path directory = home.runtime_dir() / "vir-evazove-journal-v2" / std::string(kTestBundle);
};

TEST_F(SessionJournalTest, AnotherProcessCannotTakeALiveSessionLease) {
  auto journal = SessionJournal::create(directory);
  ASSERT_TRUE(journal);
  EXPECT_EQ(file_mode(directory), 0700u);
  EXPECT_EQ(file_mode(journal->lease_path()), 0600u);
  auto probe = start_helper("probe", journal->lease_path(), home.root() / "ready");
  EXPECT_EQ(probe->wait(), kLeaseRefused);
  // Within the process too: a second connection cannot take it.
  EXPECT_EQ(lock_lease(journal->lease_path(), 0).error(), kCallJournalSessionLeaseUnavailable);

  // Copied first, because the journal that supplies the path is gone after the next line.
  const fs::path lease = journal->lease_path();
  journal = std::unexpected(kCallJournalUnavailable);  // dropped: files deleted, lease released
  EXPECT_FALSE(fs::exists(lease));
  fs::path again = directory / "free.lease";
  auto free_probe = start_helper("probe", again, home.root() / "ready2");
  EXPECT_EQ(free_probe->wait(), kLeaseTaken);
}

TEST_F(SessionJournalTest, TheNextProcessRemovesTheJournalOfAProcessThatCrashed) {
  auto crashed = start_helper("crash", directory, home.root() / "ready");
  EXPECT_EQ(crashed->wait(), -SIGKILL);
  const fs::path left = crashed->ready_text();
  ASSERT_FALSE(left.empty());
  fs::path lease = left;
  lease.replace_extension(".lease");
  ASSERT_TRUE(fs::exists(left));
  ASSERT_TRUE(fs::exists(lease));
  ASSERT_TRUE(fs::exists(call_journal::journal_sidecar(left, "-wal")));

  auto journal = SessionJournal::create(directory);
  ASSERT_TRUE(journal) << journal.error().text;
  EXPECT_NE(journal->journal_path(), left);
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_FALSE(fs::exists(call_journal::journal_sidecar(left, suffix)));
  EXPECT_FALSE(fs::exists(lease));
  // What remains is the maintenance lease file and the new journal's lease (with SQLite's journal of
  // the held lock); nothing of the crashed process.
  const std::string lease_name = journal->lease_path().filename().string();
  // The new journal's database is absent from this set because create does not make it; the file
  // appears with open_journal_path.
  EXPECT_EQ(names_in(directory),
            (std::set<std::string>{"maintenance.sqlite3", lease_name, lease_name + "-journal"}));
}

TEST_F(SessionJournalTest, ALiveProcessKeepsItsJournalWhileAnotherComesAndGoes) {
  auto mine = SessionJournal::create(directory);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(call_journal::open_journal_path(mine->journal_path()));
  auto other = start_helper("create-and-drop", directory, home.root() / "ready");
  EXPECT_EQ(other->wait(), 0);
  EXPECT_TRUE(fs::exists(mine->journal_path()));
  EXPECT_TRUE(fs::exists(mine->lease_path()));
  const fs::path theirs = other->ready_text();
  EXPECT_FALSE(fs::exists(theirs));
}

TEST_F(SessionJournalTest, OnlyCanonicalLeaseFilesCountAsAbandoned) {
  ASSERT_TRUE(SessionJournal::create(directory));  // makes the directory
  const std::string uuid = "0b7e8f7e-3d9c-4a51-9b1e-6f2d3c4b5a69";
  const std::vector<std::string> foreign = {
      "0B7E8F7E-3D9C-4A51-9B1E-6F2D3C4B5A69.lease",  // upper case
      uuid + ".LEASE",
      "{" + uuid + "}.lease",
      "0b7e8f7e3d9c4a519b1e6f2d3c4b5a69.lease",  // unhyphenated
      "urn:uuid:" + uuid + ".lease",
      "not-a-uuid.lease",
      ".lease",
  };
  for (const std::string& name : foreign) std::ofstream(directory / name) << "";
  // This name and that of the link below are canonical, so their file type alone must keep them
  // from being swept.
  fs::create_directory(directory / ("1b7e8f7e-3d9c-4a51-9b1e-6f2d3c4b5a69.lease"));
  const fs::path target = home.root() / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, directory / ("2b7e8f7e-3d9c-4a51-9b1e-6f2d3c4b5a69.lease"));
  // A database without a lease file is never touched.
  std::ofstream(directory / (uuid + ".sqlite3")) << "orphan";

  auto journal = SessionJournal::create(directory);
  ASSERT_TRUE(journal);
  const auto names = names_in(directory);
  for (const std::string& name : foreign) EXPECT_TRUE(names.contains(name)) << name;
  EXPECT_TRUE(names.contains("1b7e8f7e-3d9c-4a51-9b1e-6f2d3c4b5a69.lease"));
  EXPECT_TRUE(names.contains("2b7e8f7e-3d9c-4a51-9b1e-6f2d3c4b5a69.lease"));
  EXPECT_TRUE(names.contains(uuid + ".sqlite3"));
  EXPECT_TRUE(fs::exists(target));

  // A symbolic link at a lease path is never taken as a lease.
  fs::create_symlink(target, directory / "link.lease");
  EXPECT_EQ(lock_lease(directory / "link.lease", 0).error(), kCallJournalSessionLeaseUnavailable);
}

TEST_F(SessionJournalTest, TheDirectoryMustBeARealPrivateDirectory) {
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(directory.parent_path());
  fs::create_directory_symlink(elsewhere, directory);
  EXPECT_EQ(SessionJournal::create(directory).error(), kCallJournalPathUnavailable);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(directory);
  fs::create_directory(directory);
  // Set explicitly, because the mode after create_directory depends on the umask; create must
  // refuse 0755.
  fs::permissions(directory, fs::perms(0755));
  EXPECT_EQ(SessionJournal::create(directory).error(), kCallJournalPathUnavailable);
}

TEST_F(SessionJournalTest, ABusyMaintenanceLeaseFailsTheCreationAfterTwoSeconds) {
  ASSERT_TRUE(SessionJournal::create(directory));
  auto holder = start_helper("hold-maintenance", directory, home.root() / "ready");
  // The lease has to be held before the clock starts, or the creation could win it.
  ASSERT_TRUE(holder->wait_ready());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(SessionJournal::create(directory).error(), kCallJournalSessionLeaseUnavailable);
  // The lower bound leaves 100 ms of slack under two seconds, and there is no upper bound, so a
  // slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
}

TEST_F(SessionJournalTest, AnUndeletableAbandonedFileFailsTheCreationAndIsRetriedLater) {
  auto crashed = start_helper("crash", directory, home.root() / "ready");
  ASSERT_EQ(crashed->wait(), -SIGKILL);
  const fs::path left = crashed->ready_text();
  const fs::path shm = call_journal::journal_sidecar(left, "-shm");
  fs::remove(shm);
  // A non-empty directory in place of the -shm file cannot be removed by a plain file deletion,
  // which makes the sweep fail.
  fs::create_directories(shm / "child");
  EXPECT_EQ(SessionJournal::create(directory).error(), kCallJournalDeleteFailed);
  fs::remove_all(shm);
  // Once the obstacle is gone the same call goes through, and by then the crashed process's
  // database must be deleted.
  auto journal = SessionJournal::create(directory);
  ASSERT_TRUE(journal);
  EXPECT_FALSE(fs::exists(left));
}

}  // namespace
}  // namespace vir::test
