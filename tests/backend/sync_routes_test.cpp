// The backend's sync and usage-event routes over real HTTP on a loopback port.
#include <map>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "backend/sync_store.hpp"
#include "backend_fixture.hpp"
#include "platform/json.hpp"

namespace tandrel::testing {
namespace {

// Each test starts with user-a signed in. The rule helpers and pull act as that user, while put
// takes its token from the caller so that a test can write as someone else or with no token.
class SyncRoutes : public BackendTest {
 protected:
  void SetUp() override { token_ = token_of(sign_in("user-a")); }

  Answer put(const std::string& path, const json& body, const std::optional<std::string>& token) {
    return client_.call("PUT", path, body.dump(), token);
  }
  // The shop and the id go into both the path and the data, because a write where they disagree is
  // answered 400. An expected version of 0 creates the rule (201); the stored version updates it
  // (200).
  Answer put_rule(const std::string& id, const std::string& name, std::int64_t expected,
                  const std::string& shop = "live-1") {
    json data = {{"id", id}, {"accountId", shop}, {"name", name}};
    return put("/v1/accounts/" + shop + "/rules/" + id, {{"data", data}, {"expectedVersion", expected}}, token_);
  }
  // A delete is a versioned write with a body of its own: data must be null, and a delete with
  // real data or no body is answered 400.
  Answer del_rule(const std::string& id, std::int64_t expected) {
    return client_.call("DELETE", "/v1/accounts/live-1/rules/" + id,
                        json{{"data", nullptr}, {"expectedVersion", expected}}.dump(), token_);
  }
  // Leaving out the token means user-a, so this helper cannot make a request without one. The
  // status is checked with EXPECT because ASSERT needs a function returning void; after a failed
  // pull the body is still parsed and returned.
  json pull(std::int64_t after, int limit = 200, const std::optional<std::string>& token = std::nullopt) {
    auto a = client_.get("/v1/sync?after=" + std::to_string(after) + "&limit=" + std::to_string(limit),
                         token ? token : token_);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json_body();
  }

  std::string token_;
};

TEST_F(SyncRoutes, VersionsGrowByOneAndStaleWritesConflict) {
  auto created = put_rule("r1", "甲", 0);
  ASSERT_EQ(created.status, 201) << created.body;
  // The whole record is compared, so a field added to the answer or missing from it fails here
  // too.
  EXPECT_EQ(created.json_body()["record"],
            (json{{"kind", "rules"}, {"accountId", "live-1"}, {"id", "r1"}, {"version", 1}, {"deleted", false},
                  {"data", {{"id", "r1"}, {"accountId", "live-1"}, {"name", "甲"}}}}));
  auto updated = put_rule("r1", "乙", 1);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json_body()["record"]["version"], 2);

  // A writer that has not seen version 2 is refused and told what is there.
  for (std::int64_t stale : {0, 1, 3}) {
    // The rule is at version 2, so 0 claims it is new, 1 is behind and 3 is ahead. All three get
    // 409, and the name in the answer shows that no refused write got through.
    auto refused = put_rule("r1", "丙", stale);
    ASSERT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.json_body()["record"]["data"]["name"], "乙");
  }
  // Writing what is already there changes nothing, not even the feed.
  const json before = pull(0);
  // The expected version is right, but the data equals what is stored, so the version stays 2.
  // Comparing whole pulls also covers nextCursor, which would move if the write had taken a new
  // place in the feed.
  auto same = put_rule("r1", "乙", 2);
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.json_body()["record"]["version"], 2);
  EXPECT_EQ(pull(0), before);
}

