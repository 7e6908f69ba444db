#include "server.hpp"

#include <malloc.h>

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "connection.hpp"
#include "server_hub.hpp"

namespace tandrel::backend {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Server::Impl : Hub {
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  // One pause timer per accept kept waiting on the listening socket.
  std::vector<std::unique_ptr<asio::steady_timer>> accept_pauses;
  std::unique_ptr<asio::steady_timer> trim_timer;
  std::unique_ptr<asio::steady_timer> log_timer;
  std::uint64_t trimmed_at = 0;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  Impl(Backend& b, ServerOptions o) : Hub(b, std::move(o)) {}

  // Several accepts wait on the listening socket at once, one per thread:
  // each readiness takes as many connections as there are accepts waiting,
  // and their bookkeeping runs on as many threads. With one at a time, a
  // flood of connects from many addresses kept thousands queued in the
  // kernel ahead of another client's connect.
  void accept(std::size_t chain) {
    // Each connection lives on its own strand: its timer and its reads and
    // writes never run at once on two threads.
    acceptor->async_accept(asio::make_strand(*ioc), [this, chain](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors, say: try again shortly instead of spinning.
        auto& pause = *accept_pauses[chain];
        pause.expires_after(std::chrono::milliseconds(100));
        pause.async_wait([this, chain](boost::system::error_code ec) {
          if (!ec) accept(chain);
        });
        return;
      }
      {
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(kSendBuffer)), ignored);
      }
      auto conn = std::make_shared<Connection>(std::move(socket), *this);
      std::pair<std::shared_ptr<Connection>, std::string> room;
      bool admitted = false;
      {
        // Only these handlers add connections, each under the lock.
        std::lock_guard g(m);
        if (open < options.max_connections) {
          ++open;
          admitted = true;
        } else if ((room = take_room_locked()).first) {
          admitted = true;
        }
        conn->set_counted_locked(admitted);
      }
      if (auto victim = std::move(room.first))
        asio::post(victim->executor(), [victim, why = std::move(room.second)] { victim->close_for_room(why); });
      if (admitted) {
        asio::post(conn->executor(), [conn] { conn->start(); });
      } else {
        refused_at_cap.fetch_add(1);
        log_cut(conn->peer(), "refused",
                "connection cap " + std::to_string(options.max_connections) +
                    " reached and no connection may make room; answered 503");
        asio::post(conn->executor(), [conn] { conn->refuse(busy()); });
      }
      accept(chain);
    });
  }

  // A body of up to 1 MiB parses into up to tens of MiB of small blocks, and
  // a large answer is built from many blocks below 128 KiB; glibc keeps them
  // in its per-thread arenas for good. Blocks of 128 KiB and more (the
  // bodies and answers themselves) go straight to the system and back; and
  // in any second after which at least kTrimAfter bytes of bodies have been
  // parsed or of answers built since the last time, the arenas' free pages
  // are returned. Ordinary traffic works on far less.
  static constexpr std::uint64_t kTrimAfter = 256 * 1024;

  std::uint64_t bytes_worked() const { return body_bytes_parsed() + answer_bytes_built.load(); }

  void start_returning_memory() {
    // A fixed threshold also stops glibc from raising it after large frees.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    trimmed_at = bytes_worked();
    trim_timer = std::make_unique<asio::steady_timer>(*ioc);
    trim_later();
  }

  // Lines about cut connections left out are counted within the second.
  void flush_log_later() {
    log_timer->expires_after(std::chrono::seconds(1));
    log_timer->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      flush_unlogged();
      flush_log_later();
    });
  }

  void trim_later() {
    trim_timer->expires_after(std::chrono::seconds(1));
    trim_timer->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      const std::uint64_t parsed = bytes_worked();
      if (parsed - trimmed_at >= kTrimAfter) {
        malloc_trim(0);
        trimmed_at = parsed;
      }
      trim_later();
    });
  }
};

Server::Server(Backend& backend, ServerOptions options) : impl_(std::make_unique<Impl>(backend, std::move(options))) {}

