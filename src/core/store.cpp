#include "core/store.hpp"

#include <sqlite3.h>

#include <atomic>
#include <stdexcept>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace tandrel {

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS records(kind TEXT NOT NULL, account TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT "
    "NULL, PRIMARY KEY(kind,account,id));"
    "CREATE TABLE IF NOT EXISTS audit(id INTEGER PRIMARY KEY, account TEXT NOT NULL, action TEXT NOT NULL, status "
    "TEXT NOT NULL, detail TEXT NOT NULL, time INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS credentials(account TEXT PRIMARY KEY, cookies TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS dedup(key TEXT PRIMARY KEY);"
    "CREATE INDEX IF NOT EXISTS records_account ON records(account,kind)";

constexpr std::string_view kRecordMissing = "记录不存在";
constexpr std::string_view kCredentialsUnreadable = "无法读取本地登录凭据";
constexpr std::string_view kCredentialsMalformed = "本地登录凭据格式异常，请重新登录";

std::string errmsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// The stored body text of one record: nullopt for no row, failure for a failed read.
Result<std::optional<std::string>> read_body(Db& db, std::string_view kind, std::string_view account,
                                             std::string_view id) {
  auto st = db.prepare("SELECT body FROM records WHERE kind=?1 AND account=?2 AND id=?3");
  if (!st) return st.failure();
  st->bind(1, kind).bind(2, account).bind(3, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

}  // namespace

// ---- open ----

namespace {
std::atomic<int> busy_timeout_ms{5000};
}

void set_store_busy_timeout_ms(int ms) { busy_timeout_ms.store(ms); }

Result<Db> open_store(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return fail(errmsg(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms.load());
  auto schema = db.exec(kSchema);
  if (!schema) return schema.failure();
  return db;
}

// ---- records ----

Result<std::optional<json>> find_record(Db& db, std::string_view kind, std::string_view account,
                                        std::string_view id) {
  auto body = read_body(db, kind, account, id);
  if (!body) return body.failure();
  if (!*body) return std::optional<json>();
  auto parsed = jsonutil::parse(**body);
  if (!parsed) return parsed.failure();
  return std::optional<json>(std::move(*parsed));
}

Result<json> get_record(Db& db, std::string_view kind, std::string_view account, std::string_view id) {
  auto body = read_body(db, kind, account, id);
  if (!body || !*body) return fail(std::string(kRecordMissing));
  return jsonutil::parse(**body);
}

namespace {
constexpr std::string_view kPutRecordSql =
    "INSERT INTO records VALUES(?1,?2,?3,?4) ON CONFLICT(kind,account,id) DO UPDATE SET body=excluded.body";
}  // namespace

Status put_record(Db& db, std::string_view kind, std::string_view account, std::string_view id,
                  const json& body) {
  auto writer = RecordWriter::open(db);
  if (!writer) return writer.failure();
  return writer->put(kind, account, id, body);
}

Result<RecordWriter> RecordWriter::open(Db& db) {
  auto st = db.prepare(kPutRecordSql);
  if (!st) return st.failure();
  return RecordWriter(std::move(*st));
}

Status RecordWriter::put(std::string_view kind, std::string_view account, std::string_view id, const json& body) {
  st_.reset();
  std::string text = jsonutil::canonical(body);
  return st_.bind(1, kind).bind(2, account).bind(3, id).bind(4, text).run();
}

Result<std::vector<std::string>> list_record_texts(Db& db, std::string_view kind) {
  auto st = db.prepare("SELECT body FROM records WHERE kind=?1 ORDER BY rowid");
  if (!st) return st.failure();
  st->bind(1, kind);
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

Result<std::vector<json>> list_records(Db& db, std::string_view kind) {
  auto texts = list_record_texts(db, kind);
  if (!texts) return texts.failure();
  std::vector<json> out;
  out.reserve(texts->size());
  for (const auto& text : *texts) {
    auto parsed = jsonutil::parse(text);
    if (!parsed) return parsed.failure();
    out.push_back(std::move(*parsed));
  }
  return out;
}

Status delete_record(Db& db, std::string_view kind, std::string_view account, std::string_view id) {
  auto st = db.prepare("DELETE FROM records WHERE kind=?1 AND account=?2 AND id=?3");
  if (!st) return st.failure();
  return st->bind(1, kind).bind(2, account).bind(3, id).run();
}

Status append_audit(Db& db, std::string_view account, std::string_view action, std::string_view status,
                    std::string_view detail) {
  auto st = db.prepare("INSERT INTO audit(account,action,status,detail,time) VALUES(?1,?2,?3,?4,?5)");
  if (!st) return st.failure();
  return st->bind(1, account).bind(2, action).bind(3, status).bind(4, detail).bind(5, now_ms()).run();
}

Result<std::vector<json>> read_audit_rows(Db& db) {
  auto st = db.prepare("SELECT id,account,action,status,detail,time FROM audit ORDER BY id DESC LIMIT 100");
  if (!st) return st.failure();
  std::vector<json> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    out.push_back(json{{"id", st->column_int(0)},
                       {"accountId", st->column_text(1)},
                       {"action", st->column_text(2)},
                       {"status", st->column_text(3)},
                       {"detail", st->column_text(4)},
                       {"time", st->column_int(5)}});
  }
  return out;
}

// ---- credentials ----

Result<std::optional<AccountCookies>> load_credentials(Db& db, std::string_view account) {
  const std::string unreadable(kCredentialsUnreadable);
  const std::string malformed(kCredentialsMalformed);
  auto st = db.prepare("SELECT cookies FROM credentials WHERE account=?1");
  if (!st) return fail(unreadable);
  st->bind(1, account);
  auto row = st->step();
  if (!row) return fail(unreadable);
  if (!*row) return std::optional<AccountCookies>();
  std::string text = st->column_text(0);

  if (crypto::DataProtection::is_protected_form(text)) {
    auto plain = crypto::DataProtection::user_default().unprotect(text);
    if (!plain) return plain.failure();
    text = std::move(*plain);
  }

  // Plain rows and unprotected texts alike must be one object.
  auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string::npos || text[first] != '{') return fail(malformed);
  auto parsed = jsonutil::parse(text);
  if (!parsed || !parsed->is_object()) return fail(malformed);
  AccountCookies cookies;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it->is_string()) return fail(malformed);
    cookies[it.key()] = it->get<std::string>();
  }
  return std::optional<AccountCookies>(std::move(cookies));
}

