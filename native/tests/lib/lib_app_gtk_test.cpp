// The real program (the test flavour's vir-evazove beside this test) on the X display of the session:
// scripts/with-session gives it Xvfb, a private D-Bus and its own HOME.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/fake_status_notifier_watcher.h"

// Xlib last: its macros (None, Bool, Status) would break the test framework's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace vir::test {
namespace {

using namespace std::chrono_literals;

std::filesystem::path program_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vir-evazove";
}

// One started program with its standard error collected; killed and reaped when it goes.
class Program {
 public:
  // `extra_environment` entries ("NAME=value") replace inherited ones of the same name.
  explicit Program(std::vector<std::string> extra_environment) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      bool replaced = std::ranges::any_of(
          extra_environment, [&](const std::string& extra) { return name_of(extra) == name_of(*entry); });
      if (!replaced) environment.emplace_back(*entry);
    }
    for (auto& entry : extra_environment) environment.push_back(std::move(entry));
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    std::string path = program_path();
    char* argv[] = {path.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    stderr_fd_ = pipe_fds[0];
  }

  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      if (!wait_for_exit(10s)) {
        ::kill(pid_, SIGKILL);
        wait_for_exit(10s);
      }
    }
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
  }

  bool started() const { return pid_ > 0; }
  bool running() {
    poll_exit();
    return pid_ > 0 && !status_;
  }

  // The exit status when the program ends within `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
    eventually([&] { return poll_exit(); }, timeout, 20ms);
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

  // Everything written to standard error so far (all of it once the program has ended).
  const std::string& error_output() {
    char buffer[4096];
    while (true) {
      pollfd descriptor{stderr_fd_, POLLIN, 0};
      if (::poll(&descriptor, 1, 0) <= 0) break;
      ssize_t got = ::read(stderr_fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      error_output_.append(buffer, static_cast<std::size_t>(got));
    }
    return error_output_;
  }

 private:
  bool poll_exit() {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    error_output();
    return status_.has_value();
  }

  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  std::string error_output_;
};

struct FoundWindow {
  Window id;
  int x, y, width, height;
  std::optional<std::pair<int, int>> min_size;
};

class AppGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr)
      GTEST_SKIP() << "needs an X display (run under scripts/with-session)";
    // A busy X server can refuse a connection for a moment; try for a while.
    eventually(
        [&] {
          display_ = XOpenDisplay(nullptr);
          return display_ != nullptr;
        },
        10s, 100ms);
    ASSERT_NE(display_, nullptr);
    // The program's windows come and go while the tree is walked; a window that vanished between
    // listing and reading it is not an error of the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    static int run = 0;
    key_ = "VIR_TEST_SINGLE_INSTANCE_KEY=app-gtk-test-" + std::to_string(::getpid()) + "-" +
           std::to_string(++run);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // Top-level windows (any depth) whose class is `wm_class` and that are mapped.
  std::vector<FoundWindow> windows_of_class(const std::string& wm_class) {
    std::vector<FoundWindow> found;
    walk(DefaultRootWindow(display_), wm_class, found);
    return found;
  }

  std::optional<FoundWindow> wait_for_main_window(Program& program, std::chrono::seconds timeout) {
    std::optional<FoundWindow> found;
    eventually(
        [&] {
          if (!program.running()) return true;
          for (const FoundWindow& window : windows_of_class("vir-evazove")) {
            if (window.width > 100) {
              found = window;
              return true;
            }
          }
          return false;
        },
        timeout, 100ms);
    return found;
  }

  // From here on the X server tells this connection when a top-level window is mapped or unmapped.
  void watch_top_level_windows() {
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }

  // As the window manager does when the user closes the window.
  void ask_to_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  // Waits for the MapNotify or UnmapNotify of a top-level window (after watch_top_level_windows).
  bool wait_for_mapping(Window window, int type, std::chrono::seconds timeout) {
    bool seen = false;
    return eventually(
        [&] {
          while (!seen && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            seen = (event.type == MapNotify && type == MapNotify && event.xmap.window == window) ||
                   (event.type == UnmapNotify && type == UnmapNotify && event.xunmap.window == window);
          }
          return seen;
        },
        timeout,
        [&] {
          pollfd connection{ConnectionNumber(display_), POLLIN, 0};
          ::poll(&connection, 1, 100);
        });
  }

  int screen_width() { return DisplayWidth(display_, DefaultScreen(display_)); }
  int screen_height() { return DisplayHeight(display_, DefaultScreen(display_)); }

  Display* display_ = nullptr;
  std::string key_;

 private:
  void walk(Window window, const std::string& wm_class, std::vector<FoundWindow>& found) {
    XClassHint hint{};
    if (XGetClassHint(display_, window, &hint) != 0) {
      bool matches = hint.res_name != nullptr && wm_class == hint.res_name;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      XWindowAttributes attributes{};
      if (matches && XGetWindowAttributes(display_, window, &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        Window child;
        int x = 0, y = 0;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        FoundWindow entry{window, x, y, attributes.width, attributes.height, std::nullopt};
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(display_, window, &hints, &supplied) != 0 && (hints.flags & PMinSize))
          entry.min_size = std::pair{hints.min_width, hints.min_height};
        found.push_back(entry);
      }
    }
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return;
    for (unsigned i = 0; i < count; ++i) walk(children[i], wm_class, found);
    if (children) XFree(children);
  }
};

