// The forum's posts and comments: who wrote them, their versions and the
// counters the lists show. Authorship and versions are decided here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.hpp"

namespace tandrel::backend {

struct ForumPost {
  std::int64_t seq = 0;  // list order and cursor
  std::string id, author_id, author_name, category, title, body;
  std::int64_t created_at = 0, updated_at = 0, version = 1, comment_count = 0;
};

struct ForumComment {
  std::int64_t seq = 0;
  std::string id, post_id, author_id, author_name, body;
  std::int64_t created_at = 0;
};

// What a change came to: done (or found done by an identical earlier
// request), nothing under that id, not the caller's, or a stale version / an
// id already used for something else.
enum class ForumOutcome { kDone, kRepeated, kMissing, kForbidden, kConflict };

template <class T>
struct ForumChange {
  ForumOutcome outcome = ForumOutcome::kDone;
  std::optional<T> value;
};

struct PostFields {
  std::string category, title, body;
};

class ForumStore {
 public:
  static Result<std::unique_ptr<ForumStore>> open(Database& db);

  // Newest first; `before` a seq; at most `limit` rows.
  Result<std::vector<ForumPost>> list(const std::string& category, const std::string& query,
                                      std::optional<std::int64_t> before, std::int64_t limit);
  Result<std::optional<ForumPost>> find(const std::string& id);
  Result<ForumChange<ForumPost>> create(const std::string& id, const std::string& author_id,
                                        const std::string& author_name, const PostFields& fields, std::int64_t now);
  // `expected` none: the caller named no version, which never matches.
  Result<ForumChange<ForumPost>> update(const std::string& id, const std::string& author_id, const PostFields& fields,
                                        std::optional<std::int64_t> expected, std::int64_t now);
  Result<ForumOutcome> remove(const std::string& id, const std::string& author_id,
                              std::optional<std::int64_t> expected);
  // Oldest first after the seq `after`; none when the post is missing.
  Result<std::optional<std::vector<ForumComment>>> comments(const std::string& post_id, std::int64_t after,
                                                            std::int64_t limit);
  Result<ForumChange<ForumComment>> add_comment(const std::string& post_id, const std::string& id,
                                                const std::string& author_id, const std::string& author_name,
                                                const std::string& body, std::int64_t now);
  Result<ForumOutcome> remove_comment(const std::string& post_id, const std::string& id,
                                      const std::string& author_id);

 private:
  explicit ForumStore(Database& db) : db_(db) {}
  Database& db_;
};

}  // namespace tandrel::backend
