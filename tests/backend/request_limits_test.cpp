// What a request's head decides before its body is read, and the cap on
// bodies being read at once: a client without a session
// or with a body the route could never take costs no more than its head, and
// once the slow clients are gone a normal client is answered again.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "backend/routes.hpp"
#include "backend_fixture.hpp"
#include "platform/crypto.hpp"
#include "raw_http.hpp"
#include "support/hung_wait.hpp"

namespace tandrel::testing {
namespace {

std::string head(const std::string& method, const std::string& path, const std::string& headers) {
  return method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}
std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }
std::string length(std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

// The JSON text padded with blanks to exactly `size` bytes: still the same body.
std::string padded(const json& body, std::size_t size) {
  std::string text = body.dump();
  text.resize(std::max(size, text.size()), ' ');
  return text;
}

// `text` as a chunked body of two chunks.
std::string chunked(const std::string& text) {
  auto chunk = [](std::string_view part) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    return std::string(size) + std::string(part) + "\r\n";
  };
  const std::size_t half = text.size() / 2;
  return chunk(std::string_view(text).substr(0, half)) + chunk(std::string_view(text).substr(half)) + "0\r\n\r\n";
}

// Sends each request's bytes on its own connection, all before any answer is
// read, and answers each status: the server judges them side by side.
std::vector<int> statuses_at_once(std::uint16_t port, const std::vector<std::string>& requests,
                                  std::vector<std::string>* bodies = nullptr) {
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (const auto& r : requests) {
    conns.push_back(std::make_unique<RawConnection>(port));
    conns.back()->send(r);
  }
  std::vector<int> out;
  for (auto& c : conns) {
    out.push_back(c->status());
    if (bodies) bodies->push_back(c->body());
  }
  return out;
}

using RequestLimits = BackendTest;

// Every route that needs a session answers a head without a valid one at
// once, although the head announces a body of one byte short of 1 MiB that
// never comes.
TEST_F(RequestLimits, HeadsWithoutAValidSessionGet401BeforeTheirBody) {
  const std::string revoked = token_of(sign_in("gone-user"));
  ASSERT_EQ(client_.call("POST", "/v1/auth/logout", std::nullopt, revoked).status, 200);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/v1/auth/logout"},
      {"GET", "/v1/me"},
      {"PUT", "/v1/me"},
      {"POST", "/v1/me/survey"},
      {"GET", "/v1/sync"},
      {"PUT", "/v1/accounts/live-1/rules/r1"},
      {"DELETE", "/v1/accounts/live-1/rules/r1"},
      {"POST", "/v1/events"},
      {"GET", "/v1/home/banner"},
      {"GET", "/v1/admin/home-banner"},
      {"PUT", "/v1/admin/home-banner"},
      {"GET", "/v1/forum/posts"},
      {"POST", "/v1/forum/posts"},
      {"GET", "/v1/forum/posts/p1"},
      {"PUT", "/v1/forum/posts/p1"},
      {"DELETE", "/v1/forum/posts/p1"},
      {"GET", "/v1/forum/posts/p1/comments"},
      {"POST", "/v1/forum/posts/p1/comments"},
      {"DELETE", "/v1/forum/posts/p1/comments/c1"},
  };
  const std::vector<std::pair<std::string, std::string>> credentials = {
      {"none", ""},
      {"unknown token", bearer("pl_" + std::string(43, 'x'))},
      {"signed-out token", bearer(revoked)},
      {"another scheme", "Authorization: Basic " + revoked + "\r\n"},
  };
  std::vector<std::string> requests, what;
  for (const auto& [method, path] : routes) {
    for (const auto& [name, header] : credentials) {
      requests.push_back(head(method, path, header + length((1 << 20) - 1)));
      what.push_back(method + " " + path + " with " + name);
    }
  }
  std::vector<std::string> bodies;
  const auto got = statuses_at_once(server_.port(), requests, &bodies);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], 401) << what[i];
    EXPECT_EQ(bodies[i], "") << what[i];
  }
  // A client that sends its whole body all the same still reads the answer.
  const json rule = {{"data", {{"id", "r1"}, {"accountId", "live-1"}, {"name", "规则"}}}, {"expectedVersion", 0}};
  EXPECT_EQ(client_.call("PUT", "/v1/accounts/live-1/rules/r1", padded(rule, 900'000)).status, 401);
  // And nothing of it was taken.
  const std::string token = token_of(sign_in());
  auto page = client_.get("/v1/sync?after=0", token);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.json_body()["records"], json::array());
}

// Each route reads a body up to its own limit and refuses a longer one from
// the declared length alone, before any of it arrives; a chunked body is
// counted as it comes against the same limit.
TEST_F(RequestLimits, EachRouteReadsBodiesUpToItsOwnLimit) {
  const std::string token = token_of(sign_in());
  const json post = {{"id", "p-1"}, {"title", "t"}, {"body", "b"}, {"category", "help"}, {"authorName", "a"}};
  ASSERT_EQ(client_.call("POST", "/v1/forum/posts", post.dump(), token).status, 201);
  struct Route {
    std::string method;
    std::string path;  // "#" is replaced by a fresh number
    std::function<json(int)> body;
    std::size_t limit;
    int read;  // the answer once the body is read
  };
  const std::vector<Route> routes = {
      {"POST", "/v1/auth/start", [](int) { return json::object(); }, 1024, 200},
      // An unknown attempt: read, then refused for its id.
      {"POST", "/v1/auth/status",
       [](int) { return json{{"id", std::string(43, 'Q')}, {"proof", std::string(43, 'p')}}; }, 1024, 401},
      {"GET", "/v1/me", [](int) { return json::object(); }, 1024, 200},
      {"PUT", "/v1/me", [](int) { return json{{"displayName", "店主"}, {"phone", nullptr}}; }, 4096, 200},
      {"POST", "/v1/me/survey", [](int) { return json{{"merchantType", "个人卖家"}, {"discoverySource", "其他"}}; },
       4096, 200},
      {"PUT", "/v1/accounts/live-1/rules/r-#",
       [](int i) {
         return json{{"data", {{"id", "r-" + std::to_string(i)}, {"accountId", "live-1"}, {"name", "规则"}}},
                     {"expectedVersion", 0}};
       },
       1 << 20, 201},
      {"DELETE", "/v1/accounts/live-1/rules/gone-#", [](int) { return json{{"data", nullptr}, {"expectedVersion", 0}}; },
       1024, 201},
      {"POST", "/v1/events",
       [](int i) {
         return json{{"events", {usage_event("e-" + std::to_string(i))}}};
       },
       1 << 20, 200},
      {"POST", "/v1/forum/posts",
       [](int i) {
         return json{{"id", "q-" + std::to_string(i)}, {"title", "t"}, {"body", "b"}, {"category", "help"},
                     {"authorName", "a"}};
       },
       256 * 1024, 201},
      {"POST", "/v1/forum/posts/p-1/comments",
       [](int i) { return json{{"id", "c-" + std::to_string(i)}, {"body", "评论"}, {"authorName", "a"}}; },
       64 * 1024, 201},
  };
  int n = 0;
  // A fresh number for the path and the body of each request.
  auto path_of = [&n](const Route& r) {
    std::string path = r.path;
    if (auto h = path.find('#'); h != std::string::npos) path.replace(h, 1, std::to_string(n + 1));
    ++n;
    return path;
  };
  const std::string auth = bearer(token);
  // Heads announcing one byte over the limit, all sent before any answer is read.
  std::vector<std::string> over;
  for (const auto& r : routes) over.push_back(head(r.method, path_of(r), auth + length(r.limit + 1)));
  std::vector<std::string> over_bodies;
  const auto over_statuses = statuses_at_once(server_.port(), over, &over_bodies);
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto& r = routes[i];
    const std::string what = r.method + " " + r.path;
    EXPECT_EQ(over_statuses[i], 400) << what << " declaring " << r.limit + 1;
    EXPECT_EQ(over_bodies[i], R"({"error":"invalid"})") << what;

    std::string path = path_of(r);
    RawConnection exact(server_.port());
    exact.send(head(r.method, path, auth + length(r.limit)) + padded(r.body(n), r.limit));
    EXPECT_EQ(exact.status(), r.read) << what << " with " << r.limit << " bytes: " << exact.body();

    path = path_of(r);
    RawConnection exact_chunked(server_.port());
    exact_chunked.send(head(r.method, path, auth + "Transfer-Encoding: chunked\r\n") + chunked(padded(r.body(n), r.limit)));
    EXPECT_EQ(exact_chunked.status(), r.read) << what << " chunked, " << r.limit << " bytes";

    path = path_of(r);
    RawConnection long_chunked(server_.port());
    long_chunked.send(head(r.method, path, auth + "Transfer-Encoding: chunked\r\n") +
                      chunked(padded(r.body(n), r.limit + 1)));
    EXPECT_EQ(long_chunked.status(), 400) << what << " chunked, " << r.limit + 1 << " bytes";
  }
  // Only the writes within the limits were stored: two per write route.
  auto page = client_.get("/v1/sync?after=0&limit=1000", token);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.json_body()["records"].size(), 4u);
}

