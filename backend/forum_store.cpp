/*
 * Keeps forum posts and their comments in two SQLite tables. Each change runs in one transaction:
 * it looks up the current row, decides from it whether the change is missing its target,
 * forbidden, in conflict or a repeat, and only then writes and commits. Creating and updating read
 * the row back before the commit, so the caller gets what is stored. The post row also carries its
 * number of comments, which adding and removing a comment must keep in step. open makes the tables
 * and has to come first.
 */
#include "forum_store.hpp"

namespace tandrel::backend {

namespace {

// seq gives the order and the page cursors, and AUTOINCREMENT never hands out a deleted row's
// number again. Comment numbers run across all posts, so those of one post may have gaps. A post's
// id is unique in its table, a comment's only within its post. No foreign key ties the tables, so
// the code below checks that the post exists and clears its comments itself.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS forum_posts(seq INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT NOT NULL UNIQUE,"
    "author_id TEXT NOT NULL,author_name TEXT NOT NULL,category TEXT NOT NULL,title TEXT NOT NULL,body TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL,version INTEGER NOT NULL,comment_count INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS forum_comments(seq INTEGER PRIMARY KEY AUTOINCREMENT,post_id TEXT NOT NULL,"
    "id TEXT NOT NULL,author_id TEXT NOT NULL,author_name TEXT NOT NULL,body TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,UNIQUE(post_id,id))";

// read_post reads these by position, so a column added or moved here must be changed there too.
constexpr std::string_view kPostColumns =
    "seq,id,author_id,author_name,category,title,body,created_at,updated_at,version,comment_count";

ForumPost read_post(const Stmt& st) {
  ForumPost p;
  p.seq = st.column_int(0);
  p.id = st.column_text(1);
  p.author_id = st.column_text(2);
  p.author_name = st.column_text(3);
  p.category = st.column_text(4);
  p.title = st.column_text(5);
  p.body = st.column_text(6);
  p.created_at = st.column_int(7);
  p.updated_at = st.column_int(8);
  p.version = st.column_int(9);
  p.comment_count = st.column_int(10);
  return p;
}

// Both comment queries in this file list their columns in the order read here. They spell the list
// out themselves, so all three places change together.
ForumComment read_comment(const Stmt& st) {
  ForumComment c;
  c.seq = st.column_int(0);
  c.post_id = st.column_text(1);
  c.id = st.column_text(2);
  c.author_id = st.column_text(3);
  c.author_name = st.column_text(4);
  c.body = st.column_text(5);
  c.created_at = st.column_int(6);
  return c;
}

// Tells three cases apart: a failure when the query didn't work, an empty optional when no post
// has this id, and otherwise the post. It opens no transaction, so callers can use it inside their
// own.
Result<std::optional<ForumPost>> find_post(Db& db, const std::string& id) {
  auto st = db.prepare("SELECT " + std::string(kPostColumns) + " FROM forum_posts WHERE id=?1");
  if (!st) return st.failure();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<ForumPost>{};
  return std::optional<ForumPost>(read_post(*st));
}

Result<std::optional<ForumComment>> find_comment(Db& db, const std::string& post_id, const std::string& id) {
  auto st = db.prepare("SELECT seq,post_id,id,author_id,author_name,body,created_at FROM forum_comments "
                       "WHERE post_id=?1 AND id=?2");
  if (!st) return st.failure();
  st->bind(1, post_id).bind(2, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<ForumComment>{};
  return std::optional<ForumComment>(read_comment(*st));
}

}  // namespace

Result<std::unique_ptr<ForumStore>> ForumStore::open(Database& db) {
  // Tables that already exist are left as they are, so this can run at every start. A changed
  // column in the schema text does not reach an existing table.
  if (auto s = db.with([](Db& d) { return d.exec(kSchema); }); !s) return s.failure();
  return std::unique_ptr<ForumStore>(new ForumStore(db));
}

Result<std::vector<ForumPost>> ForumStore::list(const std::string& category, const std::string& query,
                                                std::optional<std::int64_t> before, std::int64_t limit) {
  return db_.with([&](Db& db) -> Result<std::vector<ForumPost>> {
    // Search is a plain substring match (ASCII letters without case), never a pattern.
    auto st = db.prepare("SELECT " + std::string(kPostColumns) +
                         " FROM forum_posts WHERE (?1='' OR category=?1) AND (?2='' OR instr(lower(title),lower(?2))>0 "
                         "OR instr(lower(body),lower(?2))>0) AND seq<?3 ORDER BY seq DESC LIMIT ?4");
    if (!st) return st.failure();
    // Without a cursor the bound is the largest integer, so the page starts at the newest post.
    st->bind(1, category).bind(2, query).bind(3, before.value_or(INT64_MAX)).bind(4, limit);
    std::vector<ForumPost> out;
    for (;;) {
      auto row = st->step();
      // A failure midway drops the rows read so far, so a short list is never passed off as a full
      // one.
      if (!row) return row.failure();
      if (!*row) break;
      out.push_back(read_post(*st));
    }
    return out;
  });
}

Result<std::optional<ForumPost>> ForumStore::find(const std::string& id) {
  return db_.with([&](Db& db) { return find_post(db, id); });
}

Result<ForumChange<ForumPost>> ForumStore::create(const std::string& id, const std::string& author_id,
                                                  const std::string& author_name, const PostFields& fields,
                                                  std::int64_t now) {
  return db_.with([&](Db& db) -> Result<ForumChange<ForumPost>> {
    auto tx = Transaction::begin(db);
    if (!tx) return tx.failure();
    auto existing = find_post(db, id);
    if (!existing) return tx->abort(existing.error());
    // A post edited since it was made no longer equals its first submission, so a late retry of
    // that submission is a conflict. The caller gets no copy of a clashing post, which may be
    // someone else's. Nothing has been written at this point, so leaving without a commit loses
    // nothing.
    if (*existing) {
      const ForumPost& p = **existing;
      // A retried submission finds its own post; anything else under this id is a clash.
      const bool same = p.author_id == author_id && p.author_name == author_name && p.category == fields.category &&
                        p.title == fields.title && p.body == fields.body;
      return ForumChange<ForumPost>{same ? ForumOutcome::kRepeated : ForumOutcome::kConflict,
                                    same ? *existing : std::nullopt};
    }
    // seq is left to SQLite. ?7 fills both times, so a new post has equal created_at and
    // updated_at, and it starts at version 1 with no comments.
    auto st = db.prepare(
        "INSERT INTO forum_posts(id,author_id,author_name,category,title,body,created_at,updated_at,version,"
        "comment_count) VALUES(?1,?2,?3,?4,?5,?6,?7,?7,1,0)");
    if (!st) return tx->abort(st.error());
    st->bind(1, id).bind(2, author_id).bind(3, author_name).bind(4, fields.category).bind(5, fields.title);
    st->bind(6, fields.body).bind(7, now);
    if (auto r = st->run(); !r) return tx->abort(r.error());
    // Read back inside the transaction, mainly for the seq that SQLite chose.
    auto made = find_post(db, id);
    if (!made || !*made) return tx->abort(made ? "post vanished" : made.error());
    // kDone is returned only once the commit has worked; a failed commit is reported as a failure,
    // not as a made post.
    if (auto c = tx->commit(); !c) return c.failure();
    return ForumChange<ForumPost>{ForumOutcome::kDone, std::move(*made)};
  });
}

Result<ForumChange<ForumPost>> ForumStore::update(const std::string& id, const std::string& author_id,
                                                  const PostFields& fields, std::optional<std::int64_t> expected,
                                                  std::int64_t now) {
  return db_.with([&](Db& db) -> Result<ForumChange<ForumPost>> {
    auto tx = Transaction::begin(db);
    if (!tx) return tx.failure();
    auto existing = find_post(db, id);
    if (!existing) return tx->abort(existing.error());
    if (!*existing) return ForumChange<ForumPost>{ForumOutcome::kMissing, std::nullopt};
    // The author is checked before the version, so someone else learns nothing about whether the
    // version named was current.
    if ((*existing)->author_id != author_id) return ForumChange<ForumPost>{ForumOutcome::kForbidden, std::nullopt};
    // Keeps one edit from silently overwriting another. If two devices both read version 3 and
    // send changes, the first makes it version 4 and the second, still naming 3, gets a conflict.
    // Naming no version is a conflict too.
    if (!expected || *expected != (*existing)->version)
      return ForumChange<ForumPost>{ForumOutcome::kConflict, std::nullopt};
    // The id alone is enough here, as author and version were checked above in this transaction.
    // created_at, author_name and seq stay, so an edited post keeps its place in the list. The
    // version goes up even when the fields are the same as before.
    auto st = db.prepare("UPDATE forum_posts SET category=?2,title=?3,body=?4,updated_at=?5,version=version+1 "
                         "WHERE id=?1");
    if (!st) return tx->abort(st.error());
    st->bind(1, id).bind(2, fields.category).bind(3, fields.title).bind(4, fields.body).bind(5, now);
    if (auto r = st->run(); !r) return tx->abort(r.error());
    auto changed = find_post(db, id);
    if (!changed || !*changed) return tx->abort(changed ? "post vanished" : changed.error());
    if (auto c = tx->commit(); !c) return c.failure();
    return ForumChange<ForumPost>{ForumOutcome::kDone, std::move(*changed)};
  });
}

Result<ForumOutcome> ForumStore::remove(const std::string& id, const std::string& author_id,
                                        std::optional<std::int64_t> expected) {
  return db_.with([&](Db& db) -> Result<ForumOutcome> {
    auto tx = Transaction::begin(db);
    if (!tx) return tx.failure();
    auto existing = find_post(db, id);
    if (!existing) return tx->abort(existing.error());
    if (!*existing) return ForumOutcome::kMissing;
    if ((*existing)->author_id != author_id) return ForumOutcome::kForbidden;
    // A delete needs the current version as well, so a post edited elsewhere is not removed by a
    // caller who hasn't seen the edit.
    if (!expected || *expected != (*existing)->version) return ForumOutcome::kConflict;
    // Both deletes belong to one transaction. Comments left behind would turn up under a later
    // post made with the same id, since they are tied to it only by that id.
    for (const char* sql : {"DELETE FROM forum_comments WHERE post_id=?1", "DELETE FROM forum_posts WHERE id=?1"}) {
      auto st = db.prepare(sql);
      if (!st) return tx->abort(st.error());
      if (auto r = st->bind(1, id).run(); !r) return tx->abort(r.error());
    }
    if (auto c = tx->commit(); !c) return c.failure();
    return ForumOutcome::kDone;
  });
}

Result<std::optional<std::vector<ForumComment>>> ForumStore::comments(const std::string& post_id, std::int64_t after,
                                                                      std::int64_t limit) {
  return db_.with([&](Db& db) -> Result<std::optional<std::vector<ForumComment>>> {
    // The post is looked up first because a query for comments alone can't tell an unknown post
    // from one without comments.
    auto post = find_post(db, post_id);
    if (!post) return post.failure();
    if (!*post) return std::optional<std::vector<ForumComment>>{};
    // Oldest first and strictly after the cursor, the reverse of the post list: a reader goes
    // forward through a discussion, and new comments land at its end.
    auto st = db.prepare("SELECT seq,post_id,id,author_id,author_name,body,created_at FROM forum_comments "
                         "WHERE post_id=?1 AND seq>?2 ORDER BY seq LIMIT ?3");
    if (!st) return st.failure();
    st->bind(1, post_id).bind(2, after).bind(3, limit);
    std::vector<ForumComment> out;
    for (;;) {
      auto row = st->step();
      if (!row) return row.failure();
      if (!*row) break;
      out.push_back(read_comment(*st));
    }
    return std::optional<std::vector<ForumComment>>(std::move(out));
  });
}

Result<ForumChange<ForumComment>> ForumStore::add_comment(const std::string& post_id, const std::string& id,
                                                          const std::string& author_id, const std::string& author_name,
                                                          const std::string& body, std::int64_t now) {
  return db_.with([&](Db& db) -> Result<ForumChange<ForumComment>> {
    auto tx = Transaction::begin(db);
    if (!tx) return tx.failure();
    // Without this check the insert would work for an unknown post and leave a comment that
    // belongs to none.
    auto post = find_post(db, post_id);
    if (!post) return tx->abort(post.error());
    if (!*post) return ForumChange<ForumComment>{ForumOutcome::kMissing, std::nullopt};
    auto existing = find_comment(db, post_id, id);
    if (!existing) return tx->abort(existing.error());
    // A repeat returns before the insert and the count below, so a comment sent twice is counted
    // once. As with posts, the same id with another author, name or body is a conflict and gives
    // no copy back.
    if (*existing) {
      const ForumComment& c = **existing;
      const bool same = c.author_id == author_id && c.author_name == author_name && c.body == body;
      return ForumChange<ForumComment>{same ? ForumOutcome::kRepeated : ForumOutcome::kConflict,
                                       same ? *existing : std::nullopt};
    }
    auto st = db.prepare("INSERT INTO forum_comments(post_id,id,author_id,author_name,body,created_at) "
                         "VALUES(?1,?2,?3,?4,?5,?6)");
    if (!st) return tx->abort(st.error());
    st->bind(1, post_id).bind(2, id).bind(3, author_id).bind(4, author_name).bind(5, body).bind(6, now);
    if (auto r = st->run(); !r) return tx->abort(r.error());
    // In the same transaction as the insert, so the count and the rows change together or not at
    // all. The post's version and updated_at stay, so a new comment doesn't make its author's
    // pending edit a conflict.
    auto count = db.prepare("UPDATE forum_posts SET comment_count=comment_count+1 WHERE id=?1");
    if (!count) return tx->abort(count.error());
    if (auto r = count->bind(1, post_id).run(); !r) return tx->abort(r.error());
    auto made = find_comment(db, post_id, id);
    if (!made || !*made) return tx->abort(made ? "comment vanished" : made.error());
    if (auto c = tx->commit(); !c) return c.failure();
    return ForumChange<ForumComment>{ForumOutcome::kDone, std::move(*made)};
  });
}

Result<ForumOutcome> ForumStore::remove_comment(const std::string& post_id, const std::string& id,
                                                const std::string& author_id) {
  return db_.with([&](Db& db) -> Result<ForumOutcome> {
    auto tx = Transaction::begin(db);
    if (!tx) return tx.failure();
    // The post itself isn't looked up: under an unknown post no comment is found, and the outcome
    // is the same kMissing.
    auto existing = find_comment(db, post_id, id);
    if (!existing) return tx->abort(existing.error());
    if (!*existing) return ForumOutcome::kMissing;
    // Only the comment's own author passes; the author of the post can't remove other people's
    // comments one by one.
    if ((*existing)->author_id != author_id) return ForumOutcome::kForbidden;
    auto gone = db.prepare("DELETE FROM forum_comments WHERE post_id=?1 AND id=?2");
    if (!gone) return tx->abort(gone.error());
    if (auto r = gone->bind(1, post_id).bind(2, id).run(); !r) return tx->abort(r.error());
    // max keeps the count from going below zero: 1 becomes 0, and 0 stays 0 instead of becoming
    // -1.
    auto count = db.prepare("UPDATE forum_posts SET comment_count=max(comment_count-1,0) WHERE id=?1");
    if (!count) return tx->abort(count.error());
    if (auto r = count->bind(1, post_id).run(); !r) return tx->abort(r.error());
    if (auto c = tx->commit(); !c) return c.failure();
    return ForumOutcome::kDone;
  });
}

}  // namespace tandrel::backend
