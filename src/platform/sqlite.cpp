#include "sqlite.hpp"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>

#include "log.hpp"

namespace tandrel {

StoreFault classify_store_failure(int extended_code, int system_errno) {
  switch (extended_code & 0xff) {
    case SQLITE_FULL:
      return StoreFault::kDiskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return StoreFault::kReadOnly;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreFault::kBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return StoreFault::kDamaged;
    case SQLITE_IOERR:
      // A quota is a full disk to the seller as well.
      if (system_errno == ENOSPC || system_errno == EDQUOT) return StoreFault::kDiskFull;
      if (system_errno == EFBIG) return StoreFault::kFileSizeLimit;
      if (extended_code == SQLITE_IOERR_READ || extended_code == SQLITE_IOERR_SHORT_READ) return StoreFault::kOther;
      return StoreFault::kReadOnly;
    case SQLITE_CANTOPEN:
      if (system_errno == ENOENT || system_errno == ENOTDIR) return StoreFault::kMissingFolder;
      if (system_errno == EACCES || system_errno == EPERM || system_errno == EROFS) return StoreFault::kReadOnly;
      if (system_errno == ENOSPC || system_errno == EDQUOT) return StoreFault::kDiskFull;
      return StoreFault::kOther;
    default:
      return StoreFault::kOther;
  }
}

std::string_view store_fault_text(StoreFault fault) {
  switch (fault) {
    case StoreFault::kDiskFull:
      return "磁盘空间不足，未能保存";
    case StoreFault::kFileSizeLimit:
      return "超出系统允许的文件大小，未能保存";
    case StoreFault::kReadOnly:
      return "数据文件只读，未能保存";
    case StoreFault::kMissingFolder:
      return "找不到数据文件夹，未能保存";
    case StoreFault::kBusy:
      return "数据正被另一个 Tandrel 使用，请稍后重试";
    case StoreFault::kDamaged:
      return "本地数据文件已损坏";
    case StoreFault::kOther:
      break;
  }
  return "本地数据读写失败";
}

namespace {

std::string sqlite_text(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// SQLite keeps no error number for every failed write (a short write, a full
// disk among them, reads as "full" without one): what stopped a write is read
// from the file system, then from the process's file-size limit, which stops
// a write that would grow one of the store's files past it. None: neither.
std::optional<StoreFault> lack_of_room(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return std::nullopt;
  const std::string path(file);
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);
  constexpr unsigned long long kRoomForAWrite = 1 << 20;
  struct statvfs fs {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 &&
      static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < kRoomForAWrite)
    return StoreFault::kDiskFull;
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  unsigned long long largest = 0;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat st {};
    if (::stat((path + suffix).c_str(), &st) == 0) largest = std::max<unsigned long long>(largest, st.st_size);
  }
  if (largest + kRoomForAWrite > limit.rlim_cur) return StoreFault::kFileSizeLimit;
  return std::nullopt;
}

// Connections that have met damage. Every later failure of one is told as the
// damage: the store keeps such a connection from writing, and its refusals
// would otherwise read as some other fault.
std::mutex damaged_mutex;
std::set<sqlite3*> damaged_connections;

void note_damage_met(sqlite3* db) {
  std::lock_guard g(damaged_mutex);
  damaged_connections.insert(db);
}

bool damage_met(sqlite3* db) {
  std::lock_guard g(damaged_mutex);
  return damaged_connections.contains(db);
}

bool marked_damaged(const UserFailureTexts* texts) { return texts && texts->marked_damaged && texts->marked_damaged(); }

// Commit hook: a store marked damaged takes no more commits from anyone. It
// runs under the write lock, so a mark made before it is seen.
int refuse_commit_when_marked(void* texts) { return marked_damaged(static_cast<const UserFailureTexts*>(texts)); }

// SQLite's own automatic checkpoint, which this hook replaces, at its own
// threshold; none once the store is marked damaged.
int checkpoint_unless_marked(void* texts, sqlite3* db, const char* name, int frames) {
  constexpr int kAutoCheckpointFrames = 1000;
  if (frames < kAutoCheckpointFrames || marked_damaged(static_cast<const UserFailureTexts*>(texts))) return SQLITE_OK;
  (void)sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

void close_connection(sqlite3* db, const UserFailureTexts* texts) {
  // The close's checkpoint would copy the -wal into a store marked damaged.
  if (marked_damaged(texts)) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  {
    std::lock_guard g(damaged_mutex);
    damaged_connections.erase(db);
  }
  sqlite3_close_v2(db);
}

// The answer to a failed call: SQLite's text, or with user texts the cause's
// text, SQLite's own going to the log.
std::string errmsg(sqlite3* db, const UserFailureTexts* texts, std::string own = {}) {
  if (own.empty()) own = sqlite_text(db);
  if (!texts || !db) return own;
  const int code = sqlite3_extended_errcode(db);
  // A trigger's refusal is its author's text, not the library's.
  if (code == SQLITE_CONSTRAINT_TRIGGER) return own;
  const int sys = sqlite3_system_errno(db);
  StoreFault fault = classify_store_failure(code, sys);
  const int primary = code & 0xff;
  if ((fault == StoreFault::kReadOnly && primary == SQLITE_IOERR) || primary == SQLITE_FULL) {
    if (auto room = lack_of_room(db)) fault = *room;
  }
  // Our commit hook refuses a commit only to a store marked damaged.
  const bool refused_for_mark = code == SQLITE_CONSTRAINT_COMMITHOOK && !damage_met(db);
  if (refused_for_mark) own = "commit refused: the store is marked damaged";
  const char* file = sqlite3_db_filename(db, "main");
  log_error("store " + std::string(file ? file : "") + ": " + own + " (code " + std::to_string(code) +
            ", errno " + std::to_string(sys) + ")");
  if (fault == StoreFault::kDamaged || refused_for_mark) {
    fault = StoreFault::kDamaged;
    note_damage_met(db);
    if (texts->on_damaged) texts->on_damaged(own);
  } else if (damage_met(db)) {
    fault = StoreFault::kDamaged;
  }
  return std::string(store_fault_text(fault));
}

bool in_transaction(sqlite3* db) { return db && sqlite3_get_autocommit(db) == 0; }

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

Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), texts_(std::move(o.texts_)), bind_error_(std::move(o.bind_error_)) {
  o.db_ = nullptr;
  o.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    texts_ = std::move(o.texts_);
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
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = errmsg(db_, texts_.get());
  return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  if (!stmt_) return *this;
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = errmsg(db_, texts_.get());
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  if (!stmt_) return *this;
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = errmsg(db_, texts_.get());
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
  return fail(errmsg(db_, texts_.get()));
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
    if (db_) close_connection(db_, texts_.get());
    db_ = o.db_;
    texts_ = std::move(o.texts_);
    o.db_ = nullptr;
  }
  return *this;
}

