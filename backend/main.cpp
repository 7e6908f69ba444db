// tandrel-backend: the maker's backend as a small local server.
//   tandrel-backend --data DIR [--listen HOST:PORT] [--auto-approve USER] [--tenant-host HOST] [--threads N]
//                  [--max-connections N] [--body-budget-mib N]
//   tandrel-backend approve ATTEMPT_ID USER --data DIR   (or: approve --data DIR -- ATTEMPT_ID USER)
//   tandrel-backend operator USER on|off --data DIR
//   tandrel-backend publish VERSION NOTES_FILE|- KEY=HTTPS-URL... --data DIR
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "maker_commands.hpp"
#include "server.hpp"

namespace {

using namespace tandrel::backend;

int usage(const std::string& why) {
  std::fprintf(stderr,
               "tandrel-backend: %s\n"
               "usage: tandrel-backend --data DIR [--listen HOST:PORT] [--auto-approve USER] [--tenant-host HOST] "
               "[--threads N]\n"
               "                       [--max-connections N] [--body-budget-mib N]\n"
               "       tandrel-backend approve ATTEMPT_ID USER --data DIR\n"
               "       tandrel-backend operator USER on|off --data DIR\n"
               "       tandrel-backend publish VERSION NOTES_FILE|- KEY=HTTPS-URL... --data DIR\n",
               why.c_str());
  return 2;
}

int wait_for_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

// Room for the connections the server takes; the soft limit (often 1024) is
// far below what the system allows. Answers the open files now allowed.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

// Descriptors kept for the database, the listener and the logs.
constexpr std::size_t kSpareDescriptors = 64;

// A cap the open-files limit cannot hold is lowered to what it can, with a
// warning: past the limit new connections would fail unanswered.
void fit_connection_cap(ServerOptions& server, rlim_t files) {
  if (files == RLIM_INFINITY || server.max_connections + kSpareDescriptors <= files) return;
  const std::size_t fit = files > 2 * kSpareDescriptors ? files - kSpareDescriptors : std::max<rlim_t>(files / 2, 1);
  std::fprintf(stderr, "tandrel-backend: only %llu open files allowed; connections capped at %zu instead of %zu\n",
               static_cast<unsigned long long>(files), fit, server.max_connections);
  server.max_connections = fit;
}

// A whole number from 1 to `max` for an option.
bool count_option(const std::string& text, std::size_t max, std::size_t& out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoul(text);
  return out >= 1 && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // past a file-size limit a write fails (EFBIG) and is answered as an error

  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> positional;
  BackendOptions options;
  ServerOptions server;
  // Before the subcommand every "-" word is an option. After it only the exact
  // option names are, so an operand may begin with "-" (an attempt id often
  // does); after "--" every word is an operand.
  bool operands_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (operands_only) {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      operands_only = true;
      continue;
    }
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--data") {
      if (!value(options.data_dir)) return usage("--data needs a folder");
    } else if (a == "--listen") {
      if (!value(v)) return usage("--listen needs HOST:PORT");
      auto parsed = parse_listen(v);
      if (!parsed) return usage("--listen " + v + ": " + parsed.error());
      server.host = parsed->first;
      server.port = parsed->second;
    } else if (a == "--auto-approve") {
      if (!value(v)) return usage("--auto-approve needs a user id");
      options.auto_approve = v;
    } else if (a == "--tenant-host") {
      if (!value(options.tenant_host)) return usage("--tenant-host needs a host");
    } else if (a == "--threads") {
      if (!value(v) || !count_option(v, 999, server.threads)) return usage("--threads needs a number from 1 to 999");
    } else if (a == "--max-connections") {
      if (!value(v) || !count_option(v, 1'000'000, server.max_connections))
        return usage("--max-connections needs a number from 1 to 1000000");
    } else if (a == "--body-budget-mib") {
      std::size_t mib = 0;
      if (!value(v) || !count_option(v, 65536, mib)) return usage("--body-budget-mib needs a number from 1 to 65536");
      server.body_budget = mib << 20;
    } else if (!a.empty() && a[0] == '-' && positional.empty()) {
      return usage("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (options.data_dir.empty()) return usage("--data DIR is required");

  if (is_maker_command(positional)) {
    auto done = run_maker_command(options, positional);
    if (!done) {
      std::fprintf(stderr, "tandrel-backend: %s\n", done.error().c_str());
      return 1;
    }
    std::printf("%s\n", done->c_str());
    return 0;
  }
  if (!positional.empty()) {
    if (positional[0] != "approve" || positional.size() != 3) return usage("unknown command");
    auto backend = Backend::open(options);
    if (!backend) return usage(backend.error());
    auto approved = (*backend)->approve(positional[1], positional[2]);
    if (!approved) {
      std::fprintf(stderr, "tandrel-backend: %s\n", approved.error().c_str());
      return 1;
    }
    std::printf("approved\n");
    return 0;
  }

  auto backend = Backend::open(options);
  if (!backend) {
    std::fprintf(stderr, "tandrel-backend: %s\n", backend.error().c_str());
    return 1;
  }
  fit_connection_cap(server, raise_descriptor_limit());
  Server http(**backend, server);
  if (auto started = http.start(); !started) {
    std::fprintf(stderr, "tandrel-backend: %s\n", started.error().c_str());
    return 1;
  }
  std::printf("tandrel-backend listening on %s\n", http.base_url().c_str());
  std::fflush(stdout);
  wait_for_stop_signal();
  http.stop();
  std::fprintf(stderr, "tandrel-backend: stopped\n");
  return 0;
}
