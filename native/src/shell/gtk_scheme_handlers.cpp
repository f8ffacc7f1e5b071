/*
 * Answers the web view's requests for two custom URI schemes: "vir" serves the app's assets, and
 * "ipc" carries calls from its pages to the application. An asset request is looked up and
 * answered before its handler returns. An IPC request passes a chain of checks, then goes to the
 * application with a callback that sends the reply, possibly later. Both ways end in one function
 * that builds the WebKit response. WebKit hands the static handlers the object given at
 * registration, so that object must outlive the requests.
 */
#include "shell/gtk_scheme_handlers.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "platform/glib_handles.h"
#include "platform/json.h"
#include "shell/application_internal.h"
#include "shell/asset_protocol.h"
#include "shell/gtk_callbacks.h"
#include "shell/piece_stream.h"
#include "shell/start_marks.h"
#include "shell/web_view_policy.h"

namespace vir::shell {
namespace {

namespace glib = platform::glib;

// 64 << 20 is 67,108,864 bytes. A body of exactly this size is accepted; one byte more is refused
// with 413.
constexpr gsize kMaxIpcBodyBytes = 64u << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

void finish_response(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
                     const Headers& headers) {
  // Read before the move below, which leaves nothing dependable in `body` to measure.
  gsize length = body.size();
  glib::Object<GInputStream> stream(piece_stream_new(std::move(body)));
  glib::Object<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  // Not freed here: the response takes ownership of these headers when they are set on it.
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers)
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Pages live under another scheme, so their IPC calls are cross-origin. Refusals carry these
// headers too, or the page's script could not read the status and message.
Headers ipc_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers", "Content-Type"},
          {"Cache-Control", "no-store"}};
}

struct RequestTarget {
  std::string host;
  std::string path;  // still percent-encoded
};

// A URI that cannot be parsed gives an empty host and path, which both handlers answer with 404.
RequestTarget target_of(WebKitURISchemeRequest* request) {
  GUri* parsed = g_uri_parse(webkit_uri_scheme_request_get_uri(request),
                             static_cast<GUriFlags>(G_URI_FLAGS_ENCODED), nullptr);
  if (parsed == nullptr) return {};
  RequestTarget target{g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "",
                       g_uri_get_path(parsed)};
  // The target holds its own copies of host and path, so the parsed URI can go.
  g_uri_unref(parsed);
  return target;
}

std::string read_body(WebKitURISchemeRequest* request, bool& too_large) {
  too_large = false;
  glib::Object<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  if (!stream) return body;
  // Sized once from the announced length, with the JSON reader's padding: a body holding a file of
  // megabytes is then neither regrown nor copied again to be parsed.
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    const goffset announced = soup_message_headers_get_content_length(headers);
    // The announced length is only a hint and zero when absent. The cap keeps a header claiming 1
    // GB from reserving more than the limit, one byte and the padding.
    if (announced > 0)
      body.reserve(std::min<std::size_t>(static_cast<std::size_t>(announced), kMaxIpcBodyBytes + 1) +
                   platform::kJsonReadPadding);
  }
  char chunk[16384];
  while (true) {
    gssize n = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, nullptr);
    if (n <= 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
    // Tested after appending, so the body can pass the limit by at most one chunk before reading
    // stops.
    if (body.size() > kMaxIpcBodyBytes) {
      too_large = true;
      break;
    }
  }
  // Needed when the length was not announced or was too small. Pass the string on by moving it,
  // since a copy need not keep the spare room.
  if (body.capacity() < body.size() + platform::kJsonReadPadding)
    body.reserve(body.size() + platform::kJsonReadPadding);
  return body;
}

}  // namespace

