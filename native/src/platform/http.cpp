#include "platform/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/unicode.h"

namespace vir::platform {
namespace {

// Bound on everything we keep of a response head; a peer cannot grow it without limit.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// RFC 9110 token characters, for methods and header names.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Callers put tokens and keys into header values; a control character there could split the request.
bool is_safe_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct Overrides {
  std::vector<std::string> resolve;
  std::vector<std::string> connect_to;
  std::optional<std::string> extra_ca_file;
};

// TLS session ids and DNS answers shared by the handles of one pool generation, so a handle that has
// not yet talked to a host still resumes its TLS session instead of a full handshake.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    const bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock) == CURLSHE_OK &&
                    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock) == CURLSHE_OK &&
                    curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
                    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ok) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  ~Share() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_.at(static_cast<std::size_t>(data)).unlock();
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// An easy handle keeps, across curl_easy_reset, its idle connections, its DNS answers and the parsed CA
// store: reusing it spares a repeated exchange with one origin the CA file, the TCP and the TLS handshake.
struct PooledHandle {
  std::shared_ptr<Share> share;  // declared first: the handle must be cleaned up before its share
  Easy easy;
  std::uint64_t generation = 0;
};

class HandlePool {
 public:
  std::optional<PooledHandle> acquire() {
    std::unique_lock lock(mutex_);
    if (!idle_.empty()) {
      PooledHandle handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
    if (!share_) share_ = std::make_shared<Share>();
    PooledHandle handle{share_, Easy(), generation_};
    lock.unlock();
    handle.easy.reset(curl_easy_init());
    if (!handle.easy || handle.share->get() == nullptr) return std::nullopt;
    return handle;
  }

  void release(PooledHandle handle) {
    std::unique_lock lock(mutex_);
    if (handle.generation != generation_ || idle_.size() >= kMaxIdle) {
      lock.unlock();
      return;  // cleaned up here, outside the lock
    }
    idle_.push_back(std::move(handle));
  }

  // Connections, sessions and DNS answers made under other settings must not serve later exchanges.
  void start_new_generation() {
    std::vector<PooledHandle> dropped;
    std::lock_guard lock(mutex_);
    ++generation_;
    dropped.swap(idle_);
    share_.reset();
  }

 private:
  // About as many as exchanges run at once (the blocking workers and the shell's own).
  static constexpr std::size_t kMaxIdle = 8;

  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<Share> share_;
  std::vector<PooledHandle> idle_;
};

// Never destroyed: an exchange still finishing on a worker at exit must find it.
HandlePool& handle_pool() {
  static HandlePool* pool = new HandlePool();
  return *pool;
}

// Gives the handle back to the pool when the exchange ends, however it ends.
class PooledHandleLease {
 public:
  explicit PooledHandleLease(PooledHandle handle) : handle_(std::move(handle)) {}
  // Reset on the way back, so an idle handle keeps no pointer into this exchange's request.
  ~PooledHandleLease() {
    curl_easy_reset(handle_.easy.get());
    handle_pool().release(std::move(handle_));
  }
  PooledHandleLease(const PooledHandleLease&) = delete;
  PooledHandleLease& operator=(const PooledHandleLease&) = delete;

  CURL* get() const { return handle_.easy.get(); }
  CURLSH* share() const { return handle_.share->get(); }

