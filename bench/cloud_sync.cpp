// Times the cloud sync against the real backend on a loopback port: the first
// sync of a workspace of live shops with 5,806 synced records (every record
// pushed), the next cycle that pulls those records' echoes, the same records
// pulled by a second machine, and idle cycles with nothing to push or pull on
// either; then idle cycles of the first machine while the backend refuses one
// of its records.
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "backend/server.hpp"
#include "bench_util.hpp"
#include "fakes/fault_proxy.hpp"
#include "maker/cloud.hpp"
#include "support/backend_session.hpp"
#include "support/local_backend.hpp"
#include "support/temp_dir.hpp"

using namespace tandrel;
using namespace tandrel::testing;

namespace {

struct Mix {
  const char* kind;
  int count;
};

// Per live shop; two shops make about 5,000 records.
const Mix kMix[] = {{"sessions", 400}, {"messages", 1400}, {"orders", 250}, {"items", 300},      {"rules", 20},
                    {"drafts", 30},    {"quickReplies", 40}, {"customers", 150}, {"sessionMeta", 60},
                    {"rentalDevices", 150}, {"rentals", 100}, {"chatSettings", 1}, {"rentalSettings", 1}};

json make_body(const std::string& kind, int i, const std::string& shop) {
  const std::string id = kind + "-" + std::to_string(i);
  json body = {{"id", id}, {"accountId", shop}, {"updatedAt", 1700000000000LL + i}};
  if (kind == "messages") {
    body["sessionId"] = "sessions-" + std::to_string(i % 400);
    body["text"] = "您好，请问这个还在吗？可以包邮吗？成色怎么样 #" + std::to_string(i);
    body["mine"] = i % 3 == 0;
    body["time"] = 1700000000000LL + i * 1000;
    body["source"] = "im";
    body["card"] = {{"title", "九成新 相机"}, {"description", "全画幅"}, {"button", "查看"}, {"extra", 1}};
  } else if (kind == "sessions") {
    body["buyerId"] = std::to_string(2200000000 + i);
    body["buyer"] = "买家昵称" + std::to_string(i);
    body["lastText"] = "好的，已经拍下了，麻烦尽快发货，谢谢！";
    body["recipients"] = {"1@pellow", "2@pellow"};
    body["messagePage"] = {{"hasMore", true}, {"nextCursor", "1699999999000"}};  // never travels
  } else if (kind == "rentalDevices") {
    body["name"] = "索尼 A7M3 #" + std::to_string(i);
    body["serialNumber"] = "SN" + std::to_string(100000 + i);
    body["tags"] = {"全画幅", "热门"};
    body["photoData"] = "data:image/jpeg;base64," + std::string(2000, 'A');
  } else {
    body["title"] = "二手 索尼 微单相机 A7M3 全画幅 机身 成色极佳 " + std::to_string(i);
    body["priceFen"] = 859900 + i;
    body["status"] = "在售";
  }
  return body;
}

// One machine: a signed-in data folder, its store and its sync state.
class Device {
 public:
  Device(const SeededSession& session, std::string base_url) : base_(std::move(base_url)) {
    const std::string path = signed_in_data_dir(dir_.path(), session) + "/assistant.sqlite3";
    auto db = open_store(path);
    if (!db) throw std::runtime_error(db.error());
    state_ = std::make_shared<service::State>(std::make_shared<HttpClient>(HttpOptions{}), std::move(*db));
  }
  template <class F>
  auto with_db(F fn) {
    auto guard = lock_db(state_->store());
    if (!guard) throw std::runtime_error(guard.error());
    return fn(guard->db());
  }
  ActionResult cycle() {
    std::promise<ActionResult> done;
    auto run = [](Device& d, std::promise<ActionResult>& done) -> Task<void> {
      done.set_value(co_await cloud::sync_cycle(*d.backup_, *d.state_, d.runtime_, d.base_));
    };
    runtime_.spawn(run(*this, done));
    return done.get_future().get();
  }
  void set_base_url(std::string base_url) { base_ = std::move(base_url); }

