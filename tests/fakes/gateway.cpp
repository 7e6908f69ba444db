#include "fakes/gateway.hpp"

#include <array>

#include "fakes/test_ca.hpp"
#include "platform/crypto.hpp"

namespace tandrel::fakes {

namespace {

// The gateway's own table (key -> API name and version), kept apart from the
// client's on purpose.
struct Api {
  std::string name;
  std::string version;
};
const std::map<std::string, Api> kApis = {
    {"sold", {"mtop.corvel.idle.trade.sold.get", "6.0"}},
    {"staff", {"mtop.corvel.idlemessage.customers.info.get", "1.0"}},
    {"items", {"mtop.corvel.idle.item.management.query", "1.0"}},
    {"order", {"mtop.corvel.idle.trade.full.info", "5.0"}},
    {"delay", {"mtop.corvel.idle.trade.seller.delay.confirm", "1.0"}},
    {"polish", {"mtop.corvel.idle.item.polish", "2.0"}},
    {"remind", {"com.corvel.idle.trade.consign.remind", "1.0"}},
    {"im_user", {"mtop.corvel.idlemessage.user.query", "1.0"}},
    {"profile", {"mtop.idle.web.user.page.nav", "1.0"}},
    {"customer", {"mtop.idle.web.user.page.head", "1.0"}},
    {"im_token", {"mtop.corvel.idlemessage.pc.login.token", "1.0"}},
    {"sessions", {"mtop.corvel.idlemessage.pc.session.sync", "3.0"}},
    {"messages", {"mtop.corvel.idlemessage.pc.message.sync", "1.0"}},
    {"headinfo", {"mtop.idle.trade.pc.message.headinfo", "1.0"}},
    {"clear_unread", {"mtop.corvel.idlemessage.pc.session.unread.clean", "1.0"}},
    {"clear_system_unread", {"mtop.corvel.idlemessage.pc.systems.unread.clean", "1.0"}},
};

bool known_api(const std::string& name, const std::string& version) {
  for (const auto& [key, api] : kApis) {
    if (api.name == name && api.version == version) return true;
  }
  return false;
}

const std::array<const char*, 9> kQueryOrder = {"jsv", "appKey", "t", "sign", "api", "v", "type", "dataType", "accountSite"};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    std::size_t amp = s.find('&');
    std::string_view part = s.substr(0, amp);
    std::size_t eq = part.find('=');
    out.emplace_back(form_decode(part.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

std::map<std::string, std::string> cookie_pairs(std::string_view header) {
  std::map<std::string, std::string> out;
  while (!header.empty()) {
    std::size_t semi = header.find("; ");
    std::string_view part = header.substr(0, semi);
    std::size_t eq = part.find('=');
    if (eq != std::string_view::npos) out[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 2);
  }
  return out;
}

std::string envelope(const std::vector<std::string>& codes, const json* data) {
  json body = {{"api", "fake"}, {"v", "1.0"}, {"ret", codes}};
  if (data) body["data"] = *data;
  return body.dump();
}

}  // namespace

std::vector<std::string> GatewayCall::query_keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : query) keys.push_back(k);
  return keys;
}

std::string GatewayCall::query_value(const std::string& key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return {};
}

json FakeGateway::harness_settings() const {
  json resolve = json::object();
  for (const auto& [from, to] : settings_.resolve) resolve[from] = to;
  return {{"caFile", settings_.ca_file}, {"resolve", resolve}};
}

FakeGateway::FakeGateway(Settings base) : settings_(std::move(base)) {
  HttpServer::Options options;
  options.tls = true;
  options.hostnames = {settings_.gateway_host, settings_.upload_host};
  server_ = std::make_unique<HttpServer>([this](const RecordedRequest& r) { return answer(r); }, options);
  settings_.ca_file = TestCa::shared().ca_file();
  settings_.resolve[settings_.gateway_host + ":443"] = server_->address();
  settings_.resolve[settings_.upload_host + ":443"] = server_->address();
}

namespace {
constexpr const char* kUploadPath = "/api/upload.api";
}

void FakeGateway::push_upload(Reply reply) {
  std::lock_guard g(mutex_);
  queued_uploads_.push_back(std::move(reply));
}

void FakeGateway::on_upload(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard g(mutex_);
  upload_handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeGateway::uploads() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->requests()) {
    if (r.path() == kUploadPath) out.push_back(std::move(r));
  }
  return out;
}

FakeGateway::~FakeGateway() { server_.reset(); }

void FakeGateway::push(const std::string& api, Reply reply) {
  std::lock_guard g(mutex_);
  queued_[api_of(api)].push_back(std::move(reply));
}

void FakeGateway::on(const std::string& api, Handler handler) {
  std::lock_guard g(mutex_);
  handlers_[api_of(api)] = std::move(handler);
}

void FakeGateway::set_jar(const std::string& cookie2, const std::string& token, bool renew) {
  std::lock_guard g(mutex_);
  jars_[cookie2] = Jar{token, renew};
}

