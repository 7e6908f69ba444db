// An in-process world for the chat channel: the loopback signed gateway (with
// its upload endpoint) and chat gateway, a store in a temporary folder, the
// shared state over both, and calls that run one action or task to its end.
#pragma once

#include <stdlib.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include "core/app.hpp"
#include "desk/desk.hpp"
#include "desk/shops.hpp"
#include "fakes/chat_gateway.hpp"
#include "fakes/gateway.hpp"
#include "market/chat_connection.hpp"
#include "support/desk_env.hpp"
#include "support/store_access.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::testing {

inline const std::string kChatShop = "live-2200";

class ChatWorld : public StoreAccess {
 public:
  // `tweak` adjusts the settings (deadlines) before anything is built on them.
  explicit ChatWorld(const std::function<void(Settings&)>& tweak = {})
      : chat(gw.settings()),
        settings(tweaked(chat.settings(), tweak)),
        app(shell, settings, rt),
        state(std::make_shared<HttpClient>(
                  HttpOptions{settings.http_timeout_ms, std::string(kUserAgent), settings.ca_file, settings.resolve}),
              open_db(dir.path() + "/assistant.sqlite3")) {
    gw.on("im_token", [](const fakes::GatewayCall&) { return fakes::FakeGateway::ok({{"accessToken", "tok-abc"}}); });
  }
  ~ChatWorld() override { rt.stop(); }

  template <class T>
  T run(Task<T> task) {
    std::promise<T> done;
    auto f = done.get_future();
    asio::co_spawn(
        rt.workers(), [&done, t = std::move(task)]() mutable -> Task<void> { done.set_value(co_await std::move(t)); },
        asio::detached);
    return f.get();
  }
  // Starts a task and hands back its future (for work that must wait at a fake).
  template <class T>
  std::future<T> start(Task<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto f = done->get_future();
    asio::co_spawn(
        rt.workers(), [done, t = std::move(task)]() mutable -> Task<void> { done->set_value(co_await std::move(t)); },
        asio::detached);
    return f;
  }
  ActionResult live(const std::string& action, json payload) {
    return run(desk::handle_live_action(app, state, action, std::move(payload)));
  }
  ActionResult local(const std::string& action, json payload) {
    return run(desk::handle_local_action(app, state, action, std::move(payload)));
  }

  ChatEnv env() { return ChatEnv{rt, state.http(), settings}; }
  AccountCookies cookies() const { return {{"_m_h5_tk", "tok1_1"}, {"cookie2", "jar1"}, {"unb", "2200"}}; }
  // The live shop live-2200 with its stored cookie map.
  void import_shop() {
    auto r = desk::import_account(state, cookies(), "我的店");
    if (!r) throw std::runtime_error(r.error());
  }
  // A replyable one-to-one conversation of the shop with buyer 777.
  json conversation(const std::string& id = "5001") const {
    return {{"id", id},          {"accountId", kChatShop}, {"source", "im"},   {"sessionType", 1},
            {"userType", 0},     {"peerType", 0},          {"buyerId", "777"}, {"cid", id + "@pellow"},
            {"recipients", {"2200@pellow", "777@pellow"}}, {"buyer", "买家"}, {"unread", 0}};
  }
  void seed_conversation(const std::string& id = "5001") { put("sessions", kChatShop, id, conversation(id)); }
  std::vector<json> audit() {
    return with_db([](Db& db) {
      auto r = read_audit_rows(db);
      if (!r) throw std::runtime_error(r.error());
      return *r;
    });
  }
  void exec(const std::string& sql) {
    with_db([&](Db& db) {
      if (auto st = db.exec(sql); !st) throw std::runtime_error(st.error());
      return 0;
    });
  }

  StoreMutex& store_mutex() override { return state.store(); }

  const bool key_dir_set = [] {
    static TempDir config;
    return setenv("XDG_CONFIG_HOME", config.path().c_str(), 1) == 0;
  }();
  TempDir dir;
  fakes::FakeGateway gw;
  fakes::FakeChatGateway chat;
  Settings settings;
  Runtime rt{2, 2};
  WindowlessShell shell;
  App app;
  service::State state;

 private:
  static Settings tweaked(Settings s, const std::function<void(Settings&)>& tweak) {
    if (tweak) tweak(s);
    return s;
  }
  static Db open_db(const std::string& path) {
    auto db = open_store(path);
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }
};

}  // namespace tandrel::testing
