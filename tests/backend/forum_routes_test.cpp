// The forum over real HTTP: authorship, versions, retried submissions, lists
// with filters and cursors, comments, bad input and per-user isolation.
#include "backend_fixture.hpp"

namespace tandrel::testing {
namespace {

// Drives the forum's routes over HTTP as two signed-in users, so a test can compare what an author
// and a stranger get for the same post. Both tokens are fetched before each test; after that a
// test builds a submission, sends it under one of the tokens and reads the JSON answer. Later
// steps in a test depend on the posts, comments and versions its earlier requests left behind, so
// their order matters.
class ForumRoutes : public BackendTest {
 protected:
  void SetUp() override {
    alice_ = token_of(sign_in("alice"));
    bob_ = token_of(sign_in("bob"));
  }
  // Serialises the body, so it can only send well-formed JSON; tests that need broken text or no
  // body at all call client_ directly.
  Answer send(const std::string& method, const std::string& path, const json& body, const std::string& token) {
    return client_.call(method, path, body.dump(), token);
  }
  // The same arguments give the same JSON, which the retry checks rely on; changing one argument
  // turns a retry into a clash.
  json new_post(const std::string& id, const std::string& category = "help", const std::string& title = "求助") {
    return {{"id", id}, {"title", title}, {"body", "正文 " + id}, {"category", category}, {"authorName", "阿"}};
  }
  // Works only for an id not in use, since a repeated submission answers 200 rather than 201. The
  // check is EXPECT because ASSERT cannot be used in a function that returns a value, so a failure
  // is recorded and the test goes on.
  json create(const std::string& token, const json& post) {
    auto r = send("POST", "/v1/forum/posts", post, token);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json_body()["post"];
  }

  std::string alice_, bob_;
};

TEST_F(ForumRoutes, AuthorsAndVersions) {
  json post = create(alice_, new_post("p-1"));
  EXPECT_EQ(post["version"], 1);
  EXPECT_EQ(post["mine"], true);
  EXPECT_EQ(post["commentCount"], 0);
  EXPECT_EQ(post["authorName"], "阿");

  // A retried submission finds its post; the same id with other content clashes.
  auto again = send("POST", "/v1/forum/posts", new_post("p-1"), alice_);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json_body()["post"]["version"], 1);
  EXPECT_EQ(send("POST", "/v1/forum/posts", new_post("p-1", "chat"), alice_).status, 409);
  // Identical content from another user still clashes: an id is taken for everyone, not per
  // author.
  EXPECT_EQ(send("POST", "/v1/forum/posts", new_post("p-1"), bob_).status, 409);

  auto seen = client_.get("/v1/forum/posts/p-1", bob_);
  ASSERT_EQ(seen.status, 200);
  EXPECT_EQ(seen.json_body()["post"]["mine"], false);

  const json edit = {{"title", "改了"}, {"body", "新正文"}, {"category", "chat"}, {"expectedVersion", 1}};
  EXPECT_EQ(send("PUT", "/v1/forum/posts/p-1", edit, bob_).status, 403);
  EXPECT_EQ(send("DELETE", "/v1/forum/posts/p-1", json{{"expectedVersion", 1}}, bob_).status, 403);
  json stale = edit;
  // A version ahead of the stored one (7 against 1) conflicts just as an old one would.
  stale["expectedVersion"] = 7;
  EXPECT_EQ(send("PUT", "/v1/forum/posts/p-1", stale, alice_).status, 409);
  // Leaving the version out counts as a conflict, 409, not as bad input, 400.
  stale.erase("expectedVersion");
  EXPECT_EQ(send("PUT", "/v1/forum/posts/p-1", stale, alice_).status, 409);

  auto edited = send("PUT", "/v1/forum/posts/p-1", edit, alice_);
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json_body()["post"]["version"], 2);
  EXPECT_EQ(edited.json_body()["post"]["title"], "改了");

  // The edit raised the version to 2, so the 1 that was right at creation is now stale.
  EXPECT_EQ(send("DELETE", "/v1/forum/posts/p-1", json{{"expectedVersion", 1}}, alice_).status, 409);
  EXPECT_EQ(client_.call("DELETE", "/v1/forum/posts/p-1", std::nullopt, alice_).status, 409);
  EXPECT_EQ(send("DELETE", "/v1/forum/posts/p-1", json{{"expectedVersion", 2}}, alice_).status, 200);
  EXPECT_EQ(client_.get("/v1/forum/posts/p-1", alice_).status, 404);
  // This edit also carries a stale version, but a post that is gone answers 404, not 409.
  EXPECT_EQ(send("PUT", "/v1/forum/posts/p-1", edit, alice_).status, 404);
}

