/*
 * Runs a small HTTP/1.1 server for tests on one background thread: it accepts a client, does the
 * TLS handshake if asked, then reads a request, passes it to the test's handler and writes the
 * answer with the faults it names. Each poll also watches a pipe that the destructor writes to,
 * and the destructor shuts down the active socket, so a blocked read or write ends too. The mutex
 * guards the request log, the stop flag and the active descriptor; the counters and the keep-alive
 * switch are atomics because test threads use them while the server runs.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <stdexcept>

namespace vir::test {

// One accepted connection, plain or TLS.
class HttpTestConnection {
 public:
  // Takes over `ssl` (null for a plain connection) but not `fd`, which run() closes.
  HttpTestConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~HttpTestConnection() {
    // The shutdown notice needs an open socket; run() closes it only after serve() has returned
    // and this destructor is done.
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  HttpTestConnection(const HttpTestConnection&) = delete;
  HttpTestConnection& operator=(const HttpTestConnection&) = delete;

  // Bytes read, 0 at end of stream or on error.
  std::size_t read(char* buffer, std::size_t size) {
    if (ssl_) {
      std::size_t got = 0;
      // A clean TLS close and a failure both come out as 0, just like the plain branch below.
      return SSL_read_ex(ssl_, buffer, size, &got) == 1 ? got : 0;
    }
    ssize_t got = ::recv(fd_, buffer, size, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  bool write(std::string_view data) {
    // A send may take only part of the data, so what is left goes round again.
    while (!data.empty()) {
      std::size_t sent = 0;
      if (ssl_) {
        if (SSL_write_ex(ssl_, data.data(), data.size(), &sent) != 1) return false;
      } else {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent = static_cast<std::size_t>(n);
      }
      data.remove_prefix(sent);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

namespace {

// Checked before each read, so the buffer can pass this limit by up to one 4096-byte chunk.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::size_t kMaxRequestBody = 16 * 1024 * 1024;

// The casts matter: std::tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string> find_header(const std::vector<HttpTestHeader>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (same_name(header.name, name)) return header.value;
  }
  return std::nullopt;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Reads one whole request; nullopt covers a closed or timed-out connection as well as a malformed
// or oversized request, and answer() then gives up the connection without a reply.
std::optional<HttpTestRequest> read_request(HttpTestConnection& connection) {
  std::string buffer;
  std::size_t head_end = std::string::npos;
  char chunk[4096];
  // The read that completes the head may already carry the start of the body; it stays in `buffer`
  // until the head is parsed.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxRequestHead) return std::nullopt;
    std::size_t got = connection.read(chunk, sizeof chunk);
    if (got == 0) return std::nullopt;
    buffer.append(chunk, got);
  }
  HttpTestRequest request;
  std::string_view head(buffer.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto first = request_line.find(' ');
  auto second = request_line.rfind(' ');
  // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3 and
  // 6, which gives the two characters "/a". With a single space both searches meet and the line is
  // refused.
  if (first == std::string_view::npos || second == first) return std::nullopt;
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, second - first - 1));
  head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!head.empty()) {
    auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      request.headers.push_back(
          {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
  }

  std::size_t length = 0;
  if (auto declared = find_header(request.headers, "content-length")) {
    auto [end, error] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    // The number must fill the whole value, so "12abc" is refused although from_chars reads 12
    // from it. Without the header the length stays 0 and the body is empty.
    if (error != std::errc() || end != declared->data() + declared->size() || length > kMaxRequestBody) {
      return std::nullopt;
    }
  }
  // Such a client may hold its body back until it sees this interim answer, so it has to go out
  // before the body is read.
  if (auto expect = find_header(request.headers, "expect"); expect && same_name(*expect, "100-continue")) {
    if (!connection.write("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  request.body = buffer.substr(head_end + 4);
  while (request.body.size() < length) {
    // Never asks for more than the body still lacks: with 5000 declared and 1000 already here, at
    // most 4000.
    std::size_t got = connection.read(chunk, std::min(sizeof chunk, length - request.body.size()));
    if (got == 0) return std::nullopt;
    request.body.append(chunk, got);
  }
  // Drops what came with the head beyond the declared length, so a client has to wait for its
  // answer before sending another request.
  request.body.resize(length);
  return request;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("HTTP test server: ") + what);
}

}  // namespace

std::optional<std::string> HttpTestRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

// Keeps the OpenSSL types out of the header. `tls_` stays null for plain HTTP, and serve() decides
// by that.
struct HttpTestServer::Tls {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
};

HttpTestServer::HttpTestServer(HttpTestHandler handler, HttpTestScheme scheme, TestCertificate certificate)
    : handler_(std::move(handler)), scheme_(scheme) {
  // A client that gives up mid-answer must not kill the test process with SIGPIPE from an SSL write.
  std::signal(SIGPIPE, SIG_IGN);

  if (scheme_ == HttpTestScheme::Https) {
    tls_ = std::make_unique<Tls>();
    tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    check(tls_->ctx != nullptr, "SSL_CTX_new");
    // The BIO reads straight from the string's memory without a copy, so `certificate` must stay
    // alive until the parsing is done.
    BIO* cert_bio = BIO_new_mem_buf(certificate.certificate_pem.data(),
                                    static_cast<int>(certificate.certificate_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(certificate.private_key_pem.data(),
                                   static_cast<int>(certificate.private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    const bool loaded = cert && key && SSL_CTX_use_certificate(tls_->ctx.get(), cert) == 1 &&
                        SSL_CTX_use_PrivateKey(tls_->ctx.get(), key) == 1;
    // The context holds its own references after a successful load, and both calls accept null.
    // Freeing before the check means a throw leaks neither object.
    X509_free(cert);
    EVP_PKEY_free(key);
    check(loaded, "certificate");
  }

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener_ >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname below finds out which.
  address.sin_port = 0;
  check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  check(::listen(listener_, 16) == 0, "listen");
  socklen_t length = sizeof address;
  check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  port_ = ntohs(address.sin_port);
  check(::pipe2(wake_, O_CLOEXEC) == 0, "pipe");
  // Started last, because run() uses the listener and the pipe at once. Clients can connect even
  // before the thread polls, since the socket is already listening.
  thread_ = std::thread([this] { run(); });
}

HttpTestServer::~HttpTestServer() {
  {
    // run() publishes the connection under the same lock, so either this sees the descriptor or
    // run() sees the flag. The socket is only shut down here; closing it is left to the thread
    // that uses it.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (active_connection_ >= 0) ::shutdown(active_connection_, SHUT_RDWR);
  }
  // Nobody reads this byte, so the pipe stays readable and every later poll notices the stop as
  // well.
  char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  // The descriptors may be closed only once the thread has stopped polling them.
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HttpTestServer::url(std::string_view path) const {
  return std::string(scheme_ == HttpTestScheme::Https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpTestRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpTestServer::pause(int fd, std::chrono::milliseconds duration) {
  // Also over when the client hangs up: it gave up waiting, and its next try, which this one thread
  // would only accept afterwards, must not lose its own time to this wait.
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    // Worked out afresh on each round, so an interrupted poll does not lengthen the wait. A zero
    // duration returns true without looking at the socket.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // POLLRDHUP without POLLIN: further bytes from the client do not end the wait, only its
    // hanging up does.
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) return true;
    return false;
  }
}

void HttpTestServer::run() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the listener, so a stop wins over a client that is already queued.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(connection);
        return;
      }
      active_connection_ = connection;
    }
    // A client that stops talking cannot hold the server thread for long.
    timeval timeout{10, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The head and the body go out in separate writes: on a kept connection Nagle would hold the body
    // until the client's delayed acknowledgement.
    const int no_delay = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    serve(connection);
    {
      // Cleared before the close, so the destructor cannot shut down a descriptor number that has
      // since been reused.
      std::lock_guard lock(mutex_);
      active_connection_ = -1;
    }
    ::close(connection);
  }
}

void HttpTestServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx.get());
    if (!ssl) return;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      // The client refused the certificate (or went away): nothing more to do on this connection.
      SSL_free(ssl);
      // The error queue belongs to the thread, so leftovers would reach the SSL calls of the next
      // connection.
      ERR_clear_error();
      return;
    }
  }
  HttpTestConnection connection(fd, ssl);
  // Comes after the handshake, so a client that refuses the certificate is not counted.
  ++connection_count_;
  while (answer(connection, fd) && keep_alive_.load() && next_request_waiting(fd)) {
  }
}

bool HttpTestServer::next_request_waiting(int fd) {
  // One thread serves one connection: a kept connection that sits idle gives way to a new client.
  pollfd fds[3] = {{fd, POLLIN | POLLRDHUP, 0}, {listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    // Ten idle seconds end the connection too, since poll then returns 0.
    const int ready = ::poll(fds, 3, 10'000);
    if (ready < 0 && errno == EINTR) continue;
    // A queued client wins even if this connection also has something to read. A hang-up counts as
    // readable here; the next read then finds the end of the stream.
    return ready > 0 && fds[0].revents != 0 && fds[1].revents == 0 && fds[2].revents == 0;
  }
}

bool HttpTestServer::answer(HttpTestConnection& connection, int fd) {
  auto request = read_request(connection);
  if (!request) return false;
  {
    // Logged before the handler runs, and the lock is released first, so a handler may itself call
    // requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(*request);
  }
  ++request_count_;
  HttpTestResponse response = handler_(*request);

  if (!pause(fd, response.faults.delay_before_head)) return false;
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  for (const auto& header : response.headers) head += header.name + ": " + header.value + "\r\n";
  // A length given by the handler goes out unchanged, so a test can announce one that does not
  // match the body.
  if (response.framing == BodyFraming::ContentLength && !find_header(response.headers, "content-length")) {
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  // Without a length, closing is the only end mark the client gets; a cut body must end the
  // connection as well.
  const bool closing = !keep_alive_.load() || response.faults.close_after_body_bytes ||
                       response.framing == BodyFraming::UntilClose;
  head += closing ? "Connection: close\r\n\r\n" : "\r\n";
  if (!connection.write(head)) return false;

  std::string_view body = response.body;
  if (response.faults.close_after_body_bytes) {
    // The announced length still counts the full body: with 10 bytes cut to 4, the client is told
    // 10, gets 4 and then sees the close.
    body = body.substr(0, std::min(body.size(), *response.faults.close_after_body_bytes));
  }
  // With 4 trickle bytes a 10-byte body goes out as 4, 4 and 2, with a wait before each; without
  // trickling it is one piece.
  const std::size_t piece = response.faults.trickle_bytes > 0 ? response.faults.trickle_bytes : body.size();
  while (!body.empty()) {
    if (response.faults.trickle_bytes > 0 && !pause(fd, response.faults.trickle_interval)) return false;
    const std::size_t size = std::min(piece, body.size());
    if (!connection.write(body.substr(0, size))) return false;
    body.remove_prefix(size);
  }
  return !closing;
}

}  // namespace vir::test
