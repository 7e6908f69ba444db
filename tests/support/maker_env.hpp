// Settings and addresses for the maker-service tests: the backend at a
// loopback address, and an address where nothing listens.
#pragma once

#include <string>

#include "core/config.hpp"
#include "fakes/http_server.hpp"

namespace tandrel::testing {

inline Settings backend_at(const std::string& base_url) {
  Settings s;
  s.backend_base_url = base_url;
  return s;
}

// The address of a loopback server that has stopped again.
inline std::string closed_base_url() {
  fakes::HttpServer gone([](const fakes::RecordedRequest&) { return fakes::Reply::json("{}"); });
  return gone.base_url();
}

// A 200 whose body breaks off: it promises 80 bytes and closes after `start`.
inline fakes::Reply cut_short_reply(const std::string& start) {
  fakes::Reply reply;
  reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 80\r\n\r\n" + start;
  reply.close = true;
  return reply;
}

}  // namespace tandrel::testing