TEST_F(ForumRoutes, ListFiltersSearchesAndPages) {
  // Odd numbers are alice's and even ones bob's; p1 to p20 are "help", p21 to p25 "chat", and p7
  // alone has "Needle" in its title.
  for (int i = 1; i <= 25; ++i) create(i % 2 ? alice_ : bob_, new_post("p" + std::to_string(i), i <= 20 ? "help" : "chat",
                                                                      i == 7 ? "Needle 题目" : "话题"));
  auto first = client_.get("/v1/forum/posts?limit=20", alice_);
  ASSERT_EQ(first.status, 200);
  json page = first.json_body();
  ASSERT_EQ(page["posts"].size(), 20u);
  EXPECT_EQ(page["posts"][0]["id"], "p25");  // newest first
  EXPECT_EQ(page["hasMore"], true);
  EXPECT_EQ(page["posts"][0]["mine"], true);
  EXPECT_EQ(page["posts"][1]["mine"], false);
  // The cursor goes into the query as its JSON text. A null one would become before=null, which is
  // refused below, so follow it only while hasMore is true.
  auto rest = client_.get("/v1/forum/posts?limit=20&before=" + page["nextCursor"].dump(), alice_).json_body();
  ASSERT_EQ(rest["posts"].size(), 5u);
  // 25 posts less the 20 on the first page leaves p5 down to p1, so index 4 is the oldest.
  EXPECT_EQ(rest["posts"][4]["id"], "p1");
  EXPECT_EQ(rest["hasMore"], false);
  EXPECT_TRUE(rest["nextCursor"].is_null());

  EXPECT_EQ(client_.get("/v1/forum/posts?category=chat", bob_).json_body()["posts"].size(), 5u);
  // Decodes to "needle 题". It matches "Needle 题目", so case is ignored; every other title also
  // contains 题, so matching on either word alone would return all 25.
  auto found = client_.get("/v1/forum/posts?q=needle+%E9%A2%98", bob_).json_body()["posts"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], "p7");
  // A search text is never a pattern.
  EXPECT_EQ(client_.get("/v1/forum/posts?q=%25", bob_).json_body()["posts"].size(), 0u);

  for (const char* bad : {"?limit=0", "?limit=51", "?limit=x", "?category=news", "?before=-1", "?before=null"})
    EXPECT_EQ(client_.get(std::string("/v1/forum/posts") + bad, alice_).status, 400) << bad;
}

