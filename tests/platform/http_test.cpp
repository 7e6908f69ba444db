#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/config.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"

using namespace tandrel;
using fakes::HttpServer;
using fakes::RecordedRequest;
using fakes::Reply;

namespace {

HttpOptions plain_options() {
  HttpOptions o;
  o.timeout_ms = 60000;  // ends only a hung request: a refused handshake under load took longer than 5 s
  o.user_agent = std::string(kUserAgent);
  return o;
}

HttpOptions tls_options() {
  HttpOptions o = plain_options();
  o.ca_file = fakes::TestCa::shared().ca_file();
  return o;
}

// Answers with the request's method and path.
Reply echo(const RecordedRequest& r) { return Reply::text(200, r.method + " " + r.path()); }

const HttpResponse& ok(const std::variant<HttpResponse, HttpError>& r) {
  if (auto* e = std::get_if<HttpError>(&r)) ADD_FAILURE() << "transfer failed: " << e->detail;
  static HttpResponse empty;
  auto* resp = std::get_if<HttpResponse>(&r);
  return resp ? *resp : empty;
}

}  // namespace

TEST(HttpClient, SendsRequestAndKeepsResponseHeadersInOrder) {
  HttpServer server([](const RecordedRequest& r) {
    Reply reply = Reply::json(R"({"echo":")" + r.body + "\"}", 201);
    reply.headers.emplace_back("X-Multi", "one");
    reply.headers.emplace_back("x-multi", "two");
    return reply;
  });
  HttpClient client(plain_options());
  HttpRequest req;
  req.method = "POST";
  req.url = server.base_url() + "/h5/api?data=" + form_encode("{\"a\":1}");
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Empty", ""}};
  req.body = form_body({{"k", "v w"}});
  auto result = client.perform(req);
  const HttpResponse& resp = ok(result);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, R"({"echo":"k=v+w"})");
  EXPECT_EQ(resp.header_values("X-MULTI"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(resp.header_values("content-type"), std::vector<std::string>{"application/json;charset=UTF-8"});

  ASSERT_EQ(server.request_count(), 1u);
  RecordedRequest got = server.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/h5/api?data=%7B%22a%22%3A1%7D");
  EXPECT_EQ(got.header("User-Agent"), std::string(kUserAgent));
  EXPECT_EQ(got.header("User-Agent")->size(), 97u);
  EXPECT_EQ(got.header("X-Empty"), std::string());
  EXPECT_FALSE(got.header("Expect").has_value());
  EXPECT_EQ(got.body, "k=v+w");
}

TEST(HttpClient, HeaderWithALineBreakIsNeverSent) {
  HttpServer server([](const RecordedRequest&) { return Reply::text(200, "ok"); });
  auto client = HttpClient::create(plain_options());
  ASSERT_TRUE(client.has_value()) << client.error();
  const Headers cases[] = {
      {{"X-Token", "a\r\nX-Injected: 1"}},
      {{"X-Token", "a\nb"}},
      {{"X-Bad\r\nX-Injected", "1"}},
      {{"X-Bad: 1", "2"}},
      {{"", "value"}},
  };
  for (const auto& headers : cases) {
    HttpRequest req{.url = server.base_url() + "/"};
    req.headers = headers;
    auto result = (*client)->perform(req);
    ASSERT_TRUE(std::holds_alternative<HttpError>(result)) << headers[0].first;
    EXPECT_EQ(std::get<HttpError>(result).detail.find("Injected: 1"), std::string::npos);
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(HttpClient, NoUserAgentWhenNoneIsSet) {
  HttpServer server([](const RecordedRequest&) { return Reply::text(200, "ok"); });
  HttpOptions o;
  HttpClient client(o);
  ok(client.perform({.url = server.base_url() + "/"}));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(server.requests()[0].header("User-Agent").has_value());
}

TEST(HttpClient, RedirectReachesTheCaller) {
  HttpServer server([](const RecordedRequest& r) {
    if (r.path() == "/other") return Reply::text(200, "followed");
    Reply reply = Reply::text(302, "");
    reply.headers.emplace_back("Location", "/other");
    return reply;
  });
  HttpClient client(plain_options());
  auto result = client.perform({.url = server.base_url() + "/start"});
  const HttpResponse& resp = ok(result);
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.header_values("location"), std::vector<std::string>{"/other"});
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, SetCookieIsNeverSentBack) {
  HttpServer server([](const RecordedRequest&) {
    Reply reply = Reply::text(200, "ok");
    reply.headers.emplace_back("Set-Cookie", "_m_h5_tk=abc; Path=/");
    return reply;
  });
  HttpClient client(plain_options());
  ok(client.perform({.url = server.base_url() + "/a"}));
  ok(client.perform({.url = server.base_url() + "/b"}));
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_FALSE(server.requests()[1].header("Cookie").has_value());
}

TEST(HttpClient, TotalTimeLimit) {
  HttpServer server([](const RecordedRequest&) {
    Reply reply = Reply::text(200, "late");
    reply.delay = std::chrono::milliseconds(3000);
    return reply;
  });
  HttpOptions o = plain_options();
  o.timeout_ms = 200;
  HttpClient client(o);
  auto result = client.perform({.url = server.base_url() + "/"});
  auto* err = std::get_if<HttpError>(&result);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->kind, HttpError::kTimeout);

  // A per-request limit overrides the client's.
  HttpClient slow(plain_options());
  HttpRequest req{.url = server.base_url() + "/"};
  req.timeout_ms = 150;
  auto second = slow.perform(req);
  ASSERT_TRUE(std::holds_alternative<HttpError>(second));
  EXPECT_EQ(std::get<HttpError>(second).kind, HttpError::kTimeout);
}

TEST(HttpClient, BodyLimit) {
  HttpServer server([](const RecordedRequest&) { return Reply::text(200, std::string(100000, 'x')); });
  HttpClient client(plain_options());
  struct Case {
    std::size_t limit;
    bool fits;
  } cases[] = {{99999, false}, {100000, true}, {10, false}};
  for (const auto& c : cases) {
    HttpRequest req{.url = server.base_url() + "/"};
    req.max_body = c.limit;
    auto result = client.perform(req);
    if (c.fits) {
      EXPECT_EQ(ok(result).body.size(), 100000u) << c.limit;
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpError>(result)) << c.limit;
      EXPECT_EQ(std::get<HttpError>(result).kind, HttpError::kTooLarge) << c.limit;
    }
  }
}