TEST_F(AppGtkTest, StartsWithTheMainWindowCentredAtItsConfiguredSize) {
  Program program({key_});
  ASSERT_TRUE(program.started());
  auto main = wait_for_main_window(program, 60s);
  ASSERT_TRUE(main.has_value()) << program.error_output();
  EXPECT_EQ(main->width, 1100);
  EXPECT_EQ(main->height, 720);
  ASSERT_TRUE(main->min_size.has_value());
  EXPECT_EQ(main->min_size->first, 760);
  EXPECT_EQ(main->min_size->second, 520);
  // Xvfb has no window manager, so the requested position is where the window is.
  EXPECT_NEAR(main->x, (screen_width() - 1100) / 2, 1);
  EXPECT_NEAR(main->y, (screen_height() - 720) / 2, 1);
  EXPECT_TRUE(program.running());
}

TEST_F(AppGtkTest, ASecondStartHandsOverAndEndsWithStatusZero) {
  Program first({key_});
  ASSERT_TRUE(first.started());
  auto main = wait_for_main_window(first, 60s);
  ASSERT_TRUE(main.has_value()) << first.error_output();
  // Closed to the tray first, so that the main window showing again says the hand-over was handled.
  watch_top_level_windows();
  ask_to_close(main->id);
  ASSERT_TRUE(wait_for_mapping(main->id, UnmapNotify, 30s)) << "closing did not hide the main window";

  // Well within a second on an idle machine; the margin is for a loaded one.
  auto started = std::chrono::steady_clock::now();
  Program second({key_});
  ASSERT_TRUE(second.started());
  auto status = second.wait_for_exit(15s);
  ASSERT_TRUE(status.has_value()) << "the second start did not end";
  EXPECT_EQ(*status, 0) << second.error_output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

  EXPECT_TRUE(first.running());
  ASSERT_TRUE(wait_for_mapping(main->id, MapNotify, 30s)) << "the hand-over did not show the main window";
  XSync(display_, False);
  int big_windows = 0;
  for (const FoundWindow& window : windows_of_class("vir-evazove"))
    if (window.width > 100) ++big_windows;
  EXPECT_EQ(big_windows, 1) << "the second start must not open a window of its own";
}

