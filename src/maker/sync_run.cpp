#include "maker/sync_run.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <variant>
#include <vector>

#include "core/workspace.hpp"
#include "maker/sync_apply.hpp"
#include "maker/sync_records.hpp"
#include "platform/json.hpp"

namespace tandrel::cloud {

namespace {

using PushMap = std::map<SyncKey, json>;

struct Counters {
  std::int64_t uploaded = 0;
  std::int64_t downloaded = 0;
  json skipped = json::array();
};

bool identity_matches(const CloudReply& me, const std::string& user) {
  if (me.status != 200 || user.empty() || !me.body.is_object()) return false;
  auto it = me.body.find("user");
  return it != me.body.end() && json_str(*it, "id") == user;
}

}  // namespace

Result<PullPage> read_pull_page(const CloudReply& reply, std::int64_t cursor) {
  if (reply.status != 200) return fail("读取云端失败（" + std::to_string(reply.status) + "）");
  const json& body = reply.body;
  if (!body.is_object() || !body.contains("records") || !body["records"].is_array()) return fail("云端同步响应无效");
  std::optional<std::int64_t> next;
  if (body.contains("nextCursor")) next = strict_int64(body["nextCursor"]);
  if (!next || *next < cursor) return fail("云端游标无效");
  if (!body.contains("hasMore") || !body["hasMore"].is_boolean()) return fail("云端分页无效");
  PullPage page{body["records"], *next, body["hasMore"].get<bool>()};
  if (page.has_more && page.next_cursor <= cursor) return fail("云端分页未前进");
  return page;
}

namespace {

json skipped_entry(const SyncKey& key, std::string error) {
  return json{{"kind", key.kind}, {"accountId", key.account_id}, {"id", key.id}, {"error", std::move(error)}};
}

}  // namespace

// One page under one savepoint: its elements and the new cursor, or nothing.
// An element refused for what it is would be refused on every later pull
// too: it is reported in `skipped` and the page goes on without it.
Result<std::int64_t> apply_pull_page(Db& db, std::string_view user, const PullPage& page, json& skipped) {
  if (auto owner = check_sync_owner(db, user); !owner) return owner.failure();
  auto sp = Savepoint::begin(db, "cloud_page");
  if (!sp) return sp.failure();
  std::int64_t changed = 0;
  json refused = json::array();
  for (const json& element : page.records) {
    if (!is_synced_kind(json_str(element, "kind"))) continue;
    auto remote = read_pulled_record(element);
    if (!remote) {
      const SyncKey key{json_str(element, "kind"), json_str(element, "accountId"), json_str(element, "id")};
      if (auto st = store_pull_refusal(db, user, key, remote.error()); !st) return sp->abort(st.error());
      refused.push_back(skipped_entry(key, remote.error()));
      continue;
    }
    if (auto st = drop_pull_refusal(db, user, remote->key); !st) return sp->abort(st.error());
    auto applied = apply_pulled_record(db, user, *remote, element);
    if (!applied) return sp->abort(applied.error());
    if (*applied) ++changed;
  }
  if (auto st = store_sync_cursor(db, user, page.next_cursor); !st) return sp->abort(st.error());
  if (auto st = sp->release(); !st) return st.failure();
  for (auto& entry : refused) skipped.push_back(std::move(entry));
  return changed;
}

namespace {
// Change marks. Temporary triggers of this connection count every row
// written to the records and to the agreed-state and conflict tables, and the
// database's data_version moves when another connection commits; while both
// stand where a complete push left them, the push would find exactly what it
// found then, so it is not worked out again.
constexpr std::string_view kMarkSchema =
    "CREATE TEMP TABLE IF NOT EXISTS sync_marks(n INTEGER NOT NULL);"
    "INSERT INTO temp.sync_marks SELECT 0 WHERE NOT EXISTS(SELECT 1 FROM temp.sync_marks);"
    "CREATE TEMP TABLE IF NOT EXISTS sync_pushed(user_id TEXT PRIMARY KEY,mark INTEGER NOT NULL,"
    "data_version INTEGER NOT NULL,skipped TEXT NOT NULL);"
    "CREATE TEMP TRIGGER IF NOT EXISTS sync_mark_records_i AFTER INSERT ON main.records BEGIN UPDATE sync_marks SET n=n+1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS sync_mark_records_u AFTER UPDATE ON main.records BEGIN UPDATE sync_marks SET n=n+1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS sync_mark_records_d AFTER DELETE ON main.records BEGIN UPDATE sync_marks SET n=n+1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS sync_mark_state_i AFTER INSERT ON main.user_sync_state BEGIN UPDATE sync_marks SET n=n+1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS sync_mark_state_u AFTER UPDATE ON main.user_sync_state BEGIN UPDATE sync_marks SET n=n+1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS sync_mark_state_d AFTER DELETE ON main.user_sync_state BEGIN UPDATE sync_marks SET n=n+1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS sync_mark_conflicts_i AFTER INSERT ON main.user_sync_conflicts BEGIN UPDATE sync_marks SET n=n+1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS sync_mark_conflicts_u AFTER UPDATE ON main.user_sync_conflicts BEGIN UPDATE sync_marks SET n=n+1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS sync_mark_conflicts_d AFTER DELETE ON main.user_sync_conflicts BEGIN UPDATE sync_marks SET n=n+1; END;";

struct Marks {
  std::int64_t writes = 0;
  std::int64_t data_version = 0;
  bool operator==(const Marks&) const = default;
};

Result<std::int64_t> single_int(Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return st.failure();
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return fail("no row");
  return st->column_int(0);
}

Result<Marks> read_marks(Db& db) {
  auto writes = single_int(db, "SELECT n FROM temp.sync_marks");
  if (!writes) return writes.failure();
  auto version = single_int(db, "PRAGMA data_version");
  if (!version) return version.failure();
  return Marks{*writes, *version};
}

// The skipped list of the user's last complete push, when nothing it depends
// on has been written since.
Result<std::optional<json>> unchanged_push(Db& db, std::string_view user, const Marks& now) {
  auto st = db.prepare("SELECT mark,data_version,skipped FROM temp.sync_pushed WHERE user_id=?1");
  if (!st) return st.failure();
  st->bind(1, user);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row || Marks{st->column_int(0), st->column_int(1)} != now) return std::optional<json>{};
  json skipped = json::parse(st->column_text(2), nullptr, false);
  if (!skipped.is_array()) return std::optional<json>{};
  return std::optional<json>(std::move(skipped));
}

Status remember_push(Db& db, std::string_view user, const Marks& marks, const json& skipped) {
  if (auto st = db.exec("DELETE FROM temp.sync_pushed"); !st) return st;
  auto st = db.prepare("INSERT INTO temp.sync_pushed VALUES(?1,?2,?3,?4)");
  if (!st) return st.failure();
  return st->bind(1, user).bind(2, marks.writes).bind(3, marks.data_version).bind(4, skipped.dump()).run();
}

struct Collected {
  PushMap pushes;
  std::optional<json> unchanged;  // the last push's skipped list, when nothing changed since
  Marks marks;
};

// The fixed list of pushes: every live record, and a deletion for every key
// the backend holds that the machine no longer has.
Result<Collected> collect_pushes(Db& db, std::string_view user) {
  if (auto owner = check_sync_owner(db, user); !owner) return owner.failure();
  Collected out;
  auto marks = read_marks(db);
  if (!marks) return marks.failure();
  out.marks = *marks;
  auto unchanged = unchanged_push(db, user, *marks);
  if (!unchanged) return unchanged.failure();
  if (*unchanged) {
    out.unchanged = std::move(**unchanged);
    return out;
  }
  if (auto st = db.exec("DELETE FROM temp.sync_pushed"); !st) return st.failure();
  auto snapshot = local_sync_snapshot(db);
  if (!snapshot) return snapshot.failure();
  PushMap& pushes = out.pushes;
  for (auto& [kind, form] : *snapshot) {
    SyncKey key{kind, json_str(form, "accountId"), json_str(form, "id")};
    pushes.insert_or_assign(std::move(key), std::move(form));
  }
  auto present = agreed_present_keys(db, user);
  if (!present) return present.failure();
  // A record missing here is deleted in the cloud only when its shop is here
  // or its shop's own deletion goes out now. Records pulled for a shop this
  // machine never held (its shop record could not be pushed by the machine
  // that has it) are not this machine's to delete.
  std::set<std::string> shops;
  for (const auto& key : *present)
    if (key.kind == "accounts") shops.insert(key.account_id);
  for (const auto& [key, form] : pushes)
    if (key.kind == "accounts") shops.insert(key.account_id);
  for (auto& key : *present)
    if (shops.contains(key.account_id)) pushes.try_emplace(std::move(key), nullptr);
  return out;
}

// The backend refused this one record for what it is, not for the run.
bool record_refused(long status) { return status == 400 || status == 413 || status == 422; }

std::string accounts_url(const std::string& base, const SyncKey& key) {
  return base + "/v1/accounts/" + key.account_id + "/" + key.kind + "/" + key.id;
}

template <class F>
auto locked(service::State& state, F fn) -> decltype(fn(std::declval<Db&>())) {
  auto guard = lock_db(state.store());
  if (!guard) return guard.failure();
  return fn(guard->db());
}

Result<std::int64_t> confirmed_version(const CloudReply& reply) {
  if (reply.status == 409) return fail("云端有新修改，正在重新核对；两端数据均已保留");
  if (reply.status != 200 && reply.status != 201) return fail("保存云端失败（" + std::to_string(reply.status) + "）");
  std::optional<std::int64_t> version;
  if (reply.body.is_object() && reply.body.contains("record") && reply.body["record"].is_object() &&
      reply.body["record"].contains("version"))
    version = strict_int64(reply.body["record"]["version"]);
  if (!version) return fail("云端版本无效");
  return *version;
}

HttpRequest cloud_http_request(std::string method, std::string url, std::string_view token,
                               std::optional<std::string> body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.headers.emplace_back("Accept", "application/json");
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
  }
  return request;
}

