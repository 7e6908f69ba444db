// The backend's request bodies, every route family through the real router:
// the first byte picks the route and whose token it carries, the rest is the
// body. A body may fail, never crash, and a 5xx is a fault of the handler.
#include <cstdlib>
#include <string>

#include "backend_support.hpp"

using namespace tandrel;

namespace {

struct Route {
  const char* method;
  const char* path;
};

constexpr Route kRoutes[] = {
    {"POST", "/v1/auth/start"},
    {"POST", "/v1/auth/status"},
    {"POST", "/v1/auth/logout"},
    {"GET", "/v1/me"},
    {"PUT", "/v1/me"},
    {"POST", "/v1/me/survey"},
    {"GET", "/v1/sync?cursor=0"},
    {"PUT", "/v1/accounts/2200001/rules/r-1"},
    {"PUT", "/v1/accounts/2200001/drafts/d-1"},
    {"DELETE", "/v1/accounts/2200001/rules/r-1"},
    {"POST", "/v1/events"},
    {"GET", "/v1/forum/posts"},
    {"POST", "/v1/forum/posts"},
    {"PUT", "/v1/forum/posts/1"},
    {"POST", "/v1/forum/posts/1/comments"},
    {"GET", "/v1/home/banner"},
    {"GET", "/v1/admin/home-banner"},
    {"PUT", "/v1/admin/home-banner"},
    {"GET", "/downloads/latest.json"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& fb = fuzz::fuzz_backend();
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  const std::string& token = (data[0] & 0x80) ? fb.operator_token : fb.user_token;
  std::string body(fuzz::text_of(data + 1, size - 1));
  // Logging out would end the session every later input needs.
  if (std::string_view(route.path) == "/v1/auth/logout") return 0;
  auto answer = fuzz::call(*fb.backend, route.method, route.path, std::move(body), token);
  if (answer.status >= 500) std::abort();
  return 0;
}
