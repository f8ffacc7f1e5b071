// The real backend: GTK 3 windows, one WebKitWebView each, with the vir:// and ipc:// schemes
// (gtk_scheme_handlers), the tray (gtk_tray) and WebDriver's hooks (gtk_automation) beside it.
// It stays one unit because every operation and signal handler here works on the one window table
// by label, and each Backend operation is a few GTK calls on an entry of it.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <locale.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/dirs.h"
#include "platform/glib_handles.h"
#include "shell/application_internal.h"
#include "shell/asset_protocol.h"
#include "shell/bootstrap.h"
#include "shell/focus_policy.h"
#include "shell/gtk_automation.h"
#include "shell/gtk_callbacks.h"
#include "shell/gtk_scheme_handlers.h"
#include "shell/gtk_tray.h"
#include "shell/gtk_x11_focus.h"
#include "shell/start_marks.h"
#include "shell/web_view_policy.h"

namespace vir::shell {
namespace {

namespace glib = platform::glib;

// Widened before multiplying, so the product cannot overflow an int. 1280 at scale 2 gives 2560,
// and a negative position stays negative.
std::int64_t physical(int logical, int scale) { return static_cast<std::int64_t>(logical) * scale; }

// The program speaks German whatever the user's locale, GTK's own dialogs (the file chooser) and
// WebKit's built-in texts included. Both translate through gettext, which follows LANGUAGE unless the
// messages locale is plain C: the German messages locale when it is installed, else C.UTF-8, which
// glibc always has. Set before GTK reads the locale, and inherited by WebKit's web processes.
void use_german_messages() {
  // The value points into the environment, so it is copied to LANG before LC_ALL is removed.
  if (const char* all = std::getenv("LC_ALL"); all != nullptr && *all != '\0') {
    // LC_ALL would override the messages category; the other categories keep its value through LANG.
    ::setenv("LANG", all, 1);
    ::unsetenv("LC_ALL");
  }
  // A user locale that is not installed would leave every category, the messages too, at plain C.
  if (locale_t chosen = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
      chosen != static_cast<locale_t>(nullptr)) {
    ::freelocale(chosen);
  } else {
    // With these gone the categories follow LANG, set below. LC_MESSAGES is not in the list
    // because it gets its own value in any case.
    for (const char* category :
         {"LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_PAPER", "LC_NAME",
          "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"})
      ::unsetenv(category);
    ::setenv("LANG", "C.UTF-8", 1);
  }
  const char* messages = "C.UTF-8";
  // The locale object is just a probe for whether German is installed. It is freed at once; the
  // environment variables carry the choice to GTK and the child processes.
  if (locale_t german = ::newlocale(LC_MESSAGES_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
      german != static_cast<locale_t>(nullptr)) {
    ::freelocale(german);
    messages = "de_DE.UTF-8";
    // Month and day names of GTK's date picker; the program formats no dates through the C library.
    ::setenv("LC_TIME", messages, 1);
  }
  ::setenv("LC_MESSAGES", messages, 1);
  ::setenv("LANGUAGE", "de_DE:de", 1);
}

class GtkBackend;

// One live window. GTK owns the widgets, and on_destroy erases the entry when the window goes, so
// neither the entry nor its pointers may be kept across a call that can destroy the window.
struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The position and size are the last ones on_configure saw, in logical pixels, kept to tell a
  // move from a resize. They start at 0, so the first configure event reports whatever differs
  // from that.
  int x = 0, y = 0, width = 0, height = 0, scale = 1;
};

// Signal data: the backend and the label, never a pointer into the window table.
struct Binding {
  // Handlers that need the entry look it up by label each time, so one that runs after the entry
  // is erased finds nothing instead of a dangling pointer.
  GtkBackend* backend;
  std::string label;
};

// Belongs to the GTK main thread, except for post. start has to come first: it sets the
// application, the web context, the tray and the loop that the rest relies on. The window table
// grows in create_window and shrinks in on_destroy, nowhere else; the operations find their window
// in it by label, and the handlers report what the desktop does to the core through
// app_->internal().
class GtkBackend final : public Backend {
 public:
  // The flag goes first: from then on queued tasks are dropped, and on_destroy erases entries
  // without calling the application. The windows are destroyed here, while the table their
  // handlers use still exists, and the signal sources are removed before the SignalQuit records
  // they point to.
  ~GtkBackend() override {
    alive_->store(false);
    tray_.reset();
    destroy_all_windows();
    for (guint source : signal_sources_) g_source_remove(source);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
  }

