#include "maker/sync_records.hpp"

#include <array>
#include <unordered_set>

#include "platform/json.hpp"

namespace tandrel::cloud {

namespace {

using Fields = std::span<const std::string_view>;

constexpr std::string_view kAccounts[] = {"id", "accountId", "name", "mode", "avatarUrl"};
constexpr std::string_view kItems[] = {"id",     "accountId", "title", "category", "priceFen", "imageUrl",
                                       "status", "updatedAt", "views", "browse",   "want",     "art"};
constexpr std::string_view kOrders[] = {"id",        "accountId",  "title",       "status",
                                        "buyer",     "buyerId",    "sellerId",    "itemId",
                                        "amountFen", "imageUrl",   "trackingNo",  "logisticsCompany",
                                        "updatedAt", "statusDescription", "sessionId", "peerId",
                                        "art"};
constexpr std::string_view kRentalSettings[] = {"id", "accountId", "enabled"};
constexpr std::string_view kRentalDevices[] = {"id",    "accountId", "name",      "serialNumber",
                                               "status", "itemId",   "group",     "tags",
                                               "photoData", "note",  "version",   "updatedAt"};
constexpr std::string_view kRentals[] = {"id",         "accountId",       "orderId",       "deviceIds",
                                         "shipOutDate", "rentalStartDate", "rentalEndDate", "returnToWarehouseDate",
                                         "status",     "note",            "version",       "updatedAt",
                                         "closedAt",   "completedAt"};
constexpr std::string_view kSessions[] = {
    "id",        "accountId", "cid",       "source",      "buyer",         "buyerId",  "avatarUrl",
    "itemId",    "itemTitle", "itemImageUrl", "sellerId", "orderId",       "sessionType", "userType",
    "peerType",  "notification", "recipients", "lastMessageId", "lastText", "unread",  "time",
    "sortTime",  "topRank",   "tradeStatus", "tradeStyle"};
constexpr std::string_view kMessages[] = {"id",     "accountId", "sessionId", "source",  "text",     "mine", "time",
                                          "imageUrl", "isTip",   "readStatus", "sender", "delivery", "card"};
constexpr std::string_view kRules[] = {"id", "accountId", "name", "keywords", "reply", "enabled", "matchMode",
                                       "priority"};
constexpr std::string_view kDrafts[] = {"id", "accountId", "sessionId", "text", "time", "ruleId"};
constexpr std::string_view kQuickReplies[] = {"id", "accountId", "name", "text", "group", "shortcut", "updatedAt"};
constexpr std::string_view kCustomers[] = {"id", "accountId", "name", "note", "tags", "updatedAt"};
constexpr std::string_view kChatSettings[] = {"id", "accountId", "suggest", "sound", "updatedAt"};
constexpr std::string_view kSessionMeta[] = {"id", "accountId", "pinned", "done"};

struct KindFields {
  std::string_view kind;
  Fields fields;
};

constexpr std::array<KindFields, 14> kTable = {{
    {"accounts", kAccounts},
    {"items", kItems},
    {"orders", kOrders},
    {"rentalSettings", kRentalSettings},
    {"rentalDevices", kRentalDevices},
    {"rentals", kRentals},
    {"sessions", kSessions},
    {"messages", kMessages},
    {"rules", kRules},
    {"drafts", kDrafts},
    {"quickReplies", kQuickReplies},
    {"customers", kCustomers},
    {"chatSettings", kChatSettings},
    {"sessionMeta", kSessionMeta},
}};

constexpr std::array<std::string_view, 14> kKinds = [] {
  std::array<std::string_view, 14> out{};
  for (std::size_t i = 0; i < kTable.size(); ++i) out[i] = kTable[i].kind;
  return out;
}();

bool array_field(std::string_view name) {
  return name == "deviceIds" || name == "tags" || name == "keywords" || name == "recipients";
}

bool all_strings(const json& array) {
  for (const auto& e : array)
    if (!e.is_string()) return false;
  return true;
}

json card_form(const json& card) {
  auto text = [&card](const char* key) -> json {
    auto it = card.find(key);
    return it != card.end() && it->is_string() ? *it : json("");
  };
  return json{{"title", text("title")}, {"description", text("description")}, {"button", text("button")}};
}

bool id_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' ||
         c == ':' || c == '@' || c == '-';
}

constexpr std::string_view kTables =
    "CREATE TABLE IF NOT EXISTS user_sync_state(user_id TEXT NOT NULL,kind TEXT NOT NULL,account TEXT NOT NULL,"
    "id TEXT NOT NULL,version INTEGER NOT NULL,payload TEXT NOT NULL,PRIMARY KEY(user_id,kind,account,id));"
    "CREATE TABLE IF NOT EXISTS user_sync_cursor(user_id TEXT PRIMARY KEY,cursor INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS user_sync_outbox(user_id TEXT NOT NULL,kind TEXT NOT NULL,account TEXT NOT NULL,"
    "id TEXT NOT NULL,payload TEXT NOT NULL,PRIMARY KEY(user_id,kind,account,id));"
    "CREATE TABLE IF NOT EXISTS user_sync_conflicts(user_id TEXT NOT NULL,kind TEXT NOT NULL,account TEXT NOT NULL,"
    "id TEXT NOT NULL,remote TEXT NOT NULL,PRIMARY KEY(user_id,kind,account,id))";

Result<std::optional<std::string>> single_text(Stmt& st) {
  auto row = st.step();
  if (!row) return row.failure();
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(st.column_text(0));
}

}  // namespace