 private:
  PooledHandle handle_;
};

#if VIR_TEST_FLAVOUR
std::mutex overrides_mutex;
Overrides overrides;

Overrides current_overrides() {
  std::lock_guard lock(overrides_mutex);
  return overrides;
}
#else
Overrides current_overrides() { return {}; }
#endif

// What the callbacks collect during one transfer.
struct Transfer {
  const HttpRequest* request = nullptr;
  const HttpObserver* observer = nullptr;
  HttpResponse response;
  std::size_t head_bytes = 0;
  bool in_final_head = false;
  bool head_complete = false;
  bool too_large = false;
};

bool declares_too_much(const Transfer& transfer) {
  const long status = transfer.response.status;
  if (transfer.request->method == "HEAD" || status == 204 || status == 304) return false;
  auto length = transfer.response.header("content-length");
  if (!length) return false;
  std::uint64_t declared = 0;
  auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
  if (error == std::errc::result_out_of_range) return true;
  if (error != std::errc() || end != length->data() + length->size()) return false;  // curl refuses it
  return declared > transfer.request->max_response_bytes;
}

long parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK"
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  line.remove_prefix(space + 1);
  const std::string_view digits = line.substr(0, 3);
  long status = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  (void)end;
  return error == std::errc() ? status : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.head_complete) return bytes;  // trailers of a chunked body are not part of the answer
  transfer.head_bytes += bytes;
  if (transfer.head_bytes > kMaxHeadBytes) {
    transfer.too_large = true;
    return 0;
  }
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new head: an interim 1xx answer's headers are dropped.
    transfer.response.headers.clear();
    transfer.response.status = parse_status_line(line);
    transfer.in_final_head = transfer.response.status >= 200;
    return bytes;
  }
  if (trim(line).empty()) {
    if (transfer.in_final_head) {
      transfer.head_complete = true;
      if (declares_too_much(transfer)) {
        transfer.too_large = true;
        return 0;
      }
      if (transfer.observer->on_head && !transfer.observer->on_head(transfer.response)) return 0;
    }
    return bytes;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !transfer.response.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    auto& previous = transfer.response.headers.back().value;
    previous += ' ';
    previous += trim(line);
    return bytes;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  transfer.response.headers.push_back(
      {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (bytes > transfer.request->max_response_bytes - transfer.response.body.size()) {
    transfer.too_large = true;
    return 0;  // anything but `bytes` aborts the transfer
  }
  transfer.response.body.append(data, bytes);
  if (transfer.observer->on_body && !transfer.observer->on_body(std::string_view(data, bytes))) return 0;
  return bytes;
}

int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  return transfer.observer->keep_going() ? 0 : 1;  // non-zero aborts
}

HttpError classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::InvalidRequest;
    default:
      return HttpError::Protocol;
  }
}

std::expected<Url, HttpError> parse_url(const std::string& text) {
  Url url(curl_url());
  if (!url) return std::unexpected(HttpError::InvalidRequest);
  // curl's parser refuses white space and control characters; the scheme must be given.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(HttpError::InvalidRequest);
  }
  char* raw_scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) {
    return std::unexpected(HttpError::InvalidRequest);
  }
  CurlString scheme(raw_scheme);
  std::string_view name(scheme.get());
  if (name != "http" && name != "https") return std::unexpected(HttpError::InvalidRequest);
  return url;
}

bool has_header(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const HttpHeader& header) { return equals_ignoring_ascii_case(header.name, name); });
}

std::expected<Slist, HttpError> build_header_list(const HttpRequest& request) {
  Slist list;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& header : request.headers) {
    if (!is_token(header.name) || !is_safe_header_value(header.value)) {
      return std::unexpected(HttpError::InvalidRequest);
    }
    // "Name:" would tell curl to drop the header; "Name;" sends it with an empty value.
    if (!append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value)) {
      return std::unexpected(HttpError::InvalidRequest);
    }
  }
  // curl would otherwise add a form content type to every body and wait for "100 Continue" on large ones.
  if (!has_header(request, "content-type") && !append("Content-Type:")) {
    return std::unexpected(HttpError::InvalidRequest);
  }
  if (!has_header(request, "expect") && !append("Expect:")) return std::unexpected(HttpError::InvalidRequest);
  return list;
}

// Kept connections outlive the exchange: a program started meanwhile must not inherit them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

