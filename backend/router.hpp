// Method and path to handler. A route family registers its handlers from its
// own file; a pattern segment "{name}" matches one non-empty path segment.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"

namespace tandrel::backend {

// Bodies of routes that take none or only a few short members.
inline constexpr std::size_t kSmallBody = 1024;
// A synced record, a batch of events, the banner configuration.
inline constexpr std::size_t kLargeBody = 1 << 20;
// Answers this small are never refused for want of room (a refusal is one).
inline constexpr std::size_t kSmallAnswer = 4 * 1024;

// What a request's head must pass before its body is read, so a caller
// without a session, or with a body the route could never take, costs no
// more than its head.
struct RouteRules {
  // A valid session token, else 401 before the body.
  bool bearer = false;
  // Bytes of body the route reads at most; more answers 400 before reading.
  std::size_t body_limit = kSmallBody;
  // The largest answer body the route builds, whatever it is sent. A write
  // holds this much of the answer budget before its handler runs, so the
  // answer to a change made always has its room.
  std::size_t answer_limit = kSmallAnswer;
};

class Router {
 public:
  using Handler = std::function<Response(const Request&)>;
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    RouteRules rules;
  };

  // Registering one method and pattern twice is a programming error (throws).
  void add(std::string method, std::string pattern, Handler handler, RouteRules rules = {});
  // The route of a request, its params filled; none with the 404 (unknown
  // path) or 405 (a known path under another method) in `refusal`.
  const Route* match(Request& request, Response& refusal) const;
  // The matched route's answer, or the refusal; 500 when a handler throws.
  Response handle(Request& request) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace tandrel::backend
