// The server's one fairness rule, for every pooled resource (places, body
// bytes, answer bytes, workers): a client holding little is served before a
// client holding most gives way, so a full pool is never a wall that a
// newcomer meets. Who a client is (its principal) is decided once here, and
// the rule is plain data and arithmetic, without sockets or threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tandrel::backend {

// The principal of a signed-in user ("u " + its id).
std::string user_principal(std::string_view user_id);
// The principal of a client without a valid session: its network, an IPv4
// address or an IPv6 /64 ("n 192.0.2.7", "n 2001:db8:0:1::/64"); an
// IPv4-mapped IPv6 address is its IPv4 address. Text that is no address
// stands for itself.
std::string network_principal(std::string_view address);
// The token of an "Authorization: Bearer" value, whatever the scheme word's
// case and the spaces after it; empty when there is none.
std::string_view bearer_token(std::string_view authorization);

// A pool of units (bytes, or places) held by uses, each use one principal's.
// Taking past the total makes room by cutting uses of whoever holds most.
class Budget {
 public:
  using Use = const void*;
  // `share`: what one principal may hold (0: a quarter of the total, at least 1).
  Budget(std::size_t total, std::size_t share);

  struct Taken {
    bool ok = false;
    bool past_share = false;  // refused: the asker would hold more than its share
    std::vector<Use> cut;     // uses let go to make room; their owners end them
  };
  // `n` units for the asker's use `use` (one use per owner at a time; taking
  // again replaces it). Refused past the asker's share; past the total, the
  // oldest uses of whoever holds most are cut, for an asker holding nothing
  // from anyone holding some, else as long as that one holds more than the
  // asker would; refused when no one does. `always`: taken
  // whatever the share and the total (small answers, and answers to a change
  // already made), cutting nothing. `keep`: never cut for another (a change
  // being made or reported).
  Taken take(const std::string& principal, Use use, std::size_t n, bool always = false, bool keep = false);
  // Lets a use go; nothing for a use already cut or never taken.
  void give(Use use);
  // The uses to cut so that `n` more fit for the asker, the oldest of
  // whoever holds most first (of equals, the one with the oldest use); none
  // when that would take from one holding no more than the asker would
  // (nothing, for an asker holding nothing). Changes nothing.
  std::optional<std::vector<Use>> room_for(const std::string& principal, std::size_t n) const;
  // The oldest use of whoever holds most, when that one holds more than the
  // asker would after taking `n`: a place is one unit, and clients holding
  // one request each are not cut for one another.
  std::optional<Use> giving_way(const std::string& principal, std::size_t n) const;
  // Whether the principal already holds its share (its next large use is refused).
  bool full_for(const std::string& principal) const;

  std::size_t total() const { return total_; }
  std::size_t share() const { return share_; }
  std::size_t held() const { return held_; }
  std::size_t held_by(const std::string& principal) const;
  std::size_t largest() const;
  bool holds(Use use) const { return uses_.count(use) > 0; }

 private:
  struct UseInfo {
    std::string principal;
    std::size_t n = 0;
    std::uint64_t order = 0;
  };
  struct Holder {
    std::size_t n = 0;
    std::map<std::uint64_t, Use> uses;  // those that may be cut, oldest first
  };
  std::size_t total_, share_;
  std::size_t held_ = 0;
  std::uint64_t next_order_ = 0;
  std::unordered_map<Use, UseInfo> uses_;
  std::unordered_map<std::string, Holder> holders_;
  // How many holders hold each amount, so the largest is known without a
  // look over every holder (thousands of them under a connect flood).
  std::map<std::size_t, std::size_t> amounts_;
  void count_amount(std::size_t n, bool add);
};

// Where a connection that holds a place stands, for the choice of which one
// makes room at the connection cap.
enum class Place { draining, idle, head, body, busy, count, none };
constexpr bool in_progress(Place p) { return p == Place::body || p == Place::busy; }

// What the room order reads of one place.
struct Holding {
  const void* owner = nullptr;
  Place place = Place::none;
  std::chrono::steady_clock::time_point since;  // in this place
  bool signed_in = false;                       // its request has a valid session
  std::string network;                          // its peer's network principal
  std::atomic<std::size_t> body_got{0};         // bytes of the body in progress, counted as they come
  int fd = -1;                                  // its socket, to see whether bytes wait there
};

struct RoomRules {
  std::chrono::milliseconds fresh_idle{500};
  std::size_t min_body_rate = 1024;
  // A body, or a head, is judged by its pace only once it has had this long.
  std::chrono::milliseconds pace_grace{2000};
  // Whether a connection without a request has bytes of one waiting unread.
  std::function<bool(const Holding&)> has_sent = [](const Holding&) { return false; };
};

// The places, by place, longest there first.
using PlaceLists = std::list<Holding*>[static_cast<int>(Place::count)];

struct RoomChoice {
  const Holding* holding = nullptr;
  std::string why;
};
// The place to free for a newcomer (not known yet: it has sent nothing), in
// this order, each kind oldest first: one answered early and on its way out;
// one with no request for `fresh_idle`; a body without a valid session; a
// body slower than `min_body_rate`; a head arriving for longer than the
// grace; one just arrived that has sent nothing, of a network holding
// several places without a request (`waiting`, a Budget of idle places by
// network) and at least as many as any principal holds requests in
// progress; the oldest request in progress of the principal holding most of
// them, when it holds more than the one place the newcomer would
// (`in_progress`, a Budget of places); any other one just arrived that has
// sent nothing; and last a head arriving at a normal pace (or waiting
// unread). None when no place may be freed.
RoomChoice choose_room(const PlaceLists& places, const Budget& in_progress, const Budget& waiting,
                       const RoomRules& rules, std::chrono::steady_clock::time_point now);

}  // namespace tandrel::backend
