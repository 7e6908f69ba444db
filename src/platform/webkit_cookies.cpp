// Cookies of a window's web view, written and read through its cookie manager.
#include "webkit_shell_impl.hpp"

#include <libsoup/soup.h>

#include <memory>

namespace tandrel {

using webkit_detail::gerror_text;

namespace {

struct CookieJob {
  WebKitCookieManager* manager = nullptr;
  std::vector<Cookie> cookies;
  std::size_t next = 0;
  std::function<void(Status)> set_done;
  std::function<void(Result<std::vector<Cookie>>)> read_done;
  ~CookieJob() {
    if (manager) g_object_unref(manager);
  }
};

void add_next_cookie(std::unique_ptr<CookieJob> job);

void on_cookie_added(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieJob> job(static_cast<CookieJob*>(data));
  GError* error = nullptr;
  if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
    auto done = std::move(job->set_done);
    done(fail("无法写入网页Cookie：" + gerror_text(error)));
    return;
  }
  add_next_cookie(std::move(job));
}

void add_next_cookie(std::unique_ptr<CookieJob> job) {
  if (job->next >= job->cookies.size()) {
    auto done = std::move(job->set_done);
    done(Status{});
    return;
  }
  const Cookie& c = job->cookies[job->next++];
  SoupCookie* cookie = soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(),
                                       c.path.empty() ? "/" : c.path.c_str(), -1);
  soup_cookie_set_http_only(cookie, c.http_only);
  // The windows that get cookies from the program show https pages only; a
  // plain-http address must never carry them in clear text.
  soup_cookie_set_secure(cookie, TRUE);
  WebKitCookieManager* manager = job->manager;
  webkit_cookie_manager_add_cookie(manager, cookie, nullptr, on_cookie_added, job.release());
  soup_cookie_free(cookie);
}

void on_cookies_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieJob> job(static_cast<CookieJob*>(data));
  GError* error = nullptr;
  GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error) {
    job->read_done(fail("无法读取网页Cookie：" + gerror_text(error)));
    return;
  }
  std::vector<Cookie> out;
  for (GList* l = list; l; l = l->next) {
    auto* c = static_cast<SoupCookie*>(l->data);
    Cookie k;
    k.name = soup_cookie_get_name(c) ? soup_cookie_get_name(c) : "";
    k.value = soup_cookie_get_value(c) ? soup_cookie_get_value(c) : "";
    k.domain = soup_cookie_get_domain(c) ? soup_cookie_get_domain(c) : "";
    k.path = soup_cookie_get_path(c) ? soup_cookie_get_path(c) : "/";
    k.http_only = soup_cookie_get_http_only(c);
    k.secure = soup_cookie_get_secure(c);
    // A Max-Age arrives folded into the expiry.
    if (GDateTime* expires = soup_cookie_get_expires(c)) k.expires = g_date_time_to_unix(expires);
    out.push_back(std::move(k));
  }
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  job->read_done(std::move(out));
}

WebKitCookieManager* cookie_manager_of(WebKitWebView* view) {
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view);
  if (!data) return nullptr;
  WebKitCookieManager* m = webkit_website_data_manager_get_cookie_manager(data);
  return m ? WEBKIT_COOKIE_MANAGER(g_object_ref(m)) : nullptr;
}

}  // namespace

void WebKitShell::set_cookies(const std::string& label, std::vector<Cookie> cookies,
                              std::function<void(Status)> done) {
  Window* w = find(label);
  if (!w) return done(fail("窗口不存在：" + label));
  for (const auto& c : cookies)
    if (c.name.empty() || c.domain.empty()) return done(fail("Cookie 缺少名称或域名"));
  auto job = std::make_unique<CookieJob>();
  job->manager = cookie_manager_of(w->view);
  if (!job->manager) return done(fail("无法访问网页Cookie"));
  job->cookies = std::move(cookies);
  job->set_done = std::move(done);
  add_next_cookie(std::move(job));
}

void WebKitShell::read_cookies(const std::string& label, std::function<void(Result<std::vector<Cookie>>)> done) {
  Window* w = find(label);
  if (!w) return done(fail("窗口不存在：" + label));
  auto job = std::make_unique<CookieJob>();
  job->manager = cookie_manager_of(w->view);
  if (!job->manager) return done(fail("无法访问网页Cookie"));
  job->read_done = std::move(done);
  WebKitCookieManager* manager = job->manager;
  webkit_cookie_manager_get_all_cookies(manager, nullptr, on_cookies_read, job.release());
}

}  // namespace tandrel
