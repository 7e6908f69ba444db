/*
 * Accepts loopback connections on an acceptor thread and gives each its own thread, which reads
 * requests, records them, asks the handler for a Reply and writes it back until the connection
 * ends. The handler, recordings, counters and open sockets sit in Impl behind one mutex, and one
 * condition variable serves reply delays, the stop signal and the waiting accessors. TLS and
 * socket setup must be complete before the acceptor starts. Teardown runs in a fixed order: set
 * the stop flag, shut the sockets down, join the acceptor, join the connection threads, then
 * release the listener and the TLS context.
 */
#include "fakes/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "fakes/test_ca.hpp"

namespace tandrel::fakes {

namespace {

// Folds ASCII letters without consulting the locale, so 'H' becomes 'h' and bytes outside A-Z pass
// through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// An unlisted status still gets a phrase: 418 goes out as "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  // Frees the TLS state but not fd, which serve() closes through open_fds; SSL_set_fd leaves the
  // descriptor with the caller too.
  ~Conn() {
    if (ssl) SSL_free(ssl);
  }
  // An orderly close by the peer and an error both come back as -1, so callers see a single "no
  // more data" case.
  long read(char* buf, std::size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? static_cast<long>(r) : -1;
  }
  // One send may take part of the data, so the loop drops what was accepted and goes on with the
  // rest. False means the peer may have received a prefix.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long r;
      if (ssl) {
        int w = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        r = w > 0 ? w : -1;
      } else {
        ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        r = w > 0 ? static_cast<long>(w) : -1;
      }
      if (r < 0) return false;
      data.remove_prefix(static_cast<std::size_t>(r));
    }
    return true;
  }
};

// Limit of 1048576 bytes on the buffer while the end of the head is still being looked for; bodies
// are not measured against it.
constexpr std::size_t kMaxHead = 1 << 20;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Splits at the first "?": "/a?x=1?y" has path "/a" and query "x=1?y", while "/a" has an empty
// query.
std::string RecordedRequest::path() const {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

std::string RecordedRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Reply Reply::json(std::string body, int status) {
  return text(status, std::move(body), "application/json;charset=UTF-8");
}

// The mutex guards the handler, recordings, counters, open_fds, threads and stopping. Options,
// listen_fd, port and ctx are set before the acceptor starts and stay unchanged while threads run,
// so they are read without it.
struct HttpServer::Impl {
  Options options;
  int listen_fd = -1;
  std::uint16_t port = 0;
  SSL_CTX* ctx = nullptr;

  mutable std::mutex mutex;
  // Shared by waiters with different conditions, hence notify_all everywhere: notify_one could
  // wake a waiter whose condition is still false and leave the right one asleep.
  mutable std::condition_variable changed;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::size_t resumed = 0;
  std::size_t closed = 0;
  // Sockets the destructor may shut down. A descriptor is removed and closed under the same lock,
  // so a shutdown cannot hit a number the system has already reused.
  std::set<int> open_fds;
  std::vector<std::thread> threads;
  bool stopping = false;
  std::thread acceptor;

  void accept_loop() {
    for (;;) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      // Locked after accept returns, so the stop check and the insert into open_fds are one step.
      // Either this loop sees stopping and closes the socket itself, or the destructor finds it in
      // the set.
      std::lock_guard g(mutex);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      ++connections;
      open_fds.insert(fd);
      threads.emplace_back([this, fd] { serve(fd); });
      changed.notify_all();
    }
  }

  // Waits out a reply's delay; false when the server stops meanwhile.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock g(mutex);
    // wait_for returns the predicate's final value, true for a stop and false when the time ran
    // out, so the result is inverted. The predicate also sends the thread back to waiting when a
    // new request causes the wake-up.
    return !changed.wait_for(g, d, [this] { return stopping; });
  }

  void serve(int fd) {
    {
      // The inner block ends Conn, and with it the SSL object, before the descriptor is closed
      // below.
      Conn conn;
      conn.fd = fd;
      bool ok = true;
      if (ctx) {
        conn.ssl = SSL_new(ctx);
        SSL_set_fd(conn.ssl, fd);
        // The handshake runs on the connection's own thread, so a slow client does not hold up
        // accept. A failed one skips the request loop but still reaches the closed count.
        ok = SSL_accept(conn.ssl) == 1;
        if (ok && SSL_session_reused(conn.ssl)) {
          std::lock_guard g(mutex);
          ++resumed;
        }
      }
      // Lives as long as the connection: bytes read beyond one request stay here as the start of
      // the next.
      std::string buffer;
      while (ok && serve_one(conn, buffer)) {
      }
      if (conn.ssl && ok) SSL_shutdown(conn.ssl);
    }
    std::lock_guard g(mutex);
    if (open_fds.erase(fd)) ::close(fd);
    ++closed;
    changed.notify_all();
  }

  bool fill(Conn& conn, std::string& buffer) {
    char chunk[16384];
    long n = conn.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Reads, records and answers one request; false when the connection ends.
  bool serve_one(Conn& conn, std::string& buffer) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead || !fill(conn, buffer)) return false;
    }
    RecordedRequest req;
    // This view, and those cut from it, point into buffer. The next fill() may reallocate it, so
    // everything needed later is copied into req first.
    std::string_view head(buffer.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // The target is whatever lies between the first and last space, so it may hold spaces itself.
    // With a single space, as in "GET /", both searches meet and the connection ends with nothing
    // recorded.
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(request_line.substr(sp2 + 1));
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      std::string_view line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      // A line without a colon adds no header, though it remains visible in raw.
      if (colon != std::string_view::npos)
        req.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      pos = next + 2;
    }
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) {
      // A length that is not a number ends the connection, not the test process.
      try {
        length = std::stoull(*cl);
      } catch (const std::exception&) {
        return false;
      }
    }
    // Must come before the body is read: a client that sent this header may hold the body back
    // until it sees the interim response.
    if (auto ex = req.header("Expect"); ex && iequals(*ex, "100-continue")) {
      if (!conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    // The 4 is the blank-line separator. With head_end 40 and a length of 5, the request takes 49
    // bytes, and its body starts at offset 44.
    std::size_t total = head_end + 4 + length;
    while (buffer.size() < total) {
      if (!fill(conn, buffer)) return false;
    }
    req.body = buffer.substr(head_end + 4, length);
    req.raw = buffer.substr(0, total);
    buffer.erase(0, total);

    Handler h;
    {
      std::lock_guard g(mutex);
      // Recorded before the handler runs, so wait_for_requests can return while the reply is still
      // being made or delayed. The handler is copied out and called unlocked, which lets it use
      // the server's own accessors.
      requests.push_back(req);
      h = handler;
      changed.notify_all();
    }
    Reply reply;
    try {
      reply = h ? h(req) : Reply::text(404, "no handler");
    } catch (const std::exception& e) {
      reply = Reply::text(500, e.what());
    }
    // The delay comes before the drop and raw checks, so it applies to those replies as well.
    if (reply.delay.count() > 0 && !sleep(reply.delay)) return false;
    if (reply.drop) return false;
    if (reply.raw) {
      conn.write_all(*reply.raw);
      return false;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      if (iequals(k, "Content-Length")) has_length = true;
      out += k + ": " + v + "\r\n";
    }
    // A HEAD answer leaves out the body but keeps the Content-Length that the body would have had.
    bool head_only = req.method == "HEAD";
    if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    bool close = reply.close;
    if (auto c = req.header("Connection"); c && iequals(*c, "close")) close = true;
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head_only) out += reply.body;
    if (!conn.write_all(out)) return false;
    return !close;
  }
};