class BodyBudget : public BackendTest {
 protected:
  static LocalBackend::Options budgeted() {
    LocalBackend::Options o;
    o.body_budget = 64 * 1024;
    return o;
  }
  BodyBudget() : BackendTest(budgeted()) {}
};

// While a slow upload holds part of the budget, a body that fits what is left
// is read, one that does not is answered 503 from its head, and a request
// without a body is answered as ever; once the upload is done its share is
// free again.
TEST_F(BodyBudget, BodiesBeyondWhatIsLeftGet503UntilTheReaderIsDone) {
  const std::string auth = bearer(token_of(sign_in()));
  auto rule = [](const std::string& id) {
    return json{{"data", {{"id", id}, {"accountId", "live-1"}, {"name", "规则"}}}, {"expectedVersion", 0}};
  };
  auto put_rule = [&](const std::string& id, const std::string& headers) {
    return head("PUT", "/v1/accounts/live-1/rules/" + id, auth + headers);
  };
  constexpr std::size_t kHeld = 48 * 1024, kLeft = 16 * 1024;
  RawConnection slow(server_.port());
  slow.send(put_rule("slow", length(kHeld) + "Expect: 100-continue\r\n"));
  // Continue comes once the head is admitted, its share of the budget taken.
  ASSERT_TRUE(slow.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
  const std::string slow_body = padded(rule("slow"), kHeld);
  slow.send(slow_body.substr(0, 1000));

  const json poll = {{"id", std::string(43, 'Q')}, {"proof", std::string(43, 'p')}};
  const std::string chunks = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"a body that fills what is left", put_rule("fits", length(kLeft)) + padded(rule("fits"), kLeft), 201},
      {"one byte more, refused from its head", put_rule("over", length(kLeft + 1)), 503},
      {"a chunked record, which may grow to 1 MiB", put_rule("chunked", chunks) + chunked(rule("chunked").dump()), 503},
      {"a chunked sign-in poll, which may grow to 1 KiB", head("POST", "/v1/auth/status", chunks) + chunked(poll.dump()),
       401},
      {"no body at all", head("GET", "/v1/me", auth), 200},
  };
  for (const auto& c : cases) {
    RawConnection conn(server_.port());
    conn.send(c.request);
    EXPECT_EQ(conn.status(), c.status) << c.what << ": " << conn.body();
    if (c.status == 503) EXPECT_EQ(conn.body(), R"({"error":"busy"})") << c.what;
  }

  slow.send(slow_body.substr(1000));
  EXPECT_EQ(slow.status(), 201) << slow.body();
  RawConnection after(server_.port());
  after.send(put_rule("over", length(kLeft + 1)) + padded(rule("over"), kLeft + 1));
  EXPECT_EQ(after.status(), 201) << after.body();
}

}  // namespace
}  // namespace tandrel::testing