// The network, 401 and unreadable-body texts, whatever the request was.
Result<CloudReply> cloud_reply_of(std::variant<HttpResponse, HttpError> sent) {
  auto* response = std::get_if<HttpResponse>(&sent);
  if (!response) return fail(std::string(kNetworkText));
  return read_cloud_reply(response->status, response->body);
}

// The per-key statements of the push, each prepared once per lock hold and
// run again with new bindings: thousands of keys cost no re-parsing of SQL.
class KeyStatements {
 public:
  KeyStatements(Db& db, std::string_view user) : db_(db), user_(user) {}

  Result<bool> has_conflict(const SyncKey& key) {
    auto st = get(kConflictExists, key);
    if (!st) return st.failure();
    auto row = (*st)->step();
    if (!row) return row.failure();
    return *row && (*st)->column_int(0) != 0;
  }
  // none, or (version, payload text); "同步记录损坏" when that text is not JSON.
  Result<std::optional<std::pair<std::int64_t, std::string>>> state(const SyncKey& key) {
    using Found = std::optional<std::pair<std::int64_t, std::string>>;
    auto st = get(kStateRead, key);
    if (!st) return st.failure();
    auto row = (*st)->step();
    if (!row) return row.failure();
    if (!*row) return Found{};
    std::string text = (*st)->column_text(1);
    if (!json::accept(text)) return fail("同步记录损坏");
    return Found(std::pair((*st)->column_int(0), std::move(text)));
  }
  Result<std::optional<std::string>> queued(const SyncKey& key) {
    auto st = get(kOutboxRead, key);
    if (!st) return st.failure();
    auto row = (*st)->step();
    if (!row) return row.failure();
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>((*st)->column_text(0));
  }
  Status queue(const SyncKey& key, std::string_view text) { return run(kOutboxUpsert, key, text); }
  // Takes back a queued payload whose request never went out.
  Status unqueue(const SyncKey& key, std::string_view text) { return run(kOutboxDropSame, key, text); }
  // The backend holds `version` with this payload text: what
  // record_cloud_write does, on prepared statements.
  Status agree(const SyncKey& key, std::int64_t version, std::string_view text) {
    auto st = get(kStateUpsert, key);
    if (!st) return st.failure();
    (*st)->bind(5, version).bind(6, text);
    if (auto done = (*st)->run(); !done) return done;
    if (auto done = run(kConflictDrop, key, std::nullopt); !done) return done;
    // What this machine pushed now stands in the cloud instead of a refused form.
    if (auto done = run(kRefusedDrop, key, std::nullopt); !done) return done;
    return run(kOutboxDropSame, key, text);
  }

