#include "router.hpp"

#include <exception>
#include <stdexcept>

namespace tandrel::backend {

namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Fills params on a match.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
             std::map<std::string, std::string>& params) {
  if (pattern.size() != path.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_param(pattern[i])) {
      if (path[i].empty()) return false;
      found[pattern[i].substr(1, pattern[i].size() - 2)] = percent_decode(path[i], false);
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, RouteRules rules) {
  auto segments = split_path(pattern);
  if (segments.empty()) throw std::logic_error("route pattern must begin with /: " + pattern);
  for (const auto& r : routes_) {
    if (r.method == method && r.segments == segments) throw std::logic_error("route registered twice: " + pattern);
  }
  routes_.push_back(Route{std::move(method), std::move(segments), std::move(handler), rules});
}

const Router::Route* Router::match(Request& request, Response& refusal) const {
  const auto path = split_path(request.path);
  std::string allowed;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!matches(r.segments, path, params)) continue;
    if (r.method != request.method) {
      allowed += (allowed.empty() ? "" : ", ") + r.method;
      continue;
    }
    request.params = std::move(params);
    return &r;
  }
  if (!allowed.empty()) {
    refusal = json_response(405, json{{"error", "method_not_allowed"}});
    refusal.headers.emplace_back("Allow", allowed);
  } else {
    refusal = json_response(404, json{{"error", "not_found"}});
  }
  return nullptr;
}

Response Router::handle(Request& request) const {
  Response refusal;
  const Route* route = match(request, refusal);
  if (!route) return refusal;
  try {
    return route->handler(request);
  } catch (const std::exception&) {
    // A handler bug answers this one request; the server stays up.
    return json_response(500, json{{"error", "internal"}});
  }
}

}  // namespace tandrel::backend
