// WebKitWebDriver drives the real main window of a test-flavour shell started with --automation.
// The driver starts this same test binary, which then runs only the disabled child case below.

#include <curl/curl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "shell/application.h"
#include "support/eventually.h"

// Handed to posix_spawn below. The setenv calls come before the spawn, so the driver, and the
// shell it starts, inherit the temporary home and cache directories.
extern char** environ;

namespace vir::test {
namespace {

using nlohmann::json;

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta "
    "charset=\"utf-8\"><title>Vir-Evazove</title></head><body>ok</body></html>";

// Has content for "/index.html" alone and answers nullopt for any other key. The third field is
// the page's content policy, which lets it connect to its own origin and to ipc:.
class PageOnly final : public shell::AssetProvider {
 public:
  std::optional<shell::Asset> lookup(std::string_view key) const override {
    if (key == "/index.html")
      return shell::Asset{"text/html", std::string(kPage), "default-src 'self'; connect-src 'self' ipc:"};
    return std::nullopt;
  }
};

// A nullopt means "allowed", so every command passes for every caller, including the pop-up
// creation that the script below asks for.
class AllowAll final : public shell::AccessAuthority {
 public:
  std::optional<std::string> check(std::string_view, std::string_view) const override { return std::nullopt; }
};

// Started by the driver, never by a plain test run.
TEST(AutomationChild, DISABLED_RunsTheShell) {
  // Dies with the driver, so a failed parent never leaves it behind.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  shell::ApplicationConfig config;
  config.bundle_identifier = "de.zez-ov.cti.test";
  config.product_name = "Vir-Evazove";
  config.version = "0.1.13";
  config.windows.push_back(shell::WindowConfig{.label = "main", .title = "Vir-Evazove", .size = {800, 600}});
  config.assets = std::make_shared<PageOnly>();
  config.access = std::make_shared<AllowAll>();
  config.plugins.single_instance.enabled = false;
  // Written out here because a test body does not get the arguments of main; the flag the driver
  // passes to the process would not reach the shell otherwise.
  config.argv = {"shell_automation_gtk_test", "--automation"};
  auto app = shell::ApplicationBuilder().build(config);
  ASSERT_TRUE(app) << app.error().message;
  // Ends the child after 120 seconds if nothing else has. The raw pointer stays valid while the
  // loop turns, since app is destroyed only after run has returned.
  g_timeout_add_seconds(
      120,
      [](gpointer data) -> gboolean {
        static_cast<shell::Application*>(data)->exit(0);
        return G_SOURCE_REMOVE;
      },
      app->get());
  (*app)->run();
}

// libcurl may call this several times for one answer, so it appends. Returning any number other
// than the bytes received would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request to the driver on loopback; nullopt when it does not answer.
std::optional<json> request(const std::string& method, const std::string& url, const std::string& body = "") {
  CURL* curl = curl_easy_init();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // libcurl keeps only the pointer, so body must live until the transfer is done. The method stays
  // the one set above, even though this option alone would choose POST.
  if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  CURLcode result = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK) return std::nullopt;
  // Parses without exceptions: text that is not JSON is treated like no answer. The HTTP status is
  // not looked at, so an error reply with a JSON body still comes back as a value.
  auto parsed = json::parse(answer, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The port in the zeroed address is 0, which asks the kernel to pick a free one; getsockname reads
// it back, and closing the socket lets the driver bind it.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(Automation, TheDriverSeesTheMainWindowWithItsBridge) {
  const char* required = std::getenv("VIR_REQUIRE_DISPLAY");
  if (std::getenv("DISPLAY") == nullptr && !(required != nullptr && std::string_view(required) == "1"))
    GTEST_SKIP() << "no DISPLAY (set VIR_REQUIRE_DISPLAY=1 to make this fail)";
  if (!std::filesystem::exists("/usr/bin/WebKitWebDriver"))
    GTEST_SKIP() << "WebKitWebDriver is not installed";

  std::string pattern = (std::filesystem::temp_directory_path() / "vir-automation-XXXXXX").native();
  std::filesystem::path home = ::mkdtemp(pattern.data());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  int port = free_loopback_port();
  std::string port_argument = "--port=" + std::to_string(port);
  // The program path is given to posix_spawn separately, so the first entry is just the name the
  // driver sees. The null ends the list.
  const char* driver_argv[] = {"WebKitWebDriver", port_argument.c_str(), "--host=127.0.0.1", nullptr};
  pid_t driver = 0;
  ASSERT_EQ(::posix_spawn(&driver, "/usr/bin/WebKitWebDriver", nullptr, nullptr,
                          const_cast<char**>(driver_argv), environ),
            0);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The spawn returns before the driver listens, so its status is asked for until it answers.
  eventually([&] { return request("GET", base + "/status").has_value(); }, std::chrono::seconds(30),
             std::chrono::milliseconds(100));

  // Resolved here, because the driver would read "/proc/self/exe" as its own program.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").native();
  // The filter picks the child case, but gtest would still skip it as disabled; the second gtest
  // flag makes it run.
  json capabilities{{"capabilities",
                     {{"alwaysMatch",
                       {{"webkitgtk:browserOptions",
                         {{"binary", self},
                          {"args",
                           {"--automation", "--gtest_filter=AutomationChild.DISABLED_RunsTheShell",
                            "--gtest_also_run_disabled_tests"}}}}}}}}};
  auto session = request("POST", base + "/session", capabilities.dump());
  std::string id;
  // A failed session has no sessionId. The id then stays empty, the steps below are left out, and
  // the cleanup still runs.
  if (session && (*session)["value"].contains("sessionId")) id = (*session)["value"]["sessionId"];
  std::optional<json> url, label, handles, popup, all_handles;
  if (!id.empty()) {
    url = request("GET", base + "/session/" + id + "/url");
    label = request("POST", base + "/session/" + id + "/execute/sync",
                    json{{"script", "return window.__VIR_SHELL__.label"}, {"args", json::array()}}.dump());
    handles = request("GET", base + "/session/" + id + "/window/handles");
    // A pop-up made by the page is a related view of main and so a further handle of the session.
    popup = request("POST", base + "/session/" + id + "/execute/async",
                    json{{"script",
                          "const done = arguments[arguments.length - 1];"
                          "window.__VIR_SHELL__.invoke('plugin:webview|create_webview_window',"
                          " { label: 'call-popup', url: '/call-popup' })"
                          ".then((v) => done(v === null ? 'created' : v), (e) => done('failed: ' + e));"},
                         {"args", json::array()}}
                        .dump());
    // The new view may be listed a little after the script is done, so the handles are fetched
    // again until there are two; the last list is kept for the checks.
    eventually(
        [&] {
          all_handles = request("GET", base + "/session/" + id + "/window/handles");
          return all_handles && (*all_handles)["value"].size() == 2;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
    request("DELETE", base + "/session/" + id);
  }
  ::kill(driver, SIGTERM);
  int status = 0;
  ::waitpid(driver, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);

  // The checks come after the cleanup because a failed ASSERT returns at once and would leave the
  // driver running and the directory behind.
  ASSERT_FALSE(id.empty()) << (session ? session->dump() : "no answer from the driver");
  ASSERT_TRUE(url && label && handles);
  EXPECT_EQ((*url)["value"], "vir://localhost/");
  EXPECT_EQ((*label)["value"], "main");
  EXPECT_EQ((*handles)["value"].size(), 1u);
  ASSERT_TRUE(popup && all_handles);
  EXPECT_EQ((*popup)["value"], "created") << *popup;
  EXPECT_EQ((*all_handles)["value"].size(), 2u);
}

}  // namespace
}  // namespace vir::test