 private:
  static constexpr std::string_view kConflictExists =
      "SELECT EXISTS(SELECT 1 FROM user_sync_conflicts WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4)";
  static constexpr std::string_view kStateRead =
      "SELECT version,payload FROM user_sync_state WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4";
  static constexpr std::string_view kOutboxRead =
      "SELECT payload FROM user_sync_outbox WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4";
  static constexpr std::string_view kOutboxUpsert =
      "INSERT INTO user_sync_outbox VALUES(?1,?2,?3,?4,?5) ON CONFLICT(user_id,kind,account,id) DO UPDATE SET "
      "payload=excluded.payload";
  static constexpr std::string_view kOutboxDropSame =
      "DELETE FROM user_sync_outbox WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4 AND payload=?5";
  static constexpr std::string_view kStateUpsert =
      "INSERT INTO user_sync_state VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(user_id,kind,account,id) DO UPDATE SET "
      "version=excluded.version,payload=excluded.payload";
  static constexpr std::string_view kConflictDrop =
      "DELETE FROM user_sync_conflicts WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4";
  static constexpr std::string_view kRefusedDrop =
      "DELETE FROM user_sync_refused WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4";

  Result<Stmt*> get(std::string_view sql, const SyncKey& key) {
    auto it = cache_.find(sql.data());
    if (it == cache_.end()) {
      auto st = db_.prepare(sql);
      if (!st) return st.failure();
      it = cache_.emplace(sql.data(), std::move(*st)).first;
    } else {
      it->second.reset();
    }
    it->second.bind(1, user_).bind(2, key.kind).bind(3, key.account_id).bind(4, key.id);
    return &it->second;
  }
  Status run(std::string_view sql, const SyncKey& key, std::optional<std::string_view> text) {
    auto st = get(sql, key);
    if (!st) return st.failure();
    if (text) (*st)->bind(5, *text);
    return (*st)->run();
  }