Server::~Server() { stop(); }

Status Server::start() {
  auto& i = *impl_;
  i.ioc = std::make_unique<asio::io_context>(static_cast<int>(i.options.threads));
  boost::system::error_code ec;
  auto address = asio::ip::make_address(i.options.host, ec);
  if (ec) return fail("cannot listen on " + i.options.host + ": " + ec.message());
  tcp::endpoint endpoint(address, i.options.port);
  i.acceptor = std::make_unique<tcp::acceptor>(*i.ioc);
  if (i.acceptor->open(endpoint.protocol(), ec); ec) return fail("cannot open a socket: " + ec.message());
  i.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (i.acceptor->bind(endpoint, ec); ec)
    return fail("cannot listen on " + i.options.host + ":" + std::to_string(i.options.port) + ": " + ec.message());
  if (i.acceptor->listen(asio::socket_base::max_listen_connections, ec); ec)
    return fail("cannot listen: " + ec.message());
  i.port = i.acceptor->local_endpoint().port();
  if (i.options.return_memory) i.start_returning_memory();
  i.log_timer = std::make_unique<asio::steady_timer>(*i.ioc);
  i.flush_log_later();
  const std::size_t workers = std::max<std::size_t>(i.options.workers, 1);
  i.workers.start(workers, std::max<std::size_t>(workers / 4, 1));
  const std::size_t n = i.options.threads == 0 ? 1 : i.options.threads;
  for (std::size_t chain = 0; chain < n; ++chain) {
    i.accept_pauses.push_back(std::make_unique<asio::steady_timer>(*i.ioc));
    i.accept(chain);
  }
  for (std::size_t t = 0; t < n; ++t) i.threads.emplace_back([ioc = i.ioc.get()] { ioc->run(); });
  return {};
}

void Server::stop() {
  auto& i = *impl_;
  if (!i.ioc) return;
  i.ioc->stop();
  for (auto& t : i.threads) t.join();
  i.threads.clear();
  // Jobs not begun hold connections, which must go before their context.
  i.workers.stop();
  boost::system::error_code ignored;
  if (i.acceptor) i.acceptor->close(ignored);
  // Dropping the context destroys the suspended connections with it.
  i.accept_pauses.clear();
  i.trim_timer.reset();
  i.log_timer.reset();
  i.acceptor.reset();
  i.ioc.reset();
}

std::uint16_t Server::port() const { return impl_->port; }

ServerStats Server::stats() const {
  const auto& i = *impl_;
  ServerStats s;
  std::lock_guard g(i.m);
  s.open_connections = i.open;
  s.idle_connections = i.places[static_cast<int>(Place::idle)].size();
  s.heads_arriving = i.places[static_cast<int>(Place::head)].size();
  s.bodies_arriving = i.places[static_cast<int>(Place::body)].size();
  s.body_bytes_held = i.bodies.held();
  s.largest_user_body_share = i.bodies.largest();
  s.largest_user_answer_bytes = i.answers.largest();
  s.largest_user_places = i.in_progress.largest();
  s.answers_refused = i.answers_refused.load();
  s.largest_read_buffer = i.largest_buffer.load();
  s.answers_in_flight = i.answers_in_flight;
  s.private_answer_bytes = i.answers.held();
  s.shared_answers = i.shared_sending.size();
  s.closed_for_room = i.closed_for_room.load();
  s.refused_at_cap = i.refused_at_cap.load();
  s.cut_slow = i.cut_slow.load();
  return s;
}

std::string Server::base_url() const {
  std::string host = impl_->options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(impl_->port);
}

Result<std::pair<std::string, std::uint16_t>> parse_listen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return fail("expected HOST:PORT");
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return fail("the port must be a number");
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return fail("the port must be at most 65535");
  }
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) return fail("the host must be an IP address");
  return std::pair<std::string, std::uint16_t>(host, static_cast<std::uint16_t>(port));
}

}  // namespace tandrel::backend