  // The environment is prepared before GTK starts, and the schemes are registered before any view
  // can load from the context. Without a display it returns before the tray and the loop are made,
  // which is why other methods check both for null. A compositing setting already in the
  // environment is kept.
  std::expected<void, ShellError> start(Application& app) override {
    app_ = &app;
    // Without compositing a WebKitGTK view starts faster and needs far less memory.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    use_german_messages();
    start_mark("gtk-init-begun");
    // gtk_init would end the process when there is no display; this variant lets the failure go
    // back to the caller as an error.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(ShellError{"cannot open a display"});
    start_mark("gtk-initialised");
    // A terminal's Ctrl-C, a SIGTERM or a lost terminal quit as the tray's "Beenden" does, so the
    // single-instance socket and lock go with the process.
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
      // GLib runs this callback from the main loop and not inside the signal handler, so it may
      // call into the application like any other event. The exit code follows the shells'
      // convention: SIGTERM is 15 and gives 143.
      signal_sources_.push_back(g_unix_signal_add(
          number,
          [](gpointer data) -> gboolean {
            auto* quit = static_cast<SignalQuit*>(data);
            quit->backend->app_->exit(128 + quit->number);
            // Keeps the source installed, so a repeated signal is still handled and the id stays
            // valid for g_source_remove in the destructor.
            return G_SOURCE_CONTINUE;
          },
          &signal_quits_.emplace_back(SignalQuit{this, number})));
    }
    automation_ = automation_requested(app.config().argv);
    const std::string& bundle = app.config().bundle_identifier;
    auto data_dir = (xdg_data_home() / bundle / "webkit").native();
    auto cache_dir = (xdg_cache_home() / bundle / "webkit").native();
    // The program's own directories are the user's alone before WebKit puts anything into them; one
    // that cannot be made is WebKit's to report when it writes.
    for (const auto& own : {xdg_data_home() / bundle, xdg_cache_home() / bundle})
      (void)platform::create_owner_only_directories(own);
    glib::Object<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    // The pages' language: date inputs, number formats and WebKit's own texts in German.
    const gchar* languages[] = {"de-DE", "de", nullptr};
    webkit_web_context_set_preferred_languages(context_.get(), languages);

    // Finds the label from the live table when a request comes in; a view whose window is already
    // gone gives nullopt.
    scheme_handlers_ = std::make_unique<GtkSchemeHandlers>(app, [this](WebKitWebView* view) {
      const WindowEntry* entry = entry_of_view(view);
      return entry != nullptr ? std::optional<std::string>(entry->label) : std::nullopt;
    });
    scheme_handlers_->register_on(context_.get());
    // The view is looked up when a session asks for one, so this can be set up before the main
    // window exists.
    if (automation_) allow_automation(context_.get(), app, [this] { return view_of(kMainWindowLabel); });
    tray_ = std::make_unique<GtkTray>(app);
    loop_ = g_main_loop_new(nullptr, FALSE);
    start_mark("web-context-created");
    return {};
  }