void GtkSchemeHandlers::register_on(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "vir", &GtkSchemeHandlers::on_asset_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", &GtkSchemeHandlers::on_ipc_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure keeps these schemes from being treated as insecure content; CORS lets pages fetch from
  // them across origins.
  for (const char* scheme : {"vir", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

void GtkSchemeHandlers::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkSchemeHandlers*>(data);
  const RequestTarget target = target_of(request);
#if VIR_TEST_FLAVOUR
  self->start_marks_.asset_requested(target.path);
#endif
  const AssetProvider* assets = self->app_.config().assets.get();
  std::optional<Asset> asset;
  // A foreign host, a missing provider and an unknown path all end in the same 404.
  if (target.host == "localhost" && assets != nullptr) asset = find_asset(*assets, target.path);
  if (!asset) {
    finish_response(request, 404, "text/plain", "not found", {{"Cache-Control", "no-store"}});
    return;
  }
#if VIR_TEST_FLAVOUR
  self->start_marks_.asset_served(target.path, asset->bytes.size());
#endif
  Headers headers{{"Cache-Control", "no-store"}};
  if (asset->content_security_policy)
    headers.emplace_back("Content-Security-Policy", *asset->content_security_policy);
  finish_response(request, 200, asset->mime_type.c_str(), std::move(asset->bytes), headers);
}

void GtkSchemeHandlers::on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkSchemeHandlers*>(data);
  auto refuse = [request](int status, std::string_view text) {
    finish_response(request, status, "application/json", json_string(text), ipc_headers());
  };
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string_view verb = method != nullptr ? method : "";
  // A CORS preflight is answered before the caller is checked; it runs no command.
  if (verb == "OPTIONS") {
    finish_response(request, 204, "text/plain", "", ipc_headers());
    return;
  }
  // Only our own windows showing our own pages may call.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // The caller's window comes from the view that sent the request, not from anything the page
  // writes in it.
  std::optional<std::string> caller = self->window_of_view_(view);
  if (!caller || !is_app_uri(uri_text(webkit_web_view_get_uri(view)))) {
    refuse(403, "IPC is only accepted from the app's own pages");
    return;
  }
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    // The view's URI describes the top page only, so a frame of another origin is caught here. A
    // request without the header passes.
    if (origin != nullptr && std::string_view(origin) != kAppOrigin) {
      refuse(403, "IPC is only accepted from the app's own pages");
      return;
    }
  }
  if (verb != "POST") {
    refuse(405, "IPC calls are POST requests");
    return;
  }
  const RequestTarget target = target_of(request);
  // The path needs a slash and at least one more character: "/" gets 404, "/save" goes on.
  if (target.host != "localhost" || target.path.size() < 2) {
    refuse(404, "no such IPC endpoint");
    return;
  }
  bool too_large = false;
  std::string body = read_body(request, too_large);
  if (too_large) {
    refuse(413, "IPC arguments are too large");
    return;
  }
  // A call without arguments still hands on valid JSON.
  if (body.empty()) body = "{}";
  // Decoding can produce bytes that are not UTF-8, so validation comes after it. "/open%20it"
  // becomes "open it".
  std::string command = valid_utf8(percent_decode(std::string_view(target.path).substr(1)));
#if VIR_TEST_FLAVOUR
  self->start_marks_.ipc_arrived(command);
#endif
  // The reply may come after this handler has returned; the callback's reference keeps the request
  // alive until then.
  auto held = glib::shared_reference(request);
  self->app_.internal().handle_ipc(IpcRequest{std::move(command), std::move(body), std::move(*caller)},
                                   [held](int status, std::string body_json) {
                                     finish_response(held.get(), status, "application/json",
                                                     std::move(body_json), ipc_headers());
                                   });
}

#if VIR_TEST_FLAVOUR
// If the very first request is for a script, it sets both marks.
void GtkSchemeHandlers::StartMarks::asset_requested(std::string_view path) {
  if (!request_seen_) {
    request_seen_ = true;
    start_mark("first-request", path);
  }
  if (!script_seen_ && path.ends_with(".js")) {
    script_seen_ = true;
    start_mark("first-script", path);
  }
}

void GtkSchemeHandlers::StartMarks::asset_served(std::string_view path, std::size_t bytes) {
  // Asset marks stop at the first IPC call. The enabled test spares building the text when nobody
  // wants it.
  if (!ipc_seen_ && start_marks_enabled())
    start_mark("asset", std::string(path) + " " + std::to_string(bytes));
}

void GtkSchemeHandlers::StartMarks::ipc_arrived(std::string_view command) {
  if (!ipc_seen_) {
    ipc_seen_ = true;
    start_mark("first-ipc", command);
  }
}
#endif

}  // namespace vir::shell
