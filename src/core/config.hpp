// Every compiled-in setting: identity, marketplace and backend addresses, keys
// and deadlines. Components take the Settings they need as an argument.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/action.hpp"

#ifndef TANDREL_BACKEND_BASE_URL
#define TANDREL_BACKEND_BASE_URL "http://127.0.0.1:47800"
#endif

namespace tandrel {

inline constexpr std::string_view kProductName = "Tandrel";
inline constexpr std::string_view kAppVersion = "0.1.2";
inline constexpr std::string_view kAppIdentifier = "local.pellow.assistant";
inline constexpr std::string_view kAppScheme = "tandrel";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "tandrel://localhost";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Version/18.0 Safari/605.1.15";

struct Settings {
  // Marketplace.
  std::string gateway_host = "h5api.m.pellow.example";
  std::string web_origin = "https://www.pellow.example";
  std::string web_domain = ".pellow.example";
  std::string gateway_app_key = "34839810";
  std::string chat_host = "wss-chat.pellow.example";
  std::string chat_app_key = "444e9908a51d1cb236a27862abc769c9";
  std::string upload_host = "upload.pellow.example";
  std::vector<std::string> image_cdn_domains = {"img.pellowcdn.example", "pic.pellowcdn.example"};
  // The web domain, the group's shopping platform and its payment service.
  std::vector<std::string> login_domains = {"pellow.example", "pellowmall.example", "pellowpay.example"};
  // Best rank first: the gateway host, the web domain, the web origin's host.
  std::vector<std::string> login_cookie_hosts = {"h5api.m.pellow.example", "pellow.example", "www.pellow.example"};
  // Maker's backend and identity service.
  // Scheme, host and port, no trailing slash; chosen when the build is configured.
  std::string backend_base_url = TANDREL_BACKEND_BASE_URL;
  std::string tenant_host = "login.tandrel.example";
  std::vector<std::string> wechat_hosts = {"open.weixin.example", "login.weixin.example"};
  std::string update_platform_key = "linux-x64";

  // Trust and routing (tests only): a PEM file trusted instead of the system
  // store, and "host:port" -> "127.0.0.1:port" overrides like curl's --connect-to.
  std::string ca_file;
  std::map<std::string, std::string> resolve;

  // Deadlines in milliseconds.
  std::int64_t http_timeout_ms = 20000;
  std::int64_t chat_connect_timeout_ms = 15000;
  std::int64_t chat_reply_timeout_ms = 18000;
  std::int64_t login_watch_limit_ms = 600000;
  std::int64_t login_poll_ms = 1000;
  std::int64_t sync_interval_ms = 60000;
  std::int64_t update_feed_timeout_ms = 10000;
};

// Applies a test settings object (camelCase keys, each optional) over `base`.
// Unknown keys and wrongly typed values fail with a text naming the key.
Result<Settings> settings_from_json(const json& overrides, Settings base = {});

}  // namespace tandrel
