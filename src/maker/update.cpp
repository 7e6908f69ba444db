/*
 * Fetches the backend's release feed, compares its version with the running program's and reports
 * whether a newer build exists for this platform. Opening the download page is a separate action
 * that uses only the configured base URL, so nothing in the feed decides which address is
 * launched.
 */
#include "maker/update.hpp"

#include "core/config.hpp"
#include "maker/backend_request.hpp"
#include "platform/text.hpp"

namespace tandrel::updates {

namespace {

// Whether the feed offers a build for the platform this program runs on.
bool has_platform(const json& feed, const std::string& key) {
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return false;
  auto entry = platforms->find(key);
  return entry != platforms->end() && entry->is_object();
}

// A version that cannot be parsed, on either side, means no update rather than an error, and so
// does an equal one. The platform is looked up last, so a newer release without a build for it is
// not offered.
bool newer_for_platform(const json& feed, const std::string& version, const std::string& platform) {
  auto theirs = parse_version(version);
  auto ours = parse_version(kAppVersion);
  if (!theirs || !ours || *theirs <= *ours) return false;
  return has_platform(feed, platform);
}

}  // namespace

Task<ActionResult> app_update_check(App& app, service::State& state) {
  maker::BackendRequest request;
  request.path = "/downloads/latest.json";
  request.timeout_ms = app.settings().update_feed_timeout_ms;
  request.max_body = kFeedLimitBytes;
  auto reply = co_await maker::backend_send(app, state, std::move(request));

  if (auto* error = std::get_if<HttpError>(&reply)) {
    // The status decides before the body: a failure after a refusal is still a refusal.
    if (error->status == 0) co_return fail("暂时无法检查更新，请稍后重试");
    // A 500 whose body was also too large is reported as the service being unavailable; only a
    // success status lets the size or read failure show.
    if (!maker::is_success(error->status)) co_return fail("更新服务暂不可用，请稍后重试");
    if (error->kind == HttpError::kTooLarge) co_return fail("更新信息过大");
    co_return fail("更新信息读取失败");
  }
  const auto& response = std::get<HttpResponse>(reply);
  if (!maker::is_success(response.status)) co_return fail("更新服务暂不可用，请稍后重试");
  auto feed = maker::parse_body(response.body);
  if (!feed) co_return fail("更新信息格式无效");

  std::string version, notes;
  bool available = false;
  // Valid JSON that is not an object, such as [], still answers successfully, with empty version
  // and notes and available false.
  if (feed->is_object()) {
    version = json_str(*feed, "version");
    notes = text::cut_code_points(json_str(*feed, "notes"), kNotesLimit);
    available = newer_for_platform(*feed, version, app.settings().update_platform_key);
  }
  co_return json{{"currentVersion", std::string(kAppVersion)},
                 {"version", std::move(version)},
                 {"available", available},
                 {"notes", std::move(notes)}};
}

Task<bool> launch(App& app, std::string uri) {
  // The closure holds a raw pointer to the shell and runs on another thread, so the app must
  // outlive this task. The uri is moved in and belongs to the closure.
  Shell* shell = &app.shell();
  co_return co_await run_blocking(app.runtime(), [shell, uri = std::move(uri)] { return shell->launch(uri); });
}

Task<ActionResult> app_update_open(App& app) {
  const bool launched = co_await launch(app, app.settings().backend_base_url + "/downloads");
  if (!launched) co_return fail("无法打开下载页面");
  co_return json{{"ok", true}};
}

}  // namespace tandrel::updates
