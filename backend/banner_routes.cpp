// GET /v1/home/banner for every signed-in user; GET and PUT
// /v1/admin/home-banner for operators only (the role on the user record).
#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "banner_store.hpp"
#include "input_rules.hpp"
#include "routes.hpp"

namespace tandrel::backend {

namespace {

Response internal() { return json_response(500, json{{"error", "internal"}}); }

json admin_json(const BannerConfig& c) {
  return json{{"banners", c.banners}, {"intervalSeconds", c.interval_seconds}, {"version", c.version},
              {"updatedAt", c.updated_at}};
}

class Banners {
 public:
  Banners(Context& ctx, std::unique_ptr<BannerStore> store) : ctx_(ctx), store_(std::move(store)) {}

  // What the home page shows: enabled banners that have not ended yet. The
  // page itself holds back those that have not started. With pictures inline
  // the answer runs to a megabyte, so it is built once per saved version (and
  // again when a shown banner ends) and every caller is sent the same bytes.
  Response home(const Request& req) {
    auto who = ctx_.bearer(req);
    if (!who) return unauthorized();
    auto version = store_->version();
    if (!version) return internal();
    const auto now = ctx_.now();
    std::lock_guard lock(home_mutex_);
    if (home_ && home_version_ == *version && now < home_until_) return shared_json_response(home_);
    auto config = store_->read();
    if (!config) return internal();
    json shown = json::array();
    std::int64_t until = std::numeric_limits<std::int64_t>::max();
    for (const auto& b : config->banners) {
      if (!b.is_object() || b.value("enabled", true) == false) continue;
      if (b.contains("endsAt") && b["endsAt"].is_number_integer()) {
        const auto ends = b["endsAt"].get<std::int64_t>();
        if (ends <= now) continue;
        until = std::min(until, ends);
      }
      shown.push_back(b);
    }
    home_ = std::make_shared<const std::string>(
        json{{"banners", std::move(shown)}, {"intervalSeconds", config->interval_seconds}}.dump(
            -1, ' ', false, json::error_handler_t::replace));
    home_version_ = config->version;
    home_until_ = until;
    return shared_json_response(home_);
  }

  Response admin_get(const Request& req) {
    std::optional<Response> refused = operator_check(req);
    if (refused) return *refused;
    auto config = store_->read();
    if (!config) return internal();
    return json_response(200, admin_json(*config));
  }

  // Body {banners, intervalSeconds (3..30, optional), version (the one read)}.
  Response admin_save(const Request& req) {
    std::optional<Response> refused = operator_check(req);
    if (refused) return *refused;
    auto body = json_object_body(req);
    if (!body) return invalid_request();
    for (auto it = body->begin(); it != body->end(); ++it) {
      if (it.key() != "banners" && it.key() != "intervalSeconds" && it.key() != "version") return invalid_request();
    }
    auto banners = checked_banners(member(*body, "banners"));
    if (!banners) return invalid_request();
    std::int64_t interval = 5;
    if (const json v = member(*body, "intervalSeconds"); !v.is_null()) {
      auto n = whole_number(v);
      if (!n || *n < 3 || *n > 30) return invalid_request();
      interval = *n;
    }
    auto expected = whole_number(member(*body, "version"));
    if (!expected) return invalid_request();
    auto who = ctx_.bearer(req);
    if (!who) return unauthorized();
    auto saved = store_->replace(std::move(*banners), interval, *expected, who->user_id, ctx_.now());
    if (!saved) return internal();
    if (!*saved) return json_response(409, json{{"error", "version_conflict"}});
    return json_response(200, admin_json(**saved));
  }

 private:
  // 401 without a session, 403 for a user without the operator role.
  std::optional<Response> operator_check(const Request& req) {
    auto who = ctx_.bearer(req);
    if (!who) return unauthorized();
    auto user = ctx_.users().find(who->user_id);
    if (!user) return internal();
    if (!*user || (**user).value("operator", false) != true) return json_response(403, json{{"error", "forbidden"}});
    return std::nullopt;
  }

  Context& ctx_;
  std::unique_ptr<BannerStore> store_;
  std::mutex home_mutex_;
  std::shared_ptr<const std::string> home_;
  std::int64_t home_version_ = -1;
  std::int64_t home_until_ = 0;  // the first end time of a shown banner
};

}  // namespace

void register_banner_routes(Router& router, Context& context) {
  auto store = BannerStore::open(context.db());
  if (!store) throw std::runtime_error("banner table: " + store.error());
  auto banners = std::make_shared<Banners>(context, std::move(*store));
  // The configuration as saved from a body of at most 1 MiB, with the
  // members the check adds.
  constexpr std::size_t kConfigAnswer = 2 * kLargeBody;
  router.add("GET", "/v1/home/banner", [banners](const Request& r) { return banners->home(r); },
             {.bearer = true, .answer_limit = kConfigAnswer});
  router.add("GET", "/v1/admin/home-banner", [banners](const Request& r) { return banners->admin_get(r); },
             {.bearer = true, .answer_limit = kConfigAnswer});
  // Pictures travel inside the configuration as data addresses.
  router.add("PUT", "/v1/admin/home-banner", [banners](const Request& r) { return banners->admin_save(r); },
             {.bearer = true, .body_limit = kLargeBody, .answer_limit = kConfigAnswer});
}

Status set_operator(Context& context, const std::string& user_id, bool on) {
  if (!valid_user_id(user_id)) return fail("the user id must be 1 to 64 of A-Z a-z 0-9 . _ - @");
  auto user = context.users().ensure(user_id, context.now());
  if (!user) return user.failure();
  auto changed = context.users().update(user_id, json{{"operator", on}}, context.now());
  if (!changed) return changed.failure();
  return {};
}

}  // namespace tandrel::backend
