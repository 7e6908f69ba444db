#include "app/shell_config.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <optional>

#include <boost/url/parse.hpp>

#include "core/assets.hpp"
#include "platform/text.hpp"

namespace tandrel::shell_config {

std::string content_security_policy(const std::vector<std::string>& image_cdn_domains,
                                    std::span<const std::string_view> hashes) {
  std::string script = "script-src 'self'";
  for (auto h : hashes) {
    if (h.empty()) continue;
    script += ' ';
    script += h;
  }
  std::string img = "img-src 'self' data:";
  for (const auto& d : image_cdn_domains) {
    img += " https://" + d;
    img += " https://*." + d;
  }
  // Our bridge is a script-message channel, so no IPC origin is listed
  // beside data: and ipc:.
  return "default-src 'self'; " + script + "; style-src 'self'; " + img +
         "; connect-src data: ipc:; object-src 'none'; base-uri 'none'; frame-src 'none'";
}

Result<Config> generate(const Settings& settings) {
  Config c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kAppVersion);
  c.identifier = std::string(kAppIdentifier);
  c.package_name = std::string(kPackageName);

  WindowSpec& w = c.main_window;
  w.label = std::string(kMainLabel);
  w.url = std::string(kIndexUrl);
  w.title = c.product_name;
  w.width = 1380;
  w.height = 900;
  w.min_width = 1050;
  w.min_height = 700;
  w.bridge = true;
  w.ephemeral = false;
  w.background = "#f5f6f8";

  if (!assets::find(kIndexPath)) return fail("内置页面缺失：/index.html");
  auto hashes = assets::script_hashes();
  for (auto h : hashes)
    if (!h.empty()) c.script_hashes.emplace_back(h);
  c.csp = content_security_policy(settings.image_cdn_domains, hashes);
  c.page_hashes[std::string(kIndexPath)] = {};

  c.capability.identifier = c.package_name;
  c.capability.windows = {"main", "chat-*"};
  c.capability.remote = false;
  c.global_script = true;
  return c;
}

Result<Config> generate_on_own_thread(const Settings& settings, bool* thread_failed) {
  if (thread_failed) *thread_failed = false;
  auto no_thread = [thread_failed](int rc) -> Result<Config> {
    if (thread_failed) *thread_failed = true;
    return fail(std::string("无法创建配置线程：") + std::strerror(rc));
  };
  struct Job {
    const Settings* settings;
    std::optional<Result<Config>> out;
  } job{&settings, std::nullopt};

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return no_thread(rc);
  int rc = pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  if (rc == 0)
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto* j = static_cast<Job*>(p);
          try {
            j->out.emplace(generate(*j->settings));
          } catch (const std::exception& e) {
            j->out.emplace(fail(std::string("生成配置失败：") + e.what()));
          }
          return nullptr;
        },
        &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return no_thread(rc);
  pthread_join(thread, nullptr);
  if (!job.out) return fail("生成配置失败");
  return std::move(*job.out);
}

bool grants_page_api(const Capability& capability, std::string_view label) {
  for (const auto& pattern : capability.windows) {
    std::string_view p = pattern;
    if (!p.empty() && p.back() == '*') {
      p.remove_suffix(1);
      if (label.substr(0, p.size()) == p) return true;
    } else if (label == p) {
      return true;
    }
  }
  return false;
}

namespace {

// Only scheme and authority decide the origin. A page's own address may carry
// characters in its path, query or fragment ("|", "^", "{") that a strict URI
// parser refuses, so those parts are cut off before parsing.
std::string_view origin_part(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return url;
  const auto end = url.find_first_of("/?#", colon + 3);
  return end == std::string_view::npos ? url : url.substr(0, end);
}

}  // namespace

bool parses_as_url(std::string_view url) { return boost::urls::parse_uri(origin_part(url)).has_value(); }

bool is_app_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(origin_part(url));
  if (!parsed) return false;
  // A scheme has no case; the host of our own scheme is kept as written.
  return text::ascii_iequals(parsed->scheme(), kAppScheme) && parsed->has_authority() && parsed->encoded_host() == kAppHost;
}

}  // namespace tandrel::shell_config