TEST_F(ForumRoutes, CommentsCountPageAndBelongToTheirAuthors) {
  create(alice_, new_post("p-1"));
  const json comment = {{"id", "c-1"}, {"body", "同问"}, {"authorName", "乙"}};
  auto made = send("POST", "/v1/forum/posts/p-1/comments", comment, bob_);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json_body()["comment"]["mine"], true);
  EXPECT_EQ(send("POST", "/v1/forum/posts/p-1/comments", comment, bob_).status, 200);  // the retry
  json other = comment;
  other["body"] = "别的";
  EXPECT_EQ(send("POST", "/v1/forum/posts/p-1/comments", other, bob_).status, 409);
  // Adds c-2 to c-55, 54 comments by alice. The answers are not checked here; the count below
  // shows they were stored, and that bob's retry and clash added nothing.
  for (int i = 2; i <= 55; ++i)
    send("POST", "/v1/forum/posts/p-1/comments", {{"id", "c-" + std::to_string(i)}, {"body", "x"}, {"authorName", "甲"}},
         alice_);
  EXPECT_EQ(client_.get("/v1/forum/posts/p-1", alice_).json_body()["post"]["commentCount"], 55);

  auto page = client_.get("/v1/forum/posts/p-1/comments?after=0", alice_).json_body();
  ASSERT_EQ(page["comments"].size(), 50u);
  EXPECT_EQ(page["comments"][0]["id"], "c-1");  // oldest first
  EXPECT_EQ(page["comments"][0]["mine"], false);
  EXPECT_EQ(page["hasMore"], true);
  auto rest = client_.get("/v1/forum/posts/p-1/comments?after=" + page["nextCursor"].dump(), alice_).json_body();
  EXPECT_EQ(rest["comments"].size(), 5u);
  EXPECT_EQ(rest["hasMore"], false);

  // Owning the post gives alice no right to delete bob's comment on it.
  EXPECT_EQ(client_.call("DELETE", "/v1/forum/posts/p-1/comments/c-1", std::nullopt, alice_).status, 403);
  EXPECT_EQ(client_.call("DELETE", "/v1/forum/posts/p-1/comments/c-1", std::nullopt, bob_).status, 200);
  EXPECT_EQ(client_.call("DELETE", "/v1/forum/posts/p-1/comments/c-1", std::nullopt, bob_).status, 404);
  EXPECT_EQ(client_.get("/v1/forum/posts/p-1", alice_).json_body()["post"]["commentCount"], 54);
  EXPECT_EQ(client_.get("/v1/forum/posts/nope/comments", alice_).status, 404);
  EXPECT_EQ(send("POST", "/v1/forum/posts/nope/comments", comment, bob_).status, 404);

  // Deleting the post takes its comments with it.
  EXPECT_EQ(send("DELETE", "/v1/forum/posts/p-1", json{{"expectedVersion", 1}}, alice_).status, 200);
  // The id is free again after the delete, so this answers 201. Comments left behind under p-1
  // would show up in the new post's list.
  create(alice_, new_post("p-1"));
  EXPECT_EQ(client_.get("/v1/forum/posts/p-1/comments", alice_).json_body()["comments"].size(), 0u);
}

TEST_F(ForumRoutes, BadInputIsRefused) {
  const std::string long_title(101, 'a');
  const std::string long_body(10001, 'b');
  // Starts from a valid post and spoils one field, so a refusal can only be about that field. A
  // null value removes the key: with("title", nullptr) tests a missing title.
  auto with = [&](const char* key, json value) {
    json p = new_post("ok-id");
    if (value.is_null()) p.erase(key); else p[key] = std::move(value);
    return p;
  };
  const json bad_posts[] = {
      with("title", nullptr), with("title", "   "), with("title", long_title), with("body", long_body),
      with("category", "news"), with("category", 3), with("id", "a b"), with("id", ".."), with("id", "a/b"),
      with("authorName", ""), with("authorName", std::string(41, 'n')), json::array(),
  };
  for (const auto& p : bad_posts) EXPECT_EQ(send("POST", "/v1/forum/posts", p, alice_).status, 400) << p.dump();
  EXPECT_EQ(client_.call("POST", "/v1/forum/posts", "{not json", alice_).status, 400);
  // The encoded slash is judged as part of the id, hence 400 and not the 404 of an unknown post.
  EXPECT_EQ(client_.get("/v1/forum/posts/a%2Fb", alice_).status, 400);
  // The post has to exist, or the requests below could be refused for its absence instead of their
  // content.
  create(alice_, new_post("p-1"));
  EXPECT_EQ(send("POST", "/v1/forum/posts/p-1/comments", {{"id", "c"}, {"body", std::string(2001, 'c')}, {"authorName", "a"}},
                 alice_).status, 400);
  EXPECT_EQ(send("PUT", "/v1/forum/posts/p-1", {{"title", ""}, {"body", "b"}, {"category", "help"}, {"expectedVersion", 1}},
                 alice_).status, 400);
  EXPECT_EQ(client_.get("/v1/forum/posts/p-1/comments?after=-2", alice_).status, 400);

  // Nothing of the forum answers without a session.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/forum/posts"}, {"POST", "/v1/forum/posts"}, {"GET", "/v1/forum/posts/p-1"},
           {"PUT", "/v1/forum/posts/p-1"}, {"DELETE", "/v1/forum/posts/p-1"},
           {"GET", "/v1/forum/posts/p-1/comments"}, {"POST", "/v1/forum/posts/p-1/comments"},
           {"DELETE", "/v1/forum/posts/p-1/comments/c"}}) {
    // The comment "c" was never stored and "{}" is no valid post, yet the answer is 401: the
    // session is checked before either.
    EXPECT_EQ(client_.call(method, path, "{}", std::nullopt).status, 401) << method << " " << path;
  }
}

}  // namespace
}  // namespace tandrel::testing