 private:
  TempDir dir_;
  std::string base_;
  Runtime runtime_{2, 2};
  std::shared_ptr<service::State> state_;
  std::shared_ptr<cloud::Backup> backup_ = cloud::initial_cloud_status();
};

std::size_t seed(Device& env) {
  std::size_t n = 0;
  env.with_db([&](Db& db) {
    (void)db.exec("BEGIN");
    for (const std::string shop : {"live-1001", "live-1002"}) {
      (void)put_record(db, "accounts", shop, shop,
                       {{"id", shop}, {"accountId", shop}, {"name", "店铺"}, {"mode", "live"}, {"status", "online"}});
      ++n;
      for (const auto& m : kMix)
        for (int i = 0; i < m.count; ++i, ++n) (void)put_record(db, m.kind, shop, m.kind + std::string("-") + std::to_string(i), make_body(m.kind, i, shop));
    }
    return db.exec("COMMIT").has_value();
  });
  return n;
}

double seconds_of(const std::function<ActionResult()>& fn, ActionResult& out) {
  auto start = std::chrono::steady_clock::now();
  out = fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One cycle, timed; a failed one ends the benchmark.
double timed_cycle(Device& d, const char* what, json& report) {
  ActionResult r = fail("");
  const double t = seconds_of([&] { return d.cycle(); }, r);
  if (!r) bench::die(std::string(what) + " failed: " + r.error());
  report = *r;
  return t;
}

struct Round {
  double first = 0, echo = 0, idle_a = 0, pull = 0, idle_b = 0, idle_refused = 0;
  json first_report, idle_report, pull_report, refused_report;
};

// A fresh backend and two machines: A's first sync, A's next cycle (which
// takes back its own records' echoes), A idle, B's first pull, B idle.
Round one_round(std::size_t& records) {
  LocalBackend::Options options;
  options.threads = backend::ServerOptions{}.threads;  // as tandrel-backend runs by default
  LocalBackend backend(options);
  SeededSession session = backend_session(backend.backend(), backend.base_url(), "bench-user");
  Round r;
  json report;
  Device a(session, backend.base_url());
  records = seed(a);
  r.first = timed_cycle(a, "first sync", r.first_report);
  r.echo = timed_cycle(a, "echo cycle", report);
  std::vector<double> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(timed_cycle(a, "idle cycle", r.idle_report));
  r.idle_a = bench::median(idle);
  Device b(session, backend.base_url());
  r.pull = timed_cycle(b, "first pull", r.pull_report);
  idle.clear();
  for (int i = 0; i < 5; ++i) idle.push_back(timed_cycle(b, "idle cycle", report));
  r.idle_b = bench::median(idle);

  // A through a proxy that refuses one new record of it for good.
  fakes::FaultProxy proxy(backend.base_url());
  a.set_base_url(proxy.base_url());
  a.with_db([](Db& db) {
    json body = make_body("rules", 9999, "live-1001");
    body["id"] = "refused";
    return put_record(db, "rules", "live-1001", "refused", body).has_value();
  });
  proxy.script("PUT", "/v1/accounts/live-1001/rules/refused", fakes::Fault::with_status(400, R"({"error":"invalid"})"), 0);
  timed_cycle(a, "refusing cycle", report);
  idle.clear();
  for (int i = 0; i < 5; ++i) idle.push_back(timed_cycle(a, "idle cycle with a refusal", r.refused_report));
  r.idle_refused = bench::median(idle);
  return r;
}

}  // namespace

int main() {
  TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config / "config");
  std::size_t records = 0;
  std::vector<Round> rounds;
  for (int i = 0; i < 3; ++i) rounds.push_back(one_round(records));
  auto med = [&](double Round::*field) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*field);
    return bench::median(v);
  };
  const Round& last = rounds.back();
  const double uploaded = last.first_report["uploaded"].get<double>();
  const double downloaded = last.pull_report["downloaded"].get<double>();
  std::printf("records in the workspace: %zu; medians of %zu rounds, each on a fresh backend (%zu server threads)\n",
              records, rounds.size(), backend::ServerOptions{}.threads);
  std::printf("first sync (push):  %7.3f s  %8.0f records/s  report %s\n", med(&Round::first),
              uploaded / med(&Round::first), last.first_report.dump().c_str());
  std::printf("next cycle (A), taking back its own %0.f echoes: %7.3f s\n", uploaded, med(&Round::echo));
  std::printf("idle cycle (A):     %7.3f s  (median of 5)  report %s\n", med(&Round::idle_a),
              last.idle_report.dump().c_str());
  std::printf("first pull (B):     %7.3f s  %8.0f records/s  report %s\n", med(&Round::pull),
              downloaded / med(&Round::pull), last.pull_report.dump().c_str());
  std::printf("idle cycle (B):     %7.3f s  (median of 5)\n", med(&Round::idle_b));
  std::printf("idle cycle (A), one record refused by the backend: %7.3f s  (median of 5)  report %s\n",
              med(&Round::idle_refused), last.refused_report.dump().c_str());
  return 0;
}