TEST_F(AppGtkTest, AForbiddenBundleIdentifierStopsWithTheSetupLine) {
  Program program({key_, "VIR_TEST_BUNDLE_IDENTIFIER=de.zez-ov.cti.testing"});
  ASSERT_TRUE(program.started());
  auto status = program.wait_for_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the program kept running";
  EXPECT_NE(*status, 0);
  std::istringstream lines(program.error_output());
  std::vector<std::string> setup_lines;
  for (std::string line; std::getline(lines, line);)
    if (line.find("Failed to setup app") != std::string::npos) setup_lines.push_back(line);
  ASSERT_EQ(setup_lines.size(), 1u) << program.error_output();
  EXPECT_EQ(setup_lines.front(),
            "Failed to setup app: error encountered during setup hook: "
            "CREDENTIAL_VAULT_BUNDLE_IDENTIFIER_FORBIDDEN");
}

TEST_F(AppGtkTest, AFailingApplicationContextEndsWithStatus101AndOneLine) {
  Program program({key_, "VIR_TEST_APPLICATION_CONTEXT_FAILURE=broken version"});
  ASSERT_TRUE(program.started());
  auto status = program.wait_for_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the program kept running";
  EXPECT_EQ(*status, 101);
  EXPECT_EQ(program.error_output(),
            "the generated application context failed during creation: broken version\n");
}

// Starts the program on a bus of the test's own with a fake tray host, clicks "Beenden" in its tray
// menu and expects it to end with status zero.
void expect_beenden_in_the_tray_menu_ends_the_program(const std::string& key,
                                                      std::vector<std::string> extra_environment) {
  // A bus of this test's own, so that no other test's watcher takes the program's registration.
  PrivateSessionBus bus;
  ASSERT_NE(bus.connection(), nullptr) << "no private session bus";
  FakeStatusNotifierWatcher watcher(bus.connection(), "Beenden");
  ASSERT_EQ(watcher.failure(), "");
  auto iterate_until = [](auto done, std::chrono::seconds timeout) {
    return eventually(done, timeout, [] {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(10ms);
    });
  };
  ASSERT_TRUE(iterate_until([&] { return watcher.name_owned(); }, 30s));

  extra_environment.push_back(key);
  extra_environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  Program program(std::move(extra_environment));
  ASSERT_TRUE(program.started());
  iterate_until([&] { return watcher.clicked() || !watcher.failure().empty() || !program.running(); }, 90s);
  ASSERT_TRUE(watcher.clicked()) << "failure: " << watcher.failure() << "; item: " << watcher.item_path()
                                 << "; program " << (program.running() ? "running" : "ended") << "\n"
                                 << program.error_output();
  EXPECT_EQ(watcher.labels(), (std::vector<std::string>{"Vir-Evazove öffnen", "Beenden"}));

  // Keep answering on the bus while the program quits.
  std::optional<int> status;
  iterate_until(
      [&] {
        status = program.wait_for_exit(0ms);
        return status.has_value();
      },
      60s);
  ASSERT_TRUE(status.has_value()) << "the program kept running after Beenden";
  EXPECT_EQ(*status, 0) << program.error_output();
}

TEST_F(AppGtkTest, BeendenInTheTrayMenuEndsTheProgramWithStatusZero) {
  expect_beenden_in_the_tray_menu_ends_the_program(key_, {});
}

// The indicator, seeing the watcher before its own bus connection, never registers by itself; the
// program builds it again and the tray appears all the same.
TEST_F(AppGtkTest, TheTrayAppearsWhenItsIndicatorSeesTheWatcherBeforeItsBus) {
  std::vector<std::string> environment{std::string("LD_PRELOAD=") + VIR_LATE_INDICATOR_BUS};
  // Under the address sanitizer its runtime must otherwise come first among the preloaded libraries.
  if (const char* options = std::getenv("ASAN_OPTIONS"))
    environment.push_back(std::string("ASAN_OPTIONS=") + options + ":verify_asan_link_order=0");
  expect_beenden_in_the_tray_menu_ends_the_program(key_, std::move(environment));
}

}  // namespace
}  // namespace vir::test