Result<Stmt> keyed(Db& db, std::string_view sql, std::string_view user, const SyncKey& key) {
  auto st = db.prepare(sql);
  if (!st) return st.failure();
  st->bind(1, user).bind(2, key.kind).bind(3, key.account_id).bind(4, key.id);
  return st;
}

Status run_keyed(Db& db, std::string_view sql, std::string_view user, const SyncKey& key,
                 std::optional<std::string_view> text) {
  auto st = keyed(db, sql, user, key);
  if (!st) return st.failure();
  if (text) st->bind(5, *text);
  return st->run();
}

std::span<const std::string_view> synced_kinds() { return kKinds; }

bool is_synced_kind(std::string_view kind) { return !synced_fields(kind).empty(); }

std::span<const std::string_view> synced_fields(std::string_view kind) {
  for (const auto& k : kTable)
    if (k.kind == kind) return k.fields;
  return {};
}

json normalize_sync_record(std::string_view kind, const json& body) {
  json out = json::object();
  if (!body.is_object()) return out;
  for (std::string_view field : synced_fields(kind)) {
    auto it = body.find(field);
    if (it == body.end()) continue;
    const json& v = *it;
    if (field == "card" && v.is_object()) {
      out[std::string(field)] = card_form(v);
    } else if (v.is_null() || v.is_boolean() || v.is_number() || v.is_string()) {
      out[std::string(field)] = v;
    } else if (v.is_array() && array_field(field) && all_strings(v)) {
      out[std::string(field)] = v;
    }
  }
  return out;
}

bool valid_sync_id(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  for (unsigned char c : text)
    if (!id_char(c)) return false;
  return true;
}

Result<SyncKey> parse_sync_key(const json& record) {
  SyncKey key{json_str(record, "kind"), json_str(record, "accountId"), json_str(record, "id")};
  if (!is_synced_kind(key.kind) || !valid_sync_id(key.account_id) || !valid_sync_id(key.id) ||
      key.account_id.starts_with("demo-"))
    return fail("云端记录类型或编号无效");
  return key;
}

Result<json> checked_record_form(const SyncKey& key, const json& data) {
  // Key texts are never empty, so a missing or non-text member differs too.
  if (json_str(data, "id") != key.id || json_str(data, "accountId") != key.account_id)
    return fail("云端记录身份不一致");
  // A shop stored under another shop's id would sit under a key the local
  // snapshot never reads back.
  if (key.kind == "accounts" && key.account_id != key.id) return fail("云端记录身份不一致");
  json form = normalize_sync_record(key.kind, data);
  if (key.kind == "accounts" && json_str(form, "mode") != "live") return fail("云端店铺模式无效");
  return form;
}

std::string payload_text(const json& payload) { return jsonutil::canonical(payload); }

Status ensure_sync_tables(Db& db) { return db.exec(kTables); }