  Db& db_;
  std::string_view user_;
  std::map<const char*, Stmt> cache_;
};

// One push of a batch, from its queueing to its answer.
struct Push {
  const SyncKey* key = nullptr;
  const json* payload = nullptr;
  std::string text;                   // the payload as queued
  std::optional<std::string> before;  // the key's queued text before this run queued its own
  enum State { kWaiting, kConfirmed, kRefused, kFailed } state = kWaiting;
  bool not_taken = false;  // failed with the backend's word that it kept a newer change
  std::int64_t version = 0;
  std::string error;
};

// What the push of a run has reached: the keys still to look at, the batch
// in flight, and what the report and the run's end need.
struct PushRun {
  std::vector<std::pair<const SyncKey*, const json*>> order;
  std::size_t next = 0;  // first key of `order` not looked at yet
  std::vector<Push> batch;
  std::vector<HttpRequest> requests;
  std::optional<std::string> failure;  // the first failed push in key order
};

// Records what the last batch's answers say, all in the caller's transaction:
// confirmed pushes are agreed; pushes never sent give their queue entry back.
// Answers the number of confirmed pushes.
Result<std::int64_t> settle_batch(KeyStatements& keys, PushRun& run, json& skipped) {
  std::int64_t confirmed = 0;
  for (Push& push : run.batch) {
    switch (push.state) {
      case Push::kConfirmed:
        if (auto st = keys.agree(*push.key, push.version, push.text); !st) return st.failure();
        ++confirmed;
        break;
      case Push::kRefused:
        if (!run.failure) {
          skipped.push_back(skipped_entry(*push.key, std::move(push.error)));
          break;
        }
        // After the run's failure in key order: one push after another never
        // sent it, and the backend did not take it.
        push.not_taken = true;
        [[fallthrough]];
      case Push::kFailed:
        // The first failure in key order ends the run, as one push after
        // another would have; its payload stays queued, and so does that of
        // every later push the backend may have taken.
        if (!run.failure) {
          run.failure = std::move(push.error);
          break;
        }
        if (!push.not_taken) break;
        [[fallthrough]];
      case Push::kWaiting:
        // Never sent, or sent after the run's failure and certainly not
        // taken: the queue holds what it held before this run, as if one
        // push after another had stopped at that failure.
        if (push.before) {
          if (auto st = keys.queue(*push.key, *push.before); !st) return st.failure();
        } else if (auto st = keys.unqueue(*push.key, push.text); !st) {
          return st.failure();
        }
        break;
    }
  }
  run.batch.clear();
  run.requests.clear();
  return confirmed;
}

