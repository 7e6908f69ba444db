// Record writes arriving at once share commits: each is still decided as if
// it came alone (one winner per expected version), and every write answered
// as done is in the database file for a connection of its own to read.
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "backend_fixture.hpp"

namespace tandrel::testing {
namespace {

class SyncWrites : public BackendTest {
 protected:
  SyncWrites() : BackendTest(options()) {}
  static LocalBackend::Options options() {
    LocalBackend::Options o;
    o.threads = 4;
    return o;
  }
};

std::string put_body(const std::string& id, const std::string& name, std::int64_t expected) {
  return json{{"data", {{"id", id}, {"accountId", "live-1"}, {"name", name}}}, {"expectedVersion", expected}}.dump();
}

TEST_F(SyncWrites, WritesAtOnceAreEachDecidedAloneAndAnsweredOnlyOnceStored) {
  const std::string token = token_of(sign_in());
  constexpr int kThreads = 8;
  constexpr int kKeys = 12;
  // Every thread writes every key, expecting version 0: one write per key can win.
  std::mutex mutex;
  std::map<std::string, std::vector<long>> statuses;
  std::map<std::string, std::string> winner;
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      BackendClient client(server_.base_url());
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < kKeys; ++k) {
        const std::string id = "r" + std::to_string(k);
        const std::string name = "写" + std::to_string(t);
        auto a = client.call("PUT", "/v1/accounts/live-1/rules/" + id, put_body(id, name, 0), token);
        std::lock_guard g(mutex);
        statuses[id].push_back(a.status);
        if (a.status == 201) winner[id] = name;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();

  ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kKeys));
  for (const auto& [id, answers] : statuses) {
    SCOPED_TRACE(id);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 201), 1);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 409), kThreads - 1);
  }
  // A connection of its own finds each winner at version 1, and the change
  // sequence has one step per stored write.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(server_.db_path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  Db db(raw);
  auto st = db.prepare("SELECT id,version,data FROM sync_records ORDER BY id");
  ASSERT_TRUE(st) << st.error();
  int rows = 0;
  while (*st->step()) {
    ++rows;
    const std::string id = st->column_text(0);
    EXPECT_EQ(st->column_int(1), 1) << id;
    EXPECT_EQ(json::parse(st->column_text(2))["name"], winner[id]) << id;
  }
  EXPECT_EQ(rows, kKeys);
  auto seq = db.prepare("SELECT seq FROM sync_sequence");
  ASSERT_TRUE(seq && *seq->step());
  EXPECT_EQ(seq->column_int(0), kKeys);

  // The next writes build on those versions, as one after another would.
  for (int k = 0; k < kKeys; ++k) {
    const std::string id = "r" + std::to_string(k);
    auto a = client_.call("PUT", "/v1/accounts/live-1/rules/" + id, put_body(id, "再写", 1), token);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json_body()["record"]["version"], 2);
  }
}

}  // namespace
}  // namespace tandrel::testing
