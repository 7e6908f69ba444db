// The shell's fixed configuration: identity, the main window, the content
// security policy with the script hashes, and which windows get the page API.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action.hpp"
#include "core/config.hpp"
#include "platform/shell.hpp"

namespace tandrel::shell_config {

inline constexpr std::string_view kPackageName = "pellow-assistant";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kIndexPath = "/index.html";
inline constexpr std::string_view kIndexUrl = "tandrel://localhost/index.html";
inline constexpr std::size_t kConfigStackBytes = 8u * 1024u * 1024u;

struct Capability {
  std::string identifier;             // "pellow-assistant"
  std::vector<std::string> windows;   // label patterns; "*" matches any rest
  bool remote = false;                // local to the application only
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  WindowSpec main_window;
  // The whole policy line, script hashes included, as sent with every page.
  std::string csp;
  std::vector<std::string> script_hashes;
  // Per HTML page, the hashes of its inline scripts (none today).
  std::map<std::string, std::vector<std::string>> page_hashes;
  Capability capability;
  bool global_script = true;  // app windows get the page bridge
};

// The policy line: directives in their fixed order, `hashes` appended to
// script-src, each image-CDN domain admitted bare and with every subdomain.
std::string content_security_policy(const std::vector<std::string>& image_cdn_domains,
                                    std::span<const std::string_view> hashes);

// Builds the configuration from the compiled-in settings and the embedded files.
Result<Config> generate(const Settings& settings);

// Runs `generate` on a thread of its own with an 8 MiB stack and waits for it.
// Fails with the thread's error when the thread cannot be started, and then
// sets *thread_failed, so the caller can tell that from a failed configuration.
Result<Config> generate_on_own_thread(const Settings& settings, bool* thread_failed = nullptr);

// Whether the capability covers this window label ("main" and "chat-*").
bool grants_page_api(const Capability& capability, std::string_view label);

// Whether `url` is under the app origin (scheme "tandrel", host "localhost");
// port and path are not looked at.
bool is_app_url(std::string_view url);
// Whether the scheme and authority of an address parse at all.
bool parses_as_url(std::string_view url);

}  // namespace tandrel::shell_config