TEST_F(SyncRoutes, FeedWalksChangesInOrderPageByPage) {
  // Creation order sets the feed order that the walk below relies on.
  for (const char* id : {"r1", "r2", "r3", "r4", "r5"}) ASSERT_EQ(put_rule(id, "x", 0).status, 201);
  ASSERT_EQ(put_rule("r2", "y", 1).status, 200);  // moves r2 to the end

  std::vector<std::string> seen;
  std::int64_t cursor = 0;
  std::vector<bool> more;
  while (true) {
    // Each page's nextCursor is the next request's after. With two records a page, the five rules
    // come as r1 r3, then r4 r5, then r2 alone with hasMore false.
    json page = pull(cursor, 2);
    ASSERT_TRUE(page["nextCursor"].is_number_integer()) << page;
    for (const auto& r : page["records"]) seen.push_back(r["id"]);
    if (!page["records"].empty()) EXPECT_GT(page["nextCursor"].get<std::int64_t>(), cursor);
    cursor = page["nextCursor"];
    more.push_back(page["hasMore"]);
    if (!page["hasMore"]) break;
  }
  // The updated r2 shows up once, at its new place and not at its old one: the feed carries a
  // record's latest state, not its history.
  EXPECT_EQ(seen, (std::vector<std::string>{"r1", "r3", "r4", "r5", "r2"}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  // Past the end: nothing, same cursor.
  EXPECT_EQ(pull(cursor), (json{{"records", json::array()}, {"nextCursor", cursor}, {"hasMore", false}}));
}

// A rule whose data fills the 64 KiB a record may hold, with a filler of its
// own so that a record cut short or taken from another would show.
json full_rule(const std::string& id) {
  // The reply key is there, empty, before the size is taken, so its name and quotes are already
  // counted and the filler adds just its own bytes.
  json data = {{"id", id}, {"accountId", "live-1"}, {"name", id}, {"reply", ""}};
  const std::size_t room = 65536 - jsonutil::canonical(data).size();
  std::string filler;
  while (filler.size() < room) filler += id + ";";
  // The loop adds whole pieces and can run past the room left; cutting back makes the canonical
  // data exactly 65536 bytes, the most a record may hold.
  filler.resize(room);
  data["reply"] = filler;
  return data;
}

TEST_F(SyncRoutes, APullOfLargeRecordsComesInBoundedPagesThatWalkToTheEnd) {
  constexpr int kRecords = 100;  // 6.4 MiB of data: more than three pages' worth
  std::vector<std::string> ids;
  std::map<std::string, json> written;
  // Each rule is kept as written, so that the walk can compare every record it gets back byte for
  // byte, and ids keeps the order of writing.
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = "big-" + std::to_string(i);
    written[id] = full_rule(id);
    ASSERT_EQ(put("/v1/accounts/live-1/rules/" + id, {{"data", written[id]}, {"expectedVersion", 0}}, token_).status,
              201);
    ids.push_back(id);
  }

  std::vector<std::string> seen;
  std::int64_t cursor = 0;
  int pages = 0;
  while (true) {
    // This stops a walk that never ends, and also fails if pages held only one record each, since
    // 100 records would then need 100 pages.
    ASSERT_LT(++pages, kRecords) << "the walk does not end";
    // A limit of 1000 is above the 100 records stored, so only the byte bound can end a page
    // early.
    auto a = client_.get("/v1/sync?after=" + std::to_string(cursor) + "&limit=1000", token_);
    // Only the start of the body is printed on failure, as a page can run to megabytes.
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 200);
    // The records within the bound, around them only the page's own frame.
    EXPECT_LE(a.body.size(), backend::kMaxPullPageBytes + 64);
    json page = a.json_body();
    ASSERT_FALSE(page["records"].empty()) << "page " << pages;
    for (const auto& r : page["records"]) {
      const std::string id = r["id"];
      EXPECT_EQ(r["data"], written[id]) << id;
      seen.push_back(id);
    }
    ASSERT_GT(page["nextCursor"].get<std::int64_t>(), cursor);
    cursor = page["nextCursor"];
    // The last page leaves the loop before the fullness check, since it holds only what was left
    // over. That check allows twice 65536 bytes because a record in the answer is its data plus
    // kind, ids, version and deleted flag, so a full one takes a little more than 65536.
    if (!page["hasMore"]) break;
    // It stopped because the next record would not fit, not sooner.
    EXPECT_GT(a.body.size() + 2 * 65536, backend::kMaxPullPageBytes) << "page " << pages;
  }
  // Equal lists mean no record was skipped, repeated or moved where one page ends and the next
  // begins.
  EXPECT_EQ(seen, ids);
  EXPECT_GE(pages, 4);
  EXPECT_EQ(pull(cursor), (json{{"records", json::array()}, {"nextCursor", cursor}, {"hasMore", false}}));
}

