// Raw request bytes as the backend's server reads them (request line,
// headers, body within the limit), then answered by the real router.
#include <cstdlib>

#include "backend/server.hpp"
#include "backend_support.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = backend::read_request_bytes(fuzz::text_of(data, size), 1 << 20);
  if (!request) return 0;
  // Never with a session: the route families' bodies have their own target.
  if (request->path == "/v1/auth/logout") return 0;
  auto answer = fuzz::fuzz_backend().backend->handle(*request);
  if (answer.status >= 500) std::abort();
  return 0;
}
