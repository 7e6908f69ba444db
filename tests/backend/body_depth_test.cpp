// Every route that reads a body refuses one nested deeper than the one limit,
// wherever the nesting sits, and the server goes on serving.
#include <functional>

#include "backend_fixture.hpp"
#include "backend/http.hpp"
#include "backend/routes.hpp"

namespace tandrel::testing {
namespace {

using backend::kMaxBodyDepth;

// `levels` arrays, one inside the other, around a 0.
std::string arrays(std::size_t levels) { return std::string(levels, '[') + "0" + std::string(levels, ']'); }

// The body text with `levels` nested arrays placed as told; `levels` counts
// every array and object from the body's top down, the body itself included.
enum class Place { kTop, kMember, kArrayOfMembers };
std::string placed(const json& base, Place place, std::size_t levels) {
  std::string open = base.dump();
  open.pop_back();  // the closing brace
  const std::string sep = base.empty() ? "" : ",";
  switch (place) {
    case Place::kTop:
      return arrays(levels);
    case Place::kMember:  // {..., "deep": [[...]]}
      return open + sep + "\"deep\":" + arrays(levels - 1) + "}";
    case Place::kArrayOfMembers:  // {..., "list": [{"x":1}, {"deep": [[...]]}]}
      return open + sep + "\"list\":[{\"x\":1},{\"deep\":" + arrays(levels - 3) + "}]}";
  }
  return "";
}

class BodyDepth : public BackendTest {
 protected:
  void SetUp() override {
    token_ = token_of(sign_in("depth-user"));
    ASSERT_TRUE(backend::set_operator(server_.backend().context(), "depth-user", true));
    create_post("p-1");
  }
  void create_post(const std::string& id) {
    const json post = {{"id", id}, {"title", "t"}, {"body", "b"}, {"category", "help"}, {"authorName", "a"}};
    ASSERT_EQ(client_.call("POST", "/v1/forum/posts", post.dump(), token_).status, 201);
  }
  std::string token_;
};

TEST_F(BodyDepth, EveryBodyRouteRefusesNestingOverTheLimitWhereverItSits) {
  int n = 0;
  // Each case builds a body the route would otherwise take; `fresh` numbers
  // the keys that a write must not find taken by an earlier case.
  struct Route {
    const char* method;
    std::string path;  // "#" is replaced by a fresh number
    std::function<json(int)> base;
    long under;  // the answer to a body within the limit
  };
  const std::vector<Route> routes = {
      {"POST", "/v1/auth/start", [](int) { return json::object(); }, 200},
      // An unknown attempt: the body was read, then refused for its id.
      {"POST", "/v1/auth/status", [](int) { return json{{"id", std::string(43, 'Q')}, {"proof", std::string(43, 'p')}}; }, 401},
      {"PUT", "/v1/me", [](int) { return json{{"displayName", "店主"}, {"phone", nullptr}}; }, 200},
      {"POST", "/v1/me/survey", [](int) { return json{{"merchantType", "个人卖家"}, {"discoverySource", "其他"}}; }, 200},
      {"PUT", "/v1/accounts/live-1/rules/r-#",
       [](int i) {
         return json{{"data", {{"id", "r-" + std::to_string(i)}, {"accountId", "live-1"}, {"name", "规则"}}},
                     {"expectedVersion", 0}};
       },
       201},
      {"DELETE", "/v1/accounts/live-1/rules/gone-#", [](int) { return json{{"data", nullptr}, {"expectedVersion", 0}}; },
       201},
      {"POST", "/v1/events",
       [](int i) {
         return json{{"events", {usage_event("e-" + std::to_string(i))}}};
       },
       200},
      {"POST", "/v1/forum/posts",
       [](int i) {
         return json{{"id", "q-" + std::to_string(i)}, {"title", "t"}, {"body", "b"}, {"category", "help"}, {"authorName", "a"}};
       },
       201},
      {"PUT", "/v1/forum/posts/u-#",
       [this](int i) {
         create_post("u-" + std::to_string(i));
         return json{{"title", "t2"}, {"body", "b"}, {"category", "help"}, {"expectedVersion", 1}};
       },
       200},
      {"POST", "/v1/forum/posts/p-1/comments",
       [](int i) { return json{{"id", "c-" + std::to_string(i)}, {"body", "评论"}, {"authorName", "a"}}; }, 201},
      {"DELETE", "/v1/forum/posts/none-#", [](int) { return json{{"expectedVersion", 1}}; }, 404},
      // Takes only its own members, so any extra member is refused: here the
      // limit shows only as the same 400, and the server lives on.
      {"PUT", "/v1/admin/home-banner", [](int) { return json{{"banners", json::array()}, {"version", 0}}; }, 400},
  };
  for (const auto& route : routes) {
    for (Place place : {Place::kTop, Place::kMember, Place::kArrayOfMembers}) {
      for (std::size_t levels : {kMaxBodyDepth, kMaxBodyDepth + 1, std::size_t{100'000}}) {
        const int i = ++n;
        std::string path = route.path;
        if (auto h = path.find('#'); h != std::string::npos) path.replace(h, 1, std::to_string(i));
        const std::string body = placed(route.base(i), place, levels);
        const std::string what = std::string(route.method) + " " + path + " place " +
                                 std::to_string(static_cast<int>(place)) + " levels " + std::to_string(levels);
        auto r = client_.call(route.method, path, body, token_);
        if (levels <= kMaxBodyDepth && place != Place::kTop) {
          EXPECT_EQ(r.status, route.under) << what << " " << r.body;
        } else {
          // At the top the body is no object at any depth; below it, only the depth is wrong.
          EXPECT_EQ(r.status, 400) << what;
          EXPECT_EQ(r.body, R"({"error":"invalid"})") << what;
        }
      }
    }
  }
  // Still serving, and nothing of the refused bodies was stored.
  auto me = client_.get("/v1/me", token_);
  ASSERT_EQ(me.status, 200);
  auto page = client_.get("/v1/sync?after=0&limit=1000", token_);
  ASSERT_EQ(page.status, 200);
  const json records = page.json_body()["records"];
  // The two writes and two deletions within the limit, and nothing else.
  EXPECT_EQ(records.size(), 4u);
  for (const auto& record : records) {
    EXPECT_EQ(record["data"].dump().find("[[[["), std::string::npos) << record.dump().substr(0, 200);
  }
}

TEST(BodyDepthScan, CountsOnlyBracketsOutsideStrings) {
  const auto within_depth = [](std::string_view text, int limit) { return jsonutil::nesting_depth(text) <= limit; };
  EXPECT_TRUE(within_depth(R"({"a":"[[[[[[","b":[1]})", 2));
  EXPECT_FALSE(within_depth(R"({"a":{"b":[1]}})", 2));
  EXPECT_TRUE(within_depth(R"({"a":{"b":[1]}})", 3));
  // An escaped quote does not end the string.
  EXPECT_TRUE(within_depth(R"({"a":"\"[[[[","b":1})", 1));
  EXPECT_TRUE(within_depth(R"({"a":"\\"})", 1));
  EXPECT_FALSE(within_depth(R"({"a":"\\",  "b":[[0]]})", 2));
  // Closers beyond the openers do not buy depth.
  EXPECT_FALSE(within_depth("]]]]{[[", 2));
}

}  // namespace
}  // namespace tandrel::testing
