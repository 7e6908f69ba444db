// Slow and endless clients, each alone: chunk extensions and trailers that
// never end, 1,000 slow readers of a 1 MB answer, 5,000 idle connections,
// 2,000 slow heads, one user's 64 slow 1 MiB bodies, 400 slow bodies from 40
// addresses at a cap of 200, and one user's slow bodies and slow readers at
// a cap of 1,000.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "bench_util.hpp"
#include "harness.hpp"

namespace tandrel::bench::hostile {

namespace {

// Chunked POST /v1/auth/start whose body never ends its size line or its
// trailer: connection after connection, each sending until the server ends it.
std::string endless_chunked(Program& program, const std::atomic<bool>& stop, const std::string& start) {
  const std::string head = "POST /v1/auth/start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string filler(64 * 1024, 'a');
  std::uint64_t sent = 0, most = 0;
  int connections = 0;
  std::map<std::string, int> answers;
  while (!stop) {
    int fd = open_socket(program.port(), false);
    if (fd < 0) break;
    ++connections;
    std::uint64_t here = 0;
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    while (!stop && here < (256ull << 20)) {
      const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      here += static_cast<std::uint64_t>(n);
    }
    char buf[64] = {};
    const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ++answers[n > 12 && std::string_view(buf, 9) == "HTTP/1.1 " ? std::string(buf + 9, 3) : std::string("none")];
    ::close(fd);
    sent += here;
    most = std::max(most, here);
  }
  return std::to_string(connections) + " connections sent " + std::to_string(sent >> 20) +
         " MiB in all, at most " + std::to_string(most >> 10) + " KiB on one; answers:" + tally(answers);
}

// About 1 MB of banner configuration: one banner with a large picture.
std::string large_banner_config() {
  std::string raw(740'000, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 131) & 0xff);
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i + 2 < raw.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8) |
                       static_cast<unsigned char>(raw[i + 2]);
    for (int k = 18; k >= 0; k -= 6) b64 += kAlphabet[(v >> k) & 63];
  }
  return json{{"banners", {{{"id", "big"}, {"title", "大图"}, {"imageData", "data:image/png;base64," + b64}}}},
              {"version", 0}}
      .dump();
}

std::string slow_readers(Program& program, const std::string& token, const std::atomic<bool>& stop) {
  program.command({"operator", "bench-user", "on"});
  Client admin(program.port());
  if (admin.call(http::verb::put, "/v1/admin/home-banner", large_banner_config(), token) != 200)
    die("banner save: " + admin.last_body());
  // What one banner answer costs an ordinary client.
  std::vector<double> each;
  std::size_t size = 0;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (admin.call(http::verb::get, "/v1/home/banner", "", token) != 200) die("banner read");
    each.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    size = admin.last_body().size();
  }
  const std::string get = "GET /v1/home/banner HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  // 32 bytes from each reader every 3 s.
  Crowd crowd(program.port(), 1000, get + get + get, "", 32);
  hold(crowd, stop, std::chrono::seconds(3));
  char line[160];
  std::snprintf(line, sizeof line, "banner answer %zu KiB, %.1f ms median to an ordinary client; 1,000 readers: ",
                size >> 10, median(each));
  return line + crowd.summary();
}

std::string idle_flood(Program& program, const std::atomic<bool>& stop) {
  Crowd crowd(program.port(), 5000, "");
  hold(crowd, stop, std::chrono::seconds(1));
  return "5,000 idle: " + crowd.summary();
}

// A head line every 10 s, as the common slow-head tool sends them.
std::string slow_heads(Program& program, const std::atomic<bool>& stop) {
  Crowd crowd(program.port(), 2000, "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Wait: 1\r\n");
  hold(crowd, stop, std::chrono::seconds(10));
  return "2,000 slow heads: " + crowd.summary();
}