Db::~Db() {
  if (db_) close_connection(db_, texts_.get());
}

Result<Stmt> Db::prepare(std::string_view sql) {
  if (!db_) return fail("数据库未打开");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return fail(errmsg(db_, texts_.get()));
  }
  return Stmt(db_, stmt, texts_);
}

Status Db::exec(std::string_view sql) {
  if (!db_) return fail("数据库未打开");
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string own = err ? err : "";
    sqlite3_free(err);
    return fail(errmsg(db_, texts_.get(), std::move(own)));
  }
  return {};
}

std::int64_t Db::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

void Db::use_user_failure_texts(UserFailureTexts texts) {
  texts_ = std::make_shared<const UserFailureTexts>(std::move(texts));
  if (!db_ || !texts_->marked_damaged) return;
  // The hooks hold the texts' address: they live as long as the connection.
  void* hooked = const_cast<UserFailureTexts*>(texts_.get());
  sqlite3_commit_hook(db_, refuse_commit_when_marked, hooked);
  sqlite3_wal_hook(db_, checkpoint_unless_marked, hooked);
}

std::string Db::failure_text() const { return errmsg(db_, texts_.get()); }

StoreFault Db::last_fault() const {
  if (!db_) return StoreFault::kOther;
  if (texts_ && damage_met(db_)) return StoreFault::kDamaged;
  return classify_store_failure(sqlite3_extended_errcode(db_), sqlite3_system_errno(db_));
}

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

std::optional<StoreRevision> store_revision(Db& db) {
  if (!db.raw() || !sqlite3_get_autocommit(db.raw())) return std::nullopt;
  auto st = db.prepare("PRAGMA data_version");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return StoreRevision{static_cast<std::int64_t>(sqlite3_total_changes64(db.raw())), st->column_int(0)};
}

}  // namespace tandrel
