// One connection: wait for a request, read its head, have a worker judge it,
// read its body, have a worker answer it, send the answer, and again while
// the client keeps the connection alive. Plain completion handlers on the
// connection's strand (a worker's result comes back to it); one timer holds
// the deadline of whatever the connection is waiting for.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server_hub.hpp"

namespace tandrel::backend {

// The kernel's buffer for what a connection sends: it holds no more of an
// answer ahead of a slow reader than this (the kernel doubles it for its own
// bookkeeping).
constexpr std::size_t kSendBuffer = 256 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using tcp = boost::asio::ip::tcp;
  Connection(tcp::socket socket, Hub& hub);
  ~Connection();

  tcp::socket::executor_type executor() { return socket_.get_executor(); }
  const std::string& peer() const { return peer_; }
  // Whether it holds one of the open places, as one without a request yet;
  // under the hub's lock.
  void set_counted_locked(bool counted);
  void start() { next_request(); }
  // Answers without reading anything, then ends the connection.
  void refuse(Response response);
  // Closes a connection whose place, or whose part of a budget, went to
  // another client.
  void close_for_room(const std::string& why);

  // An answer on its way (defined in connection.cpp).
  struct Outgoing;
  // The connection sending an answer counted in the answer budget; under
  // the hub's lock.
  static std::shared_ptr<Connection> of_answer(Budget::Use use);

 private:
  friend struct Hub;
  enum class Deadline { idle, head, body, send, answer, drain };
  struct Work;

  void next_request();
  void read_head();
  void on_header(boost::system::error_code ec);
  void run_handler(Work& work);
  void on_judged(Work work);
  void read_body();
  void refuse_or_end(boost::system::error_code ec);
  // `last`: the connection ends after this answer.
  void answer_early(Response response, const Request& head, bool quiet = false, bool last = false);
  void answer();
  void deliver(Work work);
  void send(Response res, unsigned version, bool keep_alive, std::string method, std::string path, bool drain,
            bool quiet, bool change_made = false);
  void arm_send();
  // Whether the client took kProgressStep more of what was sent since the last time it did.
  bool took_more();
  // How long the client may take nothing more: the send deadline, longer
  // for a client that has kept `min_answer_rate` over this answer.
  std::chrono::milliseconds allowed_wait() const;
  // Whether the peer reset or closed the connection (what it left unread is never taken).
  bool hung_up();
  void write_some(std::shared_ptr<Outgoing> out);
  void await_read(std::shared_ptr<Outgoing> out);
  void drain();
  void drain_some();
  void arm(std::chrono::steady_clock::time_point at, Deadline what);
  void on_deadline();
  void release_body();
  void finish();
  void shut();
  void place(Place where);
  void place_locked(Place where);
  void unlist_locked();

  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer pace_;  // looks again whether the client has read the answer
  std::chrono::milliseconds pace_delay_{0};
  std::uint64_t sent_ = 0;        // bytes handed to the kernel, ever
  std::uint64_t taken_mark_ = 0;  // bytes the client had taken when it last took kProgressStep more
  std::chrono::steady_clock::time_point last_taken_, answer_started_;
  std::uint64_t answer_base_ = 0;  // sent_ when the answer began
  std::uint64_t taken_now_ = 0;    // what the client had taken when last looked at
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Hub& hub_;
  std::string peer_ = "-";
  std::chrono::steady_clock::time_point accepted_, head_started_, started_, answer_deadline_;
  Deadline deadline_ = Deadline::idle;
  bool closed_ = false;
  std::size_t requests_ = 0;
  int refused_in_row_ = 0;  // requests refused from the head since the last one run
  bool body_held_ = false;
  // Who the request in progress is: its network until its head is judged,
  // then the user of a valid session, if any.
  std::string principal_;
  std::string user_;  // the session's user of the request in progress
  std::size_t drained_ = 0;
  // Under hub_.m.
  bool counted_ = false;     // holds one of the open places
  bool room_given_ = false;  // its place went to a newcomer
  bool gone_ = false;        // shut: no handler starts for it any more
  Holding holding_;
  std::list<Holding*>::iterator where_;
  std::string placed_principal_;  // whose request in progress holds the place
};

}  // namespace tandrel::backend