  // g_idle_add_full may be called from any thread, and sources of equal priority run in the order
  // they were added, which keeps the posting order. The default priority puts tasks level with
  // ordinary events; the usual idle priority would leave them waiting behind redraws.
  void post(std::function<void()> task) override {
    // The task has its own share of the alive flag, since the backend may be gone when the source
    // runs and could not be asked. Posted is freed by the destroy notify, whether its task ran or
    // was dropped.
    struct Posted {
      std::function<void()> task;
      std::shared_ptr<std::atomic<bool>> alive;
    };
    // Always queued, also from the main thread, so a task never runs inside its poster.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* posted = static_cast<Posted*>(data);
          if (posted->alive->load()) posted->task();
          return G_SOURCE_REMOVE;
        },
        new Posted{std::move(task), alive_}, [](gpointer data) { delete static_cast<Posted*>(data); });
  }

  void run_loop() override {
    // g_main_loop_run would start the loop regardless of an earlier g_main_loop_quit, so a quit
    // requested before the loop runs is remembered in the flag. The flag is not cleared, so the
    // loop cannot be run again after a quit.
    if (!quit_requested_) g_main_loop_run(loop_);
  }

  void quit_loop() override {
    quit_requested_ = true;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  // Puts the view into a window, enters the window in the table, and then connects the signals and
  // loads the page, so handlers that look up the label find the entry. The label must be free: a
  // second window under the same one would replace the entry while the first window lived on
  // outside the table.
  std::expected<void, ShellError> create_window(const WindowConfig& config) override {
    glib::Object<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    std::string source = bootstrap_script(config.label);
    // Keeps the bridge out of other origins; the script checks its location once more itself. The
    // null ends the array.
    const char* allow[] = {"vir://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager.get(), script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, VIR_TEST_FLAVOUR ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    // Pop-ups are related views of main: they share its web process instead of starting their own.
    WebKitWebView* main_view = view_of("main");
    // A related view takes its web context from main, so just the other branch names one. A pop-up
    // created while there is no main window also takes that branch and becomes an independent
    // view.
    GtkWidget* view_widget = nullptr;
    if (main_view != nullptr && config.label != "main") {
      view_widget =
          GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_view, "user-content-manager",
                                  manager.get(), "settings", settings, nullptr));
    } else {
      view_widget = GTK_WIDGET(g_object_new(
          WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", manager.get(),
          "settings", settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    }
    // The view has its own reference to the settings by now. The view itself is still floating
    // until gtk_container_add gives it to the window.
    g_object_unref(settings);
    auto* view = WEBKIT_WEB_VIEW(view_widget);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    // Sizes in the configuration are logical pixels, GTK's own unit, so they are rounded but not
    // scaled: 359.6 becomes 360.
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(std::lround(config.size.width)),
                                static_cast<int>(std::lround(config.size.height)));
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
    // Both hints are set while the window is still hidden, because they have to be in place when
    // it is mapped.
    const InitialFocus focus = initial_focus(config.focus, config.visible);
    gtk_window_set_accept_focus(GTK_WINDOW(window), focus.accept_focus);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), focus.focus_on_map);
    gtk_container_add(GTK_CONTAINER(window), view_widget);

    auto entry = std::make_unique<WindowEntry>();
    entry->label = config.label;
    entry->window = window;
    entry->view = view;
    // Has to precede apply_size_hints, which finds the window by label and does nothing for one
    // that is not in the table.
    windows_[config.label] = std::move(entry);
    apply_size_hints(config.label, config.min_size, config.max_size);
    // An explicit position wins over centring; with neither, the placement is left to the window
    // manager.
    if (config.position)
      gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(config.position->x)),
                      static_cast<int>(std::lround(config.position->y)));
    else if (config.center)
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    bind(G_OBJECT(window), config.label, "delete-event", G_CALLBACK(&GtkBackend::on_delete));
    bind(G_OBJECT(window), config.label, "destroy", G_CALLBACK(&GtkBackend::on_destroy));
    bind(G_OBJECT(window), config.label, "configure-event", G_CALLBACK(&GtkBackend::on_configure));
    bind(G_OBJECT(window), config.label, "focus-in-event", G_CALLBACK(&GtkBackend::on_focus_in));
    bind(G_OBJECT(window), config.label, "focus-out-event", G_CALLBACK(&GtkBackend::on_focus_out));
    bind(G_OBJECT(window), config.label, "notify::scale-factor", G_CALLBACK(&GtkBackend::on_scale));
    // Before the view's own handler, which takes the press.
    g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkBackend::on_button_press), nullptr);
    bind(G_OBJECT(view), config.label, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy));
    bind(G_OBJECT(view), config.label, "run-file-chooser", G_CALLBACK(&GtkBackend::on_run_file_chooser));
    g_signal_connect(view, "create", G_CALLBACK(&GtkBackend::on_create), nullptr);

    // The url begins with "/", as the caller has checked it to be an app route, so it can follow
    // the origin directly.
    std::string uri = std::string(kAppOrigin) + config.url;
    webkit_web_view_load_uri(view, uri.c_str());
    // Shown even when the window stays hidden: a later Show then needs to show the toplevel alone,
    // and the page loads meanwhile.
    gtk_widget_show(view_widget);
    if (config.visible) {
      gtk_widget_show(window);
      if (focus.present) gtk_window_present(GTK_WINDOW(window));
    }
    return {};
  }

  // An unknown label is the one error here; GTK reports nothing back for these requests, so
  // success means asked for, not done.
  std::expected<void, ShellError> act(std::string_view label, WindowAction action) override {
    WindowEntry* entry = find(label);
    if (entry == nullptr) return std::unexpected(no_window(label));
    GtkWindow* window = GTK_WINDOW(entry->window);
    switch (action) {
      case WindowAction::Show:
        gtk_widget_show(entry->window);
        break;
      case WindowAction::Hide:
        gtk_widget_hide(entry->window);
        break;
      case WindowAction::Unminimize:
        gtk_window_deiconify(window);
        break;
      case WindowAction::Focus:
        // Asked for by the program: the window takes the focus from now on.
        gtk_window_set_accept_focus(window, TRUE);
        gtk_window_present(window);
        break;
      case WindowAction::Center: {
        auto monitor = monitor_of(entry);
        // With no monitor to centre on, the window stays where it is and the call still succeeds.
        if (monitor == nullptr) break;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        // Monitors share one coordinate space, so the area's own origin is added: for an area at x
        // 1920, 1600 wide, a window of 800 goes to 1920 + (1600 - 800) / 2 = 2320. A window larger
        // than the area gets a negative offset and sticks out equally on both sides.
        gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        break;
      }
      case WindowAction::Destroy:
        // "destroy" removes the entry and reports it.
        gtk_widget_destroy(entry->window);
        // on_destroy has run inside the call above, so entry is dangling from here on.
        break;
    }
    return {};
  }

  std::expected<void, ShellError> set_size(std::string_view label, LogicalSize size) override {
    WindowEntry* entry = find(label);
    if (entry == nullptr) return std::unexpected(no_window(label));
    gtk_window_resize(GTK_WINDOW(entry->window), static_cast<int>(std::lround(size.width)),
                      static_cast<int>(std::lround(size.height)));
    return {};
  }

  std::expected<void, ShellError> set_min_size(std::string_view label,
                                               std::optional<LogicalSize> size) override {
    if (find(label) == nullptr) return std::unexpected(no_window(label));
    apply_size_hints(label, size, std::nullopt);
    return {};
  }

  std::expected<void, ShellError> set_position(std::string_view label, LogicalPosition position) override {
    WindowEntry* entry = find(label);
    if (entry == nullptr) return std::unexpected(no_window(label));
    gtk_window_move(GTK_WINDOW(entry->window), static_cast<int>(std::lround(position.x)),
                    static_cast<int>(std::lround(position.y)));
    return {};
  }

  std::expected<void, ShellError> set_physical_position(std::string_view label,
                                                        PhysicalPosition position) override {
    WindowEntry* entry = find(label);
    if (entry == nullptr) return std::unexpected(no_window(label));
    int scale = gtk_widget_get_scale_factor(entry->window);
    // GTK moves windows in logical pixels, so the position is divided by the scale and the
    // fraction cut off: 1001 at scale 2 becomes 500.
    gtk_window_move(GTK_WINDOW(entry->window), static_cast<int>(position.x / scale),
                    static_cast<int>(position.y / scale));
    return {};
  }

  // GTK answers in logical pixels, and each value is multiplied by the window's scale. A window
  // not yet realized has no GdkWindow: its outer values then equal the inner ones, and minimized
  // stays false.
  std::expected<WindowGeometry, ShellError> geometry(std::string_view label) const override {
    const WindowEntry* entry = find(label);
    if (entry == nullptr) return std::unexpected(no_window(label));
    GtkWindow* window = GTK_WINDOW(entry->window);
    int scale = gtk_widget_get_scale_factor(entry->window);
    WindowGeometry g;
    g.scale_factor = scale;
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_get_position(window, &x, &y);
    g.inner_size = {physical(width, scale), physical(height, scale)};
    g.outer_size = g.inner_size;
    g.inner_position = {physical(x, scale), physical(y, scale)};
    g.outer_position = g.inner_position;
    if (GdkWindow* gdk_window = gtk_widget_get_window(entry->window)) {
      GdkRectangle frame;
      // The frame includes the window manager's title bar and borders, while the origin read below
      // is that of the content. At scale 1, a frame at y 100 with a title bar of 30 gives an outer
      // y of 100 and an inner y of 130.
      gdk_window_get_frame_extents(gdk_window, &frame);
      g.outer_size = {physical(frame.width, scale), physical(frame.height, scale)};
      g.outer_position = {physical(frame.x, scale), physical(frame.y, scale)};
      int origin_x = 0, origin_y = 0;
      gdk_window_get_origin(gdk_window, &origin_x, &origin_y);
      g.inner_position = {physical(origin_x, scale), physical(origin_y, scale)};
      g.minimized = (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    g.visible = gtk_widget_get_visible(entry->window);
    g.focused = gtk_window_is_active(window);
    return g;
  }

  std::optional<Monitor> current_monitor(std::string_view label) const override {
    const WindowEntry* entry = find(label);
    if (entry == nullptr) return std::nullopt;
    GdkMonitor* monitor = monitor_of(entry);
    if (monitor == nullptr) return std::nullopt;
    return describe(monitor, index_of(monitor));
  }

  std::optional<Monitor> primary_monitor() const override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    // A display need not have a primary monitor; the first in the list is used then, and nullopt
    // is left for a display without monitors.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    return describe(monitor, index_of(monitor));
  }

  std::vector<Monitor> available_monitors() const override {
    std::vector<Monitor> monitors;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      monitors.push_back(describe(gdk_display_get_monitor(display, i), i));
    return monitors;
  }

  void dispatch(std::string_view label, std::string_view event, std::string_view payload_json) override {
    WindowEntry* entry = find(label);
    // An event for a closed window, or for a view that is not showing an app page, is dropped and
    // not kept for later.
    if (entry == nullptr || !is_app_uri(uri_text(webkit_web_view_get_uri(entry->view)))) return;
    // The payload is encoded a second time, as a string literal, because __dispatch expects text
    // and parses it: {"a":1} goes in as "{\"a\":1}". The test in front makes the script do nothing
    // in a page that has no bridge yet.
    std::string script = "window.__VIR_SHELL__&&window.__VIR_SHELL__.__dispatch(" + json_string(event) + "," +
                         json_string(payload_json) + ");";
    webkit_web_view_evaluate_javascript(entry->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  std::expected<void, ShellError> create_tray(const TrayConfig& config) override {
    // The tray object is made near the end of start, so it is missing when start has not run or
    // has failed.
    if (!tray_) return std::unexpected(ShellError{"cannot create the tray icon"});
    return tray_->create(config);
  }

  void remove_tray() override {
    if (tray_) tray_->remove();
  }

  std::expected<void, ShellError> set_tray_attention(std::optional<std::string> title) override {
    if (!tray_) return std::unexpected(ShellError{"there is no tray"});
    return tray_->set_attention(std::move(title));
  }

  // The loop ends because gtk_widget_destroy runs on_destroy, which erases the entry before the
  // call returns. That also invalidates the iterator, so each round searches afresh. Windows named
  // call, main and preview go in the order preview, call, main.
  void destroy_all_windows() override {
    while (!windows_.empty()) {
      // Pop-ups first: they are related views of main.
      auto victim = windows_.begin();
      for (auto it = windows_.begin(); it != windows_.end(); ++it)
        if (it->first != "main") victim = it;
      GtkWidget* window = victim->second->window;
      gtk_widget_destroy(window);  // "destroy" erases the entry
    }
  }

 private:
  static ShellError no_window(std::string_view label) {
    return ShellError{"window not found: " + std::string(label)};
  }

  // The map holds entries by unique_ptr, so the pointer stays valid while other windows come and
  // go, until on_destroy erases this entry. Null means there is no such window.
  WindowEntry* find(std::string_view label) const {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.get();
  }

  WebKitWebView* view_of(std::string_view label) const {
    WindowEntry* entry = find(label);
    return entry == nullptr ? nullptr : entry->view;
  }

  // Goes through the whole table, which has no index by view; null when the view's window is
  // already gone.
  const WindowEntry* entry_of_view(WebKitWebView* view) const {
    for (const auto& [label, entry] : windows_)
      if (entry->view == view) return entry.get();
    return nullptr;
  }

  // The binding gets its own copy of the label, so the caller's string need not outlive the call.
  // It also holds this as a plain pointer, which is why the destructor destroys the windows before
  // the backend goes.
  void bind(GObject* object, const std::string& label, const char* signal, GCallback callback) {
    connect_with_data(object, signal, callback, Binding{this, label});
  }

  // GTK replaces the hints as a whole: a limit passed as nullopt is not left as it was but removed
  // from the window, and passing neither lifts both.
  void apply_size_hints(std::string_view label, std::optional<LogicalSize> min,
                        std::optional<LogicalSize> max) {
    WindowEntry* entry = find(label);
    if (entry == nullptr) return;
    GdkGeometry hints{};
    int mask = 0;
    if (min) {
      hints.min_width = static_cast<int>(std::lround(min->width));
      hints.min_height = static_cast<int>(std::lround(min->height));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (max) {
      hints.max_width = static_cast<int>(std::lround(max->width));
      hints.max_height = static_cast<int>(std::lround(max->height));
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(entry->window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(mask));
  }

  // A window that is not realized is on no monitor yet, so the primary one, or else the first, is
  // assumed. Null when there is no display or it has no monitor, which callers must check.
  GdkMonitor* monitor_of(const WindowEntry* entry) const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return nullptr;
    if (GdkWindow* gdk_window = gtk_widget_get_window(entry->window))
      return gdk_display_get_monitor_at_window(display, gdk_window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    return monitor;
  }

  // The position in the display's list, used to name monitors without a model; one that is no
  // longer listed counts as 0.
  static int index_of(GdkMonitor* monitor) {
    GdkDisplay* display = gdk_monitor_get_display(monitor);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      if (gdk_display_get_monitor(display, i) == monitor) return i;
    return 0;
  }

  static Monitor describe(GdkMonitor* monitor, int index) {
    Monitor m;
    const char* model = gdk_monitor_get_model(monitor);
    // The model comes from the device and need not be valid UTF-8, so it is repaired before it can
    // reach JSON. Without a model the second monitor is called "monitor-1", as the index starts at
    // 0.
    m.name = model != nullptr && model[0] != '\0' ? valid_utf8(model) : "monitor-" + std::to_string(index);
    int scale = gdk_monitor_get_scale_factor(monitor);
    m.scale_factor = scale;
    GdkRectangle geometry, area;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &area);
    // GDK 3 gives these rectangles in logical pixels; each is multiplied by this monitor's own
    // scale, whatever the scale of the others.
    m.position = {physical(geometry.x, scale), physical(geometry.y, scale)};
    m.size = {physical(geometry.width, scale), physical(geometry.height, scale)};
    m.work_area_position = {physical(area.x, scale), physical(area.y, scale)};
    m.work_area_size = {physical(area.width, scale), physical(area.height, scale)};
    return m;
  }

  // --- signals -----------------------------------------------------------------------------------

  static gboolean on_delete(GtkWidget*, GdkEvent*, Binding* b) {
    // Reported as a request, since the answer may be no; returning FALSE would have GTK destroy
    // the window at once.
    b->backend->app_->internal().close_requested(b->label, CloseOrigin::Desktop);
    return TRUE;  // the shell decides and destroys, or leaves the window to its pages
  }

  // The one place where an entry leaves the table, whether the window goes through act, through
  // destroy_all_windows or with GTK's own doing.
  static void on_destroy(GtkWidget* widget, Binding* b) {
    auto& windows = b->backend->windows_;
    auto found = windows.find(b->label);
    // GTK may emit "destroy" more than once, and by then the label may belong to a newer window,
    // so both the label and the widget have to match.
    if (found == windows.end() || found->second->window != widget) return;
    // Erased before the report, so a lookup made from window_destroyed no longer finds the window.
    // The binding's label is used below, as the entry's own is gone.
    windows.erase(found);
    if (b->backend->alive_->load()) b->backend->app_->internal().window_destroyed(b->label);
  }

  // GTK sends the same event for moves and resizes, so it is compared with the last values seen.
  // From 0,0 and 800x600, an event with 10,20 and 800x600 reports Moved alone, at 20,40 when the
  // scale is 2. An event that changes nothing reports nothing.
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, Binding* b) {
    WindowEntry* entry = b->backend->find(b->label);
    if (entry == nullptr) return FALSE;
    int scale = gtk_widget_get_scale_factor(widget);
    if (event->x != entry->x || event->y != entry->y) {
      // Stored before the report, so a configure event that arrives while it is being handled is
      // compared with the new position.
      entry->x = event->x;
      entry->y = event->y;
      WindowEvent moved{WindowEventKind::Moved};
      moved.position = {physical(event->x, scale), physical(event->y, scale)};
      b->backend->app_->internal().window_event(b->label, moved);
    }
    if (event->width != entry->width || event->height != entry->height) {
      entry->width = event->width;
      entry->height = event->height;
      WindowEvent resized{WindowEventKind::Resized};
      resized.size = {physical(event->width, scale), physical(event->height, scale)};
      b->backend->app_->internal().window_event(b->label, resized);
    }
    // GtkWindow's own handler still has to run, as it lays out the content for the new size; TRUE
    // would stop the event here.
    return FALSE;
  }

  // Gaining and losing the focus share one event kind and differ in the flag alone. FALSE lets GTK
  // go on to its own focus handling.
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, Binding* b) {
    WindowEvent event{WindowEventKind::Focused};
    event.focused = true;
    b->backend->app_->internal().window_event(b->label, event);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, Binding* b) {
    WindowEvent event{WindowEventKind::Focused};
    event.focused = false;
    b->backend->app_->internal().window_event(b->label, event);
    return FALSE;
  }

  // The user's press into a window is what gives it the keyboard (focus_policy.h).
  static gboolean on_button_press(GtkWidget* view, GdkEventButton* event, gpointer) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(view);
    // gtk_widget_get_toplevel returns the topmost ancestor even when that is no window, so the
    // type is checked before the cast.
    if (!GTK_IS_WINDOW(toplevel)) return FALSE;
    auto* window = GTK_WINDOW(toplevel);
    const bool window_manager = window_manager_present(toplevel);
    // The X focus is looked up just when there is no window manager, since focus_on_press ignores
    // it otherwise; false is passed then.
    const PressFocus press = focus_on_press(gtk_window_get_accept_focus(window) != FALSE,
                                            !window_manager && has_x_input_focus(toplevel), window_manager);
    // Has to come before the move below: a window that still refuses the focus would not get the
    // keyboard by being activated.
    if (press.accept_focus) gtk_window_set_accept_focus(window, TRUE);
    switch (press.move) {
      case FocusMove::Stay:
        break;
      case FocusMove::Activate:
        // The time of the press shows the window manager that the request follows from a user's
        // action; without it, focus-stealing prevention could hold the window back.
        gtk_window_present_with_time(window, event->time);
        break;
      case FocusMove::TakeInputFocus:
        take_x_input_focus(toplevel, event->time);
        break;
    }
    return FALSE;  // the page gets the press as ever
  }

  static void on_scale(GtkWidget* widget, GParamSpec*, Binding* b) {
    WindowEvent event{WindowEventKind::ScaleFactorChanged};
    event.scale_factor = gtk_widget_get_scale_factor(widget);
    b->backend->app_->internal().window_event(b->label, event);
  }

  // Null refuses the new view, so a page cannot open a window through window.open; windows come
  // from create_window alone.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // A file input opens a chooser modal to its window, offering what the input accepts, where the
  // policy lets its page choose files.
  static gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, Binding* b) {
    WindowEntry* entry = b->backend->find(b->label);
    if (entry == nullptr || !may_choose_files(b->label, uri_text(webkit_web_view_get_uri(view)))) {
      // The request is answered here, and TRUE tells WebKit so; FALSE would bring up WebKit's own
      // chooser in spite of the refusal.
      webkit_file_chooser_request_cancel(request);
      return TRUE;
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "Datei auswählen", GTK_WINDOW(entry->window), GTK_FILE_CHOOSER_ACTION_OPEN, "_Abbrechen",
        GTK_RESPONSE_CANCEL, "_Öffnen", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // The answer is given to WebKit as file names, so places without a local path are not offered.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
    if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
      // WebKit leaves the filter unnamed, which GTK shows as "Untitled filter".
      if (gtk_file_filter_get_name(filter) == nullptr)
        gtk_file_filter_set_name(filter, "Unterstützte Dateien");
      gtk_file_chooser_add_filter(chooser, filter);
      gtk_file_chooser_set_filter(chooser, filter);
    }
    // The dialog holds the request; one dropped unanswered (its window closed) is cancelled by WebKit.
    g_object_set_data_full(G_OBJECT(dialog), "vir-file-chooser-request", g_object_ref(request),
                           g_object_unref);
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkBackend::on_file_chooser_response), nullptr);
    // Shown and left to the main loop: the answer comes through "response". gtk_dialog_run would
    // nest a second loop in this handler.
    gtk_widget_show(dialog);
    return TRUE;
  }

  static void on_file_chooser_response(GtkDialog* dialog, gint response, gpointer) {
    auto* request =
        WEBKIT_FILE_CHOOSER_REQUEST(g_object_get_data(G_OBJECT(dialog), "vir-file-chooser-request"));
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      std::vector<const gchar*> names;
      for (GSList* item = chosen; item != nullptr; item = item->next)
        names.push_back(static_cast<const gchar*>(item->data));
      // WebKit expects a null-terminated array. The names still belong to the list, so the list is
      // freed after select_files has read them.
      names.push_back(nullptr);
      webkit_file_chooser_request_select_files(request, names.data());
      g_slist_free_full(chosen, g_free);
    } else {
      // Closing the dialog's window also arrives here, as a response other than ACCEPT, so the
      // page's request is answered in that case too.
      webkit_file_chooser_request_cancel(request);
    }
    // Comes last, because the dialog holds the reference that keeps the request alive.
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  // What a navigation does is the policy's; an external link the user followed goes to the opener,
  // through the same window policy and allow-list as a page's own open_url call.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, Binding* b) {
    // Response decisions are let through; the policy applies to navigations and new windows, the
    // two remaining types, for which the cast below is valid.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const std::string_view uri =
        uri_text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    const auto target = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ? NavigationTarget::ThisView
                                                                              : NavigationTarget::NewWindow;
    // Both must hold: a link that is activated without a user gesture counts as Other.
    const bool followed_link =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action);
    const NavigationVerdict verdict = decide_navigation(
        target, uri, followed_link ? NavigationCause::FollowedLink : NavigationCause::Other);
    if (verdict == NavigationVerdict::Load) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Refused before the opener is asked, so the view stays on its page whatever the opener makes
    // of the link.
    webkit_policy_decision_ignore(decision);
    if (verdict == NavigationVerdict::RefuseAndOpenExternally) {
      // dump() throws on a string that is not valid UTF-8, so the address is repaired first.
      nlohmann::json args{{"url", valid_utf8(uri)}};
      // The call carries this window's label, so it is judged as this window's. The finish does
      // nothing, as no page waits for the answer.
      b->backend->app_->internal().handle_ipc(IpcRequest{"plugin:opener|open_url", args.dump(), b->label},
                                              [](int, std::string) {});
    }
    return TRUE;
  }

  // Not owned. The signal handlers use it without a null check, so start has to come before the
  // first window.
  Application* app_ = nullptr;
  // Declared before the context, so that it goes after it: the context calls the handlers.
  std::unique_ptr<GtkSchemeHandlers> scheme_handlers_;
  glib::Object<WebKitWebContext> context_;
  GMainLoop* loop_ = nullptr;
  bool quit_requested_ = false;
  struct SignalQuit {
    GtkBackend* backend;
    int number;
  };
  // A deque because the signal sources point to its elements: emplace_back leaves them in place,
  // where a vector could move them.
  std::deque<SignalQuit> signal_quits_;
  // Kept so the destructor can remove the sources, whose callbacks would otherwise use a backend
  // that is gone.
  std::vector<guint> signal_sources_;
  bool automation_ = false;
  // std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;
  std::unique_ptr<GtkTray> tray_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace

// The class is local to this unit, so this is the way to get one from outside; the backend has no
// display connection or loop until start is called.
std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace vir::shell
