// Method and path to handler. A route family registers its handlers from its
// own file; a pattern segment "{name}" matches one non-empty path segment.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"

namespace tandrel::backend {

class Router {
 public:
  using Handler = std::function<Response(const Request&)>;

  // Registering one method and pattern twice is a programming error (throws).
  void add(std::string method, std::string pattern, Handler handler);
  // 404 for an unknown path, 405 for a known path under another method, 500
  // when a handler throws; the request's params are filled before the call.
  Response handle(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace tandrel::backend
