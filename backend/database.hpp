// The backend's one SQLite file under its data folder (WAL, one writer at a
// time, readers beside it). Each route family keeps its tables behind its own
// narrow store interface and reaches the connections only through `with`
// (the writer) and `read` (a read-only connection).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sqlite.hpp"

namespace tandrel::backend {

inline constexpr std::string_view kBackendDbFile = "backend.sqlite3";

// A statement from a connection's cache, ready to bind; reset when dropped,
// so it never keeps a read transaction open past its use.
class CachedStmt {
 public:
  explicit CachedStmt(Stmt* st) : st_(st) {}
  CachedStmt(CachedStmt&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  CachedStmt(const CachedStmt&) = delete;
  CachedStmt& operator=(const CachedStmt&) = delete;
  ~CachedStmt() {
    if (st_) st_->reset();
  }
  CachedStmt& bind(int index, std::string_view text) {
    st_->bind(index, text);
    return *this;
  }
  CachedStmt& bind(int index, std::int64_t value) {
    st_->bind(index, value);
    return *this;
  }
  Result<bool> step() { return st_->step(); }
  Status run() { return st_->run(); }
  std::string column_text(int col) const { return st_->column_text(col); }
  std::int64_t column_int(int col) const { return st_->column_int(col); }
  bool column_is_null(int col) const { return st_->column_is_null(col); }

 private:
  Stmt* st_;
};

class Database {
 public:
  // Creates the folder (0700) and the file when missing.
  static Result<std::unique_ptr<Database>> open(const std::string& data_dir);

  // Runs fn(Db&) on the writer connection under its lock and answers its result.
  template <class F>
  auto with(F&& fn) {
    writer_waiting_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock g(writer_->mutex);
    writer_waiting_.fetch_sub(1, std::memory_order_relaxed);
    return fn(writer_->db);
  }
  // Runs fn(Db&) on a free read-only connection. A read sees every write
  // committed before it began; it never waits for the writer.
  template <class F>
  auto read(F&& fn) {
    Conn* conn = take_reader();
    if (!conn) return with(std::forward<F>(fn));  // no reader could open: the writer reads
    std::lock_guard g(conn->mutex, std::adopt_lock);
    return fn(conn->db);
  }
  // The connection's prepared statement for `sql`, made once per connection.
  // Only while that connection is held (inside `with` or `read`).
  Result<CachedStmt> prepare(Db& db, const std::string& sql);
  const std::string& path() const { return path_; }
  // Transactions the writer has committed, each statement outside one counted
  // as its own: what a route costs the one writer.
  std::uint64_t commits() const { return commits_.load(std::memory_order_relaxed); }
  // Callers waiting for the writer right now.
  std::size_t writer_waiting() const { return writer_waiting_.load(std::memory_order_relaxed); }

 private:
  struct Conn {
    std::mutex mutex;
    Db db;
    std::unordered_map<std::string, Stmt> statements;
  };
  Database(std::unique_ptr<Conn> writer, std::string path);
  // A reader, locked and open (opened on first use), or none.
  Conn* take_reader();

  std::unique_ptr<Conn> writer_;
  std::vector<std::unique_ptr<Conn>> readers_;
  std::atomic<std::size_t> next_reader_{0};
  std::atomic<std::uint64_t> commits_{0};
  std::atomic<std::size_t> writer_waiting_{0};
  std::string path_;
};

}  // namespace tandrel::backend