Result<std::vector<SnapshotEntry>> local_sync_snapshot(Db& db) {
  auto shops = list_records(db, "accounts");
  if (!shops) return shops.failure();
  std::unordered_set<std::string> live;
  for (const auto& shop : *shops)
    if (json_str(shop, "mode") == "live") live.insert(json_str(shop, "id"));

  std::vector<SnapshotEntry> out;
  for (std::string_view kind : kKinds) {
    std::vector<json> listed;
    if (kind == "accounts") {
      listed = std::move(*shops);
    } else {
      auto bodies = list_records(db, kind);
      if (!bodies) return bodies.failure();
      listed = std::move(*bodies);
    }
    for (const auto& body : listed) {
      const std::string& owner = json_str(body, kind == "accounts" ? "id" : "accountId");
      if (!live.contains(owner)) continue;
      json form = normalize_sync_record(kind, body);
      form["accountId"] = owner;
      out.emplace_back(std::string(kind), std::move(form));
    }
  }
  return out;
}

Result<std::optional<SyncState>> read_sync_state(Db& db, std::string_view user, const SyncKey& key) {
  auto st = keyed(db, "SELECT version,payload FROM user_sync_state WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4",
                  user, key);
  if (!st) return st.failure();
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<SyncState>{};
  SyncState state;
  state.version = st->column_int(0);
  state.text = st->column_text(1);
  state.payload = json::parse(state.text, nullptr, false);
  if (state.payload.is_discarded()) return fail("同步记录损坏");
  return std::optional<SyncState>(std::move(state));
}

Result<std::optional<std::int64_t>> load_sync_cursor(Db& db, std::string_view user) {
  auto st = db.prepare("SELECT cursor FROM user_sync_cursor WHERE user_id=?1");
  if (!st) return st.failure();
  st->bind(1, user);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(st->column_int(0));
}

Status store_sync_cursor(Db& db, std::string_view user, std::int64_t cursor) {
  auto st = db.prepare(
      "INSERT INTO user_sync_cursor VALUES(?1,?2) ON CONFLICT(user_id) DO UPDATE SET cursor=excluded.cursor");
  if (!st) return st.failure();
  return st->bind(1, user).bind(2, cursor).run();
}

Result<std::optional<std::string>> load_outbox_payload(Db& db, std::string_view user, const SyncKey& key) {
  auto st = keyed(db, "SELECT payload FROM user_sync_outbox WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4",
                  user, key);
  if (!st) return st.failure();
  return single_text(*st);
}

Status queue_outbox_payload(Db& db, std::string_view user, const SyncKey& key, std::string_view text) {
  return run_keyed(db,
                   "INSERT INTO user_sync_outbox VALUES(?1,?2,?3,?4,?5) ON CONFLICT(user_id,kind,account,id) DO "
                   "UPDATE SET payload=excluded.payload",
                   user, key, text);
}

Status drop_outbox_payload(Db& db, std::string_view user, const SyncKey& key) {
  return run_keyed(db, "DELETE FROM user_sync_outbox WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4", user, key);
}

Result<bool> has_conflict(Db& db, std::string_view user, const SyncKey& key) {
  auto st = keyed(
      db, "SELECT EXISTS(SELECT 1 FROM user_sync_conflicts WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4)",
      user, key);
  if (!st) return st.failure();
  auto row = st->step();
  if (!row) return row.failure();
  return *row && st->column_int(0) != 0;
}

Status store_conflict(Db& db, std::string_view user, const SyncKey& key, std::string_view remote_text) {
  return run_keyed(db,
                   "INSERT INTO user_sync_conflicts VALUES(?1,?2,?3,?4,?5) ON CONFLICT(user_id,kind,account,id) DO "
                   "UPDATE SET remote=excluded.remote",
                   user, key, remote_text);
}

Result<std::int64_t> count_conflicts(Db& db, std::string_view user) {
  auto st = db.prepare("SELECT count(*) FROM user_sync_conflicts WHERE user_id=?1");
  if (!st) return st.failure();
  st->bind(1, user);
  auto row = st->step();
  if (!row) return row.failure();
  return *row ? st->column_int(0) : 0;
}

Result<std::vector<SyncKey>> agreed_present_keys(Db& db, std::string_view user) {
  auto st = db.prepare("SELECT kind,account,id FROM user_sync_state WHERE user_id=?1 AND payload!='null'");
  if (!st) return st.failure();
  st->bind(1, user);
  std::vector<SyncKey> out;
  while (true) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    out.push_back(SyncKey{st->column_text(0), st->column_text(1), st->column_text(2)});
  }
  return out;
}

}  // namespace tandrel::cloud
