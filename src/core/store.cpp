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

bool in_transaction(sqlite3* db) { return db && sqlite3_get_autocommit(db) == 0; }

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

// The undo's own failure wins over the error that asked for it.
Fail undo_failed_or(const Status& undo, std::string error) {
  if (!undo) return undo.failure();
  return Fail{std::move(error)};
}

bool valid_savepoint_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_), bind_error_(std::move(o.bind_error_)) {
  o.db_ = nullptr;
  o.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    bind_error_ = std::move(o.bind_error_);
    o.db_ = nullptr;
    o.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Stmt& Stmt::bind(int index, std::string_view text) {
  if (!stmt_) return *this;
  // A null pointer would bind SQL NULL; an empty text must stay a text.
  const char* data = text.data() ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = errmsg(db_);
  return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  if (!stmt_) return *this;
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = errmsg(db_);
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  if (!stmt_) return *this;
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = errmsg(db_);
  return *this;
}

void Stmt::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.clear();
}

Result<bool> Stmt::step() {
  if (!bind_error_.empty()) return fail(bind_error_);
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(errmsg(db_));
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return r.failure();
    if (!*r) return {};
  }
}

std::string Stmt::column_text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::int64_t Stmt::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

bool Stmt::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// ---- Db ----

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

Result<Stmt> Db::prepare(std::string_view sql) {
  if (!db_) return fail("数据库未打开");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return fail(errmsg(db_));
  }
  return Stmt(db_, stmt);
}

Status Db::exec(std::string_view sql) {
  if (!db_) return fail("数据库未打开");
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : errmsg(db_);
    sqlite3_free(err);
    return fail(message);
  }
  return {};
}

std::int64_t Db::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Db& db) {
  auto r = db.exec("BEGIN IMMEDIATE");
  if (!r) return r.failure();
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)rollback();
}

Status Transaction::commit() {
  if (!db_) return {};
  auto r = db_->exec("COMMIT");
  if (r) {
    db_ = nullptr;
    return {};
  }
  // A failed COMMIT leaves the transaction open (or already rolled back).
  return abort(r.error());
}

Status Transaction::rollback() {
  if (!db_) return {};
  Db* db = db_;
  db_ = nullptr;
  // Some errors roll the transaction back by themselves; nothing is left to undo.
  if (!in_transaction(db->raw())) return {};
  return db->exec("ROLLBACK");
}

Fail Transaction::abort(std::string error) { return undo_failed_or(rollback(), std::move(error)); }

// ---- Savepoint ----

Result<Savepoint> Savepoint::begin(Db& db, std::string name) {
  // Names are written into SQL, so only plain identifiers are accepted.
  if (!valid_savepoint_name(name)) throw std::invalid_argument("bad savepoint name: " + name);
  auto r = db.exec("SAVEPOINT " + name);
  if (!r) return r.failure();
  return Savepoint(&db, std::move(name));
}

Savepoint::~Savepoint() {
  if (db_) (void)rollback();
}

Status Savepoint::release() {
  if (!db_) return {};
  auto r = db_->exec("RELEASE " + name_);
  if (r) {
    db_ = nullptr;
    return {};
  }
  return abort(r.error());
}

Status Savepoint::rollback() {
  if (!db_) return {};
  Db* db = db_;
  db_ = nullptr;
  if (!in_transaction(db->raw())) return {};
  auto undo = db->exec("ROLLBACK TO " + name_);
  auto rel = db->exec("RELEASE " + name_);
  if (!undo) return undo;
  return rel;
}

Fail Savepoint::abort(std::string error) { return undo_failed_or(rollback(), std::move(error)); }

// ---- the store mutex ----

DbGuard::DbGuard(StoreMutex* owner) : owner_(owner), uncaught_at_entry_(std::uncaught_exceptions()) {}

DbGuard::DbGuard(DbGuard&& o) noexcept : owner_(o.owner_), uncaught_at_entry_(o.uncaught_at_entry_) {
  o.owner_ = nullptr;
}

DbGuard::~DbGuard() {
  if (!owner_) return;
  // Released while an exception unwinds the holder: its work may be half done.
  if (std::uncaught_exceptions() > uncaught_at_entry_) owner_->broken_.store(true);
  owner_->mutex_.unlock();
}

Result<DbGuard> lock_db(StoreMutex& mutex) {
  mutex.mutex_.lock();
  if (mutex.broken_.load()) {
    mutex.mutex_.unlock();
    return fail("数据库暂时不可用");
  }
  return DbGuard(&mutex);
}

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
