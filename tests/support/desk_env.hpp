// In-process environment for the local seller-desk handlers: a store on a
// temporary file, the shared state over it, and a call that runs one local
// action to its end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>

#include "core/app.hpp"
#include "desk/desk.hpp"
#include "platform/json.hpp"
#include "core/raw_json.hpp"
#include "core/service.hpp"
#include "core/store.hpp"
#include "support/store_access.hpp"

namespace tandrel::testing {

// The local handlers never touch a window; this shell refuses every window
// operation so a stray call shows up as a failure.
class WindowlessShell : public Shell {
 public:
  void post_main(std::function<void()> fn) override { fn(); }
  Status create_window(const WindowSpec&) override { return fail("no windows here"); }
  bool has_window(const std::string&) const override { return false; }
  std::vector<std::string> window_labels() const override { return {}; }
  void focus(const std::string&) override {}
  void unminimise(const std::string&) override {}
  void hide(const std::string&) override {}
  void set_title(const std::string&, const std::string&) override {}
  void close_request(const std::string&) override {}
  void destroy(const std::string&) override {}
  void navigate(const std::string&, const std::string&) override {}
  std::optional<std::string> current_url(const std::string&) const override { return std::nullopt; }
  void set_navigation_filter(const std::string&, std::function<bool(const std::string&)>) override {}
  void set_load_hook(const std::string&, std::function<void(const std::string&)>) override {}
  void set_new_window_handler(const std::string&, std::function<bool(const std::string&)>) override {}
  void on_destroyed(const std::string&, std::function<void()>) override {}
  void set_cookies(const std::string&, std::vector<Cookie>, std::function<void(Status)> done) override {
    done(fail("no windows here"));
  }
  void read_cookies(const std::string&, std::function<void(Result<std::vector<Cookie>>)> done) override {
    done(fail("no windows here"));
  }
  void emit(const std::string&, const std::string&, const json&) override {}
  void emit_all(const std::string&, const json&) override {}
  Result<std::string> data_dir() const override { return fail("no data folder"); }
  Result<std::string> downloads_dir() const override { return fail("no downloads folder"); }
  bool launch(const std::string&) override { return false; }
  bool spawn_program(const std::vector<std::string>&) override { return false; }
};

inline std::string make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tandrel-desk-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Points XDG_CONFIG_HOME at a folder of this process's own, once, and removes
// that folder when the process ends.
inline void isolate_config_home() {
  struct Config {
    std::string dir = make_temp_dir();
    Config() { setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }
    ~Config() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static const Config config;
}

class DeskEnv : public StoreAccess {
  // Cookie maps are stored protected under a per-user key: keep that key out
  // of the real home folder, once per process.
  static std::string isolated_temp_dir() {
    isolate_config_home();
    return make_temp_dir();
  }

 public:
  DeskEnv()
      : dir_(isolated_temp_dir()),
        app_(shell_, Settings{}, runtime_),
        state_(std::make_shared<HttpClient>(HttpOptions{}), open_db(dir_ + "/assistant.sqlite3")) {}
  ~DeskEnv() {
    runtime_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  service::State& state() { return state_; }
  const std::string& dir() const { return dir_; }

  // Runs one local action; a wrapped snapshot comes back as an ordinary value.
  ActionResult call(const std::string& action, json payload) {
    std::promise<ActionResult> done;
    auto future = done.get_future();
    asio::co_spawn(runtime_.workers(), run_one(app_, state_, action, std::move(payload), done), asio::detached);
    ActionResult r = future.get();
    if (r && raw_json::is_raw(*r)) return raw_json::to_value(*r);
    return r;
  }

  // The failure text of one local action; a success shows up as a text no
  // action answers.
  std::string error(const std::string& action, json payload) {
    auto r = call(action, std::move(payload));
    return r ? "(succeeded: " + raw_json::to_text(*r) + ")" : r.error();
  }

  // Direct store access for seeding and inspection (with_db, put, find).
  StoreMutex& store_mutex() override { return state_.store(); }
  std::vector<json> list(std::string_view kind) {
    return with_db([&](Db& db) {
      auto r = list_records(db, kind);
      if (!r) throw std::runtime_error(r.error());
      return *r;
    });
  }
  std::int64_t count(const std::string& sql) {
    return with_db([&](Db& db) {
      auto st = db.prepare(sql);
      if (!st) throw std::runtime_error(st.error());
      auto row = st->step();
      if (!row || !*row) throw std::runtime_error("no row: " + sql);
      return st->column_int(0);
    });
  }

  // A shop and one conversation with a buyer, as the desk tests need them.
  void seed_shop(const std::string& shop_id, const std::string& mode = "demo") {
    put("accounts", shop_id, shop_id,
        {{"id", shop_id}, {"accountId", shop_id}, {"name", "店铺"}, {"mode", mode}, {"status", "online"}});
  }
  void seed_session(const std::string& shop_id, const std::string& session_id, const std::string& buyer_id = "42") {
    put("sessions", shop_id, session_id,
        {{"id", session_id}, {"accountId", shop_id}, {"buyerId", buyer_id}, {"unread", 3}, {"lastText", "你好"}});
  }

 private:
  static Task<void> run_one(App& app, service::State& state, std::string action, json payload,
                            std::promise<ActionResult>& done) {
    try {
      done.set_value(co_await desk::handle_local_action(app, state, std::move(action), std::move(payload)));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  }
  static Db open_db(const std::string& path) {
    auto db = open_store(path);
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }

  std::string dir_;
  Runtime runtime_{2, 2};
  WindowlessShell shell_;
  App app_;
  service::State state_;
};

}  // namespace tandrel::testing