// No record is too large to be sent: one over the bound goes alone on its
// page, and the walk still moves on.
TEST_F(SyncRoutes, ARecordOverThePageBoundGoesOutAloneOnItsPage) {
  for (const char* id : {"r1", "r2", "r3"}) ASSERT_EQ(put_rule(id, "x", 0).status, 201);
  // The store is called directly because its byte bound is an argument there, while the pull
  // requests here set only after and limit.
  auto& store = server_.backend().context().sync();
  std::vector<std::size_t> sizes;
  std::vector<bool> more;
  std::int64_t cursor = 0;
  for (int guard = 0; guard < 10; ++guard) {
    // The bound of 1 byte is smaller than any record, so each of the three is over it. A limit of
    // 1000 keeps the record count out of play.
    auto page = store.changes("user-a", cursor, 1000, 1);
    ASSERT_TRUE(page) << page.error();
    sizes.push_back(page->records.size());
    more.push_back(page->has_more);
    // If an oversized record left the cursor where it was, the same page would come back on each
    // turn; the guard of 10 ends the loop in any case.
    ASSERT_GT(page->next_cursor, cursor);
    cursor = page->next_cursor;
    if (!page->has_more) break;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
}

TEST_F(SyncRoutes, DeletionsLeaveTombstonesThatTheFeedCarries) {
  ASSERT_EQ(put_rule("r1", "甲", 0).status, 201);
  // Deleting counts as a change: it must name the current version, 1, and takes the next one, 2.
  auto gone = del_rule("r1", 1);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.json_body()["record"]["version"], 2);
  EXPECT_EQ(gone.json_body()["record"]["deleted"], true);
  json feed = pull(0);
  // One record, not two: the tombstone has replaced the live rule in the feed.
  ASSERT_EQ(feed["records"].size(), 1u);
  EXPECT_EQ(feed["records"][0]["deleted"], true);
  EXPECT_EQ(feed["records"][0]["data"], nullptr);
  // A stale version conflicts even when the rule is already gone. With the right version, the
  // repeated delete succeeds and leaves version 2 as it is.
  EXPECT_EQ(del_rule("r1", 1).status, 409);
  EXPECT_EQ(del_rule("r1", 2).json_body()["record"]["version"], 2);  // already gone
  // Brought back on top of the tombstone.
  auto back = put_rule("r1", "乙", 2);
  // The answer is 200, not 201, because the write builds on the tombstone's version 2. Versions go
  // on to 3 instead of starting over, so an old version number cannot match the new rule.
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json_body()["record"]["version"], 3);
}

TEST_F(SyncRoutes, EachUserSeesAndWritesOnlyTheirOwnRecords) {
  const std::string other = token_of(sign_in("user-b"));
  ASSERT_EQ(put_rule("r1", "甲的", 0).status, 201);
  EXPECT_EQ(pull(0, 200, other)["records"], json::array());
  // The same key is a different record for user B.
  auto theirs = put("/v1/accounts/live-1/rules/r1",
                    {{"data", {{"id", "r1"}, {"accountId", "live-1"}, {"name", "乙的"}}}, {"expectedVersion", 0}},
                    other);
  // Expecting version 0 succeeds although user-a already has r1 at version 1; a record shared
  // between users would have answered 409.
  ASSERT_EQ(theirs.status, 201) << theirs.body;
  // Both users are read again after the second write, so an overwrite in either direction would
  // show.
  EXPECT_EQ(pull(0)["records"][0]["data"]["name"], "甲的");
  EXPECT_EQ(pull(0, 200, other)["records"][0]["data"]["name"], "乙的");
}

TEST_F(SyncRoutes, EveryRouteWantsAValidBearer) {
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("pl_x")}) {
    EXPECT_EQ(client_.get("/v1/sync?after=0&limit=200", token).status, 401);
    // With a valid token, this null data would be answered 400, so a 401 shows that the token is
    // judged before the body.
    EXPECT_EQ(put("/v1/accounts/live-1/rules/r1", {{"data", nullptr}, {"expectedVersion", 0}}, token).status, 401);
    EXPECT_EQ(client_.call("DELETE", "/v1/accounts/live-1/rules/r1", "{}", token).status, 401);
    EXPECT_EQ(client_.post("/v1/events", {{"events", json::array()}}, token).status, 401);
  }
}

