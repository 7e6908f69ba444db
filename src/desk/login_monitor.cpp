/*
 * Watches a login window until its cookies settle, then turns them into a stored account.
 * start_login_watch notes the workspace owner and spawns login_monitor, which in each round checks
 * the time limit, the attempt and the window, reads the cookies on a blocking thread and compares
 * them with the round before. Once two rounds in a row agree, save_and_verify imports the cookies
 * under the operation lock and runs sync_profile after releasing it. The attempt id ties these
 * steps to the shared Monitor state, which is asked again after long waits because it may have
 * moved on meanwhile.
 */
#include "desk/login_monitor.hpp"

#include <array>
#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/service.hpp"
#include "core/workspace.hpp"
#include "desk/desk.hpp"
#include "desk/shops.hpp"
#include "market/cookies.hpp"
#include "market/login.hpp"
#include "platform/text.hpp"

namespace tandrel::login {

namespace {

constexpr std::string_view kWaitingForScan = "等待扫码并在手机上确认登录，每秒自动检测…";
// A read that never answers (the shell going away) fails the poll instead of
// holding a blocking thread.
constexpr auto kReadAnswerLimit = std::chrono::seconds(10);

using Credentials = std::array<std::string, 3>;

// Gives the three values whose equality decides that a login is stable, or none as soon as one of
// them is absent. Other cookies may change between polls without delaying the save.
std::optional<Credentials> credentials_of(const AccountCookies& cookies) {
  Credentials out;
  const std::array<const char*, 3> names = {"unb", "cookie2", "_m_h5_tk"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = cookies.find(names[i]);
    if (it == cookies.end()) return std::nullopt;
    out[i] = it->second;
  }
  return out;
}

// The empty string is no number here, so an absent cookie, which member() returns as "", fails the
// test too.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string member(const AccountCookies& cookies, const char* name) {
  auto it = cookies.find(name);
  return it == cookies.end() ? std::string() : it->second;
}

// The workspace owner, or none when there is none or it cannot be read.
std::optional<std::string> read_owner(service::State& state) {
  auto db = lock_db(state.store());
  if (!db) return std::nullopt;
  auto owner = workspace_owner(db->db());
  if (!owner) return std::nullopt;
  return *owner;
}

Task<void> pause(std::int64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// The window is queried on the main thread. The label is copied into the lambda, so the job there
// does not depend on the caller's string_view.
Task<bool> has_window(App& app, std::string_view label) {
  Shell& shell = app.shell();
  std::string l(label);
  co_return co_await app.main([&shell, l] { return shell.has_window(l); });
}

// Saves a stable login as a shop and verifies it.
Task<void> save_and_verify(App& app, const std::string& attempt, const std::optional<std::string>& owner,
                           const std::string& name, AccountCookies cookies) {
  // A false answer ends the attempt here, before the lock is taken or anything is stored.
  if (!emit_login_status(app, attempt, kSaving, "正在保存本机登录态并验证账号")) co_return;
  auto& state = app.state<service::State>();
  auto& monitor = app.state<Monitor>();

  // Only a placeholder: it is read after the block, and by then the import has replaced it or
  // job_failed is set.
  Result<json> saved = fail("");
  bool job_failed = false;
  {
    // Taken before the owner is read again, so the check and the import fall under one hold of the
    // lock.
    auto op = co_await state.op_lock().lock();
    // A sign-out or a switch of the app account since the attempt began:
    // the login belongs to nobody here, so nothing is saved.
    const auto owner_now = read_owner(state);
    // Two empty owners compare equal, so a workspace without an owner can still save. An owner
    // that was known at the start and cannot be read now counts as a change.
    if (owner_now != owner) co_return;
    App* app_ptr = &app;
    try {
      saved = co_await run_blocking(app.runtime(), [app_ptr, cookies = std::move(cookies), name]() mutable {
        return desk::import_account(app_ptr->state<service::State>(), std::move(cookies), name);
      });
    } catch (...) {
      job_failed = true;
    }
  }
  // The operation lock is free again: sync_profile takes it itself.
  if (job_failed) {
    emit_login_status(app, attempt, kError, "保存账号失败，登录窗口已保留，请重新尝试");
    co_return;
  }
  if (!saved) {
    emit_login_status(app, attempt, kError, saved.error());
    co_return;
  }

  // The import was awaited, so the attempt may have been replaced or ended by now. Only an attempt
  // still in the saving phase may go on to verifying.
  auto snap = login_snapshot(monitor);
  if (!snap) co_return;
  if (snap->attempt != attempt) co_return;
  if (snap->phase != kSaving) co_return;
  std::string shop_id;
  if (saved->is_object()) shop_id = json_str(*saved, "id");
  emit_login_status(app, attempt, kVerifying, "账号凭据已保存，正在自动校验登录…", shop_id);

  auto verified = co_await desk::handle_live_action(app, state, "sync_profile", json{{"accountId", shop_id}});

  // The same test after the network call, now against the verifying phase, so a late answer cannot
  // overwrite the status of a newer attempt.
  auto after = login_snapshot(monitor);
  if (!after) co_return;
  if (after->attempt != attempt) co_return;
  if (after->phase != kVerifying) co_return;
  if (!verified) {
    // The shop stays saved; the window stays for another try.
    emit_login_status(app, attempt, kComplete, "账号已保存，但接口校验未通过：" + verified.error() + "。登录窗口已保留。",
                      shop_id);
    co_return;
  }
  emit_login_status(app, attempt, kComplete, "登录成功，账号已自动添加", shop_id);
  Shell& shell = app.shell();
  // Window calls run on the main thread. Each window is looked up first, as the user may have
  // closed it during the verification.
  co_await app.main([&shell] {
    const std::string login(kLoginWindowLabel), main(kMainWindowLabel);
    if (shell.has_window(login)) shell.close_request(login);
    if (shell.has_window(main)) shell.focus(main);
  });
}

// The strings and the owner are taken by value because the spawned coroutine outlives the call
// that started it; `app` is a reference and must outlive the task.
Task<void> login_monitor(App& app, std::string attempt, std::optional<std::string> owner, std::string name) {
  auto& monitor = app.state<Monitor>();
  const std::int64_t limit_ms = app.settings().login_watch_limit_ms;
  const std::int64_t poll_ms = app.settings().login_poll_ms;
  const std::int64_t started = now_ms();
  std::optional<Credentials> previous;

  for (;;) {
    // Tested once per round, so a slow read or a pause can carry the attempt somewhat past the
    // limit before it is reported.
    if (now_ms() - started >= limit_ms) {
      emit_login_status(app, attempt, kTimeout, "等待登录已超过 10 分钟，检测已暂停；点击登录按钮可继续");
      co_return;
    }
    if (!is_login_waiting(monitor, attempt)) co_return;
    const bool open = co_await has_window(app, kLoginWindowLabel);
    if (!open) {
      emit_login_status(app, attempt, kCancelled, "登录窗口已关闭，自动检测已停止");
      co_return;
    }

    App* app_ptr = &app;
    // Keeps two kinds of failure apart: empty when the job threw, a failed Result when the read
    // itself reported an error. Both are retried below.
    std::optional<Result<AccountCookies>> read;
    try {
      read.emplace(co_await run_blocking(app.runtime(), [app_ptr] { return read_login_cookies(*app_ptr); }));
    } catch (...) {
      read.reset();
    }
    // Asked a second time because the blocking read can take seconds, and the attempt may have
    // ended during it.
    if (!is_login_waiting(monitor, attempt)) co_return;
    const bool read_ok = read && read->has_value();
    if (!read_ok) {
      // Forgetting the last reading means the two equal ones must be consecutive: A, failed read,
      // A does not count as stable, and a further A is needed.
      previous.reset();
      emit_login_status(app, attempt, kWaiting, "暂时无法读取登录窗口，正在自动重试…");
      co_await pause(poll_ms);
      continue;
    }
    AccountCookies cookies = std::move(**read);

    bool stable = false;
    if (validate_cookies(cookies)) {
      auto now = credentials_of(cookies);
      // Both readings must hold all three values before they are compared. With polls giving A, B,
      // B the third is the first stable one.
      stable = previous.has_value() && now.has_value() && *previous == *now;
      previous = now;
    } else {
      previous.reset();
    }
    if (stable) {
      co_await save_and_verify(app, attempt, owner, name, std::move(cookies));
      co_return;
    }
    emit_login_status(app, attempt, kWaiting, waiting_message(cookies));
    co_await pause(poll_ms);
  }
}

}  // namespace

// Ranks each cookie by its host and keeps one value per name in `taken`, replacing it only for a
// strictly better rank.
AccountCookies pick_login_cookies(const std::vector<Cookie>& cookies, const std::vector<std::string>& ranked_hosts,
                                  std::int64_t now) {
  struct Taken {
    std::string value;
    std::size_t rank;
  };
  std::map<std::string, Taken> taken;
  // Expiry times are compared in whole seconds, rounded down: 1999 ms becomes 1, so a cookie with
  // expires 1 is dropped and one with 2 is kept.
  const std::int64_t now_s = now / 1000;
  for (const auto& c : cookies) {
    std::string_view domain = c.domain;
    while (domain.starts_with('.')) domain.remove_prefix(1);
    // Only the cookie's side is normalized: ".Example.COM" becomes "example.com". A ranked host
    // must therefore be given in lower case and without a leading dot to match.
    const std::string host = text::ascii_lower(domain);
    std::size_t rank = 0;
    for (std::size_t i = 0; i < ranked_hosts.size(); ++i) {
      if (ranked_hosts[i] == host) {
        // A larger number is better and 0 means not listed: with three hosts the first gives 3 and
        // the last gives 1.
        rank = ranked_hosts.size() - i;
        break;
      }
    }
    if (rank == 0) continue;
    if (c.value.empty()) continue;
    // An absent max_age or expires sets no limit, so session cookies pass.
    if (c.max_age && *c.max_age <= 0) continue;
    if (c.expires && *c.expires <= now_s) continue;
    auto it = taken.find(c.name);
    if (it == taken.end()) {
      taken.emplace(c.name, Taken{c.value, rank});
    } else if (it->second.rank < rank) {
      it->second = Taken{c.value, rank};
    }
  }
  AccountCookies out;
  for (auto& [name, t] : taken) out.emplace(name, std::move(t.value));
  return out;
}

// Tests the cookies in the order of progress and stops at the first gap: a numeric unb with a
// cookie2 but no _m_h5_tk gives the message about the interface token.
std::string waiting_message(const AccountCookies& cookies) {
  if (!all_digits(member(cookies, "unb"))) return std::string(kWaitingForScan);
  if (member(cookies, "cookie2").empty()) return std::string(kWaitingForScan);
  if (member(cookies, "_m_h5_tk").empty()) return "已检测到账号，等待Pellow网页初始化接口令牌…";
  return "已检测到登录凭据，正在确认状态…";
}

// Must not run on the main thread: it blocks until a job posted there has answered, so it would
// wait for itself until the limit.
Result<AccountCookies> read_login_cookies(App& app) {
  using Read = Result<std::vector<Cookie>>;
  // Shared with the callback, which may answer after the wait has given up; the promise then still
  // exists. The copy held here also makes a dropped callback end as a timeout rather than a broken
  // promise.
  auto answer = std::make_shared<std::promise<Read>>();
  auto future = answer->get_future();
  Shell& shell = app.shell();
  shell.post_main([&shell, answer] {
    shell.read_cookies(std::string(kLoginWindowLabel), [answer](Read r) { answer->set_value(std::move(r)); });
  });
  if (future.wait_for(kReadAnswerLimit) != std::future_status::ready) return fail("登录窗口没有答复");
  Read read = future.get();
  if (!read) return read.failure();
  return pick_login_cookies(*read, app.settings().login_cookie_hosts, now_ms());
}

void start_login_watch(App& app, std::string attempt, std::string name) {
  // Read before the task is spawned, so that it is the owner at the start of the attempt against
  // which save_and_verify compares.
  auto owner = read_owner(app.state<service::State>());
  app.runtime().spawn(login_monitor(app, std::move(attempt), std::move(owner), std::move(name)));
}

}  // namespace tandrel::login