GatewayCall FakeGateway::parse(const RecordedRequest& request) const {
  GatewayCall call;
  call.request = request;
  std::string path = request.path();
  // "/h5/<api>/<version>/"
  if (path.rfind("/h5/", 0) == 0 && path.size() > 4 && path.back() == '/') {
    std::string rest = path.substr(4, path.size() - 5);
    std::size_t slash = rest.find('/');
    call.api = rest.substr(0, slash);
    if (slash != std::string::npos) call.version = rest.substr(slash + 1);
  }
  call.query = form_pairs(request.query());
  call.cookies = cookie_pairs(request.header("Cookie").value_or(""));
  for (const auto& [k, v] : form_pairs(request.body)) {
    if (k == "data") call.data_text = v;
  }
  call.data = json::parse(call.data_text, nullptr, false);
  if (call.data.is_discarded()) call.data = nullptr;
  auto tk = call.cookies.find("_m_h5_tk");
  if (tk != call.cookies.end()) call.token = tk->second.substr(0, tk->second.find('_'));

  auto keys = call.query_keys();
  call.query_order_ok = keys.size() == kQueryOrder.size();
  for (std::size_t i = 0; call.query_order_ok && i < keys.size(); ++i) call.query_order_ok = keys[i] == kQueryOrder[i];
  std::string expected =
      crypto::md5_hex(call.token + "&" + call.query_value("t") + "&" + settings_.gateway_app_key + "&" + call.data_text);
  call.sign_ok = call.query_value("sign") == expected && call.query_value("appKey") == settings_.gateway_app_key &&
                 call.query_value("api") == call.api && call.query_value("v") == call.version;
  call.api_ok = known_api(call.api, call.version);
  return call;
}

Reply FakeGateway::answer(const RecordedRequest& request) {
  if (request.path() == kUploadPath) {
    std::function<Reply(const RecordedRequest&)> handler;
    {
      std::lock_guard g(mutex_);
      if (!queued_uploads_.empty()) {
        Reply r = std::move(queued_uploads_.front());
        queued_uploads_.pop_front();
        return r;
      }
      handler = upload_handler_;
    }
    if (handler) return handler(request);
    return Reply::json(R"({"object":{"url":"//img.pellowcdn.example/chat/upload.png"}})");
  }
  GatewayCall call = parse(request);
  if (!call.query_order_ok || !call.sign_ok || request.method != "POST") {
    return Reply::json(envelope({"FAIL_SYS_ILLEGAL_SIGN::签名错误"}, nullptr));
  }
  if (!call.api_ok) return Reply::json(envelope({"FAIL_SYS_API_NOT_FOUNDED::API不存在"}, nullptr));
  Handler handler;
  {
    std::lock_guard g(mutex_);
    auto c2 = call.cookies.find("cookie2");
    if (c2 != call.cookies.end()) {
      auto jar = jars_.find(c2->second);
      if (jar != jars_.end() && jar->second.token != call.token) {
        HeaderList headers;
        if (jar->second.renew) {
          headers.emplace_back("Set-Cookie", "_m_h5_tk=" + jar->second.token +
                                                 "_1700000000000; Path=/; Domain=.pellow.example; Max-Age=86400");
        }
        Reply r = Reply::json(envelope({"FAIL_SYS_TOKEN_EXOIRED::令牌过期"}, nullptr));
        for (auto& h : headers) r.headers.push_back(h);
        return r;
      }
    }
    auto q = queued_.find(call.api);
    if (q != queued_.end() && !q->second.empty()) {
      Reply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    auto h = handlers_.find(call.api);
    if (h != handlers_.end()) handler = h->second;
  }
  if (handler) return handler(call);
  return ok(json::object());
}

std::vector<GatewayCall> FakeGateway::calls() const {
  std::vector<GatewayCall> out;
  for (const auto& r : server_->requests()) {
    if (r.path() != kUploadPath) out.push_back(parse(r));
  }
  return out;
}

std::size_t FakeGateway::bad_calls() const {
  std::size_t n = 0;
  for (const auto& c : calls()) n += (!c.query_order_ok || !c.sign_ok || !c.api_ok) ? 1 : 0;
  return n;
}

Reply FakeGateway::ok(const json& data, HeaderList headers) {
  Reply r = Reply::json(envelope({"SUCCESS::调用成功"}, &data));
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

Reply FakeGateway::ok_without_data(HeaderList headers) {
  Reply r = Reply::json(envelope({"SUCCESS::调用成功"}, nullptr));
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

Reply FakeGateway::ret(std::vector<std::string> codes, HeaderList headers) {
  Reply r = Reply::json(envelope(codes, nullptr));
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

std::string FakeGateway::api_of(const std::string& key) {
  auto it = kApis.find(key);
  return it == kApis.end() ? key : it->second.name;
}

}  // namespace tandrel::fakes