// Fills the next batch from the keys in order: each key is checked against
// its conflict row and agreed state, and a push is queued before it is sent.
// Shops go out in a batch of their own, before their records.
Status fill_batch(KeyStatements& keys, PushRun& run, const std::string& base_url, std::string_view token,
                  const PushOptions& options, json& skipped) {
  std::size_t bytes = 0;
  while (run.next < run.order.size() && run.batch.size() < options.batch && bytes < options.batch_bytes) {
    const auto [key, payload] = run.order[run.next];
    if (!run.batch.empty() && (run.batch.front().key->kind == "accounts") != (key->kind == "accounts")) break;
    ++run.next;
    auto conflicted = keys.has_conflict(*key);
    if (!conflicted) return conflicted.failure();
    if (*conflicted) continue;  // waits for its resolution
    auto state = keys.state(*key);
    if (!state) return state.failure();
    std::string text = payload_text(*payload);
    if (*state && (*state)->second == text) continue;
    if (*state && payload_text(json::parse((*state)->second)) == text) continue;
    if (!*state && payload->is_null()) continue;
    // A record that can never go out is reported and left on the machine;
    // it must not stop the records after it.
    if (!valid_sync_id(key->account_id) || !valid_sync_id(key->id)) {
      skipped.push_back(skipped_entry(*key, "业务记录编号无效"));
      continue;
    }
    // {"data":…,"expectedVersion":…} in canonical form: the keys are in order.
    std::string body_text = "{\"data\":" + text + ",\"expectedVersion\":" +
                            std::to_string(*state ? (*state)->first : 0) + "}";
    if (body_text.size() > kMaxPushBody) {
      skipped.push_back(skipped_entry(*key, key->kind + " 数据过大，已保留在本机"));
      continue;
    }
    auto before = keys.queued(*key);
    if (!before) return before.failure();
    if (auto st = keys.queue(*key, text); !st) return st;
    bytes += body_text.size();
    run.requests.push_back(cloud_http_request(payload->is_null() ? "DELETE" : "PUT", accounts_url(base_url, *key),
                                              token, std::move(body_text)));
    Push push;
    push.key = key;
    push.payload = payload;
    push.text = std::move(text);
    push.before = std::move(*before);
    run.batch.push_back(std::move(push));
  }
  return {};
}

}  // namespace

Result<CloudReply> read_cloud_reply(long status, std::string_view text) {
  if (status == 401) return fail("登录已过期或撤销，请重新登录");
  json body = jsonutil::parse_or_discarded(text);
  if (body.is_discarded()) return fail("云端响应无效");
  return CloudReply{status, std::move(body)};
}

Task<Result<CloudReply>> cloud_request(Runtime& rt, const HttpClient& http, std::string_view token, CloudCall call) {
  std::optional<std::string> body;
  if (call.body) body = jsonutil::canonical(*call.body);
  HttpRequest request = cloud_http_request(std::move(call.method), std::move(call.url), token, std::move(body));
  request.max_body = call.max_body;
  co_return cloud_reply_of(co_await http.send(rt, std::move(request)));
}

Status check_sync_owner(Db& db, std::string_view user) {
  auto owner = workspace_owner(db);
  if (!owner) return owner.failure();
  if (!*owner || **owner != user) return fail("账号已切换，停止本次同步");
  return {};
}