TEST(HttpClient, DroppedConnectionIsANetworkError) {
  HttpServer server([](const RecordedRequest&) {
    Reply reply;
    reply.drop = true;
    return reply;
  });
  HttpClient client(plain_options());
  auto result = client.perform({.url = server.base_url() + "/secret?token=abc"});
  ASSERT_TRUE(std::holds_alternative<HttpError>(result));
  const HttpError& err = std::get<HttpError>(result);
  EXPECT_EQ(err.kind, HttpError::kNetwork);
  EXPECT_EQ(err.detail.find("token=abc"), std::string::npos);
}

TEST(HttpClient, FailureAfterTheHeadCarriesIt) {
  HttpServer server([](const RecordedRequest& r) {
    Reply reply;
    if (r.path() == "/cut") {
      reply.raw = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 200\r\n\r\n"
                  "fourteen bytes";
    } else {
      reply.drop = true;
    }
    return reply;
  });
  HttpClient client(plain_options());
  struct Case {
    const char* path;
    bool head;
    std::vector<std::string> cookies;
  } cases[] = {{"/cut", true, {"a=1", "b=2"}}, {"/drop", false, {}}};
  for (const auto& c : cases) {
    auto result = client.perform({.url = server.base_url() + c.path});
    auto* err = std::get_if<HttpError>(&result);
    ASSERT_NE(err, nullptr) << c.path;
    EXPECT_EQ(err->head, c.head) << c.path;
    EXPECT_EQ(err->header_values("Set-Cookie"), c.cookies) << c.path;
    if (c.head) EXPECT_EQ(err->status, 200) << c.path;
    EXPECT_TRUE(err->header_values("X-Interim").empty()) << c.path;
  }
}

