#include "core/store_changes.hpp"

#include <charconv>

namespace tandrel {

namespace {

std::string quoted_list(std::span<const std::string_view> kinds) {
  std::string out = "(";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i) out += ',';
    out += '\'';
    for (char c : kinds[i]) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
  }
  return out + ")";
}

// One row per record that ever moved, holding the latest count: a reader
// wants the state now, not every step in between. (A trigger's statements may
// not name a schema; the temporary tables are found first.)
std::string note(std::string_view which) {
  return "UPDATE record_change_clock SET n=n+1;"
         "INSERT INTO record_changes(rid,seq) VALUES(" +
         std::string(which) +
         ".rowid,(SELECT n FROM temp.record_change_clock)) ON CONFLICT(rid) DO UPDATE SET seq=excluded.seq;";
}

std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

std::string change_mark_text(const ChangeMark& mark) {
  return mark.epoch + "." + std::to_string(mark.seq) + "." + std::to_string(mark.data_version);
}

std::optional<ChangeMark> parse_change_mark(std::string_view text) {
  auto first = text.find('.');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto seq = number(text.substr(first + 1, second - first - 1));
  auto version = number(text.substr(second + 1));
  if (!seq || !version) return std::nullopt;
  return ChangeMark{std::string(text.substr(0, first)), *seq, *version};
}

Status track_record_changes(Db& db, std::span<const std::string_view> kinds) {
  const std::string in = quoted_list(kinds);
  const std::string sql =
      "CREATE TEMP TABLE IF NOT EXISTS record_change_clock(epoch TEXT NOT NULL, n INTEGER NOT NULL);"
      "INSERT INTO temp.record_change_clock SELECT lower(hex(randomblob(8))),0 "
      "WHERE NOT EXISTS(SELECT 1 FROM temp.record_change_clock);"
      "CREATE TEMP TABLE IF NOT EXISTS record_changes(rid INTEGER PRIMARY KEY, seq INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS temp.record_changes_seq ON record_changes(seq);"
      "CREATE TEMP TRIGGER IF NOT EXISTS record_changes_i AFTER INSERT ON main.records WHEN new.kind IN " +
      in + " BEGIN " + note("new") +
      " END;"
      "CREATE TEMP TRIGGER IF NOT EXISTS record_changes_u AFTER UPDATE ON main.records WHEN new.kind IN " +
      in + " OR old.kind IN " + in + " BEGIN " + note("old") + note("new") +
      " END;"
      "CREATE TEMP TRIGGER IF NOT EXISTS record_changes_d AFTER DELETE ON main.records WHEN old.kind IN " + in +
      " BEGIN " + note("old") + " END;";
  return db.exec(sql);
}

Result<std::optional<ChangeMark>> current_change_mark(Db& db) {
  auto revision = store_revision(db);
  if (!revision) return std::optional<ChangeMark>();
  auto st = db.prepare("SELECT epoch,n FROM temp.record_change_clock");
  if (!st) return st.failure();
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<ChangeMark>();
  return std::optional<ChangeMark>(ChangeMark{st->column_text(0), st->column_int(1), revision->data_version});
}

Result<std::optional<std::vector<RecordChange>>> record_changes_since(Db& db, const ChangeMark& since,
                                                                      std::size_t limit) {
  using Answer = std::optional<std::vector<RecordChange>>;
  auto now = current_change_mark(db);
  if (!now) return now.failure();
  if (!*now || (*now)->epoch != since.epoch || (*now)->data_version != since.data_version ||
      since.seq > (*now)->seq)
    return Answer();
  auto st = db.prepare(
      "SELECT c.rid,r.kind,r.body FROM temp.record_changes c LEFT JOIN main.records r ON r.rowid=c.rid "
      "WHERE c.seq>?1 ORDER BY c.rid LIMIT ?2");
  if (!st) return st.failure();
  st->bind(1, since.seq).bind(2, static_cast<std::int64_t>(limit) + 1);
  std::vector<RecordChange> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    RecordChange change;
    change.rowid = st->column_int(0);
    if (!st->column_is_null(1)) {
      change.kind = st->column_text(1);
      change.body = st->column_text(2);
    }
    out.push_back(std::move(change));
  }
  if (out.size() > limit) return Answer();
  return Answer(std::move(out));
}

}  // namespace tandrel