template <typename T>
bool set(CURL* handle, CURLoption option, T value) {
  return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (equals_ignoring_ascii_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

#if VIR_TEST_FLAVOUR
void set_http_test_overrides(HttpTestOverrides wanted) {
  std::lock_guard lock(overrides_mutex);
  overrides = {std::move(wanted.resolve), std::move(wanted.connect_to), std::move(wanted.extra_ca_file)};
  // A pooled handle keeps the addresses and trust it was given: none of them may outlive the change.
  handle_pool().start_new_generation();
}

void set_http_test_overrides(std::vector<std::string> resolve, std::optional<std::string> extra_ca_file) {
  set_http_test_overrides(HttpTestOverrides{std::move(resolve), {}, std::move(extra_ca_file)});
}
#endif

std::expected<HttpResponse, HttpFailure> http_perform(const HttpRequest& request) {
  return http_perform(request, HttpObserver{});
}

std::expected<HttpResponse, HttpFailure> http_perform(const HttpRequest& request,
                                                      const HttpObserver& observer) {
  auto fail = [](HttpError error) { return std::unexpected(HttpFailure{error, std::nullopt}); };

  if (!is_token(request.method) || request.deadline.count() <= 0) return fail(HttpError::InvalidRequest);
  const bool bodiless = request.method == "GET" || request.method == "HEAD";
  if (bodiless && !request.body.empty()) return fail(HttpError::InvalidRequest);
  auto url = parse_url(request.url);
  if (!url) return fail(url.error());
  auto headers = build_header_list(request);
  if (!headers) return fail(headers.error());
  if (!global_init()) return fail(HttpError::Protocol);

  auto pooled = handle_pool().acquire();
  if (!pooled) return fail(HttpError::Protocol);
  PooledHandleLease lease(std::move(*pooled));
  CURL* handle = lease.get();
  Transfer transfer;
  transfer.request = &request;
  transfer.observer = &observer;

  // curl takes the deadline as a long; clamp rather than let a huge value wrap.
  const long deadline_ms = static_cast<long>(
      std::min<std::chrono::milliseconds::rep>(request.deadline.count(), std::numeric_limits<long>::max()));

  // A request that must not run twice never goes out on a kept connection: had the peer closed it
  // unseen, curl would send the request again on a new one.
  const bool idempotent = request.method == "GET" || request.method == "HEAD" || request.method == "PUT" ||
                          request.method == "DELETE" || request.method == "OPTIONS" ||
                          request.harmless_to_repeat;

  bool ok = set(handle, CURLOPT_SHARE, lease.share()) &&
            set(handle, CURLOPT_FRESH_CONNECT, idempotent ? 0L : 1L) &&
            set(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket) && set(handle, CURLOPT_CURLU, url->get()) &&
            set(handle, CURLOPT_PROTOCOLS_STR, "http,https") && set(handle, CURLOPT_NOSIGNAL, 1L) &&
            set(handle, CURLOPT_TIMEOUT_MS, deadline_ms) && set(handle, CURLOPT_FOLLOWLOCATION, 0L) &&
            set(handle, CURLOPT_PROXY, "") &&
            set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
            set(handle, CURLOPT_SSL_VERIFYPEER, 1L) && set(handle, CURLOPT_SSL_VERIFYHOST, 2L) &&
            set(handle, CURLOPT_HTTPHEADER, headers->get()) &&
            set(handle, CURLOPT_HEADERFUNCTION, &on_header) && set(handle, CURLOPT_HEADERDATA, &transfer) &&
            set(handle, CURLOPT_WRITEFUNCTION, &on_body) && set(handle, CURLOPT_WRITEDATA, &transfer);

  if (observer.keep_going) {
    ok = ok && set(handle, CURLOPT_XFERINFOFUNCTION, &on_transfer_info) &&
         set(handle, CURLOPT_XFERINFODATA, &transfer) && set(handle, CURLOPT_NOPROGRESS, 0L);
  }

  if (request.method == "GET") {
    ok = ok && set(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    ok = ok && set(handle, CURLOPT_NOBODY, 1L);
  } else {
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
      ok = ok && set(handle, CURLOPT_POSTFIELDS, request.body.data()) &&
           set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method != "POST") ok = ok && set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const Overrides test_overrides = current_overrides();
  auto entry_list = [](const std::vector<std::string>& entries) -> std::optional<Slist> {
    Slist list;
    for (const auto& entry : entries) {
      curl_slist* grown = curl_slist_append(list.get(), entry.c_str());
      if (!grown) return std::nullopt;
      (void)list.release();
      list.reset(grown);
    }
    return list;
  };
  auto resolve = entry_list(test_overrides.resolve);
  auto connect_to = entry_list(test_overrides.connect_to);
  if (!resolve || !connect_to) return fail(HttpError::InvalidRequest);
  if (*resolve) ok = ok && set(handle, CURLOPT_RESOLVE, resolve->get());
  if (*connect_to) ok = ok && set(handle, CURLOPT_CONNECT_TO, connect_to->get());
  if (test_overrides.extra_ca_file)
    ok = ok && set(handle, CURLOPT_CAINFO, test_overrides.extra_ca_file->c_str());

  if (!ok) return fail(HttpError::InvalidRequest);

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    HttpFailure failure{transfer.too_large ? HttpError::ResponseTooLarge : classify(code), std::nullopt};
    if (transfer.head_complete) failure.status = transfer.response.status;
    return std::unexpected(failure);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  return std::move(transfer.response);
}

}  // namespace vir::platform
