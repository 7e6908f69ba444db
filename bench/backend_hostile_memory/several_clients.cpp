// Several clients, accounts, sessions or spellings of one token on large
// answers and bodies: slow readers of two users' private pulls, large pulls
// looping, 4 and 8 accounts' slow readers of their pulls (probed by another
// user's pull of 10 records), 4 accounts' slow uploads at a cap of 200 and
// filling the body budget (probed by another user's POST /v1/events), one
// token in 64 spellings, five tokens so, and one user's 8 sessions looping on
// large pulls.
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "harness.hpp"

namespace tandrel::bench::hostile {

namespace {

// Two users' 196 records of 60 KB; 20 connections of each ask for their pull
// page and take 16 KiB of it every 20 s.
std::string private_readers(Program& program, const std::string&, const std::atomic<bool>& stop, Extra& extra) {
  const std::string a = program.sign_in_as("reader-a"), b = program.sign_in_as("reader-b");
  const std::size_t page = fill_records(program, a, 196);
  fill_records(program, b, 196);
  extra.ready = true;
  Crowd ca(program.port(), 20, sync_request(a), "", 16384), cb(program.port(), 20, sync_request(b), "", 16384);
  ca.small_receive_buffer();
  cb.small_receive_buffer();
  std::thread other([&] { hold(cb, stop, std::chrono::seconds(20)); });
  hold(ca, stop, std::chrono::seconds(20));
  other.join();
  return "pull page " + std::to_string(page >> 10) + " KiB; 2 x 20 readers: " + ca.summary() + " / " + cb.summary() +
         "; answers:" + tally(ca.statuses()) + " /" + tally(cb.statuses());
}

// Four clients of one user asking for its large pull page over and over.
std::string looping_pulls(Program& program, const std::string&, const std::atomic<bool>& stop, Extra& extra) {
  const std::string puller = program.sign_in_as("puller");
  const std::size_t page = fill_records(program, puller, 196);
  extra.ready = true;
  std::atomic<int> pulled{0};
  std::mutex m;
  std::map<std::string, int> answers;
  std::vector<std::thread> loops;
  for (int i = 0; i < 4; ++i)
    loops.emplace_back([&] {
      Client c(program.port());
      while (!stop) {
        const int status = c.call(http::verb::get, "/v1/sync?after=0&limit=1000", "", puller);
        ++pulled;
        std::lock_guard g(m);
        ++answers[std::to_string(status)];
      }
    });
  for (auto& t : loops) t.join();
  return "pull page " + std::to_string(page >> 10) + " KiB; 4 clients pulled " + std::to_string(pulled.load()) +
         " times; answers:" + tally(answers);
}

// `accounts` users with 196 records each; `readers` connections of each ask
// for their pull page and take 16 KiB every 20 s. Probed by another user's
// pull of 10 records.
std::string accounts_readers(Program& program, const std::atomic<bool>& stop, Extra& extra, int accounts, int readers) {
  std::vector<std::unique_ptr<Crowd>> crowds;
  for (int a = 0; a < accounts; ++a) {
    const std::string token = program.sign_in_as("reader-" + std::to_string(a));
    fill_records(program, token, 196);
    crowds.push_back(std::make_unique<Crowd>(program.port(), readers, sync_request(token), "", 16384));
    crowds.back()->small_receive_buffer();
  }
  probe_other_pull(program, extra, 10);
  extra.ready = true;
  return std::to_string(accounts) + " x " + std::to_string(readers) + " readers: " +
         hold_all(crowds, stop, std::chrono::seconds(20));
}

// `accounts` users' `each` uploads declaring `declared` bytes and sending
// `pace` bytes a second. Probed by another user's POST /v1/events.
std::string accounts_uploads(Program& program, const std::atomic<bool>& stop, Extra& extra, int accounts, int each,
                             std::size_t declared, std::size_t pace) {
  std::vector<std::unique_ptr<Crowd>> crowds;
  for (int a = 0; a < accounts; ++a) {
    const std::string token = program.sign_in_as("uploader-" + std::to_string(a));
    crowds.push_back(std::make_unique<Crowd>(
        program.port(), each,
        with_scheme("PUT", "/v1/accounts/live-1/rules/slow", "Bearer", token,
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(declared) + "\r\n") +
            "{",
        std::string(pace, ' ')));
  }
  probe_other_events(program, extra);
  extra.ready = true;
  return std::to_string(accounts) + " x " + std::to_string(each) + " uploads: " +
         hold_all(crowds, stop, std::chrono::seconds(1));
}

// `clients` keep-alive clients looping on one user's largest pull, each with
// one of `tokens` tokens (of `sessions_of_one` one user's, else each its own
// user's) and its own spelling of the scheme word.
std::string spelled_pulls(Program& program, const std::atomic<bool>& stop, Extra& extra, int clients, int tokens,
                          bool sessions_of_one) {
  std::vector<std::string> held;
  for (int t = 0; t < tokens; ++t) {
    held.push_back(program.sign_in_as(sessions_of_one ? "puller" : "puller-" + std::to_string(t)));
    if (!sessions_of_one || t == 0) fill_records(program, held.back(), 196);
  }
  extra.ready = true;
  std::atomic<int> pulled{0};
  std::mutex m;
  std::map<std::string, int> answers;
  std::vector<std::thread> loops;
  for (int i = 0; i < clients; ++i)
    loops.emplace_back([&, i] {
      std::string scheme = "bearer";
      for (std::size_t k = 0; k < scheme.size(); ++k)
        if ((i >> k) & 1) scheme[k] = static_cast<char>(scheme[k] - 'a' + 'A');
      const std::string request =
          with_scheme("GET", "/v1/sync?after=0&limit=1000", scheme, held[static_cast<std::size_t>(i % tokens)]);
      while (!stop) {
        int fd = open_socket(program.port(), false);
        if (fd < 0) continue;
        for (int r = 0; r < 20 && !stop; ++r) {
          if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) break;
          // The answer ends with its page's closing brace; enough to count it.
          std::string got;
          char buf[65536];
          ssize_t n = 0;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            if (got.size() > 12 && got.back() == '}') break;
          }
          if (n <= 0) break;
          ++pulled;
          std::lock_guard g(m);
          ++answers[got.substr(9, 3)];
        }
        ::close(fd);
      }
    });
  for (auto& t : loops) t.join();
  return std::to_string(clients) + " clients on " + std::to_string(tokens) + " token(s) pulled " +
         std::to_string(pulled.load()) + " times; answers:" + tally(answers);
}

}  // namespace