TEST(HttpClient, TrustsOnlyTheGivenCa) {
  HttpServer server([](const RecordedRequest&) { return Reply::text(200, "secure"); }, {.tls = true});
  HttpOptions trusted = plain_options();
  trusted.ca_file = fakes::TestCa::shared().ca_file();
  auto good = HttpClient(trusted).perform({.url = server.base_url() + "/"});
  EXPECT_EQ(ok(good).body, "secure");

  // The system store does not know the test CA.
  auto bad = HttpClient(plain_options()).perform({.url = server.base_url() + "/"});
  ASSERT_TRUE(std::holds_alternative<HttpError>(bad));
  EXPECT_EQ(std::get<HttpError>(bad).kind, HttpError::kNetwork);

  // Nor does a client trusting another CA.
  fakes::TestCa other;
  HttpOptions wrong = plain_options();
  wrong.ca_file = other.ca_file();
  EXPECT_TRUE(std::holds_alternative<HttpError>(HttpClient(wrong).perform({.url = server.base_url() + "/"})));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, ResolveSendsANamedHostToLoopback) {
  HttpServer server([](const RecordedRequest& r) { return Reply::text(200, r.header("Host").value_or("")); },
                    {.tls = true, .hostnames = {"h5api.m.pellow.example"}});
  HttpOptions o = plain_options();
  o.ca_file = fakes::TestCa::shared().ca_file();
  o.resolve["h5api.m.pellow.example:443"] = server.address();
  HttpClient client(o);
  auto result = client.perform({.url = "https://h5api.m.pellow.example/h5/mtop.test/1.0/"});
  EXPECT_EQ(ok(result).body, "h5api.m.pellow.example");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/h5/mtop.test/1.0/");
}

TEST(HttpClient, SendRunsOnTheBlockingPool) {
  HttpServer server([](const RecordedRequest& r) { return Reply::text(200, r.path()); });
  HttpClient client(plain_options());
  Runtime rt(2, 2);
  std::promise<std::string> done;
  rt.spawn([](HttpClient& c, Runtime& rt, std::string url, std::promise<std::string>& p) -> Task<void> {
    auto r = co_await c.send(rt, HttpRequest{.url = url});
    auto* resp = std::get_if<HttpResponse>(&r);
    p.set_value(resp ? resp->body : "error: " + std::get<HttpError>(r).detail);
  }(client, rt, server.base_url() + "/async", done));
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "/async");
}

TEST(HttpClientReuse, ReusedConnectionCarriesNothingFromTheLastRequest) {
  HttpServer server(
      [](const RecordedRequest& r) {
        Reply reply = echo(r);
        if (r.path() == "/slow") reply.delay = std::chrono::milliseconds(10500);
        reply.headers.emplace_back("Set-Cookie", "cookie2=fromserver; Path=/");
        return reply;
      },
      {.tls = true});
  HttpClient client(tls_options());
  const std::string base = server.base_url();

  HttpRequest a{.method = "PUT", .url = base + "/a", .body = "x=1"};
  a.headers = {{"Cookie", "cookie2=a; _m_h5_tk=t"}, {"X-Only-A", "1"}, {"Content-Type", "application/json"}};
  a.timeout_ms = 10000;  // long enough for a loaded machine, shorter than /slow
  a.max_body = 100;
  EXPECT_EQ(ok(client.perform(a)).body, "PUT /a");
  EXPECT_EQ(ok(client.perform({.method = "HEAD", .url = base + "/head"})).body, "");
  // Neither A's short time limit nor its body limit nor HEAD's "no body" may stay on the handle.
  HttpResponse b = ok(client.perform({.url = base + "/slow"}));
  EXPECT_EQ(b.body, "GET /slow");
  EXPECT_EQ(ok(client.perform({.method = "POST", .url = base + "/c", .body = "y=2"})).body, "POST /c");
  HttpRequest d{.url = base + "/d"};
  d.headers = {{"Cookie", "cookie2=d"}};
  EXPECT_EQ(ok(client.perform(d)).body, "GET /d");

  auto got = server.requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(server.connection_count(), 1u);
  const RecordedRequest& slow = got[2];
  EXPECT_EQ(slow.method, "GET");
  for (const char* name : {"Cookie", "X-Only-A", "Content-Type", "Content-Length"})
    EXPECT_FALSE(slow.header(name).has_value()) << name;
  EXPECT_EQ(slow.body, "");
  EXPECT_EQ(slow.header("User-Agent"), std::string(kUserAgent));
  EXPECT_EQ(got[3].method, "POST");  // PUT's custom method is gone
  EXPECT_EQ(got[3].body, "y=2");
  EXPECT_FALSE(got[3].header("Cookie").has_value());
  // Each request carries exactly the cookies its caller gave, never the server's.
  EXPECT_EQ(got[0].header("Cookie"), "cookie2=a; _m_h5_tk=t");
  EXPECT_EQ(got[4].header("Cookie"), "cookie2=d");
  EXPECT_EQ(got[4].raw.find("fromserver"), std::string::npos);
}

