// Answers to writes that their clients leave unread or hang up on: ten
// accounts' writes with large answers read only to their heads (events with
// 1,000,000-character ids, whose refusal names them, and PUTs of 60 KB
// records with a stale expectedVersion, whose 409 carries the record), one
// account's 100 posts of events with 80,000-character ids at a cap of 100,
// and 5 accounts x 55 such posts with 200,000-character ids whose
// connections are reset as soon as the answer's head comes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "harness.hpp"

namespace tandrel::bench::hostile {

namespace {

// A batch of one event whose id is `id_chars` long: its refusal names it.
std::string long_id_events(std::size_t id_chars) {
  return json{{"events",
               {{{"id", std::string(id_chars, 'e')}, {"action", "page_home"}, {"outcome", "success"},
                 {"durationMs", 0}, {"occurredAt", 1}, {"appVersion", "0.1.2"}, {"accountId", nullptr},
                 {"targetId", nullptr}}}}}
      .dump();
}

// A PUT of record "big-0" with `bytes` of note, expecting version 0 of a
// record already written: answered 409 with the stored record.
std::string stale_put(const std::string& token, std::size_t bytes) {
  const json body = {{"data", rule_record("big-0", bytes)}, {"expectedVersion", 0}};
  return json_request("PUT", "/v1/accounts/live-1/rules/big-0", token, body.dump());
}

// Reads 64 bytes of each answer every 10 s: the head, and little more.
std::unique_ptr<Crowd> head_readers(std::uint16_t port, std::size_t n, const std::string& request) {
  auto crowd = std::make_unique<Crowd>(port, n, request, "", 64);
  crowd->small_receive_buffer();
  return crowd;
}

std::string accounts_unread(Program& program, const std::atomic<bool>& stop, Extra& extra, int accounts) {
  std::vector<std::unique_ptr<Crowd>> crowds;
  for (int a = 0; a < accounts; ++a) {
    const std::string token = program.sign_in_as("writer-" + std::to_string(a));
    fill_records(program, token, 1);
    crowds.push_back(
        head_readers(program.port(), 7, json_request("POST", "/v1/events", token, long_id_events(1'000'000))));
    crowds.push_back(head_readers(program.port(), 7, stale_put(token, 60'000)));
  }
  probe_other_pull(program, extra, 10);
  extra.ready = true;
  return std::to_string(accounts) + " accounts x 14 writes read to their heads: " +
         hold_all(crowds, stop, std::chrono::seconds(10));
}

std::string writes_at_cap(Program& program, const std::atomic<bool>& stop, Extra& extra) {
  const std::string token = program.sign_in_as("writer");
  std::vector<std::unique_ptr<Crowd>> crowds;
  crowds.push_back(
      head_readers(program.port(), 100, json_request("POST", "/v1/events", token, long_id_events(80'000))));
  crowds.back()->send_from({"127.0.0.2"});
  extra.ready = true;
  return "one account's 100 writes read to their heads: " + hold_all(crowds, stop, std::chrono::seconds(10));
}

// Each connection sends its write, waits for the answer's head, and resets
// the connection; then again.
std::string hung_up_answers(Program& program, const std::atomic<bool>& stop, Extra& extra, int accounts, int each) {
  std::vector<std::string> requests;
  for (int a = 0; a < accounts; ++a) {
    const std::string token = program.sign_in_as("hanger-" + std::to_string(a));
    requests.push_back(json_request("POST", "/v1/events", token, long_id_events(200'000)));
  }
  probe_other_pull(program, extra, 10);
  extra.ready = true;
  std::mutex m;
  std::map<std::string, int> heads;
  std::vector<std::thread> writers;
  for (int a = 0; a < accounts; ++a)
    for (int i = 0; i < each; ++i)
      writers.emplace_back([&, a] {
        std::map<std::string, int> seen;
        while (!stop) {
          const int fd = open_socket(program.port(), false);
          if (fd < 0) continue;
          const std::string& request = requests[static_cast<std::size_t>(a)];
          std::string got;
          if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[64];
            for (ssize_t n; got.size() < 12 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
              got.append(buf, static_cast<std::size_t>(n));
          }
          ++seen[got.size() >= 12 ? got.substr(9, 3) : std::string("none")];
          const linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          ::close(fd);
        }
        std::lock_guard g(m);
        for (const auto& [status, n] : seen) heads[status] += n;
      });
  for (auto& t : writers) t.join();
  return std::to_string(accounts) + " accounts x " + std::to_string(each) +
         " writes reset at their answers' heads; heads:" + tally(heads);
}

}  // namespace

std::vector<Run> write_answer_attacks() {
  return {
      {"write answers read only to their heads by 10 accounts",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return accounts_unread(p, stop, e, 10);
       }, {}, true},
      {"100 posts with 80 KB answers read only to their heads at a cap of 100",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return writes_at_cap(p, stop, e);
       }, {"--max-connections", "100"}, true},
      {"posts with 200 KB answers reset at their heads by 5 accounts x 55",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return hung_up_answers(p, stop, e, 5, 55);
       }, {}, true},
  };
}

}  // namespace tandrel::bench::hostile