std::vector<Run> several_client_attacks() {
  return {
      {"slow readers of two users' private answers with tokens", private_readers, {}, true},
      {"large pulls looping with one token", looping_pulls, {}, true},
      {"slow readers of their pulls by 4 accounts",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return accounts_readers(p, stop, e, 4, 20);
       }, {}, true},
      {"slow readers of their pulls by 8 accounts",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return accounts_readers(p, stop, e, 8, 20);
       }, {}, true},
      {"slow uploads at 2 KiB/s by 4 accounts at a cap of 200",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return accounts_uploads(p, stop, e, 4, 50, 200'000, 2048);
       }, {"--max-connections", "200"}, true},
      {"slow 1 MiB uploads by 4 accounts filling the body budget",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return accounts_uploads(p, stop, e, 4, 16, 1 << 20, 1);
       }, {}, true},
      {"one token in 64 spellings looping on the largest pull",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return spelled_pulls(p, stop, e, 64, 1, true);
       }, {}, true},
      {"five tokens in 64 spellings looping on their largest pulls",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return spelled_pulls(p, stop, e, 64, 5, false);
       }, {}, true},
      {"8 sessions of one user looping on the largest pull",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return spelled_pulls(p, stop, e, 8, 8, true);
       }, {}, true},
  };
}

}  // namespace tandrel::bench::hostile