Status store_credentials(Db& db, std::string_view account, const AccountCookies& cookies) {
  json object = json::object();
  for (const auto& [name, value] : cookies) object[name] = value;
  auto protected_text = crypto::DataProtection::user_default().protect(jsonutil::canonical(object));
  if (!protected_text) return protected_text.failure();
  auto st = db.prepare(
      "INSERT INTO credentials(account,cookies) VALUES(?1,?2) ON CONFLICT(account) DO UPDATE SET "
      "cookies=excluded.cookies");
  if (!st) return st.failure();
  return st->bind(1, account).bind(2, *protected_text).run();
}

Status remove_account_data(Db& db, std::string_view account) {
  // One transaction: a crash between the deletions must leave the shop whole or gone.
  auto tx = Transaction::begin(db);
  if (!tx) return tx.failure();
  {
    auto st = db.prepare("DELETE FROM credentials WHERE account=?1");
    if (!st || !st->bind(1, account).run()) return tx->abort("无法移除本地登录凭据");
  }
  {
    auto st = db.prepare("DELETE FROM records WHERE account=?1");
    if (!st) return tx->abort(st.error());
    auto r = st->bind(1, account).run();
    if (!r) return tx->abort(r.error());
  }
  {
    auto st = db.prepare("DELETE FROM audit WHERE account=?1");
    if (!st) return tx->abort(st.error());
    auto r = st->bind(1, account).run();
    if (!r) return tx->abort(r.error());
  }
  return tx->commit();
}

}  // namespace tandrel
