// Seeds a signed-in app-account session into a store file before the harness
// (or any in-process App) starts, so tests can pass the app-account gate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/action.hpp"
#include "core/store.hpp"

namespace tandrel::testing {

// A token of the backend's form: "pl_" + 43 characters.
inline std::string make_session_token(char fill = 'A') {
  return "pl_" + std::string(43, fill);
}

struct SeededSession {
  std::string user_id = "user-1";
  std::string token = make_session_token();
  std::int64_t expires_at = 0;  // 0: thirty days from now
  json profile = json{{"displayName", "测试店主"}, {"onboardingCompleted", true}, {"surveyCompleted", true}};
};

// Creates the store when missing, stores the session (token in the plain
// form, which the loader still reads) and its profile, and records the user
// as the workspace owner. Throws on failure: a broken fixture is a test bug.
inline SeededSession seed_signed_in_session(const std::string& db_path, SeededSession s = {}) {
  if (s.expires_at == 0) s.expires_at = now_ms() + 30LL * 24 * 3600 * 1000;
  auto db = open_store(db_path);
  if (!db) throw std::runtime_error("seed_signed_in_session: " + db.error());
  auto check = [](const Status& st, const char* what) {
    if (!st) throw std::runtime_error(std::string("seed_signed_in_session: ") + what + ": " + st.error());
  };
  check(db->exec("CREATE TABLE IF NOT EXISTS product_session(id INTEGER PRIMARY KEY CHECK(id=1),token TEXT NOT NULL,"
                 "user_id TEXT NOT NULL,expires_at INTEGER NOT NULL);"
                 "CREATE TABLE IF NOT EXISTS product_profile(user_id TEXT PRIMARY KEY,body TEXT NOT NULL);"
                 "CREATE TABLE IF NOT EXISTS workspace_identity(id INTEGER PRIMARY KEY CHECK(id=1),owner TEXT NOT NULL)"),
        "tables");
  auto run = [&](const char* sql, auto&&... binds) {
    auto st = db->prepare(sql);
    if (!st) throw std::runtime_error("seed_signed_in_session: " + st.error());
    int i = 0;
    (st->bind(++i, binds), ...);
    check(st->run(), sql);
  };
  run("INSERT INTO product_session VALUES(1,?1,?2,?3) ON CONFLICT(id) DO UPDATE SET token=excluded.token,"
      "user_id=excluded.user_id,expires_at=excluded.expires_at",
      std::string_view(s.token), std::string_view(s.user_id), s.expires_at);
  std::string body = s.profile.dump();
  run("INSERT INTO product_profile VALUES(?1,?2) ON CONFLICT(user_id) DO UPDATE SET body=excluded.body",
      std::string_view(s.user_id), std::string_view(body));
  // A never-bound store simply becomes this user's, as a sign-in would make it.
  run("INSERT INTO workspace_identity VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET owner=excluded.owner",
      std::string_view(s.user_id));
  return s;
}

// Another user signs in on the same machine: the session row and the
// workspace owner name `user` (the stashing of a real switch is not needed by
// the callers). Throws on failure.
inline void replace_signed_in_user(Db& db, const std::string& user, const std::string& token) {
  auto session = db.prepare("UPDATE product_session SET token=?1,user_id=?2 WHERE id=1");
  if (!session || !session->bind(1, token).bind(2, user).run()) throw std::runtime_error("replace_signed_in_user");
  auto owner = db.prepare("UPDATE workspace_identity SET owner=?1 WHERE id=1");
  if (!owner || !owner->bind(1, user).run()) throw std::runtime_error("replace_signed_in_user");
}

// Marks the demo data as written already, so a first start over this store
// writes none: a test whose point is not the demo keeps a small workspace
// (the demo's 8,400 records make a 3 MB snapshot, slow in a sanitizer build).
inline void mark_demo_written(const std::string& db_path) {
  auto db = open_store(db_path);
  if (!db) throw std::runtime_error("mark_demo_written: " + db.error());
  auto st = db->exec("INSERT OR REPLACE INTO meta(key,value) VALUES('seed','1'),('demo_scale_v1','1'),"
                     "('demo_device_metadata_v1','1')");
  if (!st) throw std::runtime_error("mark_demo_written: " + st.error());
}

// A data folder "data" below `parent` holding a signed-in store, ready for
// the harness's --data; answers the folder.
inline std::string signed_in_data_dir(const std::string& parent, SeededSession s = {}) {
  const std::string data = parent + "/data";
  std::filesystem::create_directories(data);
  seed_signed_in_session(data + "/assistant.sqlite3", std::move(s));
  return data;
}

}  // namespace tandrel::testing
