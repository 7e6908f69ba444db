/*
 * Keeps synced records in SQLite and serves them as pages ordered by a per-user change sequence. A
 * write is queued as a job, and one of the waiting writers commits the whole queue in a single
 * transaction; within it each job checks the stored version, draws the next sequence number and
 * replaces the row. Since a key has one row whose number moves forward with every change, a reader
 * following the cursor meets a record's latest state rather than its history. Pages are measured
 * by the size of the JSON that is sent, before the data is parsed.
 */
#include "sync_store.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace tandrel::backend {

namespace {

// The primary key is also the conflict target of the upsert in `write_one`, and the index serves
// the ordered walk in `changes`. Each statement can be run again on an existing database.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS sync_records(user_id TEXT NOT NULL,kind TEXT NOT NULL,account TEXT NOT NULL,"
    "id TEXT NOT NULL,version INTEGER NOT NULL,deleted INTEGER NOT NULL,data TEXT NOT NULL,seq INTEGER NOT NULL,"
    "PRIMARY KEY(user_id,kind,account,id));"
    "CREATE INDEX IF NOT EXISTS sync_records_by_seq ON sync_records(user_id,seq);"
    "CREATE TABLE IF NOT EXISTS sync_sequence(user_id TEXT PRIMARY KEY,seq INTEGER NOT NULL)";

// `read_row` and `changes` read these by position, so a change of order here must be made there
// too.
constexpr std::string_view kColumns = "kind,account,id,version,deleted,data,seq";

// The row's record, its data parsed from `data_text` (column 5 as read).
template <class Statement>
CloudRecord read_row(Statement& st, cloud::SyncKey key, const std::string& data_text) {
  CloudRecord r;
  r.key = std::move(key);
  r.version = st.column_int(3);
  r.deleted = st.column_int(4) != 0;
  // Parsing is told not to throw: unreadable text comes back as discarded and becomes an empty
  // object, so one bad row does not fail a whole page.
  r.data = r.deleted ? json() : json::parse(data_text, nullptr, false);
  if (r.data.is_discarded()) r.data = json::object();
  r.seq = st.column_int(6);
  return r;
}

template <class Statement>
CloudRecord read_row(Statement& st) {
  return read_row(st, cloud::SyncKey{st.column_text(0), st.column_text(1), st.column_text(2)}, st.column_text(5));
}

class SqliteSyncStore final : public SyncStore {
 public:
  explicit SqliteSyncStore(Database& db) : db_(db) {}

  Status init() {
    return db_.with([](Db& db) { return db.exec(kSchema); });
  }

  Result<SyncPage> changes(const std::string& user, std::int64_t after, std::int64_t limit,
                           std::size_t max_bytes) override {
    return db_.read([&](Db& db) -> Result<SyncPage> {
      auto st = db_.prepare(db, "SELECT " + std::string(kColumns) +
                                    " FROM sync_records WHERE user_id=?1 AND seq>?2 ORDER BY seq LIMIT ?3");
      if (!st) return st.failure();
      // One more than asked tells whether a further page follows.
      st->bind(1, user).bind(2, after).bind(3, limit + 1);
      SyncPage page;
      // An empty page hands back the cursor it was given, so the client can ask again from the
      // same place.
      page.next_cursor = after;
      std::size_t bytes = 0;
      while (true) {
        auto row = st->step();
        if (!row) return row.failure();
        if (!*row) break;
        // With a limit of 200 the query asks for 201 rows; the 201st only sets `has_more` and is
        // not returned.
        if (static_cast<std::int64_t>(page.records.size()) == limit) {
          page.has_more = true;
          break;
        }
        // Measured before the text is parsed: a row past the bound is left
        // for the next page unparsed.
        cloud::SyncKey key{st->column_text(0), st->column_text(1), st->column_text(2)};
        const std::string text = st->column_text(5);
        const std::size_t size = record_json_bytes(key, text.size());
        // The first record is taken whatever its size, or the cursor could never pass it.
        // Otherwise, with a bound of 2097152 and 2090000 bytes taken, a row of 10000 is left out.
        if (!page.records.empty() && bytes + size > max_bytes) {
          page.has_more = true;
          break;
        }
        bytes += size;
        page.records.push_back(read_row(*st, std::move(key), text));
        // Follows the last record actually included, so a row left out has a higher number and
        // opens the next page.
        page.next_cursor = page.records.back().seq;
      }
      return page;
    });
  }

