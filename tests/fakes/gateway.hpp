// A loopback stand-in for the marketplace's signed HTTP gateway, over TLS with
// the test CA. It records every call, checks the query order and the sign,
// keeps the valid request token of each cookie jar (keyed by cookie2) and
// answers scripted replies per API name.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "fakes/http_server.hpp"

namespace tandrel::fakes {

struct GatewayCall {
  RecordedRequest request;
  std::string api;
  std::string version;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string> cookies;              // from the Cookie header
  std::string data_text;                                    // decoded body member "data"
  json data;                                                // parsed data_text (null when unparsable)
  std::string token;                                        // the token the sign must use
  bool query_order_ok = false;
  bool sign_ok = false;
  bool api_ok = false;  // API name and version are one of the gateway's operations
  std::vector<std::string> query_keys() const;
  std::string query_value(const std::string& key) const;
};

class FakeGateway {
 public:
  // Answers one call; the default answer is a success with data {}.
  using Handler = std::function<Reply(const GatewayCall&)>;

  explicit FakeGateway(Settings base = {});
  ~FakeGateway();

  // The settings that send the gateway host to this server and trust the test CA.
  const Settings& settings() const { return settings_; }
  // The same two settings as the harness reads them: {"caFile", "resolve"}.
  json harness_settings() const;
  std::uint16_t port() const { return server_->port(); }

  // Replies by operation key or API name: queued ones first (in order), then the handler.
  void push(const std::string& api, Reply reply);
  void on(const std::string& api, Handler handler);

  // Cookie jars: a jar named by its cookie2 value accepts only `token` (the
  // text before "_" of _m_h5_tk). A wrong token gets FAIL_SYS_TOKEN_EXOIRED
  // and, when `renew` is set, a Set-Cookie with the jar's token.
  void set_jar(const std::string& cookie2, const std::string& token, bool renew = true);

  std::vector<GatewayCall> calls() const;
  std::size_t call_count() const { return calls().size(); }

  // The image upload endpoint on the upload host (same server): queued
  // replies first, then the handler, then a success with a CDN address.
  void push_upload(Reply reply);
  void on_upload(std::function<Reply(const RecordedRequest&)> handler);
  std::vector<RecordedRequest> uploads() const;
  // Calls whose query order, sign, API name or version was wrong.
  std::size_t bad_calls() const;

  // Reply helpers.
  static Reply ok(const json& data, HeaderList headers = {});
  static Reply ok_without_data(HeaderList headers = {});
  static Reply ret(std::vector<std::string> codes, HeaderList headers = {});
  static std::string api_of(const std::string& key);  // "profile" -> its API name

 private:
  Reply answer(const RecordedRequest& request);
  GatewayCall parse(const RecordedRequest& request) const;

  Settings settings_;
  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, Handler> handlers_;
  std::deque<Reply> queued_uploads_;
  std::function<Reply(const RecordedRequest&)> upload_handler_;
  struct Jar {
    std::string token;
    bool renew;
  };
  std::map<std::string, Jar> jars_;
};

}  // namespace tandrel::fakes