TEST(HttpClientReuse, ClosedOrFailedConnectionsDoNotHarmTheNextRequest) {
  HttpServer server(
      [](const RecordedRequest& r) {
        Reply reply = echo(r);
        const std::string path = r.path();
        if (path == "/close") reply.close = true;
        // A complete answer, then the connection ends without a word about it.
        if (path == "/silent") {
          reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        }
        if (path == "/drop") reply.drop = true;
        if (path == "/slow") reply.delay = std::chrono::milliseconds(3000);
        if (path == "/big") reply.body.assign(10000, 'x');
        return reply;
      },
      {.tls = true});
  HttpClient client(tls_options());
  struct Case {
    const char* path;
    std::optional<HttpError::Kind> error;
  } cases[] = {
      {"/close", {}}, {"/silent", {}}, {"/drop", HttpError::kNetwork}, {"/slow", HttpError::kTimeout},
      {"/big", HttpError::kTooLarge},
  };
  // Each case starts on the connection the last one kept.
  std::size_t performed = 0;
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      HttpRequest req{.method = round == 1 ? "POST" : "GET", .url = server.base_url() + c.path};
      if (round == 1) req.body = "k=v";
      // Only the slow case waits for the timeout; the others end only a hung request.
      req.timeout_ms = c.error == HttpError::kTimeout ? 2000 : 60000;
      req.max_body = 1000;
      const std::size_t closed = server.closed_count();
      auto result = client.perform(req);
      ++performed;
      if (c.error) {
        ASSERT_TRUE(std::holds_alternative<HttpError>(result)) << c.path;
        EXPECT_EQ(std::get<HttpError>(result).kind, *c.error) << c.path;
      } else {
        EXPECT_EQ(ok(result).body, req.method + " " + c.path);
      }
      // Let the close arrive, as a peer's idle close has by the next request:
      // the server has closed, and its close has a moment to travel.
      if (std::string_view(c.path) == "/silent") {
        ASSERT_TRUE(server.wait_for_closed(closed + 1, std::chrono::seconds(60)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    const std::size_t before = server.connection_count();
    for (const char* method : {"GET", "POST"}) {
      EXPECT_EQ(ok(client.perform({.method = method, .url = server.base_url() + "/after"})).body,
                std::string(method) + " /after")
          << "after " << c.path;
      ++performed;
    }
    // At most one new connection, kept for the second request.
    EXPECT_LE(server.connection_count(), before + 1) << "after " << c.path;
  }
  // Nothing went out twice: a request whose connection died unanswered may
  // have been acted on, so it is never sent again behind the caller's back.
  EXPECT_EQ(server.request_count(), performed);
  EXPECT_GE(server.connection_count(), std::size(cases) * 2);
  // New connections resume the TLS session instead of a full handshake.
  EXPECT_GT(server.resumed_count(), 0u);
}

TEST(HttpClientReuse, ConcurrentRequestsFromManyThreads) {
  HttpServer server(echo, {.tls = true});
  HttpClient client(tls_options());
  ok(client.perform({.url = server.base_url() + "/warm"}));
  constexpr int kThreads = 8, kEach = 15;
  std::vector<std::vector<std::string>> bodies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = client.perform({.url = server.base_url() + "/t" + std::to_string(t) + "/" + std::to_string(i)});
        auto* resp = std::get_if<HttpResponse>(&r);
        bodies[t].push_back(resp ? resp->body : "error: " + std::get<HttpError>(r).detail);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(bodies[t].size(), std::size_t{kEach});
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(bodies[t][i], "GET /t" + std::to_string(t) + "/" + std::to_string(i));
  }
  EXPECT_EQ(server.request_count(), std::size_t{kThreads * kEach + 1});
  // No more connections than requests in flight at once; the handles opened
  // for the threads resume the session the first request made.
  EXPECT_LE(server.connection_count(), std::size_t{kThreads});
  EXPECT_GT(server.connection_count(), 1u);
  EXPECT_GT(server.resumed_count(), 0u);
}

TEST(HttpClientReuse, TlsChecksHoldForEveryNewPeer) {
  HttpServer good(echo, {.tls = true, .hostnames = {"good.example"}});
  fakes::TestCa other_ca;
  HttpServer stranger(echo, {.tls = true, .hostnames = {"stranger.example"}, .ca = &other_ca});
  HttpOptions o = tls_options();
  o.resolve["good.example:443"] = good.address();
  o.resolve["misnamed.example:443"] = good.address();  // a certificate without this name
  o.resolve["stranger.example:443"] = stranger.address();
  HttpClient client(o);
  const char* hosts[] = {"good", "misnamed", "good", "stranger", "good"};
  for (const char* host : hosts) {
    auto r = client.perform({.url = "https://" + std::string(host) + ".example/x"});
    if (std::string_view(host) == "good") {
      EXPECT_EQ(ok(r).body, "GET /x");
    } else {
      EXPECT_TRUE(std::holds_alternative<HttpError>(r)) << host;
    }
  }
  EXPECT_EQ(good.request_count(), 3u);
  EXPECT_EQ(stranger.request_count(), 0u);
}

TEST(FormEncoding, EncodesLikeAForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"~!'()", "%7E%21%27%28%29"},
      {"a+b&c=d/e", "a%2Bb%26c%3Dd%2Fe"},
      {"中", "%E4%B8%AD"},
      {"%", "%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.in), c.out) << c.in;
  EXPECT_EQ(form_body({{"a b", "1&2"}, {"data", "{}"}}), "a+b=1%262&data=%7B%7D");
  EXPECT_EQ(form_body({}), "");
}

namespace {

// Each request names its index in the path; the server answers it back after
// a pause long enough for the batch to have several in flight.
std::vector<HttpRequest> numbered(const std::string& base, int n) {
  std::vector<HttpRequest> out;
  for (int i = 0; i < n; ++i) {
    HttpRequest r;
    r.method = i % 2 ? "PUT" : "GET";
    r.url = base + "/n/" + std::to_string(i);
    if (i % 2) r.body = "body " + std::to_string(i);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

TEST(HttpBatch, EveryAnswerReachesItsRequestOverAFewKeptConnections) {
  HttpServer server([](const RecordedRequest& r) {
    Reply reply = Reply::text(200, r.method + " " + r.path() + " " + r.body);
    reply.delay = std::chrono::milliseconds(5);
    return reply;
  });
  HttpClient client(plain_options());
  std::map<std::size_t, std::string> heard;
  client.perform_all(numbered(server.base_url(), 40), 4, [&](std::size_t i, std::variant<HttpResponse, HttpError> r) {
    EXPECT_FALSE(heard.contains(i)) << i;
    auto* response = std::get_if<HttpResponse>(&r);
    heard[i] = response ? response->body : "error: " + std::get<HttpError>(r).detail;
    return true;
  });
  ASSERT_EQ(heard.size(), 40u);
  for (const auto& [i, body] : heard) {
    const std::string expected =
        (i % 2 ? "PUT /n/" : "GET /n/") + std::to_string(i) + " " + (i % 2 ? "body " + std::to_string(i) : "");
    EXPECT_EQ(body, expected);
  }
  EXPECT_EQ(server.request_count(), 40u);
  // At most one connection per request in flight, each kept for the next request.
  EXPECT_LE(server.connection_count(), 4u);
}

TEST(HttpBatch, AfterADoneThatSaysStopNoFurtherRequestStarts) {
  HttpServer server([](const RecordedRequest& r) {
    Reply reply = Reply::text(r.path() == "/n/2" ? 500 : 200, "x");
    reply.delay = std::chrono::milliseconds(5);
    return reply;
  });
  HttpClient client(plain_options());
  std::vector<std::size_t> heard;
  constexpr std::size_t kParallel = 3;
  client.perform_all(numbered(server.base_url(), 30), kParallel,
                     [&](std::size_t i, std::variant<HttpResponse, HttpError> r) {
                       heard.push_back(i);
                       auto* response = std::get_if<HttpResponse>(&r);
                       return response && response->status == 200;
                     });
  // Request 2 said stop: what was already in flight is still heard, nothing
  // is started after it, and every request sent is heard exactly once.
  auto stop = std::find(heard.begin(), heard.end(), 2u);
  ASSERT_NE(stop, heard.end());
  EXPECT_LE(static_cast<std::size_t>(heard.end() - stop - 1), kParallel - 1);
  EXPECT_EQ(server.request_count(), heard.size());
  EXPECT_EQ(std::set<std::size_t>(heard.begin(), heard.end()).size(), heard.size());
}

TEST(HttpBatch, AnUnreachablePeerIsAFailureForEachRequestStarted) {
  std::string base;
  {
    HttpServer gone([](const RecordedRequest&) { return Reply::text(200, "x"); });
    base = gone.base_url();
  }
  HttpClient client(plain_options());
  int failures = 0;
  client.perform_all(numbered(base, 5), 2, [&](std::size_t, std::variant<HttpResponse, HttpError> r) {
    if (std::holds_alternative<HttpError>(r)) ++failures;
    return true;
  });
  EXPECT_EQ(failures, 5);
}
