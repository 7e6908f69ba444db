// GET /downloads/latest.json (the update feed, no authorisation) and the
// /downloads page that the program opens in the browser. Until a release is
// published the feed describes the version this server was built with, so a
// program of that version hears that it is up to date rather than an error.
#include <memory>

#include "release_store.hpp"
#include "routes.hpp"

namespace tandrel::backend {

namespace {

std::string esc(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

json feed_json(const Release& r) {
  json platforms = json::object();
  for (const auto& [key, url] : r.platforms) platforms[key] = {{"url", url}};
  return json{{"version", r.version}, {"notes", r.notes}, {"platforms", std::move(platforms)},
              {"publishedAt", r.published_at}};
}

std::string page(const std::optional<Release>& r) {
  std::string html =
      "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Tandrel 下载</title>"
      "<style>body{font-family:sans-serif;max-width:40rem;margin:3rem auto;padding:0 1rem;color:#2b2a28}"
      "pre{white-space:pre-wrap;background:#f6f3ec;padding:1rem;border-radius:8px}</style></head><body>"
      "<h1>Tandrel 下载</h1>";
  if (!r) return html + "<p>暂无可下载的版本。</p></body></html>";
  html += "<p>最新版本 " + esc(r->version) + "</p><ul>";
  for (const auto& [key, url] : r->platforms)
    html += "<li><a href=\"" + esc(url) + "\" rel=\"noopener noreferrer\">" + esc(key) + "</a></li>";
  html += "</ul>";
  if (!r->notes.empty()) html += "<h2>更新说明</h2><pre>" + esc(r->notes) + "</pre>";
  return html + "</body></html>";
}

}  // namespace

void register_release_routes(Router& router, Context& context) {
  auto opened = ReleaseStore::open(context.db());
  if (!opened) throw std::runtime_error("release table: " + opened.error());
  std::shared_ptr<ReleaseStore> store = std::move(*opened);
  // Notes of at most 8000 characters, escaped, and the platform addresses.
  constexpr RouteRules kRelease{.answer_limit = 256 * 1024};
  router.add("GET", "/downloads/latest.json", [store](const Request&) {
    auto latest = store->latest();
    if (!latest) return json_response(500, json{{"error", "internal"}});
    const json feed = *latest ? feed_json(**latest)
                              : json{{"version", TANDREL_BUILT_VERSION}, {"notes", ""}, {"platforms", json::object()}};
    Response r = json_response(200, feed);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }, kRelease);
  router.add("GET", "/downloads", [store](const Request&) {
    auto latest = store->latest();
    if (!latest) return json_response(500, json{{"error", "internal"}});
    return html_response(200, page(*latest));
  }, kRelease);
}

Status publish_release(Context& context, std::string version, std::string notes,
                       const std::map<std::string, std::string>& platforms) {
  auto release = checked_release(std::move(version), std::move(notes), platforms, context.now());
  if (!release) return release.failure();
  auto store = ReleaseStore::open(context.db());
  if (!store) return store.failure();
  return (*store)->publish(*release);
}

}  // namespace tandrel::backend
