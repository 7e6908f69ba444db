// /v1/forum/posts and its sub-paths: the community board's posts and
// comments. Every route needs a bearer session; only a post's or comment's
// author may change or delete it, and a post changes only at its version.
#include <algorithm>
#include <array>
#include <memory>

#include "forum_store.hpp"
#include "input_rules.hpp"
#include "routes.hpp"

namespace tandrel::backend {

namespace {

constexpr std::array<std::string_view, 4> kCategories = {"experience", "equipment", "help", "chat"};
constexpr std::int64_t kDefaultPage = 20;
constexpr std::int64_t kMaxPage = 50;
constexpr std::int64_t kCommentPage = 50;
constexpr std::size_t kMaxQueryChars = 100;

Response internal() { return json_response(500, json{{"error", "internal"}}); }

// Turns a store outcome that carries no value into its HTTP answer. kDone and kRepeated are no
// refusals, so if one ever came here it would fall to the default and answer 500.
Response refusal(ForumOutcome outcome) {
  switch (outcome) {
    case ForumOutcome::kMissing: return json_response(404, json{{"error", "not_found"}});
    case ForumOutcome::kForbidden: return json_response(403, json{{"error", "not_author"}});
    case ForumOutcome::kConflict: return json_response(409, json{{"error", "version_conflict"}});
    default: return internal();
  }
}

bool known_category(const std::string& c) {
  return std::find(kCategories.begin(), kCategories.end(), c) != kCategories.end();
}

// The author's id never leaves the server: the caller only learns through `mine` whether the post
// is its own. `version` is what the caller sends back as expectedVersion to change or delete the
// post.
json post_json(const ForumPost& p, const std::string& caller) {
  return json{{"id", p.id},
              {"category", p.category},
              {"title", p.title},
              {"body", p.body},
              {"authorName", p.author_name},
              {"createdAt", p.created_at},
              {"updatedAt", p.updated_at},
              {"mine", p.author_id == caller},
              {"commentCount", p.comment_count},
              {"version", p.version}};
}

// Comments carry no version, so unlike posts they are removed without naming one.
json comment_json(const ForumComment& c, const std::string& caller) {
  return json{{"id", c.id},
              {"postId", c.post_id},
              {"authorName", c.author_name},
              {"createdAt", c.created_at},
              {"body", c.body},
              {"mine", c.author_id == caller}};
}

// title 1..100, body 1..10000, category one of the four.
std::optional<PostFields> post_fields(const json& body) {
  auto title = bounded_text(member(body, "title"), 100);
  auto text = bounded_text(member(body, "body"), 10000);
  const json category = member(body, "category");
  // The type is checked before get, which would throw on a number or null. The order of these
  // conditions matters for that reason.
  if (!title || !text || !category.is_string() || !known_category(category.get<std::string>())) return std::nullopt;
  return PostFields{category.get<std::string>(), *title, *text};
}

// A version the caller names; anything but a whole number names none.
std::optional<std::int64_t> expected_version(const std::optional<json>& body) {
  // An absent body and an absent field both give nullopt, which the store's update and remove
  // treat as a version that matches nothing.
  if (!body) return std::nullopt;
  return whole_number(member(*body, "expectedVersion"));
}

// The handlers behind the routes. Each one checks the session first, then the input, and only then
// asks the store, so a caller without a session gets no hint about its input or about what is
// stored. Nothing is kept between requests beyond the context and the store.
class Forum {
 public:
  Forum(Context& ctx, std::unique_ptr<ForumStore> store) : ctx_(ctx), store_(std::move(store)) {}

  Response list(const Request& req) {
    auto who = ctx_.bearer(req);
    if (!who) return unauthorized();
    std::int64_t limit = kDefaultPage;
    if (auto v = req.query_param("limit")) {
      auto n = decimal(*v);
      // A limit outside 1..50 is refused, not clamped. The lower bound also ensures that a full
      // page has a last row to take the cursor from.
      if (!n || *n < 1 || *n > kMaxPage) return invalid_request();
      limit = *n;
    }
    // An empty category is the same as none given, and the store then filters by none. Any other
    // unknown word is refused instead of giving an empty page.
    const std::string category = req.query_param("category").value_or("");
    if (!category.empty() && !known_category(category)) return invalid_request();
    // A missing q is checked as an empty string, which the store reads as no search.
    auto query = bounded_text(json(req.query_param("q").value_or("")), kMaxQueryChars, 0);
    if (!query) return invalid_request();
    std::optional<std::int64_t> before;
    if (auto v = req.query_param("before")) {
      before = decimal(*v);
      if (!before) return invalid_request();
    }
    // One row more than the page is asked for, to learn whether another page follows without a
    // second query. With limit 20, 21 rows coming back mean hasMore: the 21st is dropped and the
    // cursor is the seq of the 20th. With 20 or fewer, this is the last page.
    auto rows = store_->list(category, *query, before, limit + 1);
    if (!rows) return internal();
    const bool more = static_cast<std::int64_t>(rows->size()) > limit;
    if (more) rows->pop_back();
    json posts = json::array();
    for (const auto& p : *rows) posts.push_back(post_json(p, who->user_id));
    // Sent back as `before`, this cursor starts the next page just below the last post shown, as
    // the store takes only smaller seq values. It must be read after the extra row is dropped, or
    // that post would be skipped.
    json cursor = more ? json(rows->back().seq) : json(nullptr);
    return json_response(200, json{{"posts", std::move(posts)}, {"nextCursor", cursor}, {"hasMore", more}});
  }

