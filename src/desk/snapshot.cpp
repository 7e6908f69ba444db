#include "desk/snapshot.hpp"

#include <algorithm>
#include <map>

#include "core/raw_json.hpp"
#include "core/store_changes.hpp"
#include "platform/json.hpp"

namespace tandrel::desk {

namespace {

// More moved records than this and a whole snapshot is the cheaper answer.
constexpr std::size_t kChangeLimit = 2000;

// A stored body as the snapshot carries it. Rare: a damaged body answers the
// reader's own text, as a parse would; anything the reader accepts is passed
// on in canonical form.
Status snapshot_body(std::string& body) {
  if (raw_json::valid(body)) return {};
  auto parsed = jsonutil::parse(body);
  if (!parsed) return parsed.failure();
  body = jsonutil::canonical(*parsed);
  return {};
}

struct KindRows {
  std::vector<std::string> bodies;
  std::vector<std::int64_t> rowids;
};

Result<KindRows> read_kind(Db& db, std::string_view kind) {
  auto st = db.prepare("SELECT rowid,body FROM records WHERE kind=?1 ORDER BY rowid");
  if (!st) return st.failure();
  st->bind(1, kind);
  KindRows out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    out.rowids.push_back(st->column_int(0));
    out.bodies.push_back(st->column_text(1));
    if (auto ok = snapshot_body(out.bodies.back()); !ok) return ok.failure();
  }
  return out;
}

Result<std::vector<std::string>> audit_texts(Db& db) {
  auto logs = read_audit_rows(db);
  if (!logs) return logs.failure();
  std::vector<std::string> out;
  out.reserve(logs->size());
  for (const auto& row : *logs) out.push_back(jsonutil::canonical(row));
  return out;
}

// A member value: a list of JSON texts, or one JSON text as it is.
struct Member {
  std::vector<std::string> rows;
  std::string text;
  bool is_list = true;
};

// The members in key order, written into one buffer with spare room for the
// members the dispatcher adds without a reallocation.
json assemble(const std::map<std::string_view, Member>& members) {
  std::size_t size = 2;
  for (const auto& [key, m] : members) {
    size += key.size() + 6 + m.text.size();
    for (const auto& row : m.rows) size += row.size() + 1;
  }
  std::vector<std::uint8_t> out;
  out.reserve(size + 16384);
  auto put = [&](std::string_view part) { out.insert(out.end(), part.begin(), part.end()); };
  std::string key_text;
  out.push_back('{');
  bool first = true;
  for (const auto& [key, m] : members) {
    if (!first) out.push_back(',');
    first = false;
    key_text.clear();
    raw_json::append_string(key_text, key);
    put(key_text);
    out.push_back(':');
    if (!m.is_list) {
      put(m.text);
      continue;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < m.rows.size(); ++i) {
      if (i) out.push_back(',');
      put(m.rows[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return raw_json::wrap_bytes(std::move(out));
}

Member text_member(std::string text) { return Member{{}, std::move(text), false}; }

std::string string_text(std::string_view s) {
  std::string out;
  raw_json::append_string(out, s);
  return out;
}

// The whole snapshot; with `rowids`, each list's row ids as well.
Result<json> whole_snapshot(Db& db, bool rowids) {
  std::map<std::string_view, Member> members;
  auto logs = audit_texts(db);
  if (!logs) return logs.failure();
  members["logs"].rows = std::move(*logs);
  std::string ids = "{";
  for (std::string_view kind : kSnapshotKinds) {
    auto rows = read_kind(db, kind);
    if (!rows) return rows.failure();
    members[kind].rows = std::move(rows->bodies);
    if (!rowids) continue;
    if (ids.size() > 1) ids.push_back(',');
    ids += string_text(kind) + ":[";
    for (std::size_t i = 0; i < rows->rowids.size(); ++i) {
      if (i) ids.push_back(',');
      ids += std::to_string(rows->rowids[i]);
    }
    ids.push_back(']');
  }
  if (rowids) members["rowids"] = text_member(ids + "}");
  return assemble(members);
}

bool snapshot_kind(std::string_view kind) {
  return std::find(kSnapshotKinds.begin(), kSnapshotKinds.end(), kind) != kSnapshotKinds.end();
}

// Only what moved after `since`; nullopt when that cannot be told.
Result<std::optional<json>> changes_reply(Db& db, const ChangeMark& since) {
  auto changes = record_changes_since(db, since, kChangeLimit);
  if (!changes) return changes.failure();
  if (!*changes) return std::optional<json>();
  std::string rows = "[", gone = "[";
  for (auto& change : **changes) {
    if (!change.kind || !snapshot_kind(*change.kind)) {
      if (gone.size() > 1) gone.push_back(',');
      gone += std::to_string(change.rowid);
      continue;
    }
    if (auto ok = snapshot_body(change.body); !ok) return ok.failure();
    if (rows.size() > 1) rows.push_back(',');
    rows += "[" + std::to_string(change.rowid) + "," + string_text(*change.kind) + "," + change.body + "]";
  }
  std::map<std::string_view, Member> members;
  members["changes"] = text_member("{\"gone\":" + gone + "],\"rows\":" + rows + "]}");
  auto logs = audit_texts(db);
  if (!logs) return logs.failure();
  members["logs"].rows = std::move(*logs);
  return std::optional<json>(assemble(members));
}

ActionResult tracked_snapshot(service::State& state, std::string_view since) {
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  // Without a mark of its own (counting could not start, or a transaction is
  // open) the reply is whole and names no revision, so the next ask is whole too.
  Result<std::optional<ChangeMark>> mark = std::optional<ChangeMark>();
  if (track_record_changes(db->db(), kSnapshotKinds)) mark = current_change_mark(db->db());
  if (!mark) return mark.failure();
  std::optional<json> reply;
  auto before = *mark ? parse_change_mark(since) : std::nullopt;
  if (before) {
    auto changed = changes_reply(db->db(), *before);
    if (!changed) return changed.failure();
    reply = std::move(*changed);
    if (reply) raw_json::set_member(*reply, "since", std::string(since));
  }
  if (!reply) {
    auto whole = whole_snapshot(db->db(), true);
    if (!whole) return whole.failure();
    reply = std::move(*whole);
  }
  if (*mark) raw_json::set_member(*reply, "revision", change_mark_text(**mark));
  return std::move(*reply);
}

// Every window used to reload the whole snapshot after a change; the store is
// still read once per revision for readers that ask for it whole at about the
// same time (the text is let go after the state's hold). The caller
// edits its reply in place, so it gets its own copy, with room for the members
// the dispatcher adds.
ActionResult whole_snapshot_cached(service::State& state) {
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  auto& cache = state.snapshot_cache();
  // The reply names the revision it was read at, so a window that asked twice
  // can tell a late answer from a newer one. Counting starts before the
  // store's revision is read: its first start writes a row.
  const bool counted = static_cast<bool>(track_record_changes(db->db(), kSnapshotKinds));
  auto revision = store_revision(db->db());
  auto copy = [&cache] {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(cache.text.size() + 16384);
    bytes.assign(cache.text.begin(), cache.text.end());
    return raw_json::wrap_bytes(std::move(bytes));
  };
  if (revision && cache.revision == revision) return copy();
  auto reply = snapshot_reply(db->db());
  cache.revision.reset();
  if (!reply || !revision) return reply;
  if (counted) {
    auto mark = current_change_mark(db->db());
    if (!mark) return mark.failure();
    if (*mark) raw_json::set_member(*reply, "revision", change_mark_text(**mark));
  }
  cache.text.assign(raw_json::text(*reply).begin(), raw_json::text(*reply).end());
  cache.revision = revision;
  state.forget_snapshot_later(++cache.filled);
  return reply;
}

}  // namespace

Result<json> snapshot_reply(Db& db) { return whole_snapshot(db, false); }

Result<std::string> snapshot_text(Db& db) {
  auto reply = snapshot_reply(db);
  if (!reply) return reply.failure();
  return std::string(raw_json::text(*reply));
}

Result<json> snapshot_value(Db& db) {
  auto logs = read_audit_rows(db);
  if (!logs) return logs.failure();
  json reply = json::object();
  reply["logs"] = json(std::move(*logs));
  for (std::string_view kind : kSnapshotKinds) {
    auto bodies = list_records(db, kind);
    if (!bodies) return bodies.failure();
    reply[std::string(kind)] = json(std::move(*bodies));
  }
  return reply;
}

ActionResult snapshot_action(service::State& state, const json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("since");
    if (it != payload.end() && it->is_string()) return tracked_snapshot(state, it->get_ref<const std::string&>());
  }
  return whole_snapshot_cached(state);
}

}  // namespace tandrel::desk
