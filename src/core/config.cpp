/*
 * Overlays a JSON object of settings on a base Settings value. A table ties each accepted key to a
 * reader bound to one Settings member; settings_from_json walks the object, finds the reader for
 * each key and lets it check the type and store the value. The first unknown key or refused value
 * ends the walk. Calls share no state, since the table is built anew each time.
 */
#include "core/config.hpp"

#include <functional>

#include "platform/json.hpp"

namespace tandrel {

namespace {

Fail wrong_type(const std::string& key) { return fail("设置项 " + key + " 的类型不正确"); }

Status read_string(const json& v, const std::string& key, std::string& out) {
  if (!v.is_string()) return wrong_type(key);
  out = v.get<std::string>();
  return {};
}

Status read_strings(const json& v, const std::string& key, std::vector<std::string>& out) {
  if (!v.is_array()) return wrong_type(key);
  // Collected aside and moved over `out` at the end, so a bad item leaves `out` as it was. The new
  // list replaces the base's list; it does not extend it.
  std::vector<std::string> list;
  for (const auto& item : v) {
    if (!item.is_string()) return wrong_type(key);
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

Status read_ms(const json& v, const std::string& key, std::int64_t& out) {
  auto n = jsonutil::as_int64(v);
  // A negative duration is reported as a wrong type; zero passes.
  if (!n || *n < 0) return wrong_type(key);
  out = *n;
  return {};
}

Status read_resolve(const json& v, const std::string& key, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return wrong_type(key);
  // Replaces the whole map as read_strings does, so an empty object clears the base's entries.
  std::map<std::string, std::string> map;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string()) return wrong_type(key);
    map[it.key()] = it->get<std::string>();
  }
  out = std::move(map);
  return {};
}

}  // namespace

Result<Settings> settings_from_json(const json& overrides, Settings base) {
  if (!overrides.is_object()) return fail("设置必须是一个 JSON 对象");
  using Reader = std::function<Status(const json&, const std::string&, Settings&)>;
  auto str = [](std::string Settings::*m) -> Reader {
    // The member pointer is captured by value because the reader outlives this factory call;
    // str(&Settings::chat_host) gives a reader that writes s.chat_host.
    return [m](const json& v, const std::string& k, Settings& s) { return read_string(v, k, s.*m); };
  };
  auto strs = [](std::vector<std::string> Settings::*m) -> Reader {
    return [m](const json& v, const std::string& k, Settings& s) { return read_strings(v, k, s.*m); };
  };
  auto ms = [](std::int64_t Settings::*m) -> Reader {
    return [m](const json& v, const std::string& k, Settings& s) { return read_ms(v, k, s.*m); };
  };
  // A new setting needs a row here, or its key is refused as unknown.
  const std::map<std::string, Reader> readers = {
      {"gatewayHost", str(&Settings::gateway_host)},
      {"webOrigin", str(&Settings::web_origin)},
      {"webDomain", str(&Settings::web_domain)},
      {"gatewayAppKey", str(&Settings::gateway_app_key)},
      {"chatHost", str(&Settings::chat_host)},
      {"chatAppKey", str(&Settings::chat_app_key)},
      {"uploadHost", str(&Settings::upload_host)},
      {"imageCdnDomains", strs(&Settings::image_cdn_domains)},
      {"loginDomains", strs(&Settings::login_domains)},
      {"loginCookieHosts", strs(&Settings::login_cookie_hosts)},
      {"backendBaseUrl", str(&Settings::backend_base_url)},
      {"tenantHost", str(&Settings::tenant_host)},
      {"wechatHosts", strs(&Settings::wechat_hosts)},
      {"updatePlatformKey", str(&Settings::update_platform_key)},
      {"caFile", str(&Settings::ca_file)},
      {"resolve", [](const json& v, const std::string& k, Settings& s) { return read_resolve(v, k, s.resolve); }},
      {"httpTimeoutMs", ms(&Settings::http_timeout_ms)},
      {"chatConnectTimeoutMs", ms(&Settings::chat_connect_timeout_ms)},
      {"chatReplyTimeoutMs", ms(&Settings::chat_reply_timeout_ms)},
      {"loginWatchLimitMs", ms(&Settings::login_watch_limit_ms)},
      {"loginPollMs", ms(&Settings::login_poll_ms)},
      {"syncIntervalMs", ms(&Settings::sync_interval_ms)},
      {"updateFeedTimeoutMs", ms(&Settings::update_feed_timeout_ms)},
  };
  // Readers write into this local value, so a failure halfway never hands the caller partly
  // changed settings.
  Settings out = std::move(base);
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    auto reader = readers.find(it.key());
    if (reader == readers.end()) return fail("未知的设置项 " + it.key());
    auto r = reader->second(*it, it.key(), out);
    if (!r) return r.failure();
  }
  return out;
}

}  // namespace tandrel