  Response get(const Request& req) {
    auto who = ctx_.bearer(req);
    if (!who) return unauthorized();
    const std::string id = req.param("id").value_or("");
    if (!valid_record_id(id)) return invalid_request();
    auto post = store_->find(id);
    // The result has two layers: a failed query answers 500, while a query that worked but found
    // no row answers 404.
    if (!post) return internal();
    if (!*post) return refusal(ForumOutcome::kMissing);
    return json_response(200, json{{"post", post_json(**post, who->user_id)}});
  }

  Response create(const Request& req) {
    auto who = ctx_.bearer(req);
    if (!who) return unauthorized();
    auto body = json_object_body(req);
    if (!body) return invalid_request();
    const json id = member(*body, "id");
    auto fields = post_fields(*body);
    auto author = bounded_text(member(*body, "authorName"), 40);
    if (!id.is_string() || !valid_record_id(id.get<std::string>()) || !fields || !author) return invalid_request();
    // The caller picks the post's id, so a submission sent again after a lost answer carries the
    // same id and the store can recognise it.
    auto made = store_->create(id.get<std::string>(), who->user_id, *author, *fields, ctx_.now());
    if (!made) return internal();
    // A value comes back for a new post and for a repeated one; without a value the id is taken by
    // a different post, and the answer is 409.
    if (!made->value) return refusal(made->outcome);
    // 201 for a post made now, 200 for a retry that found its own post. Both carry the stored row.
    return json_response(made->outcome == ForumOutcome::kDone ? 201 : 200,
                         json{{"post", post_json(*made->value, who->user_id)}});
  }

  Response update(const Request& req) {
    auto who = ctx_.bearer(req);
    if (!who) return unauthorized();
    const std::string id = req.param("id").value_or("");
    auto body = json_object_body(req);
    if (!valid_record_id(id) || !body) return invalid_request();
    auto fields = post_fields(*body);
    if (!fields) return invalid_request();
    // A missing expectedVersion is not refused here as bad input. The store answers it with a
    // conflict, after it has checked that the post exists and is the caller's.
    auto changed = store_->update(id, who->user_id, *fields, expected_version(body), ctx_.now());
    if (!changed) return internal();
    if (!changed->value) return refusal(changed->outcome);
    return json_response(200, json{{"post", post_json(*changed->value, who->user_id)}});
  }

  Response remove(const Request& req) {
    auto who = ctx_.bearer(req);
    if (!who) return unauthorized();
    const std::string id = req.param("id").value_or("");
    if (!valid_record_id(id)) return invalid_request();
    // No body names no version, which a delete never matches.
    std::optional<json> body;
    // A delete may come without a body, but one that is there must be a JSON object.
    if (!req.body.empty()) {
      body = json_object_body(req);
      if (!body) return invalid_request();
    }
    auto removed = store_->remove(id, who->user_id, expected_version(body));
    if (!removed) return internal();
    if (*removed != ForumOutcome::kDone) return refusal(*removed);
    return json_response(200, json{{"ok", true}, {"id", id}});
  }

  Response comments(const Request& req) {
    auto who = ctx_.bearer(req);
    if (!who) return unauthorized();
    const std::string post_id = req.param("id").value_or("");
    if (!valid_record_id(post_id)) return invalid_request();
    // SQLite numbers these rows from 1, so 0 starts before the first comment.
    std::int64_t after = 0;
    if (auto v = req.query_param("after")) {
      auto n = decimal(*v);
      if (!n) return invalid_request();
      after = *n;
    }
    // The page size is fixed, and the 51st row only tells that more follow, as in list.
    auto rows = store_->comments(post_id, after, kCommentPage + 1);
    if (!rows) return internal();
    // An empty inner value means there is no such post. A post without comments gives an empty
    // list instead, and a 200.
    if (!*rows) return refusal(ForumOutcome::kMissing);
    auto& list = **rows;
    const bool more = static_cast<std::int64_t>(list.size()) > kCommentPage;
    if (more) list.pop_back();
    json out = json::array();
    for (const auto& c : list) out.push_back(comment_json(c, who->user_id));
    // Unlike the cursor of list, this one is always a number: the last comment shown, or the
    // caller's own `after` when nothing new came. A client can keep asking from there and get only
    // comments written since.
    const std::int64_t cursor = list.empty() ? after : list.back().seq;
    return json_response(200, json{{"comments", std::move(out)}, {"nextCursor", cursor}, {"hasMore", more}});
  }

