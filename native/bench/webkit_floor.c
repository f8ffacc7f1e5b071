// The floor under the program's start-up time and memory: the same built page in a bare WebKitGTK 4.1
// window, with the program's web-process settings (no compositing, a website data manager with its
// own directories, the page on vir://localhost, marked secure and CORS-enabled, the same view
// settings and window size) and none of its code: no IPC, no tray, no components, assets read from
// the directory as they are asked for.
//
// Prints "floor-start-mark <what> <CLOCK_MONOTONIC nanoseconds>" on standard error at the steps the
// program marks too (main, gtk-initialised, web-context-created, windows-loading, main-loop-running),
// when the page asks for its document (first-request) and for its first script (first-script).
//
// Usage: vir_webkit_floor <directory of the built page>

#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static char* page_root;
static gboolean request_marked;
static gboolean script_marked;

static void mark(const char* what) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  fprintf(stderr, "floor-start-mark %s %lld\n", what, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  fflush(stderr);
}

static gboolean mark_main_loop_running(gpointer data) {
  (void)data;
  mark("main-loop-running");
  return G_SOURCE_REMOVE;
}

static const char* mime_type_of(const char* path) {
  static const char* const types[][2] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},      {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"},
  };
  for (size_t i = 0; i < G_N_ELEMENTS(types); ++i)
    if (g_str_has_suffix(path, types[i][0])) return types[i][1];
  return "application/octet-stream";
}

// A file under the page's directory, else the page itself (every client-side route gets the page).
static char* file_for(const char* request_path) {
  char* joined = g_build_filename(page_root, request_path, NULL);
  char* canonical = g_canonicalize_filename(joined, NULL);
  g_free(joined);
  const size_t root_length = strlen(page_root);
  if (strncmp(canonical, page_root, root_length) == 0 && canonical[root_length] == G_DIR_SEPARATOR &&
      g_file_test(canonical, G_FILE_TEST_IS_REGULAR))
    return canonical;
  g_free(canonical);
  return g_build_filename(page_root, "index.html", NULL);
}

static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  char* file = file_for(webkit_uri_scheme_request_get_path(request));
  if (!request_marked) {
    request_marked = TRUE;
    mark("first-request");
  }
  if (!script_marked && g_str_has_suffix(file, ".js")) {
    script_marked = TRUE;
    mark("first-script");
  }
  gchar* contents = NULL;
  gsize length = 0;
  GError* error = NULL;
  if (!g_file_get_contents(file, &contents, &length, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)length);
  webkit_uri_scheme_response_set_content_type(response, mime_type_of(file));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_free(file);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory of the built page>\n", argv[0]);
    return 2;
  }
  mark("main");
  page_root = g_canonicalize_filename(argv[1], NULL);
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  if (!gtk_init_check(NULL, NULL)) {
    fprintf(stderr, "cannot open a display\n");
    return 1;
  }
  mark("gtk-initialised");
  char* data_dir = g_build_filename(g_get_user_data_dir(), "vir-webkit-floor", "webkit", NULL);
  char* cache_dir = g_build_filename(g_get_user_cache_dir(), "vir-webkit-floor", "webkit", NULL);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, NULL);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, "vir", on_asset_request, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vir");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vir");
  mark("web-context-created");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, NULL));
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "WebKitGTK floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "vir://localhost/");
  gtk_widget_show_all(window);
  mark("windows-loading");
  g_idle_add(mark_main_loop_running, NULL);
  gtk_main();
  g_object_unref(context);
  g_free(data_dir);
  g_free(cache_dir);
  g_free(page_root);
  return 0;
}