  // Writes that arrive together share one transaction and one commit: the
  // first writer to find no commit under way takes every queued write into
  // it, each under its own savepoint, and every writer is answered only once
  // that commit is done.
  Result<SyncWrite> write(const std::string& user, const cloud::SyncKey& key, std::int64_t expected,
                          const json& data) override {
    // The job lives on this stack and points at the caller's arguments, which works because the
    // function waits until the job is done.
    Job job{&user, &key, expected, &data};
    std::unique_lock lock(queue_mutex_);
    queue_.push_back(&job);
    // A woken writer either finds its job done or is still queued and may lead the next batch. If
    // A commits alone while B and C arrive, one of those two then commits both.
    while (!job.done) {
      if (committing_) {
        queue_done_.wait(lock);
        continue;
      }
      committing_ = true;
      // Emptied under the lock, so a job belongs to exactly one batch; writers arriving from here
      // on wait for the next.
      std::vector<Job*> batch = std::exchange(queue_, {});
      // Released during the commit so that others can queue meanwhile.
      lock.unlock();
      db_.with([&](Db& db) {
        try {
          commit_batch(db, batch);
        } catch (const std::exception& e) {
          // Every writer of the batch is answered, and none as written.
          if (sqlite3_get_autocommit(db.raw()) == 0) (void)db.exec("ROLLBACK");
          for (Job* j : batch) j->result = fail(std::string("sync write: ") + e.what());
        }
      });
      lock.lock();
      // Marked under the lock. Once it is released, a writer may return and its job vanish, so the
      // batch must not be touched after that.
      for (Job* j : batch) j->done = true;
      committing_ = false;
      queue_done_.notify_all();
    }
    return std::move(job.result);
  }

 private:
  struct Job {
    const std::string* user;
    const cloud::SyncKey* key;
    std::int64_t expected;
    const json* data;
    Result<SyncWrite> result = fail("not written");
    bool done = false;
  };

  // A statement of the batch's own frame, run on the kept statement.
  Status run(Db& db, const std::string& sql) {
    auto st = db_.prepare(db, sql);
    if (!st) return st.failure();
    return st->run();
  }

  // Leaves a result in every job. A failure inside one job undoes that job alone, while a failed
  // begin or commit replaces the results of all, conflicts included.
  void commit_batch(Db& db, std::vector<Job*>& batch) {
    // IMMEDIATE takes the write lock at the start, so no other database connection can change a
    // version between its check and the write.
    if (auto begun = run(db, "BEGIN IMMEDIATE"); !begun) {
      for (Job* j : batch) j->result = begun.failure();
      return;
    }
    for (Job* j : batch) {
      if (auto sp = run(db, "SAVEPOINT sync_write"); !sp) {
        j->result = sp.failure();
        continue;
      }
      j->result = write_one(db, *j->user, *j->key, j->expected, *j->data);
      // A conflict is a result too, and is released like a success. On failure, ROLLBACK TO undoes
      // the job's changes, its sequence step included, but leaves the savepoint open, hence the
      // RELEASE after it.
      if (j->result) {
        if (auto st = run(db, "RELEASE sync_write"); !st) j->result = st.failure();
      } else {
        (void)run(db, "ROLLBACK TO sync_write");
        (void)run(db, "RELEASE sync_write");
      }
    }
    // Nothing is answered as written unless its commit is.
    if (auto c = run(db, "COMMIT"); !c) {
      (void)db.exec("ROLLBACK");
      for (Job* j : batch) j->result = c.failure();
    }
  }

