#include "http.hpp"

#include "text.hpp"

#include <curl/curl.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tandrel {

namespace {

std::once_flag g_curl_init;
CURLcode g_curl_init_rc = CURLE_OK;

void init_curl() {
  std::call_once(g_curl_init, [] { g_curl_init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A line break in a header would let the text start a header of its own.
bool header_safe(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Transfer {
  HttpResponse response;
  std::optional<std::size_t> max_body;
  bool too_large = false;
  int sends = 0;
  long head_status = 0;  // of the latest status line
  bool head = false;     // a final (non-1xx) head ended with its blank line
};

// libcurl sends a request again, on a new connection, when a kept one dies
// before any reply. The server may have acted on the first one by then (a
// reply lost on the way, say), so a request goes out once: the caller gets the
// failure, as it would on a connection of its own.
int on_send(void* user, char*, char*, int, int) {
  return ++static_cast<Transfer*>(user)->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->max_body && t->response.body.size() + n > *t->max_body) {
    t->too_large = true;
    return 0;  // makes libcurl abort the transfer
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue, say): only the final block counts.
    t->response.headers.clear();
    t->head = false;
    t->head_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (char ch : line.substr(space + 1, 3)) {
        if (ch < '0' || ch > '9') {
          t->head_status = 0;
          break;
        }
        t->head_status = t->head_status * 10 + (ch - '0');
      }
    }
    return n;
  }
  if (trim_ows(line).empty()) {
    if (t->head_status >= 200) t->head = true;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // junk
  t->response.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                   std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

namespace {
std::vector<std::string> values_of(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (text::ascii_iequals(k, name)) out.push_back(v);
  return out;
}
}  // namespace

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  return values_of(headers, name);
}

std::vector<std::string> HttpError::header_values(std::string_view name) const {
  return values_of(headers, name);
}

namespace {

// "scheme://host:port" of a URL, lower-cased.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::string out(url.substr(0, std::min(url.find_first_of("/?#", start), url.size())));
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// An idle HTTP/1.1 connection has nothing to say: anything readable on it is
// the peer closing it (a TLS close_notify, a FIN, a reset). libcurl would
// still send on one with a close_notify waiting, and then send again.
bool kept_connection_closed(CURL* c) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

// Idle easy handles by origin, each keeping its one live connection, so the
// next request to the same host skips the TCP connect and the TLS handshake.
// A handle serves one request at a time; the pool only hands them out under
// its mutex. The handles share TLS sessions and DNS answers (a new connection
// resumes its session), never cookies: the share holds no cookie data and no
// handle ever has the cookie engine on.
struct HttpClient::Pool {
  // Enough for every thread of the blocking pool at once, with room to spare.
  static constexpr std::size_t kMaxIdle = 16;

  std::mutex mutex;
  std::map<std::string, std::vector<CURL*>> idle;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // one per kind of shared data

  Pool() {
    share = curl_share_init();
    if (!share) return;  // the handles then keep their own caches
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Pool() {
    // The handles first: the share must outlive every handle attached to it.
    for (auto& [origin, handles] : idle)
      for (CURL* c : handles) curl_easy_cleanup(c);
    if (share) curl_share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    if (static_cast<std::size_t>(data) < CURL_LOCK_DATA_LAST) static_cast<Pool*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    if (static_cast<std::size_t>(data) < CURL_LOCK_DATA_LAST) static_cast<Pool*>(user)->locks[data].unlock();
  }

  CURL* take(const std::string& origin) {
    CURL* c = nullptr;
    {
      std::lock_guard g(mutex);
      auto it = idle.find(origin);
      if (it != idle.end() && !it->second.empty()) {
        // The most recently used handle: its connection is the likeliest to be alive.
        c = it->second.back();
        it->second.pop_back();
      }
    }
    if (c && !kept_connection_closed(c)) return c;
    if (c) curl_easy_cleanup(c);  // and the closed connection with it
    c = curl_easy_init();
    if (c && share) curl_easy_setopt(c, CURLOPT_SHARE, share);
    return c;
  }

  void give_back(const std::string& origin, CURL* c) {
    // Drops every option of the finished request (headers, body, method,
    // limits, callbacks and the pointers into its buffers); the live
    // connection, the session cache and the share stay.
    curl_easy_reset(c);
    {
      std::lock_guard g(mutex);
      auto& handles = idle[origin];
      if (handles.size() < kMaxIdle) {
        handles.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpOptions options) {
  init_curl();
  if (g_curl_init_rc != CURLE_OK) return fail(curl_easy_strerror(g_curl_init_rc));
  std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
  if (!probe) return fail("curl_easy_init failed");
  return std::make_shared<HttpClient>(std::move(options));
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {
  init_curl();
  pool_ = std::make_unique<Pool>();
}

HttpClient::~HttpClient() = default;

// One request's options on a reset handle, and what the callbacks fill. The
// handle points into this object, so it stays put until the transfer is over.
struct HttpClient::Exchange {
  Slist connect_to;
  Slist headers;
  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // A failure here is the request's answer; nothing was sent.
  std::optional<HttpError> setup(CURL* c, const HttpRequest& request, const HttpOptions& options) {
    for (const auto& [from, to] : options.resolve) {
      if (!append(connect_to, from + ":" + to)) return HttpError{HttpError::kNetwork, "out of memory"};
    }
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || !header_safe(name) || !header_safe(value) || name.find(':') != std::string::npos)
        return HttpError{HttpError::kNetwork, "invalid header " + (header_safe(name) ? name : std::string("name"))};
      if (text::ascii_iequals(name, "Expect")) has_expect = true;
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!append(headers, line)) return HttpError{HttpError::kNetwork, "out of memory"};
    }
    // No "Expect: 100-continue" round trip on larger bodies.
    if (!has_expect && !append(headers, "Expect:")) return HttpError{HttpError::kNetwork, "out of memory"};
    transfer.max_body = request.max_body;

    // Every option is set afresh here: the handle comes reset.
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // One kept connection per handle: the one the liveness check looks at.
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
    // Reused only while idle for less than servers' shortest usual keep-alive
    // (5 s), so a request rarely meets a close still on its way.
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 4L);
    // Redirects reach the caller unchanged; the cookie engine stays off (no
    // CURLOPT_COOKIEFILE), so a Set-Cookie is never sent back by libcurl.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms.value_or(options.timeout_ms)));
    if (options.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent->c_str());
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const std::string& method = request.method;
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST" || !request.body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      }
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_send);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &transfer);
    return std::nullopt;
  }

  // The answer of a finished transfer. A failed or cut-off transfer leaves no
  // connection behind: libcurl closes it.
  std::variant<HttpResponse, HttpError> finish(CURL* c, CURLcode rc) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A failure after the whole head still carries it: its cookies count.
    auto failure = [&](HttpError::Kind kind, std::string detail) {
      HttpError error{kind, std::move(detail), status};
      if (transfer.head) {
        error.head = true;
        error.headers = std::move(transfer.response.headers);
      }
      return error;
    };
    if (transfer.too_large) return failure(HttpError::kTooLarge, "response body too large");
    if (rc != CURLE_OK && transfer.sends > 1) {
      return HttpError{HttpError::kNetwork, "Connection closed before any reply", status};
    }
    if (rc != CURLE_OK) {
      // The error buffer names hosts and ports at most, never the path or query.
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      HttpError::Kind kind = rc == CURLE_OPERATION_TIMEDOUT ? HttpError::kTimeout : HttpError::kNetwork;
      return failure(kind, std::move(detail));
    }
    transfer.response.status = status;
    return std::move(transfer.response);
  }
};

std::variant<HttpResponse, HttpError> HttpClient::perform(const HttpRequest& request) const {
  Exchange exchange;
  // Declared last so the handle is reset before anything it points at goes.
  const std::string origin = origin_of(request.url);
  auto give_back = [pool = pool_.get(), &origin](CURL* c) { pool->give_back(origin, c); };
  std::unique_ptr<CURL, decltype(give_back)> easy(pool_->take(origin), give_back);
  if (!easy) return HttpError{HttpError::kNetwork, "curl_easy_init failed"};
  if (auto refused = exchange.setup(easy.get(), request, options_)) return std::move(*refused);
  return exchange.finish(easy.get(), curl_easy_perform(easy.get()));
}

void HttpClient::perform_all(const std::vector<HttpRequest>& requests, std::size_t parallel,
                             const std::function<bool(std::size_t, std::variant<HttpResponse, HttpError>)>& done) const {
  if (requests.empty()) return;
  parallel = std::clamp<std::size_t>(parallel, 1, requests.size());
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  struct Slot {
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<Exchange> exchange;
    std::size_t index = 0;
    bool busy = false;
  };
  std::vector<Slot> slots(parallel);
  std::size_t next = 0;
  bool going = true;
  auto report = [&](std::size_t index, std::variant<HttpResponse, HttpError> result) {
    if (!done(index, std::move(result))) going = false;
  };
  if (!multi) {
    for (std::size_t i = 0; i < requests.size() && going; ++i)
      report(i, HttpError{HttpError::kNetwork, "curl_multi_init failed"});  // never sent
    return;
  }
  // The connections live in the multi handle's cache while the batch lasts,
  // so the slots' successive requests reuse them.
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(parallel));
  // Starts the next request on a free slot; false when none is left to start.
  auto start = [&](Slot& slot) -> bool {
    while (going && next < requests.size()) {
      const std::size_t index = next++;
      if (!slot.easy) {
        slot.easy.reset(curl_easy_init());
        if (slot.easy && pool_->share) curl_easy_setopt(slot.easy.get(), CURLOPT_SHARE, pool_->share);
      } else {
        curl_easy_reset(slot.easy.get());
        if (pool_->share) curl_easy_setopt(slot.easy.get(), CURLOPT_SHARE, pool_->share);
      }
      if (!slot.easy) {
        report(index, HttpError{HttpError::kNetwork, "curl_easy_init failed"});
        continue;
      }
      slot.exchange = std::make_unique<Exchange>();
      slot.index = index;
      if (auto refused = slot.exchange->setup(slot.easy.get(), requests[index], options_)) {
        report(index, std::move(*refused));
        continue;
      }
      curl_easy_setopt(slot.easy.get(), CURLOPT_PRIVATE, &slot);
      if (curl_multi_add_handle(multi.get(), slot.easy.get()) != CURLM_OK) {
        report(index, HttpError{HttpError::kNetwork, "curl_multi_add_handle failed"});
        continue;
      }
      slot.busy = true;
      return true;
    }
    return false;
  };
  std::size_t running = 0;
  for (auto& slot : slots)
    if (start(slot)) ++running;
  while (running > 0) {
    int active = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &active);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* c = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      Slot* slot = nullptr;
      curl_easy_getinfo(c, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
      curl_multi_remove_handle(multi.get(), c);
      slot->busy = false;
      --running;
      report(slot->index, slot->exchange->finish(c, rc));
      if (start(*slot)) ++running;
    }
    // Waits for the next socket event only while nothing is ready to read.
    if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      // The batch cannot go on: what is in flight ends without a reply.
      for (auto& slot : slots) {
        if (!slot.busy) continue;
        curl_multi_remove_handle(multi.get(), slot.easy.get());
        slot.busy = false;
        report(slot.index, HttpError{HttpError::kNetwork, curl_multi_strerror(mc)});
      }
      going = false;
      break;
    }
  }
  // Handles leave the multi handle before it goes; the connections close with it.
  for (auto& slot : slots)
    if (slot.busy) curl_multi_remove_handle(multi.get(), slot.easy.get());
}

Task<std::variant<HttpResponse, HttpError>> HttpClient::send(Runtime& rt, HttpRequest request) const {
  auto shared = std::make_shared<HttpRequest>(std::move(request));
  co_return co_await run_blocking(rt, [this, shared] { return perform(*shared); });
}

Task<void> HttpClient::send_all(Runtime& rt, std::vector<HttpRequest> requests, std::size_t parallel,
                                std::function<bool(std::size_t, std::variant<HttpResponse, HttpError>)> done) const {
  auto shared = std::make_shared<std::vector<HttpRequest>>(std::move(requests));
  co_await run_blocking(rt, [this, shared, parallel, done = std::move(done)] { perform_all(*shared, parallel, done); });
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '*' ||
        ch == '-' || ch == '.' || ch == '_') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(k);
    out.push_back('=');
    out += form_encode(v);
  }
  return out;
}

}  // namespace tandrel
