// Applying one pulled record against the agreed state, the local record and a
// push still in flight.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/store.hpp"
#include "maker/sync_apply.hpp"
#include "maker/sync_records.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::cloud {
namespace {

// Applies pulled elements to a store in a temporary directory and checks what each call leaves in
// four places: the local record, the agreed version and payload, the outbox and the conflict rows.
// The result tells only whether local data was written, so a conflict is a success with false,
// while a malformed element is an error. The fixture opens the store and its sync tables before
// each test, and its helpers seed the agreed state and read everything back for the single user
// "u".
const SyncKey kRule{"rules", "live-1", "r1"};

json rule(const std::string& name) { return {{"id", "r1"}, {"accountId", "live-1"}, {"name", name}}; }
// A deletion carries no data key at all, whatever is passed as data; the ids match kRule and
// rule(), as the identity check demands.
json element(std::int64_t version, const json& data, bool deleted = false) {
  json e = {{"kind", "rules"}, {"accountId", "live-1"}, {"id", "r1"}, {"version", version}, {"deleted", deleted}};
  if (!deleted) e["data"] = data;
  return e;
}

class ApplyTest : public ::testing::Test {
 protected:
  // ASSERT macros need a void function, and a failure here keeps the test body from running on a
  // store that did not open.
  void SetUp() override {
    auto opened = open_store(dir_ / "assistant.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    ASSERT_TRUE(ensure_sync_tables(db_));
  }
  void agree(const SyncKey& key, std::int64_t version, const json& payload) {
    ASSERT_TRUE(record_cloud_write(db_, "u", key, version, payload));
  }
  // A failed lookup fails the test and then reads as a missing record, so callers need only one
  // check.
  std::optional<json> local(const SyncKey& key = kRule) {
    auto r = find_record(db_, key.kind, key.account_id, key.id);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  std::optional<std::pair<std::int64_t, std::string>> state(const SyncKey& key = kRule) {
    auto s = read_sync_state(db_, "u", key);
    EXPECT_TRUE(s) << s.error();
    if (!s || !*s) return std::nullopt;
    return std::make_pair((*s)->version, (*s)->text);
  }
  std::optional<std::string> queued(const SyncKey& key = kRule) { return *load_outbox_payload(db_, "u", key); }
  bool conflicted(const SyncKey& key = kRule) { return *has_conflict(db_, "u", key); }

  testing::TempDir dir_;
  // Needs dir_ declared above it, and is in place before SetUp opens the store. db_ comes last, so
  // it is destroyed before the directory.
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", dir_ / "config"};
  Db db_;
};

TEST_F(ApplyTest, EachSituationMeetsItsOutcome) {
  // agreed state, local name (none: no record), queued payload, pulled element
  // -> written?, local name after, agreed state after, queue after, conflict?
  struct Case {
    const char* name;
    std::optional<std::pair<std::int64_t, json>> agreed;
    std::optional<std::string> local_name;
    std::optional<json> queue;
    json pulled;
    bool written;
    std::optional<std::string> local_after;
    // A null payload is an agreed deletion: after "missing and deleted" the state row holds
    // version 3 and null, although no record exists.
    std::optional<std::pair<std::int64_t, json>> agreed_after;
    bool queue_left;
    // On a conflict the agreed state stays where it was, at version 1 with A or absent, rather
    // than moving to the pulled version.
    bool conflict;
  };
  const json A = rule("A"), B = rule("B"), C = rule("C");
  // Each row is a three-way comparison. Local A against agreed A is unedited, so pulled B
  // overwrites it; local C against agreed A is an edit, so pulled B conflicts. Data that equals
  // the agreed payload brings no news and leaves C alone. In "lost push reply" the pulled B equals
  // the queued B, which proves the push arrived: the queue empties, the agreed state becomes
  // version 2 with B, and C remains as a later edit.
  const Case cases[] = {
      {"older version ignored", {{5, A}}, "A", {}, element(4, B), false, "A", {{5, A}}, false, false},
      {"equal version processed", {{5, A}}, "A", {}, element(5, B), true, "B", {{5, B}}, false, false},
      {"local already equal", {{1, A}}, "B", {}, element(2, B), false, "B", {{2, B}}, false, false},
      {"agreed already equal", {{2, B}}, "C", {}, element(2, B), false, "C", {{2, B}}, false, false},
      {"lost push reply", {{1, A}}, "C", B, element(2, B), false, "C", {{2, B}}, false, false},
      {"newer queued change stays", {{1, A}}, "A", C, element(2, B), true, "B", {{2, B}}, true, false},
      {"new record created", {}, {}, {}, element(1, B), true, "B", {{1, B}}, false, false},
      {"clean copy deleted", {{1, A}}, "A", {}, element(2, json(), true), true, {}, {{2, json()}}, false, false},
      {"missing and deleted", {}, {}, {}, element(3, json(), true), false, {}, {{3, json()}}, false, false},
      {"local edit meets other data", {{1, A}}, "C", {}, element(2, B), false, "C", {{1, A}}, false, true},
      {"local deletion meets an edit", {{1, A}}, {}, {}, element(2, B), false, {}, {{1, A}}, false, true},
      {"unsynced new record meets pull", {}, "C", {}, element(1, B), false, "C", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one store, so leftovers from one would become the starting state of the next.
    ASSERT_TRUE(db_.exec("DELETE FROM records;DELETE FROM user_sync_state;DELETE FROM user_sync_outbox;"
                         "DELETE FROM user_sync_conflicts"));
    if (c.agreed) agree(kRule, c.agreed->first, c.agreed->second);
    if (c.local_name) {
      json body = rule(*c.local_name);
      body["hits"] = 9;  // a field that never travels
      // The agreed payload has no hits field, yet "equal version processed" expects an overwrite,
      // so hits must not count as a local edit.
      ASSERT_TRUE(put_record(db_, "rules", "live-1", "r1", body));
    }
    if (c.queue) ASSERT_TRUE(queue_outbox_payload(db_, "u", kRule, payload_text(*c.queue)));

    auto r = apply_remote_record(db_, "u", c.pulled);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.written);
    auto after = local();
    EXPECT_EQ(after.has_value(), c.local_after.has_value());
    if (after && c.local_after) {
      EXPECT_EQ((*after)["name"], *c.local_after);
      // The untravelled field survives an overwrite; a created record has none.
      EXPECT_EQ(after->contains("hits"), c.local_name.has_value());
    }
    auto s = state();
    EXPECT_EQ(s.has_value(), c.agreed_after.has_value());
    if (s && c.agreed_after) {
      EXPECT_EQ(s->first, c.agreed_after->first);
      // Both sides are payload_text output, so the null of a deletion compares like any other
      // payload.
      EXPECT_EQ(s->second, payload_text(c.agreed_after->second));
    }
    EXPECT_EQ(queued().has_value(), c.queue_left);
    EXPECT_EQ(conflicted(), c.conflict);
  }
}

TEST_F(ApplyTest, ConflictRowKeepsTheWholeElementAsPulled) {
  agree(kRule, 1, rule("A"));
  ASSERT_TRUE(put_record(db_, "rules", "live-1", "r1", rule("C")));
  // Agreed A, local C and pulled B all differ, which forces the conflict. The extra field must
  // survive in the stored row.
  json pulled = element(2, {{"id", "r1"}, {"accountId", "live-1"}, {"name", "B"}, {"unsynced", true}});
  ASSERT_TRUE(apply_remote_record(db_, "u", pulled));
  auto st = db_.prepare("SELECT remote FROM user_sync_conflicts WHERE user_id='u'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), jsonutil::canonical(pulled));
  // A later state write of the key clears it.
  agree(kRule, 3, rule("C"));
  EXPECT_FALSE(conflicted());
}

TEST_F(ApplyTest, RefusedElementsNameTheirFault) {
  struct Case {
    json pulled;
    std::string error;
  };
  json no_data = element(1, json());
  no_data.erase("data");
  json deleted_as_text = element(1, json());
  // The text "true" is not the boolean, so the element does not pass as a deletion and its missing
  // data is an error.
  deleted_as_text["deleted"] = "true";
  deleted_as_text.erase("data");
  // A version must be a positive JSON integer, so 2.0 is refused although its value is whole. For
  // a shop, id and accountId must be equal, hence live-2 under live-1 fails. The last row also has
  // data naming live-1 under demo-a, yet expects the key's own error, so the key is checked before
  // the identities are compared.
  const Case cases[] = {
      {element(0, rule("A")), "云端版本无效"},
      {element(-1, rule("A")), "云端版本无效"},
      {[] { json e = element(1, rule("A")); e["version"] = 1.5; return e; }(), "云端版本无效"},
      {[] { json e = element(1, rule("A")); e["version"] = 2.0; return e; }(), "云端版本无效"},
      {[] { json e = element(1, rule("A")); e.erase("version"); return e; }(), "云端版本无效"},
      {element(1, {{"id", 1}, {"accountId", "live-1"}}), "云端记录身份不一致"},
      {element(1, {{"id", "r2"}, {"accountId", "live-1"}}), "云端记录身份不一致"},
      {element(1, {{"id", "r1"}}), "云端记录身份不一致"},
      {no_data, "云端记录身份不一致"},
      {deleted_as_text, "云端记录身份不一致"},
      {{{"kind", "accounts"}, {"accountId", "live-1"}, {"id", "live-1"}, {"version", 1},
        {"data", {{"id", "live-1"}, {"accountId", "live-1"}, {"mode", "demo"}}}},
       "云端店铺模式无效"},
      {{{"kind", "accounts"}, {"accountId", "live-1"}, {"id", "live-2"}, {"version", 1},
        {"data", {{"id", "live-2"}, {"accountId", "live-1"}, {"mode", "live"}}}},
       "云端记录身份不一致"},
      {{{"kind", "rules"}, {"accountId", "demo-a"}, {"id", "r1"}, {"version", 1}, {"data", rule("A")}},
       "云端记录类型或编号无效"},
  };
  for (const auto& c : cases) {
    auto r = apply_remote_record(db_, "u", c.pulled);
    ASSERT_FALSE(r) << c.pulled;
    EXPECT_EQ(r.error(), c.error) << c.pulled;
  }
  // No refused element may leave a record or an agreed version behind under this key.
  EXPECT_FALSE(local());
  EXPECT_FALSE(state());
}

TEST_F(ApplyTest, PulledShopsKeepTheirLocalStateAndLogin) {
  const SyncKey shop{"accounts", "live-1", "live-1"};
  auto pulled_shop = [](std::int64_t version, const json& extra) {
    json data = {{"id", "live-1"}, {"accountId", "live-1"}, {"name", "云端名"}, {"mode", "live"}};
    data.update(extra);
    return json{{"kind", "accounts"}, {"accountId", "live-1"}, {"id", "live-1"}, {"version", version},
                {"deleted", false}, {"data", data}};
  };
  // New on this machine and never logged in here.
  ASSERT_TRUE(*apply_remote_record(db_, "u", pulled_shop(1, {{"avatarUrl", "https://a"}})));
  // The pulled data has no status; a shop created by a pull gets this one.
  EXPECT_EQ((*local(shop))["status"], "unverified");

  // Logged in here since: its own state stays, the synced fields follow the cloud.
  json body = *local(shop);
  body["status"] = "online";
  body["imDeviceId"] = "dev";
  ASSERT_TRUE(put_record(db_, "accounts", "live-1", "live-1", body));
  ASSERT_TRUE(store_credentials(db_, "live-1", {{"unb", "1"}, {"cookie2", "c"}, {"_m_h5_tk", "t"}}));
  // A true result means no conflict arose, so the changed status and device id did not count as
  // local edits.
  ASSERT_TRUE(*apply_remote_record(db_, "u", pulled_shop(2, json::object())));
  json after = *local(shop);
  EXPECT_EQ(after["status"], "online");
  EXPECT_EQ(after["imDeviceId"], "dev");
  EXPECT_EQ(after["name"], "云端名");
  EXPECT_FALSE(after.contains("avatarUrl"));

  // Deleted in the cloud: the shop and its login go.
  json gone = {{"kind", "accounts"}, {"accountId", "live-1"}, {"id", "live-1"}, {"version", 3}, {"deleted", true}};
  ASSERT_TRUE(*apply_remote_record(db_, "u", gone));
  EXPECT_FALSE(local(shop));
  auto cookies = load_credentials(db_, "live-1");
  ASSERT_TRUE(cookies) << cookies.error();
  // Loading must succeed and find nothing; an error would not prove that the login is gone.
  EXPECT_FALSE(cookies->has_value());
}

}  // namespace
}  // namespace tandrel::cloud