  Result<SyncWrite> write_one(Db& db, const std::string& user, const cloud::SyncKey& key, std::int64_t expected,
                              const json& data) {
    auto current = find(db, user, key);
    if (!current) return current.failure();
    // A tombstone keeps its version. A record created at 1 and deleted at 2 must be written again
    // with 2 expected, and becomes 3; expecting 0 there is a conflict.
    const std::int64_t version = *current ? (*current)->version : 0;
    if (expected != version) return SyncWrite{SyncWrite::kConflict, std::move(*current)};

    const bool deleting = data.is_null();
    const std::string text = jsonutil::canonical(data);
    // Compared as canonical text. Returning before a sequence number is drawn keeps an unchanged
    // record out of the next pull.
    if (*current && (*current)->deleted == deleting &&
        (deleting || jsonutil::canonical((*current)->data) == text))
      return SyncWrite{SyncWrite::kUpdated, std::move(*current)};

    auto seq = next_seq(db, user);
    if (!seq) return seq.failure();
    CloudRecord record{key, version + 1, deleting, data, *seq};
    auto st = db_.prepare(db,
        "INSERT INTO sync_records VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(user_id,kind,account,id) DO UPDATE "
        "SET version=excluded.version,deleted=excluded.deleted,data=excluded.data,seq=excluded.seq");
    if (!st) return st.failure();
    st->bind(1, user).bind(2, key.kind).bind(3, key.account_id).bind(4, key.id).bind(5, record.version);
    st->bind(6, std::int64_t{deleting ? 1 : 0}).bind(7, text).bind(8, record.seq);
    if (auto r = st->run(); !r) return r.failure();
    return SyncWrite{*current ? SyncWrite::kUpdated : SyncWrite::kCreated, std::move(record)};
  }

  Result<std::optional<CloudRecord>> find(Db& db, const std::string& user, const cloud::SyncKey& key) {
    auto st = db_.prepare(db, "SELECT " + std::string(kColumns) +
                         " FROM sync_records WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4");
    if (!st) return st.failure();
    st->bind(1, user).bind(2, key.kind).bind(3, key.account_id).bind(4, key.id);
    auto row = st->step();
    if (!row) return row.failure();
    // No row is a successful answer with nothing in it, kept apart from a failed read.
    if (!*row) return std::optional<CloudRecord>{};
    return std::optional<CloudRecord>(read_row(*st));
  }

  // Gives 1 for a user's first change, then 2, 3 and so on. It runs inside the batch's
  // transaction, so two writes of one user in a batch get successive numbers.
  Result<std::int64_t> next_seq(Db& db, const std::string& user) {
    auto st = db_.prepare(db, 
        "INSERT INTO sync_sequence VALUES(?1,1) ON CONFLICT(user_id) DO UPDATE SET seq=seq+1 RETURNING seq");
    if (!st) return st.failure();
    st->bind(1, user);
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) return fail("no sequence");
    const std::int64_t seq = st->column_int(0);
    // RETURNING rows are produced before the statement completes.
    if (auto done = st->step(); !done) return done.failure();
    return seq;
  }

  Database& db_;
  std::mutex queue_mutex_;
  std::condition_variable queue_done_;
  // Jobs no batch has taken yet; this and `committing_` are guarded by `queue_mutex_`.
  std::vector<Job*> queue_;
  bool committing_ = false;
};

}  // namespace

json record_json(const CloudRecord& record) {
  return json{{"kind", record.key.kind},   {"accountId", record.key.account_id},
              {"id", record.key.id},       {"version", record.version},
              {"deleted", record.deleted}, {"data", record.deleted ? json() : record.data}};
}

// Must follow any change to the fields of `record_json`. A kind of 5 bytes, an account of 3, an id
// of 7 and data of 20 count as 90 + 35 = 125.
std::size_t record_json_bytes(const cloud::SyncKey& key, std::size_t data_text_bytes) {
  // {"accountId":"","data":,"deleted":false,"id":"","kind":"","version":N}
  // and the comma before it: 90 bytes with a 19-digit version. Key texts hold
  // no character JSON escapes, and the data is stored as the same compact
  // text the answer writes.
  constexpr std::size_t kFrame = 90;
  return kFrame + key.kind.size() + key.account_id.size() + key.id.size() + data_text_bytes;
}

std::unique_ptr<SyncStore> sqlite_sync_store(Database& db) {
  auto store = std::make_unique<SqliteSyncStore>(db);
  // Throws instead of returning a store whose tables could not be created.
  if (auto st = store->init(); !st) throw std::runtime_error("sync tables: " + st.error());
  return store;
}

}  // namespace tandrel::backend
