// Our thin RAII layer over SQLite's C API: statements, the connection,
// transactions, savepoints and the mutex that guards a shared connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tandrel {

// Why a SQLite call failed, told by its result code (and the system's error
// number for I/O), never by its English text.
enum class StoreFault { kDiskFull, kFileSizeLimit, kReadOnly, kMissingFolder, kBusy, kDamaged, kOther };
StoreFault classify_store_failure(int extended_code, int system_errno);
// The seller's text for each cause.
std::string_view store_fault_text(StoreFault fault);

// A connection whose failures the seller reads: each answers the text of its
// cause while SQLite's own text goes to the log. Connections without one (the
// backend's, read by its operator) answer SQLite's text.
struct UserFailureTexts {
  // Called before a failure that found the file damaged is answered, with SQLite's text.
  std::function<void(std::string_view sqlite_text)> on_damaged;
  // Whether the file is marked damaged, by this process or another. Asked under
  // the write lock before each commit, before each automatic checkpoint and at
  // the close: once it answers true the connection commits and checkpoints
  // nothing, and the refused commit answers the damage.
  std::function<bool()> marked_damaged;
};

// One prepared statement; finalised when dropped. Parameters are numbered from 1.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<const UserFailureTexts> texts = nullptr)
      : db_(db), stmt_(stmt), texts_(std::move(texts)) {}
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind_null(int index);
  // true: a row is ready; false: done. Failure: SQLite's text.
  Result<bool> step();
  // Runs to completion (for statements without rows).
  Status run();
  std::string column_text(int col) const;
  std::int64_t column_int(int col) const;
  bool column_is_null(int col) const;
  sqlite3_stmt* raw() const { return stmt_; }
  // Ready for another run: back to the first row, bindings cleared.
  void reset();

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<const UserFailureTexts> texts_;
  std::string bind_error_;
};

// The connection. Move-only; closed when dropped.
class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* db) : db_(db) {}
  Db(Db&& o) noexcept : db_(o.db_), texts_(std::move(o.texts_)) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  Result<Stmt> prepare(std::string_view sql);
  Status exec(std::string_view sql);  // one or more statements, no parameters
  std::int64_t changes() const;
  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // From now on failures of this connection and its statements answer the seller's texts.
  void use_user_failure_texts(UserFailureTexts texts);
  // The text of the connection's last failure, as this connection answers it.
  std::string failure_text() const;
  // The cause of the connection's last failure.
  StoreFault last_fault() const;

 private:
  sqlite3* db_ = nullptr;
  std::shared_ptr<const UserFailureTexts> texts_;
};

// "BEGIN IMMEDIATE" ... "COMMIT"; rolled back when dropped uncommitted.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();
  // ROLLBACK now; answers the rollback's own failure if it fails.
  Status rollback();
  // Rolls back and answers `error`, or the rollback's text when that fails too.
  Fail abort(std::string error);

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
};

// "SAVEPOINT name" ... "RELEASE name"; on failure "ROLLBACK TO name" + "RELEASE name".
class Savepoint {
 public:
  static Result<Savepoint> begin(Db& db, std::string name);
  Savepoint(Savepoint&& o) noexcept : db_(o.db_), name_(std::move(o.name_)) { o.db_ = nullptr; }
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();
  Status release();
  Status rollback();
  Fail abort(std::string error);

 private:
  Savepoint(Db* db, std::string name) : db_(db), name_(std::move(name)) {}
  Db* db_;
  std::string name_;
};

// What moves whenever the stored data may have changed: rows written through
// this connection (inserts, updates, deletes, trigger writes included) and
// commits made by any other connection. Two equal revisions of one connection
// read the same data. None inside an open transaction, whose rollback would
// take back rows without moving either count.
struct StoreRevision {
  std::int64_t own_changes = 0;
  std::int64_t data_version = 0;
  bool operator==(const StoreRevision&) const = default;
};
std::optional<StoreRevision> store_revision(Db& db);

// The store mutex: the connection is reachable only through a DbGuard.
class StoreMutex {
 public:
  explicit StoreMutex(Db db) : db_(std::move(db)) {}
  bool broken() const { return broken_.load(); }

 private:
  friend class DbGuard;
  friend Result<class DbGuard> lock_db(StoreMutex&);
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  Db db_;
};

// Holds the store mutex; a holder that leaves by an exception marks it broken.
class DbGuard {
 public:
  DbGuard(DbGuard&& o) noexcept;
  DbGuard(const DbGuard&) = delete;
  ~DbGuard();
  Db& db() { return owner_->db_; }
  Db* operator->() { return &owner_->db_; }
  Db& operator*() { return owner_->db_; }

 private:
  friend Result<DbGuard> lock_db(StoreMutex&);
  explicit DbGuard(StoreMutex* owner);
  StoreMutex* owner_;
  int uncaught_at_entry_;
};

// "数据库暂时不可用" once the mutex is broken.
Result<DbGuard> lock_db(StoreMutex& mutex);

}  // namespace tandrel
