/*
 * Binds the database to one owner and, when the owner changes, swaps the rows of the main tables
 * with per-table stash copies named "private_" plus the table name. switch_workspace reads the
 * current owner, runs switch_table over kSwitchedTables inside one savepoint and then records the
 * new owner, so a failed step takes back the whole swap. The after-switch hook is shared by the
 * whole process and runs once the savepoint is released.
 */
#include "core/workspace.hpp"

#include <atomic>

namespace tandrel {

namespace {

constexpr std::string_view kIdentitySchema =
    "CREATE TABLE IF NOT EXISTS workspace_identity(id INTEGER PRIMARY KEY CHECK(id=1),owner TEXT NOT NULL)";

Status run_bound(Db& db, const std::string& sql, std::string_view owner) {
  auto st = db.prepare(sql);
  if (!st) return st.failure();
  st->bind(1, owner);
  return st->run();
}

Result<std::string> column_list(Db& db, std::string_view table) {
  auto st = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!st) return st.failure();
  std::string cols;
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    if (!cols.empty()) cols += ',';
    cols += st->column_text(1);
  }
  return cols;
}

// Moves `from`'s rows of one table into its stash and brings `to`'s back.
Status switch_table(Db& db, std::string_view table, std::string_view from, std::string_view to) {
  const std::string t(table);
  const std::string stash = "private_" + t;
  if (auto s = db.exec("CREATE TABLE IF NOT EXISTS " + stash + " AS SELECT '' AS owner,* FROM " + t + " WHERE 0");
      !s)
    return s;
  // Rows brought back from a stash are not deleted there, so `from` may still have an old copy.
  // Without this delete the insert below would add a second copy, and the next return would bring
  // back both.
  if (auto s = run_bound(db, "DELETE FROM " + stash + " WHERE owner=?1", from); !s) return s;
  // Row order is kept both ways so record lists read the same after a round trip.
  if (auto s = run_bound(db, "INSERT INTO " + stash + " SELECT ?1,* FROM " + t + " ORDER BY rowid", from); !s)
    return s;
  if (auto s = db.exec("DELETE FROM " + t); !s) return s;
  // The stash has an extra leading owner column, so the way back names the table's own columns
  // instead of using `*`.
  auto cols = column_list(db, t);
  if (!cols) return cols.failure();
  return run_bound(db,
                   "INSERT INTO " + t + "(" + *cols + ") SELECT " + *cols + " FROM " + stash +
                       " WHERE owner=?1 ORDER BY rowid",
                   to);
}

}  // namespace

Result<std::optional<std::string>> workspace_owner(Db& db) {
  if (auto s = db.exec(kIdentitySchema); !s) return s.failure();
  auto st = db.prepare("SELECT owner FROM workspace_identity WHERE id=1");
  if (!st) return st.failure();
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(st->column_text(0));
}

namespace {

std::atomic<AfterSwitch> after_switch{nullptr};

}  // namespace

void set_after_switch(AfterSwitch fn) { after_switch.store(fn); }

Status switch_workspace(Db& db, std::string_view target) {
  auto owner = workspace_owner(db);
  if (!owner) return owner.failure();
  // An empty target leaves a database without an owner row unbound; no row with an empty owner is
  // written.
  if (!*owner && target.empty()) return {};
  if (*owner && **owner == target) return {};

  auto sp = Savepoint::begin(db, "workspace_switch");
  if (!sp) return sp.failure();
  // With no owner bound yet nothing is stashed: rows already in the tables stay and become the
  // target's.
  if (*owner) {
    for (auto table : kSwitchedTables) {
      if (auto s = switch_table(db, table, **owner, target); !s) return sp->abort(s.error());
    }
  }
  if (auto s = run_bound(db,
                         "INSERT INTO workspace_identity VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET owner=excluded.owner",
                         target);
      !s)
    return sp->abort(s.error());
  if (auto s = sp->release(); !s) return s;
  // The switch stays done even when the seed of the new workspace fails.
  auto after = after_switch.load();
  return after ? after(db) : Status{};
}

}  // namespace tandrel
