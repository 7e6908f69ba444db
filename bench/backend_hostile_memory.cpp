// The backend program's resident memory, and another user's service, under
// hostile clients, each attack on a fresh server while a user who is no
// attacker asks GET /v1/me every 0.5 s (some attacks add a probe of their
// own, such as that user's pull or a whole fresh sign-in). The attacks sit in
// bench/backend_hostile_memory/, a table per family:
// - classic.cpp: hostile bodies by many keep-alive clients, and slow uploads
//   without and with a token (figures of their own);
// - slow_clients.cpp: endless chunks and trailers, slow readers, idle
//   connections, slow heads, slow bodies;
// - several_clients.cpp: several accounts, sessions or spellings of one token
//   on large pulls and uploads;
// - sign_in_floods.cpp: floods of sign-in starts, from one address to 2,000
//   addresses and 1,000 networks;
// - connections.cpp: silent connects, and one address pipelining refused
//   requests on more connections than the cap;
// - write_answers.cpp: answers to writes left unread or hung up on.
// Each prints the peak resident memory, the load average, and the probes'
// median, p99 and failures (with how each failed one ended); a closing table
// sets every attack's peak, whether another user was ever refused, and the
// probes' p99 against the targets (128 MiB, never, 100 ms).
//   bench_backend_hostile_memory [clients] [rounds] [program] [uploads] [seconds] [only]
// `only` runs just the attacks whose name contains it ("classic" for the first ones).
// `program` measures another tandrel-backend build (default: this build's).
// With TANDREL_BENCH_LOG_DIR set, each program's log is kept there.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "backend_hostile_memory/harness.hpp"

namespace hostile = tandrel::bench::hostile;

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string program_path =
      argc > 3 ? argv[3] : (std::filesystem::path(TANDREL_TEST_BINARY).parent_path() / "tandrel-backend").string();
  const int uploads = argc > 4 ? std::atoi(argv[4]) : 1000;
  const int seconds = argc > 5 ? std::atoi(argv[5]) : 30;
  const std::string only = argc > 6 ? argv[6] : "";
  auto chosen = [&](const std::string& name) { return only.empty() || name.find(only) != std::string::npos; };
  // Thousands of connections of our own.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (chosen("classic")) hostile::classic_runs(program_path, clients, rounds, uploads);
  std::vector<hostile::Run> attacks;
  for (auto family : {hostile::slow_client_attacks, hostile::several_client_attacks, hostile::sign_in_attacks,
                      hostile::connection_attacks, hostile::write_answer_attacks})
    for (auto& run : family())
      if (chosen(run.name)) attacks.push_back(std::move(run));
  std::vector<hostile::Outcome> outcomes;
  for (const auto& run : attacks) outcomes.push_back(hostile::attack_run(program_path, run, seconds));
  if (outcomes.empty()) return 0;
  std::printf("\n%-88s %9s %8s %9s %5s\n", "attack (targets: peak <= 128 MiB, never refused, p99 <= 100 ms)",
              "peak MiB", "refused", "p99 ms", "load");
  for (const auto& o : outcomes)
    std::printf("%-88s %8ld%s %8s %8.1f%s %5.1f\n", o.name.c_str(), o.peak_mib, o.peak_mib > 128 ? "!" : " ",
                o.other_refused ? "yes!" : "no", o.p99_ms, o.p99_ms > 100 ? "!" : " ", o.load);
  return 0;
}
