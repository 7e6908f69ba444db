#include "maker/marketing.hpp"

#include "maker/backend_request.hpp"
#include "maker/product_auth.hpp"
#include "maker/update.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace tandrel::marketing {

namespace {

bool id_matches(const json& banner, const std::optional<std::string>& wanted) {
  if (!wanted) return true;
  auto id = banner.find("id");
  return id != banner.end() && id->is_string() && id->get<std::string>() == *wanted;
}

std::string action_path(const std::string& action) {
  if (action == "marketing_admin_get") return "/v1/admin/home-banner";
  if (action == "marketing_admin_save") return "/v1/admin/home-banner";
  return "/v1/home/banner";
}

}  // namespace

std::optional<json> choose_banner(const json& reply, const json& payload) {
  std::optional<std::string> wanted;
  if (payload.is_object()) {
    auto id = payload.find("bannerId");
    if (id != payload.end() && id->is_string()) wanted = id->get<std::string>();
  }
  if (!reply.is_object()) return std::nullopt;
  auto list = reply.find("banners");
  if (list != reply.end() && list->is_array()) {
    // Without a wanted id the first element counts, whatever it is.
    if (!wanted) return list->empty() ? std::nullopt : std::optional<json>(list->front());
    for (const auto& banner : *list)
      if (banner.is_object() && id_matches(banner, wanted)) return banner;
    return std::nullopt;
  }
  auto one = reply.find("banner");
  if (one != reply.end() && one->is_object() && id_matches(*one, wanted)) return *one;
  return std::nullopt;
}

Task<ActionResult> handle_marketing(App& app, service::State& state, std::string action, json payload) {
  auto session = product_auth::current_session(state.store());
  if (!session) co_return session.failure();
  if (!*session) {
    if (action == "marketing_banner") co_return json{{"banner", nullptr}};
    co_return fail("请先登录");
  }

  maker::BackendRequest request;
  request.token = (*session)->token;
  request.path = action_path(action);
  if (action == "marketing_admin_save") {
    request.method = "PUT";
    request.body = payload;
  }
  auto reply = co_await maker::backend_send(app, state, std::move(request));

  const long status = maker::reply_status(reply);
  if (status == 0) co_return fail("暂时无法连接运营服务");
  if (status == 409) co_return fail("Banner 已被更新，请关闭后重新打开编辑");
  if (status == 403) co_return fail("此账号没有运营管理权限");
  if (!maker::is_success(status)) co_return fail("运营配置未保存，请检查链接、图片和时间");
  auto body = maker::reply_json(reply);
  if (!body) co_return fail("运营服务响应无效");
  if (action != "marketing_open") co_return std::move(*body);

  auto banner = choose_banner(*body, payload);
  if (!banner) co_return fail("此活动已下架或已过期");
  const std::string href = banner->is_object() ? json_str(*banner, "href") : std::string();
  if (href.empty()) co_return fail("此活动已下架或没有链接");
  auto link = url::normalised_https_link(href);
  if (!link) co_return fail("活动链接无效");
  const bool launched = co_await updates::launch(app, *link);
  if (!launched) co_return fail("无法打开活动链接");
  co_return json{{"ok", true}};
}

}  // namespace tandrel::marketing
