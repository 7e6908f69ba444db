// Nine windows of the real program (the harness) at once: the main window and
// eight chat windows, each bound to a live shop, send their requests all
// together while a chat sync (loopback chat gateway) and a cloud cycle
// (in-process backend) run. The load test and its benchmark share it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/store.hpp"
#include "fakes/chat_gateway.hpp"
#include "fakes/gateway.hpp"
#include "market/chat_connection.hpp"
#include "support/backend_session.hpp"
#include "support/harness.hpp"
#include "support/local_backend.hpp"
#include "support/session.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::testing {

class WindowLoad {
 public:
  static constexpr int kShops = 8;

  struct Sent {
    long id;
    int window;  // 0: main, 1..8: the chat window of shop window-1
    std::string action;
    std::chrono::steady_clock::time_point at;
  };

  // `demo`: the workspace also holds the demo data the first start writes
  // (about 8,400 records, a 3 MB snapshot in the main window); without it
  // the workspace holds only the eight shops, and the start writes none.
  explicit WindowLoad(bool demo = false) : chat_(gw_.settings()) {
    gw_.on("im_token", [](const fakes::GatewayCall&) { return fakes::FakeGateway::ok({{"accessToken", "tok-load"}}); });
    gw_.on("im_user", [](const fakes::GatewayCall&) {
      return fakes::FakeGateway::ok({{"userInfo", {{"nick", "买家"}, {"logo", "//img.pellowcdn.example/u.png"}}}});
    });
    // The synced shop's list: a page of conversations, none pinned.
    chat_.on(std::string(kImRouteNewest), [](const json& q) {
      json convs = json::array();
      for (int i = 0; i < 20; ++i) convs.push_back(conversation_frame("90" + std::to_string(i), 1000 + i));
      return fakes::ChatScript{fakes::FakeChatGateway::reply(q, 200, {{"userConvs", convs}, {"hasMore", false}})};
    });
    chat_.on(std::string(kImRouteTop), [](const json& q) {
      return fakes::ChatScript{fakes::FakeChatGateway::reply(q, 200, {{"userConvs", json::array()}})};
    });

    data_ = signed_in_data_dir(dir_.path(), backend_session(backend_.backend(), backend_.base_url(), "load-owner"));
    if (!demo) mark_demo_written(data_ + "/assistant.sqlite3");
    seed();
    json settings = chat_.harness_settings();
    settings["backendBaseUrl"] = backend_.base_url();
    // The peers answer at once, but a sanitizer build answering some two
    // thousand requests on a loaded machine reads their answers late: the
    // product's deadlines (18 s for a chat reply) must not end the run, the
    // test's own bounds do.
    for (const char* deadline : {"httpTimeoutMs", "chatConnectTimeoutMs", "chatReplyTimeoutMs"}) settings[deadline] = 1200000;
    harness_ = std::make_unique<Harness>(Harness::Options{.settings = settings, .data_dir = data_});
    if (!harness_->ready()) throw std::runtime_error(harness_->setup_error().value_or("harness not ready"));
    open_windows();
    settle_cloud();
  }

  static std::string shop(int i) { return "live-31" + std::to_string(10 + i); }
  static std::string conversation(int i) { return "70" + std::to_string(10 + i); }
  Harness& harness() { return *harness_; }
  const std::vector<std::string>& labels() const { return labels_; }  // main, then the chat windows
  std::string label(int window) const { return labels_[static_cast<std::size_t>(window)]; }

  // The window's i-th request: mostly drafts, rule tests and reads, every
  // tenth a snapshot. A chat window asks about its own shop; the main window
  // goes round all of them.
  std::pair<std::string, json> request(int window, int i) const {
    const int s = window == 0 ? i % kShops : window - 1;
    const json at = {{"accountId", shop(s)}, {"sessionId", conversation(s)}};
    switch (i % 10) {
      case 0: return {"snapshot", json::object()};
      case 5: return {"read_local", at};
      case 1: case 4: case 7: {
        json draft = at;
        draft["text"] = "草稿 " + std::to_string(window) + "-" + std::to_string(i);
        return {"draft_store", draft};
      }
      case 2: case 6: case 9: return {"rule_test", {{"accountId", shop(s)}, {"text", "能包邮吗"}}};
      default: return {"window_context", json::object()};
    }
  }

