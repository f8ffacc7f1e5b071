#pragma once

// The GTK backend's vir:// and ipc:// schemes: the app's assets from the application's provider, and
// its pages' IPC calls into the application, each answered exactly once.

#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vir::shell {

class Application;

class GtkSchemeHandlers {
 public:
  // The label of the program's window that shows the view; none for any other view.
  using WindowOfView = std::function<std::optional<std::string>(WebKitWebView*)>;

  GtkSchemeHandlers(Application& app, WindowOfView window_of_view)
      : app_(app), window_of_view_(std::move(window_of_view)) {}
  GtkSchemeHandlers(const GtkSchemeHandlers&) = delete;
  GtkSchemeHandlers& operator=(const GtkSchemeHandlers&) = delete;

  // Registers both schemes on the context, as secure and CORS-enabled; the handlers outlive it.
  void register_on(WebKitWebContext* context);

 private:
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data);

#if VIR_TEST_FLAVOUR
  // The first asset a page asks for (its document), its first script and its first IPC call each
  // print a start mark, and every asset served before that call one mark "asset" with its path and
  // size, so the start-up benchmark can time them and say what the page read first.
  class StartMarks {
   public:
    void asset_requested(std::string_view path);
    void asset_served(std::string_view path, std::size_t bytes);
    void ipc_arrived(std::string_view command);

   private:
    bool request_seen_ = false;
    bool script_seen_ = false;
    bool ipc_seen_ = false;
  };
  StartMarks start_marks_;
#endif

  Application& app_;
  WindowOfView window_of_view_;
};

}  // namespace vir::shell