  Response comment(const Request& req) {
    auto who = ctx_.bearer(req);
    if (!who) return unauthorized();
    const std::string post_id = req.param("id").value_or("");
    auto body = json_object_body(req);
    if (!valid_record_id(post_id) || !body) return invalid_request();
    const json id = member(*body, "id");
    auto text = bounded_text(member(*body, "body"), 2000);
    auto author = bounded_text(member(*body, "authorName"), 40);
    if (!id.is_string() || !valid_record_id(id.get<std::string>()) || !text || !author) return invalid_request();
    // The comment's id is also the caller's and has to be unique only within its post. A repeat
    // answers 200 and a clash 409, as for posts.
    auto made = store_->add_comment(post_id, id.get<std::string>(), who->user_id, *author, *text, ctx_.now());
    if (!made) return internal();
    if (!made->value) return refusal(made->outcome);
    return json_response(made->outcome == ForumOutcome::kDone ? 201 : 200,
                         json{{"comment", comment_json(*made->value, who->user_id)}});
  }

  Response remove_comment(const Request& req) {
    auto who = ctx_.bearer(req);
    if (!who) return unauthorized();
    const std::string post_id = req.param("id").value_or("");
    const std::string id = req.param("commentId").value_or("");
    if (!valid_record_id(post_id) || !valid_record_id(id)) return invalid_request();
    // Both ids go to the store, as a comment's id alone may occur under several posts.
    auto removed = store_->remove_comment(post_id, id, who->user_id);
    if (!removed) return internal();
    if (*removed != ForumOutcome::kDone) return refusal(*removed);
    return json_response(200, json{{"ok", true}, {"id", id}});
  }

 private:
  Context& ctx_;
  std::unique_ptr<ForumStore> store_;
};

}  // namespace

// Opens the store and adds the routes. It throws when the tables can't be made, so no forum route
// is added without them.
void register_forum_routes(Router& router, Context& context) {
  auto store = ForumStore::open(context.db());
  if (!store) throw std::runtime_error("forum tables: " + store.error());
  // Every handler holds a share of this one Forum, which keeps it and its store alive after this
  // function returns. The context is held by reference and must outlive the handlers.
  auto forum = std::make_shared<Forum>(context, std::move(*store));
  // Wraps a member function as a plain handler. The shared pointer is captured by value, since a
  // reference would dangle once registration ends.
  auto bind = [forum](Response (Forum::*fn)(const Request&)) {
    return [forum, fn](const Request& req) { return ((*forum).*fn)(req); };
  };
  // A post's 10,000 characters and a comment's 2,000, every one of them
  // possibly sent as an escaped surrogate pair (12 bytes).
  // Answered, each character takes at most 6 bytes (a control character
  // escaped): a post with its 160-character ids is below 72 KiB, a comment
  // below 16 KiB, and a page holds 50 of either.
  constexpr std::size_t kPostAnswer = 72 * 1024, kCommentAnswer = 16 * 1024;
  constexpr RouteRules kSession{.bearer = true};
  // Title and body together are 10,100 characters: at 12 bytes each 121,200 bytes come in, below
  // the 262,144 allowed, and at 6 bytes each 60,600 go out, below 73,728. Raising a text limit in
  // post_fields means working these out again.
  constexpr RouteRules kPost{.bearer = true, .body_limit = 256 * 1024, .answer_limit = kPostAnswer};
  // The same sum for 2,000 characters: 24,000 bytes in, below 65,536, and 12,000 out, below
  // 16,384.
  constexpr RouteRules kComment{.bearer = true, .body_limit = 64 * 1024, .answer_limit = kCommentAnswer};
  // The largest page a caller may ask for: 50 posts of 72 KiB, or 3,600 KiB.
  router.add("GET", "/v1/forum/posts", bind(&Forum::list),
             {.bearer = true, .answer_limit = static_cast<std::size_t>(kMaxPage) * kPostAnswer});
  router.add("POST", "/v1/forum/posts", bind(&Forum::create), kPost);
  router.add("GET", "/v1/forum/posts/{id}", bind(&Forum::get), {.bearer = true, .answer_limit = kPostAnswer});
  router.add("PUT", "/v1/forum/posts/{id}", bind(&Forum::update), kPost);
  router.add("DELETE", "/v1/forum/posts/{id}", bind(&Forum::remove), kSession);
  // 50 comments of 16 KiB, or 800 KiB. The 51st row is dropped before the answer is built, so it
  // needs no room here.
  router.add("GET", "/v1/forum/posts/{id}/comments", bind(&Forum::comments),
             {.bearer = true, .answer_limit = static_cast<std::size_t>(kCommentPage) * kCommentAnswer});
  router.add("POST", "/v1/forum/posts/{id}/comments", bind(&Forum::comment), kComment);
  router.add("DELETE", "/v1/forum/posts/{id}/comments/{commentId}", bind(&Forum::remove_comment), kSession);
}

}  // namespace tandrel::backend
