/*
 * Exercises the single-instance hand-over, deep links, autostart entries, the URL opener and the
 * asset lookup without a real window; where an application is needed it runs on a HeadlessBackend,
 * whose posted work the test drains itself with run_pending. Tests that touch the desktop's files
 * first make a temporary directory and then point an XDG or HOME variable at it, so that the
 * variable is restored before the directory is removed. Results that come from a listener thread
 * or a launched program are polled for with eventually, up to kWait, and data shared with such a
 * thread is guarded by a mutex.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/unique_fd.h"
#include "shell/asset_protocol.h"
#include "shell/headless.h"
#include "shell/plugins.h"
#include "support/eventually.h"

namespace vir::test {
namespace {

using nlohmann::json;
using platform::UniqueFd;
using shell::HandedOver;
using shell::Handover;
using shell::SingleInstance;

// How long a state another thread brings about may take on a busy machine.
constexpr auto kWait = std::chrono::seconds(20);

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    // mkdtemp writes the final name over the six X characters, so the pattern has to be a
    // modifiable string of our own.
    std::string pattern = (std::filesystem::temp_directory_path() / "vir-shell-XXXXXX").native();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryDirectory() {
    // The error_code form reports a failed removal through the argument instead of throwing out of
    // the destructor.
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points one environment variable at a value for the length of a test.
class ScopedEnv {
 public:
  // Keeps the name as a pointer, so it must outlive the object; the tests pass string literals.
  // The old value is copied before setenv, which may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is unset again, not left as an empty string, since programs
    // may treat the two differently.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A file that does not exist yields an empty string and no error, so the polling tests may call
// this before the file is there.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process id keeps test runs going on at the same time apart, while two calls with the same
// word in one process agree: in process 4242, unique_key("a") gives "vir-test-a-4242" each time.
std::string unique_key(std::string_view what) {
  return "vir-test-" + std::string(what) + "-" + std::to_string(::getpid());
}

// ---------------------------------------------------------------------------------------------------

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheFirst) {
  TemporaryDirectory runtime;
  ::chmod(runtime.path().c_str(), 0700);
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().native());
  std::mutex mutex;
  std::vector<Handover> received;
  auto first =
      SingleInstance::acquire(unique_key("a"), Handover{{"vir-evazove"}, "/"}, [&](Handover handover) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(handover));
      });
  ASSERT_TRUE(first) << first.error().message;
  // The result holds one of two things: an owned SingleInstance when this start is the first, or
  // HandedOver when its arguments went to a running one. Both count as success; an error is
  // separate from either.
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));

  auto second = SingleInstance::acquire(
      unique_key("a"), Handover{{"vir-evazove", "vir-evazove://invitation"}, "/home/x"},
      [](Handover) { ADD_FAILURE() << "the second instance never listens"; });
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  // The hand-over is reported to the second start before the first one's callback need have run,
  // so the test waits for it.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return !received.empty();
      },
      kWait));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(received[0].argv, (std::vector<std::string>{"vir-evazove", "vir-evazove://invitation"}));
    EXPECT_EQ(received[0].cwd, "/home/x");
  }

  // Another key is another program: it starts on its own.
  auto other = SingleInstance::acquire(unique_key("b"), Handover{{"x"}, "/"}, nullptr);
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*other));

  // Once the first lets go (exit, restart), the next start is the first again.
  first->emplace<HandedOver>();
  // The emplace above replaced the owned SingleInstance inside the result and so destroyed it,
  // which frees the key within the same process.
  auto next = SingleInstance::acquire(unique_key("a"), Handover{{"x"}, "/"}, nullptr);
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*next));
}

// A program killed a moment ago may still hold its lock and socket while the kernel ends it: a connection
// waits in the socket's backlog and is never read. A start then must not count that as a handover (and
// end with nothing shown), but take over once the holder is gone.
TEST(SingleInstance, AHolderThatEndsWithoutTakingTheHandoverLeavesTheStartToBeTheFirst) {
  TemporaryDirectory runtime;
  ::chmod(runtime.path().c_str(), 0700);
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().native());
  const std::string key = unique_key("ending");
  // The first round leaves the connection waiting in the backlog; the second accepts it and reads
  // once, but sends no answer. In both the start has to become the first.
  for (const bool reads_the_connection : {false, true}) {
    // The test plays the holder by hand, with the file names that acquire uses for this key:
    // key.lock and key.sock in the runtime directory.
    UniqueFd lock(::open((runtime.path() / (key + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // flock belongs to the open file description, not to the process, so a second open of the same
    // file inside acquire meets this lock although both sides run in one process.
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (runtime.path() / (key + ".sock")).native();
    // The extra byte copies the terminating zero. The whole path has to fit into sun_path, so
    // directory and key must stay short.
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // bind fails when the path already exists. The second round therefore depends on the instance
    // from the first round having removed its socket file when it was destroyed at the end of the
    // loop body.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    // The holder ends a moment after the start has connected: without a word, or after reading what
    // the start sent (a holder that crashes while it takes the handover).
    std::thread holder([&] {
      pollfd waiting{listener.get(), POLLIN, 0};
      // poll returns once a connection is waiting, without accepting it, which is what leaves it
      // unread in the first round.
      ASSERT_EQ(::poll(&waiting, 1, 20'000), 1);
      if (reads_the_connection) {
        UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char buffer[256];
        (void)::recv(peer.get(), buffer, sizeof buffer, 0);
      }
      // For this moment the start is connected while the lock is still held, which is the state
      // under test. Then the socket closes before the lock is released. Closing does not remove
      // the socket's file, so the start also finds a leftover name to deal with.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      listener = UniqueFd();
      lock = UniqueFd();
    });
    auto start = SingleInstance::acquire(key, Handover{{"vir-evazove"}, "/"}, [](Handover) {});
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    holder.join();
    ASSERT_TRUE(start) << start.error().message;
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*start)) << reads_the_connection;
  }
}

TEST(SingleInstance, WithoutARuntimeDirectoryEachHomeHasItsOwnAndNothingIsLeftBehind) {
  TemporaryDirectory root;
  // Saved by hand because ScopedEnv can set a variable for a while but not take it away; the last
  // line of the test puts it back if there was one.
  std::optional<std::string> runtime;
  if (const char* value = std::getenv("XDG_RUNTIME_DIR")) runtime = value;
  ::unsetenv("XDG_RUNTIME_DIR");
  ScopedEnv no_cache("XDG_CACHE_HOME", "");
  const auto home_a = root.path() / "a";
  const auto home_b = root.path() / "b";
  const std::string key = unique_key("home");
  // HOME points at the given directory just while acquire runs and is back to its old value when
  // the lambda returns. The instance must therefore remember its paths to be able to clean up
  // later.
  auto acquire_in = [&](const std::filesystem::path& home) {
    ScopedEnv env("HOME", home.native());
    return SingleInstance::acquire(key, Handover{{"vir-evazove"}, "/"}, [](Handover) {});
  };
  {
    auto first = acquire_in(home_a);
    auto second = acquire_in(home_b);
    ASSERT_TRUE(first && second);
    // A run with another HOME is a program of its own, not a hand-over to the first.
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*second));
    const auto dir = home_a / ".cache" / "vir-evazove-runtime";
    struct stat info{};
    // lstat looks at the entry itself, so a symbolic link in place of the directory would not pass
    // for it. The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be
    // exactly 0700.
    ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(dir / (key + ".sock")));
    EXPECT_TRUE(std::filesystem::exists(dir / (key + ".lock")));
  }
  // Both instances were destroyed at the end of the block above, so their socket and lock files
  // must be gone, while the directory itself may stay.
  for (const auto& home : {home_a, home_b}) {
    const auto dir = home / ".cache" / "vir-evazove-runtime";
    EXPECT_FALSE(std::filesystem::exists(dir / (key + ".sock"))) << home;
    EXPECT_FALSE(std::filesystem::exists(dir / (key + ".lock"))) << home;
  }
  if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
}

// The key becomes part of the lock and socket file names, so "../x" or "a/b" would point outside
// the runtime directory or into another one.
TEST(SingleInstance, KeysThatAreNotPlainNamesAreRefused) {
  for (std::string key : {"", "../x", "a/b", ".hidden", "with space"})
    EXPECT_FALSE(SingleInstance::acquire(key, Handover{}, nullptr)) << key;
}

// ---------------------------------------------------------------------------------------------------

TEST(DeepLink, LaunchAndHandedOverUrlsOfTheSchemesReachTheListener) {
  // The scheme is matched without regard to case, but the URL is returned as it was written and in
  // its original order. The bare word "vir-evazove" names the scheme without being a URL, and so
  // is dropped, as are the option and the https address.
  EXPECT_EQ(
      shell::DeepLinkPlugin::urls_in({"vir-evazove", "--automation", "vir-evazove://invitation",
                                      "https://example.com/", "VIR-EVAZOVE://invitation/", "vir-evazove"},
                                     {"vir-evazove"}),
      (std::vector<std::string>{"vir-evazove://invitation", "VIR-EVAZOVE://invitation/"}));

  TemporaryDirectory runtime;
  ::chmod(runtime.path().c_str(), 0700);
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().native());
  shell::ApplicationConfig config;
  config.bundle_identifier = "de.zez-ov.cti.test";
  config.argv = {"vir-evazove", "vir-evazove://invitation"};
  config.plugins.single_instance.key = unique_key("deep");
  std::mutex mutex;
  std::vector<std::string> second_argv;
  // Runs on the listener thread, hence the mutex around second_argv. The vector opened needs none,
  // because its callback runs on the main thread, here the test's own, inside run_pending.
  config.plugins.single_instance.on_second_instance = [&](shell::Application&, std::vector<std::string> argv,
                                                          std::string) {
    std::lock_guard lock(mutex);
    second_argv = argv;
  };
  config.plugins.deep_link.schemes = {"vir-evazove"};
  auto backend_owner = std::make_unique<shell::HeadlessBackend>();
  // Ownership moves into the application below; the plain pointer stays usable for as long as that
  // application lives.
  auto* backend = backend_owner.get();
  auto app = shell::ApplicationBuilder().build(config, std::move(backend_owner));
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_NE((*app)->deep_link(), nullptr);
  // The launch URL comes from config.argv and can be read right after build, before a listener is
  // set.
  EXPECT_EQ(*(*app)->deep_link()->current(), std::vector<std::string>{"vir-evazove://invitation"});

  std::vector<std::vector<std::string>> opened;
  (*app)->deep_link()->on_open_url([&](shell::Application& app_handle, std::vector<std::string> urls) {
    EXPECT_TRUE(app_handle.on_main_thread());
    opened.push_back(urls);
  });
  // No second application is needed: acquiring the same key with other arguments acts as the
  // second start.
  auto second = SingleInstance::acquire(config.plugins.single_instance.key,
                                        Handover{{"vir-evazove", "vir-evazove://invitation/"}, "/"}, nullptr);
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*second));
  // The listener thread posts the URL to the main thread before it calls the second-instance
  // handler itself, so the two may arrive in either order.
  ASSERT_TRUE(eventually(
      [&] {
        // The listener thread just posts the URL; the callback runs when this call drains the
        // queue, so it has to be repeated on each poll.
        backend->run_pending();
        std::lock_guard lock(mutex);
        return !opened.empty() && !second_argv.empty();
      },
      kWait));
  EXPECT_EQ(opened[0], std::vector<std::string>{"vir-evazove://invitation/"});
  std::lock_guard lock(mutex);
  EXPECT_EQ(second_argv, (std::vector<std::string>{"vir-evazove", "vir-evazove://invitation/"}));
}

TEST(DeepLink, RegistrationWritesADesktopEntryForTheScheme) {
  TemporaryDirectory data;
  ScopedEnv env("XDG_DATA_HOME", data.path().native());
  shell::ApplicationConfig config;
  config.bundle_identifier = "de.zez-ov.cti.test";
  config.product_name = "Vir-Evazove";
  config.plugins.single_instance.enabled = false;
  config.plugins.deep_link.schemes = {"vir-evazove"};
  config.plugins.deep_link.registration = shell::SchemeRegistration::AtStart;
  auto app = shell::ApplicationBuilder().build(config, std::make_unique<shell::HeadlessBackend>());
  ASSERT_TRUE(app) << app.error().message;
  std::string entry = read_text(data.path() / "applications" / "de.zez-ov.cti.test.desktop");
  // The line breaks on both sides make this match a whole line, not the tail or the start of a
  // longer one.
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/vir-evazove;\n"), std::string::npos) << entry;
  // The path is quoted, while %u stands outside the quotes, as it is the field code that the
  // desktop replaces with the URL.
  EXPECT_NE(entry.find("\nExec=\"" + shell::current_executable()->native() + "\" %u\n"), std::string::npos)
      << entry;
}

TEST(DeepLink, AnEntryThatCannotBeWrittenCostsTheRegistrationNotTheStart) {
  // A file where the applications directory belongs: no directory can be made there, root or not.
  TemporaryDirectory data;
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the application is built.
  std::ofstream(data.path() / "applications") << "not a directory";
  ScopedEnv env("XDG_DATA_HOME", data.path().native());
  shell::ApplicationConfig config;
  config.bundle_identifier = "de.zez-ov.cti.test";
  config.product_name = "Vir-Evazove";
  config.argv = {"vir-evazove", "vir-evazove://invitation"};
  config.plugins.single_instance.enabled = false;
  config.plugins.deep_link.schemes = {"vir-evazove"};
  config.plugins.deep_link.registration = shell::SchemeRegistration::AtStart;

  ::testing::internal::CaptureStderr();
  auto app = shell::ApplicationBuilder().build(config, std::make_unique<shell::HeadlessBackend>());
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_NE(logged.find("deep link"), std::string::npos) << logged;
  EXPECT_NE(logged.find((data.path() / "applications").native()), std::string::npos) << logged;
  // The obstacle must survive as it was: registration may not replace a file it did not make.
  EXPECT_EQ(read_text(data.path() / "applications"), "not a directory");
  // The program still reads the URLs it was started with.
  ASSERT_NE((*app)->deep_link(), nullptr);
  EXPECT_EQ(*(*app)->deep_link()->current(), std::vector<std::string>{"vir-evazove://invitation"});
  EXPECT_TRUE(shell::HeadlessBackend::begin(**app));
}

// ---------------------------------------------------------------------------------------------------

TEST(Autostart, EnableWritesAnEntryThatStartsTheProgramWithoutArguments) {
  TemporaryDirectory config_home;
  ScopedEnv env("XDG_CONFIG_HOME", config_home.path().native());
  shell::AutostartPlugin autostart("de.zez-ov.cti.test", "Vir-Evazove");
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  std::string entry = read_text(config_home.path() / "autostart" / "de.zez-ov.cti.test.desktop");
  // The line ends right after the closing quote, so the program is started with no arguments and,
  // unlike the deep link entry, no %u.
  EXPECT_NE(entry.find("\nExec=\"" + shell::current_executable()->native() + "\"\n"), std::string::npos)
      << entry;
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // already off
}

TEST(Autostart, ExecValuesAreQuotedForTheDesktopEntry) {
  EXPECT_EQ(*shell::desktop_exec_value("/opt/Vir Evazove/bin/vir"), "\"/opt/Vir Evazove/bin/vir\"");
  // Two layers of escaping add up. Quoting an Exec argument puts a backslash before $, the
  // backquote, the double quote and the backslash; the string rules of desktop files then double
  // each backslash. So $ ends up with two backslashes before it, and a single backslash becomes
  // four.
  EXPECT_EQ(*shell::desktop_exec_value("/opt/$x`y\"z\\/vir"), "\"/opt/\\\\$x\\\\`y\\\\\"z\\\\\\\\/vir\"");
  EXPECT_FALSE(shell::desktop_exec_value("/opt/a\nb"));
}

// ---------------------------------------------------------------------------------------------------

// An opener that records its arguments, one per line.
struct RecordingOpener {
  // Has to stay the first member, because the two paths below are built from it.
  TemporaryDirectory dir;
  std::filesystem::path program = dir.path() / "open";
  std::filesystem::path record = dir.path() / "opened";
  RecordingOpener() {
    // The script appends, so the lines of several calls pile up in one file, and that file does
    // not exist until the first call. The quoted "$@" keeps each argument whole, spaces included.
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.native() +
                                  "'; done\n";
    ::chmod(program.c_str(), 0700);
  }
};

TEST(Opener, OpenUrlOpensOnlyWhatTheScopeAdmitsInExactlyTheCheckedForm) {
  RecordingOpener opener;
  shell::ApplicationConfig config;
  config.plugins.single_instance.enabled = false;
  config.plugins.opener.program = opener.program.native();
  std::vector<std::string> checked;
  // Notes each URL before judging it, so the list shows which requests got as far as the scope and
  // which were refused earlier.
  config.plugins.opener.scope = [&](std::string_view url) {
    checked.emplace_back(url);
    return url.starts_with("https://app.example.com/oauth/authorize");
  };
  // Lets all commands through, so a 400 below comes from the opener's own checks and not from the
  // access authority.
  struct AllowAll final : shell::AccessAuthority {
    std::optional<std::string> check(std::string_view, std::string_view) const override {
      return std::nullopt;
    }
  };
  config.access = std::make_shared<AllowAll>();
  config.windows.push_back(shell::WindowConfig{.label = "main"});
  auto backend_owner = std::make_unique<shell::HeadlessBackend>();
  auto* backend = backend_owner.get();
  auto app = shell::ApplicationBuilder().build(config, std::move(backend_owner));
  ASSERT_TRUE(app);
  ASSERT_TRUE(shell::HeadlessBackend::begin(**app));

  struct Case {
    json args;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {{{"url", "https://app.example.com/oauth/authorize?client_id=1&state=a%20b"}}, 200},
           {{{"url", "http://app.example.com/oauth/authorize"}}, 400},
           {{{"url", "HTTPS://APP.EXAMPLE.COM/oauth/authorize"}}, 400},           // not in normal form
           {{{"url", "https://app.example.com/oauth/../oauth/authorize"}}, 400},  // not in normal form
           {{{"url", "https://app.example.com/oauth/authorize"}, {"with", "firefox"}}, 400},
           {{{"url", "not a url"}}, 400},
           {{{"url", 5}}, 400}}) {
    auto answer = backend->invoke("main", "plugin:opener|open_url", c.args.dump());
    backend->run_pending();
    EXPECT_EQ(answer->status, c.status) << c.args << " " << answer->body_json;
  }
  // Two of the seven requests got this far. The http address is in normal form and was refused by
  // the scope itself; the upper-case and dotted forms, the extra member "with", the text that is
  // no URL and the number were turned away before it was asked.
  EXPECT_EQ(checked,
            (std::vector<std::string>{"https://app.example.com/oauth/authorize?client_id=1&state=a%20b",
                                      "http://app.example.com/oauth/authorize"}));
  // The opener is a process of its own and may finish later. The shell creates the file before
  // printf writes to it, so the second wait, for the line break, makes sure that the text is
  // there.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(opener.record); }, kWait));
  ASSERT_TRUE(eventually([&] { return read_text(opener.record).ends_with("\n"); }, kWait));
  EXPECT_EQ(read_text(opener.record), "https://app.example.com/oauth/authorize?client_id=1&state=a%20b\n");

  // The native road has no scope and hands on the URL in normal form.
  ASSERT_TRUE((*app)->open_url("HTTPS://Records.Example.com/x/../contact/%7e1"));
  EXPECT_FALSE((*app)->open_url("not a url"));
  ASSERT_TRUE(
      eventually([&] { return read_text(opener.record).find("records") != std::string::npos; }, kWait));
  // Normal form here means a lower-case scheme and host, "/x/../contact" shortened to "/contact",
  // and %7e decoded to "~". The first line is still there because the script appends.
  EXPECT_EQ(read_text(opener.record),
            "https://app.example.com/oauth/authorize?client_id=1&state=a%20b\nhttps://records.example.com/"
            "contact/~1\n");
}

TEST(Opener, ShellMetacharactersReachTheOpenerAsOneArgument) {
  RecordingOpener opener;
  // In a shell command line the semicolon would end the command and $(...) would run another; the
  // record must show the URL unchanged on one line.
  ASSERT_TRUE(shell::launch_opener(opener.program.native(), "https://example.com/a;b$(touch%20x)"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(opener.record); }, kWait));
  ASSERT_TRUE(eventually([&] { return read_text(opener.record).ends_with("\n"); }, kWait));
  EXPECT_EQ(read_text(opener.record), "https://example.com/a;b$(touch%20x)\n");
  EXPECT_FALSE(shell::launch_opener("xdg-open", "https://example.com/"));  // never a PATH lookup
}

// ---------------------------------------------------------------------------------------------------

class FakeAssets final : public shell::AssetProvider {
 public:
  // Public so that a test can take entries away and see what the lookup does without them.
  std::set<std::string> keys{"/index.html", "/assets/app-1a2b3c4d.js", "/assets/app-1a2b3c4d.js.map",
                             "/a b.css",    "/docs/index.html",        "/about.html"};
  std::optional<shell::Asset> lookup(std::string_view key) const override {
    if (!keys.contains(std::string(key))) return std::nullopt;
    // The bytes are the key itself, so a test can read from the answer which entry was served.
    return shell::Asset{"text/plain", std::string(key), std::nullopt};
  }
};

TEST(AssetProtocol, RequestPathsFindTheirAssetOrTheSinglePage) {
  FakeAssets assets;
  struct Case {
    std::string path;
    std::string served;
  };
  // The cases cover an exact key, a trailing slash, percent decoding, an added ".html" and a
  // directory's index.html. Paths that match nothing, such as "/call-popup", get the single page.
  for (const auto& c : std::vector<Case>{{"/", "/index.html"},
                                         {"", "/index.html"},
                                         {"/assets/app-1a2b3c4d.js", "/assets/app-1a2b3c4d.js"},
                                         {"/assets/app-1a2b3c4d.js/", "/assets/app-1a2b3c4d.js"},
                                         {"/assets/app-1a2b3c4d.js.map", "/assets/app-1a2b3c4d.js.map"},
                                         {"/a%20b.css", "/a b.css"},
                                         {"/about", "/about.html"},
                                         {"/docs", "/docs/index.html"},
                                         {"/call-popup", "/index.html"},
                                         {"/settings/", "/index.html"}}) {
    auto asset = shell::find_asset(assets, c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->bytes, c.served) << c.path;
  }
  assets.keys.erase("/index.html");
  // Without /index.html there is nothing to fall back on, so the lookup comes back empty.
  EXPECT_FALSE(shell::find_asset(assets, "/call-popup"));
}

TEST(AssetProtocol, DecodingReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(shell::asset_key("/%C3%A4"), "/\xC3\xA4");
  // 0xFF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD, while %41 decodes to "A".
  // The literal is split because "\xBDA" would be read as one longer hex escape.
  EXPECT_EQ(shell::asset_key("/%FF%41"),
            "/\xEF\xBF\xBD"
            "A");
  // Escapes without two hex digits are kept as they are: "z" is no hex digit, and "%4" ends too
  // early.
  EXPECT_EQ(shell::asset_key("/%zz%4"), "/%zz%4");
  // E2 82 starts a three-byte character whose last byte is absent; each of the two bytes gets a
  // replacement character of its own.
  EXPECT_EQ(shell::valid_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vir::test