TEST_F(SyncRoutes, BadRequestsAnswer400AndChangeNothing) {
  // This data fits rules/r1 of live-1, so a case that uses it fails for its envelope, path or
  // version and not for the data itself.
  const json good = {{"id", "r1"}, {"accountId", "live-1"}};
  struct Case {
    std::string method, path, body;
  };
  const Case cases[] = {
      {"PUT", "/v1/accounts/live-1/rules/r1", "not json"},
      {"PUT", "/v1/accounts/live-1/rules/r1", "[]"},
      {"PUT", "/v1/accounts/live-1/rules/r1", json{{"data", good}}.dump()},
      {"PUT", "/v1/accounts/live-1/rules/r1", json{{"data", good}, {"expectedVersion", -1}}.dump()},
      {"PUT", "/v1/accounts/live-1/rules/r1", json{{"data", good}, {"expectedVersion", 1.5}}.dump()},
      {"PUT", "/v1/accounts/live-1/rules/r1", json{{"data", good}, {"expectedVersion", "0"}}.dump()},
      {"PUT", "/v1/accounts/live-1/rules/r1", json{{"data", "x"}, {"expectedVersion", 0}}.dump()},
      {"PUT", "/v1/accounts/live-1/rules/r1", json{{"data", nullptr}, {"expectedVersion", 0}}.dump()},
      {"PUT", "/v1/accounts/live-1/rules/r2", json{{"data", good}, {"expectedVersion", 0}}.dump()},
      {"PUT", "/v1/accounts/live-2/rules/r1", json{{"data", good}, {"expectedVersion", 0}}.dump()},
      {"PUT", "/v1/accounts/live-1/Rules/r1", json{{"data", good}, {"expectedVersion", 0}}.dump()},
      {"PUT", "/v1/accounts/live-1/staff/r1", json{{"data", good}, {"expectedVersion", 0}}.dump()},
      {"PUT", "/v1/accounts/live-1/rules/r%201", json{{"data", good}, {"expectedVersion", 0}}.dump()},
      {"PUT", "/v1/accounts/demo-a/rules/r1",
       json{{"data", {{"id", "r1"}, {"accountId", "demo-a"}}}, {"expectedVersion", 0}}.dump()},
      // Records the program would refuse when it pulls them.
      {"PUT", "/v1/accounts/live-1/accounts/live-1",
       json{{"data", {{"id", "live-1"}, {"accountId", "live-1"}, {"mode", "demo"}}}, {"expectedVersion", 0}}.dump()},
      {"PUT", "/v1/accounts/live-1/accounts/live-1",
       json{{"data", {{"id", "live-1"}, {"accountId", "live-1"}, {"name", "店"}}}, {"expectedVersion", 0}}.dump()},
      {"PUT", "/v1/accounts/live-1/accounts/live-1",
       json{{"data", {{"id", "live-1"}, {"accountId", "live-1"}, {"mode", "Live"}}}, {"expectedVersion", 0}}.dump()},
      {"PUT", "/v1/accounts/live-1/accounts/live-2",
       json{{"data", {{"id", "live-2"}, {"accountId", "live-1"}, {"mode", "live"}}}, {"expectedVersion", 0}}.dump()},
      {"PUT", "/v1/accounts/live-1/rules/r1",
       json{{"data", {{"id", "r1"}, {"accountId", 1}}}, {"expectedVersion", 0}}.dump()},
      {"DELETE", "/v1/accounts/live-1/rules/r1", json{{"data", good}, {"expectedVersion", 0}}.dump()},
      {"DELETE", "/v1/accounts/live-1/rules/r1", ""},
      {"GET", "/v1/sync?after=-1&limit=200", ""},
      {"GET", "/v1/sync?after=abc&limit=200", ""},
      {"GET", "/v1/sync?after=0&limit=0", ""},
      {"GET", "/v1/sync?after=0&limit=1001", ""},
      {"GET", "/v1/sync?after=1e3&limit=200", ""},
  };
  for (const auto& c : cases) {
    // An empty body in the table is sent as no body at all, which is what the GET cases and the
    // last DELETE case need.
    auto a = client_.call(c.method, c.path, c.body.empty() ? std::nullopt : std::optional<std::string>(c.body), token_);
    EXPECT_EQ(a.status, 400) << c.method << " " << c.path << " " << c.body << " -> " << a.body;
  }
  // One pull after all the cases is enough: a single stored record from any of them would show up
  // here.
  EXPECT_EQ(pull(0)["records"], json::array());

  json big = good;
  // The name alone is 70,000 bytes, over the 65,536 a record may hold. Too large has its own
  // status, 413, apart from the 400 of malformed requests.
  big["name"] = std::string(70'000, 'x');
  EXPECT_EQ(put("/v1/accounts/live-1/rules/r1", {{"data", big}, {"expectedVersion", 0}}, token_).status, 413);
  // A live shop under its own id is taken.
  EXPECT_EQ(put("/v1/accounts/live-1/accounts/live-1",
                {{"data", {{"id", "live-1"}, {"accountId", "live-1"}, {"mode", "live"}}}, {"expectedVersion", 0}}, token_)
                .status,
            201);
}

// A well-formed event that the other tests copy and spoil. Apart from the id all fields are fixed,
// so calling it twice with one id gives the same event, as a resend would.
json event(const std::string& id) {
  return {{"id", id},       {"action", "rule_save"}, {"outcome", "success"}, {"durationMs", 12},
          {"accountId", nullptr}, {"appVersion", "0.1.2"},  {"occurredAt", 1700000000000}, {"targetId", nullptr}};
}

using EventRoutes = SyncRoutes;

// The alias gives these tests a suite name of their own while they use the same fixture and
// signed-in user.
TEST_F(EventRoutes, StoredOncePerIdAndEveryIdAcknowledged) {
  auto first = client_.post("/v1/events", {{"events", {event("e-1"), event("e-2")}}}, token_);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json_body(), (json{{"accepted", {"e-1", "e-2"}}, {"refused", json::array()}}));
  // The same batch again (its reply was lost) and one new event.
  auto again = client_.post("/v1/events", {{"events", {event("e-1"), event("e-2"), event("e-3")}}}, token_);
  ASSERT_EQ(again.status, 200) << again.body;
  // Events already stored are acknowledged again, so a sender that lost the first reply learns
  // that it need not send them once more.
  EXPECT_EQ(again.json_body()["accepted"], (json{"e-1", "e-2", "e-3"}));
  auto& events = server_.backend().context().events();
  // Five events were sent in the two batches, but only three different ids, so three are stored.
  EXPECT_EQ(*events.count("user-a"), 3);
  EXPECT_EQ(*events.count("user-b"), 0);
}