  // Starts the chat sync and the cloud cycle, then, once the sync has asked
  // the chat gateway for its list, every window's requests at once, one
  // sending thread per window. Answers what was sent; the sync and the cycle
  // are the first two.
  std::vector<Sent> send_all(int per_window) {
    std::vector<Sent> sent;
    auto now = std::chrono::steady_clock::now;
    sent.push_back({harness_->send_call("sync_sessions", {{"accountId", shop(0)}}), 0, "sync_sessions", now()});
    sent.push_back({harness_->send_call("cloud_backup", json::object()), 0, "cloud_backup", now()});
    if (!chat_.wait_until([&] { return !chat_.requests(std::string(kImRouteNewest)).empty(); }, kHarnessWait))
      throw std::runtime_error("the chat sync never asked for its list");
    std::vector<std::vector<Sent>> each(labels_.size());
    std::vector<std::thread> senders;
    for (std::size_t w = 0; w < labels_.size(); ++w) {
      senders.emplace_back([&, w] {
        const int window = static_cast<int>(w);
        for (int i = 0; i < per_window; ++i) {
          auto [action, payload] = request(window, i);
          each[w].push_back({harness_->send_call(action, payload, labels_[w]), window, action, now()});
        }
      });
    }
    for (auto& t : senders) t.join();
    for (auto& e : each) sent.insert(sent.end(), e.begin(), e.end());
    return sent;
  }

  static bool is_reply(const json& line) { return line.contains("ok") && !line.contains("control") && line.contains("id"); }

 private:
  // One conversation of the list reply, as the chat gateway words it.
  static json conversation_frame(const std::string& id, std::int64_t modify) {
    return {{"type", 1},
            {"singleChatUserConversation",
             {{"visible", 1},
              {"redPoint", 1},
              {"modifyTime", modify},
              {"lastMessage", {{"message", {{"messageId", "lm-" + id}, {"createAt", modify}}}}},
              {"singleChatConversation",
               {{"cid", id + "@pellow"},
                {"pairFirst", "3110@pellow"},
                {"pairSecond", "777@pellow"},
                {"extension", {{"title", "买家" + id}}}}}}}};
  }

  // Eight live shops, each with its stored cookies, one conversation and one rule.
  void seed() {
    auto db = open_store(data_ + "/assistant.sqlite3");
    if (!db) throw std::runtime_error(db.error());
    auto check = [](const Status& st) {
      if (!st) throw std::runtime_error(st.error());
    };

    for (int i = 0; i < kShops; ++i) {
      const std::string id = shop(i), conv = conversation(i), unb = id.substr(5);
      check(put_record(*db, "accounts", id, id,
                       {{"id", id}, {"accountId", id}, {"mode", "live"}, {"name", "店" + std::to_string(i)}, {"status", "online"}}));
      check(store_credentials(*db, id, {{"_m_h5_tk", "tok1_1"}, {"cookie2", "jar" + unb}, {"unb", unb}}));
      check(put_record(*db, "sessions", id, conv,
                       {{"id", conv}, {"accountId", id}, {"source", "im"}, {"sessionType", 1}, {"userType", 0},
                        {"peerType", 0}, {"buyerId", "777"}, {"cid", conv + "@pellow"},
                        {"recipients", {unb + "@pellow", "777@pellow"}}, {"buyer", "买家"}, {"unread", 2}}));
      check(put_record(*db, "rules", id, "rule-" + id,
                       {{"id", "rule-" + id}, {"accountId", id}, {"name", "包邮"}, {"keywords", {"包邮"}},
                        {"reply", "全场包邮"}, {"enabled", true}, {"priority", 1}}));
    }
  }

  // Waits out the cloud cycle the start-up began, so the one under load is
  // not refused as overlapping: one cycle through the action succeeds.
  void settle_cloud() {
    const auto until = std::chrono::steady_clock::now() + kHarnessWait;
    for (;;) {
      auto r = harness_->call("cloud_backup", json::object());
      if (r.ok) return;
      if (r.error != "正在同步" || std::chrono::steady_clock::now() > until)
        throw std::runtime_error("cloud_backup: " + r.line.dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The main window opens a chat window for each shop's conversation.
  void open_windows() {
    labels_ = {"main"};
    for (int i = 0; i < kShops; ++i) {
      auto r = harness_->call("window_open", {{"accountId", shop(i)}, {"sessionId", conversation(i)}});
      if (!r.ok) throw std::runtime_error("window_open: " + r.line.dump());
      auto opened = harness_->shell_ops("open");
      if (opened.size() != static_cast<std::size_t>(i + 1)) throw std::runtime_error("no window opened for " + shop(i));
      labels_.push_back(opened.back()["label"].get<std::string>());
    }
  }

  // The harness inherits this, so both processes use one protection key.
  const bool key_dir_set_ = [] {
    static TempDir config;
    return setenv("XDG_CONFIG_HOME", config.path().c_str(), 1) == 0;
  }();
  fakes::FakeGateway gw_;
  fakes::FakeChatGateway chat_;
  LocalBackend backend_;
  TempDir dir_;
  std::string data_;
  std::unique_ptr<Harness> harness_;
  std::vector<std::string> labels_;
};

}  // namespace tandrel::testing