// 64 connections of one user, each declaring a 1 MiB record and sending a
// byte of it a second.
std::string one_users_bodies(Program& program, const std::string& token, const std::atomic<bool>& stop,
                             Extra& extra) {
  const std::string other = program.sign_in_as("another-user");
  const std::string events =
      json{{"events", {{{"id", "e-1"}, {"action", "page_home"}, {"outcome", "success"}, {"durationMs", 0},
                        {"occurredAt", 1}, {"appVersion", "0.1.2"}, {"accountId", nullptr}, {"targetId", nullptr}}}}}
          .dump();
  extra.request = "POST /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + other +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(events.size()) +
                "\r\nConnection: close\r\n\r\n" + events;
  Crowd crowd(program.port(), 64,
              "PUT /v1/accounts/live-1/rules/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                  "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{",
              " ");
  hold(crowd, stop, std::chrono::seconds(1));
  return "64 slow 1 MiB bodies of one user: " + crowd.summary() + "; answers:" + tally(crowd.statuses());
}


// 400 connections from 40 addresses (at a cap of 200), each POST
// /v1/auth/start declaring 900 bytes of body and sending one every 5 s.
std::string anonymous_bodies(Program& program, const std::atomic<bool>& stop) {
  Crowd crowd(program.port(), 400,
              "POST /v1/auth/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: 900\r\n\r\n{",
              " ");
  crowd.send_from(addresses(40));
  hold(crowd, stop, std::chrono::seconds(5));
  return "400 slow bodies from 40 addresses: " + crowd.summary() + "; answers:" + tally(crowd.statuses());
}

// One user's 600 slow 1 MiB bodies (a byte a second) and 600 readers of the
// 1 MB banner taking 16 KiB every 2 s, at a cap of 1,000.
std::string one_users_bodies_and_readers(Program& program, const std::string& token, const std::atomic<bool>& stop,
                                         Extra& extra) {
  program.command({"operator", "bench-user", "on"});
  Client admin(program.port());
  if (admin.call(http::verb::put, "/v1/admin/home-banner", large_banner_config(), token) != 200)
    die("banner save: " + admin.last_body());
  const std::string hog = program.sign_in_as("hog");
  extra.ready = true;
  Crowd bodies(program.port(), 600,
               "PUT /v1/accounts/live-1/rules/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + hog +
                   "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{",
               " ");
  const std::string get = "GET /v1/home/banner HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + hog + "\r\n\r\n";
  Crowd readers(program.port(), 600, get + get + get, "", 16384);
  readers.small_receive_buffer();
  std::thread reading([&] { hold(readers, stop, std::chrono::seconds(2)); });
  hold(bodies, stop, std::chrono::seconds(1));
  reading.join();
  return "one user's 600 slow bodies: " + bodies.summary() + ", answers:" + tally(bodies.statuses()) +
         "; 600 slow readers: " + readers.summary();
}

}  // namespace

std::vector<Run> slow_client_attacks() {
  return {
      {"chunk extension without a token",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra&) {
         return endless_chunked(p, stop, "1;");
       }},
      {"chunk trailer without a token",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra&) {
         return endless_chunked(p, stop, "2\r\n{}\r\n0\r\nX-Pad: ");
       }},
      {"slow readers of a 1 MB answer with one token",
       [](Program& p, const std::string& token, const std::atomic<bool>& stop, Extra&) {
         return slow_readers(p, token, stop);
       }},
      {"5000 idle connections without a token",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra&) { return idle_flood(p, stop); }},
      {"2000 slow heads without a token",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra&) { return slow_heads(p, stop); }},
      {"slow bodies of one user with one token", one_users_bodies},
      {"slow bodies from 40 addresses without a token at a cap of 200",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra&) { return anonymous_bodies(p, stop); },
       {"--max-connections", "200"}},
      {"one user's slow bodies and slow readers with one token at a cap of 1000", one_users_bodies_and_readers,
       {"--max-connections", "1000"}, true},
  };
}

}  // namespace tandrel::bench::hostile