TEST_F(EventRoutes, BadBatchesAnswer400AndStoreNothing) {
  json too_many = {{"events", json::array()}};
  // All 101 events are well formed, so only their number can be the reason for the 400.
  for (int i = 0; i < 101; ++i) too_many["events"].push_back(event("e-" + std::to_string(i)));
  const json cases[] = {json::object(), {{"events", "x"}}, {{"events", nullptr}}, too_many};
  for (const auto& c : cases)
    EXPECT_EQ(client_.post("/v1/events", c, token_).status, 400) << c.dump().substr(0, 200);
  // A batch refused as a whole stores none of its events, not even the valid ones in too_many.
  EXPECT_EQ(*server_.backend().context().events().count("user-a"), 0);
}

// A bad event among good ones: the good ones are stored and acknowledged, the
// bad one is named as refused when it has a text id, and nothing holds back.
TEST_F(EventRoutes, BadEventsAreRefusedOneByOne) {
  // Changes one field of a good event, or adds one it lacks, such as note, so each entry below has
  // a single fault.
  auto with = [](const std::string& id, const char* key, json value) {
    json e = event(id);
    e[key] = std::move(value);
    return e;
  };
  // The last entry is bad because of the space in its id; its outcome is the normal one.
  const json bad[] = {
      with("b-1", "outcome", "ok"),
      with("b-2", "durationMs", -1),
      with("b-3", "durationMs", 86'400'001),
      with("b-4", "durationMs", 1.5),
      with("b-5", "action", ""),
      with("b-6", "accountId", 3),
      with("b-7", "accountId", std::string(201, 'a')),
      with("b-8", "targetId", std::string(81, 'a')),
      with("b-9", "occurredAt", "now"),
      with("b-10", "note", std::string(5000, 'x')),
      with("b-11", "appVersion", std::string(33, '1')),
      with("a b", "outcome", "success"),
  };
  for (const auto& b : bad) {
    // The bad event sits between two good ones, so g-2 shows that the work goes on after a
    // refusal. The good ids repeat in each round and are acknowledged each time.
    auto r = client_.post("/v1/events", {{"events", {event("g-1"), b, event("g-2")}}}, token_);
    ASSERT_EQ(r.status, 200) << b.dump().substr(0, 200);
    EXPECT_EQ(r.json_body(), (json{{"accepted", {"g-1", "g-2"}}, {"refused", {b["id"]}}})) << b.dump().substr(0, 200);
  }
  // Without a text id there is nothing to name; the rest still goes in.
  json no_id = event("x");
  // The number 7 is no text id, and the bare 1 beside it is no event at all. Both are dropped
  // without a name, so refused stays empty.
  no_id["id"] = 7;
  auto r = client_.post("/v1/events", {{"events", {no_id, 1, event("g-3")}}}, token_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), (json{{"accepted", {"g-3"}}, {"refused", json::array()}}));
  // Only g-1, g-2 and g-3 are stored: the repeated rounds added no copies and no bad event slipped
  // in.
  EXPECT_EQ(*server_.backend().context().events().count("user-a"), 3);
}

}  // namespace
}  // namespace tandrel::testing