Task<ActionResult> cloud_sync_run(Runtime& rt, std::string base_url, service::State& state,
                                  product_auth::ProductSession session, PushOptions options) {
  const std::string& user = session.user_id;
  const HttpClient& http = state.http();

  auto me = co_await cloud_request(rt, http, session.token, CloudCall{"GET", base_url + "/v1/me", std::nullopt, std::nullopt});
  if (!me) co_return me.failure();
  if (!identity_matches(*me, user)) co_return fail("云端身份校验失败");

  auto prepared = locked(state, [&](Db& db) -> Result<std::int64_t> {
    if (auto st = ensure_sync_tables(db); !st) return st.failure();
    if (auto st = db.exec(kMarkSchema); !st) return st.failure();
    if (auto st = check_sync_owner(db, user); !st) return st.failure();
    auto cursor = load_sync_cursor(db, user);
    if (!cursor) return cursor.failure();
    return cursor->value_or(0);
  });
  if (!prepared) co_return prepared.failure();
  std::int64_t cursor = *prepared;
  Counters counts;
  // Each page names what it refused; the report names every refusal that
  // still stands, read from the store after the pull.
  json page_refused = json::array();

  while (true) {
    CloudCall pull{"GET", base_url + "/v1/sync?after=" + std::to_string(cursor) + "&limit=200", std::nullopt,
                   kMaxPullBody};
    auto reply = co_await cloud_request(rt, http, session.token, std::move(pull));
    if (!reply) co_return reply.failure();
    auto page = read_pull_page(*reply, cursor);
    if (!page) co_return page.failure();
    auto changed = locked(state, [&](Db& db) { return apply_pull_page(db, user, *page, page_refused); });
    if (!changed) co_return changed.failure();
    counts.downloaded += *changed;
    cursor = page->next_cursor;
    if (!page->has_more) break;
  }

  auto standing = locked(state, [&](Db& db) { return standing_pull_refusals(db, user); });
  if (!standing) co_return standing.failure();
  counts.skipped = std::move(*standing);

  auto collected = locked(state, [&](Db& db) { return collect_pushes(db, user); });
  if (!collected) co_return collected.failure();
  // The push's own skipped records, kept apart from the pull's: an unchanged
  // push reports again what the last one skipped, and only that is remembered.
  json push_skipped = json::array();
  if (collected->unchanged) push_skipped = std::move(*collected->unchanged);

  // The pushes go out in batches, several requests in flight at once; each
  // batch is queued in one transaction before it is sent and its answers are
  // recorded in one transaction with the queueing of the next.
  PushRun run;
  if (!collected->unchanged)
    for (const auto& [key, payload] : collected->pushes) run.order.emplace_back(&key, &payload);
  Marks seen = collected->marks;
  bool foreign_writes = false;  // someone else wrote while the push ran
  while (!collected->unchanged) {
    std::optional<std::string> stop;
    auto step = locked(state, [&](Db& db) -> Result<std::int64_t> {
      auto tx = Transaction::begin(db);
      if (!tx) return tx.failure();
      auto before = read_marks(db);
      if (!before) return tx->abort(before.error());
      if (*before != seen) foreign_writes = true;
      KeyStatements keys(db, user);
      auto confirmed = settle_batch(keys, run, push_skipped);
      if (!confirmed) return tx->abort(confirmed.error());
      if (run.failure) {
        stop = run.failure;
      } else if (auto owner = check_sync_owner(db, user); !owner) {
        stop = owner.error();
      } else {
        // A failure here undoes this batch's queueing but keeps the answers above.
        auto sp = Savepoint::begin(db, "cloud_push");
        if (!sp) return tx->abort(sp.error());
        if (auto filled = fill_batch(keys, run, base_url, session.token, options, push_skipped); !filled) {
          if (auto undone = sp->rollback(); !undone) return tx->abort(undone.error());
          run.batch.clear();
          run.requests.clear();
          stop = filled.error();
        } else if (auto released = sp->release(); !released) {
          return tx->abort(released.error());
        }
      }
      auto after = read_marks(db);
      if (!after) return tx->abort(after.error());
      // Refused records are part of what is remembered: while nothing changes
      // they would only be refused again, and the report names them still.
      if (!stop && run.batch.empty() && !foreign_writes) {
        if (auto st = remember_push(db, user, *after, push_skipped); !st) return tx->abort(st.error());
      }
      if (auto st = tx->commit(); !st) return st.failure();
      seen = *after;
      return *confirmed;
    });
    if (!step) co_return step.failure();
    counts.uploaded += *step;
    if (stop) co_return fail(std::move(*stop));
    if (run.batch.empty()) break;
    co_await http.send_all(rt, std::move(run.requests), options.in_flight,
                           [&run](std::size_t i, std::variant<HttpResponse, HttpError> sent) {
                             Push& push = run.batch[i];
                             auto reply = cloud_reply_of(std::move(sent));
                             if (!reply) {
                               push.state = Push::kFailed;
                               push.error = reply.error();
                               return false;
                             }
                             if (record_refused(reply->status)) {
                               push.state = Push::kRefused;
                               push.error = "保存云端失败（" + std::to_string(reply->status) + "）";
                               return true;
                             }
                             auto version = confirmed_version(*reply);
                             if (!version) {
                               push.state = Push::kFailed;
                               push.error = version.error();
                               push.not_taken = reply->status == 409;
                               return false;
                             }
                             push.state = Push::kConfirmed;
                             push.version = *version;
                             return true;
                           });
    run.requests.clear();
  }
  for (auto& entry : push_skipped) counts.skipped.push_back(std::move(entry));
  // One record after another would have met them in key order.
  std::stable_sort(counts.skipped.begin(), counts.skipped.end(), [](const json& a, const json& b) {
    auto key = [](const json& e) { return SyncKey{json_str(e, "kind"), json_str(e, "accountId"), json_str(e, "id")}; };
    return key(a) < key(b);
  });

  auto conflicts = locked(state, [&](Db& db) { return count_conflicts(db, user); });
  if (!conflicts) co_return conflicts.failure();
  json report = {{"uploaded", counts.uploaded}, {"downloaded", counts.downloaded}, {"conflicts", *conflicts}};
  if (!counts.skipped.empty()) report["skipped"] = std::move(counts.skipped);
  co_return report;
}

}  // namespace tandrel::cloud
