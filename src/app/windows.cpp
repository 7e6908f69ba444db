#include "app/windows.hpp"

#include "desk/desk.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "core/raw_json.hpp"
#include "app/shell_config.hpp"

namespace tandrel::windows {

namespace {

constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kSeparator = " \u00b7 ";

std::string index_url() { return std::string(kAppOrigin) + "/index.html"; }

bool blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

std::optional<WindowBinding> Windows::find(const std::string& label) const {
  std::lock_guard g(mutex_);
  auto it = bindings_.find(label);
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

void Windows::insert(const std::string& label, WindowBinding binding) {
  std::lock_guard g(mutex_);
  bindings_[label] = std::move(binding);
}

void Windows::remove(const std::string& label) {
  std::lock_guard g(mutex_);
  bindings_.erase(label);
}

std::size_t Windows::size() const {
  std::lock_guard g(mutex_);
  return bindings_.size();
}

std::shared_ptr<AsyncMutex> Windows::open_guard(const std::string& label) {
  std::lock_guard g(mutex_);
  auto& slot = guards_[label];
  if (!slot) slot = std::make_shared<AsyncMutex>();
  return slot;
}

std::string chat_window_label(std::string_view account_id, std::string_view session_id) {
  std::string key;
  key.reserve(account_id.size() + 1 + session_id.size());
  key.append(account_id).append("|").append(session_id);
  return "chat-" + crypto::md5_hex(key);
}

bool parses_as_url(std::string_view url) { return shell_config::parses_as_url(url); }

bool is_app_origin(std::string_view url) { return shell_config::is_app_url(url); }

Task<ActionResult> open_chat_window(App& app, service::State& state, json payload) {
  auto account_id = required_str(payload, "accountId", 100);
  if (!account_id) co_return account_id.failure();
  const std::string session_id = json_str(payload, "sessionId");
  std::string shop_name, buyer;
  {
    auto db = lock_db(state.store());
    if (!db) co_return db.failure();
    auto shop = get_record(db->db(), "accounts", *account_id, *account_id);
    if (!shop) co_return shop.failure();
    shop_name = json_str(*shop, "name");
    if (!session_id.empty()) {
      auto session = get_record(db->db(), "sessions", *account_id, session_id);
      if (!session) co_return session.failure();
      buyer = json_str(*session, "buyer");
    }
  }

  const std::string label = chat_window_label(*account_id, session_id);
  auto& registry = app.state<Windows>();
  // Check, insert and build of one label happen under its guard, so a second
  // open of the same new window finds the first one's window.
  auto guard_mutex = registry.open_guard(label);
  auto guard = co_await guard_mutex->lock();

  Shell& shell = app.shell();
  const bool exists = co_await app.main([&shell, &label] {
    if (!shell.has_window(label)) return false;
    shell.unminimise(label);
    shell.focus(label);
    return true;
  });
  if (exists) co_return json{{"existing", true}, {"ok", true}};

  const std::string& draft = json_str(payload, "draft");
  if (!session_id.empty() && !blank(draft)) {
    // Stored as the page's own draft store keeps it (untrimmed, long drafts
    // allowed), so a long draft never blocks tearing the conversation off.
    json draft_payload = {{"accountId", *account_id}, {"sessionId", session_id}, {"text", draft}};
    auto saved = co_await desk::handle_local_action(app, state, "draft_store", std::move(draft_payload));
    if (!saved) co_return saved.failure();
  }

  registry.insert(label, WindowBinding{*account_id, session_id});

  WindowSpec spec;
  spec.label = label;
  spec.url = index_url();
  spec.bridge = true;
  spec.centred = true;
  spec.height = 760;
  spec.min_height = 560;
  if (session_id.empty()) {
    spec.title = shop_name + " · 独立工作台";
    spec.width = 1020;
    spec.min_width = 760;
  } else {
    spec.title = buyer + std::string(kSeparator) + shop_name;
    spec.width = 820;
    spec.min_width = 600;
  }

  App* app_ptr = &app;
  const bool built = co_await app.main([&shell, &spec, app_ptr] {
    if (!shell.create_window(spec)) return false;
    const std::string label = spec.label;
    shell.set_navigation_filter(label, [](const std::string& url) { return is_app_origin(url); });
    shell.set_new_window_handler(label, [](const std::string&) { return false; });
    shell.on_destroyed(label, [app_ptr, label] { on_window_destroyed(*app_ptr, label); });
    shell.focus(label);
    return true;
  });
  if (!built) {
    registry.remove(label);
    co_return fail("无法打开独立聊天窗口");
  }
  co_return json{{"ok", true}};
}

Task<ActionResult> return_to_main(App& app, WindowBinding binding) {
  Shell& shell = app.shell();
  json payload = {{"accountId", binding.account_id}, {"sessionId", binding.session_id}};
  auto outcome = co_await app.main([&shell, &payload]() -> ActionResult {
    const std::string main_label(kMainLabel);
    if (!shell.has_window(main_label)) return fail("主工作台已关闭，请重新打开客户端");
    shell.emit_all("chat-return", payload);
    shell.unminimise(main_label);
    shell.focus(main_label);
    return json{{"ok", true}};
  });
  co_return outcome;
}

Task<ActionResult> close_window(App& app, std::string label) {
  Shell& shell = app.shell();
  const bool closed = co_await app.main([&shell, &label] {
    if (!shell.has_window(label)) return false;
    shell.destroy(label);
    return true;
  });
  if (!closed) co_return fail("无法关闭独立窗口");
  co_return json{{"ok", true}};
}

ActionResult window_binding_json(const std::optional<WindowBinding>& binding) {
  if (!binding) return json(nullptr);
  return json{{"accountId", binding->account_id}, {"sessionId", binding->session_id}};
}

json filter_snapshot(json snapshot, std::string_view account_id) {
  return raw_json::filter_by_account(snapshot, account_id);
}

void on_window_destroyed(App& app, const std::string& label) {
  if (auto* registry = app.try_state<Windows>()) registry->remove(label);
}

}  // namespace tandrel::windows