HttpServer::HttpServer(Handler handler) : HttpServer(std::move(handler), Options{}) {}

// If this throws, the destructor does not run, so each failure path releases what was acquired up
// to that point.
HttpServer::HttpServer(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
  ::signal(SIGPIPE, SIG_IGN);  // TLS writes to a closed peer must not end the test
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  if (impl_->options.tls) {
    const TestCa& ca = impl_->options.ca ? *impl_->options.ca : TestCa::shared();
    KeyPair pair = ca.issue(impl_->options.hostnames);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(pair.cert_pem.data(), static_cast<int>(pair.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds its own references to the certificate and key, so the local ones are
    // released on success and failure alike. Both free calls accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("HttpServer: TLS setup failed");
    }
    impl_->ctx = ctx;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    SSL_CTX_free(impl_->ctx);
    throw std::runtime_error("HttpServer: cannot listen on 127.0.0.1");
  }
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpServer::~HttpServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard g(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
    // shutdown wakes the threads blocked in accept and recv.
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first, because after that no new connection thread can be added to the list.
  impl_->acceptor.join();
  {
    std::lock_guard g(impl_->mutex);
    // Taken out under the lock but joined without it, since each serve() needs the mutex to
    // finish. A handler that does not return keeps the destructor waiting at the join.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  ::close(impl_->listen_fd);
  SSL_CTX_free(impl_->ctx);
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const {
  return std::string(impl_->ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

// Takes effect from the next request recorded; one already being answered keeps the handler it
// copied.
void HttpServer::set_handler(Handler handler) {
  std::lock_guard g(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard g(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard g(impl_->mutex);
  return impl_->requests.size();
}

void HttpServer::clear_requests() {
  std::lock_guard g(impl_->mutex);
  impl_->requests.clear();
}

// Counts the recordings held now, so clear_requests() starts the count again, unlike the
// connection counters, which it leaves alone.
bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock g(impl_->mutex);
  return impl_->changed.wait_for(g, timeout, [&] { return impl_->requests.size() >= n; });
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard g(impl_->mutex);
  return impl_->connections;
}

std::size_t HttpServer::closed_count() const {
  std::lock_guard g(impl_->mutex);
  return impl_->closed;
}

bool HttpServer::wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock g(impl_->mutex);
  return impl_->changed.wait_for(g, timeout, [&] { return impl_->closed >= n; });
}

std::size_t HttpServer::resumed_count() const {
  std::lock_guard g(impl_->mutex);
  return impl_->resumed;
}

}  // namespace tandrel::fakes
