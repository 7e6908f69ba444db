// The one page command: each `request` call becomes its own task, so a slow
// action never holds up a quick one.
#include <exception>

#include "app/dispatch.hpp"
#include "core/raw_json.hpp"
#include "core/service.hpp"

namespace tandrel {

namespace {

// The shell's own refusals: each names the command and, for an argument, its key.
std::string missing_arg(std::string_view key) {
  return "命令 `request` 缺少参数 `" + std::string(key) + "`";
}

std::string arg_not_text(std::string_view key, const json& value) {
  return "命令 `request` 的参数 `" + std::string(key) + "` 应为文本，收到的是 " + value.type_name();
}

// Decodes the call, runs the dispatcher, answers the page. The shell's own
// rejections never reach the dispatcher.
Task<void> serve_request(App& app, Invoke call) {
  auto answer = [&call](Result<std::string> r) {
    if (call.reply) call.reply(std::move(r));
  };
  if (call.label.empty()) {
    answer(fail("命令 `request` 的调用方不属于任何窗口"));
    co_return;
  }
  if (!app.try_state<service::State>()) {
    answer(fail("命令 `request` 所需的共享状态尚未注册"));
    co_return;
  }
  const json& args = call.args;
  if (!args.is_object() || !args.contains("action")) {
    answer(fail(missing_arg("action")));
    co_return;
  }
  if (!args["action"].is_string()) {
    answer(fail(arg_not_text("action", args["action"])));
    co_return;
  }
  if (!args.contains("payload")) {
    answer(fail(missing_arg("payload")));
    co_return;
  }
  std::string action = args["action"].get<std::string>();
  json payload = args["payload"];

  std::optional<std::string> url;
  if (call.current_url) url = co_await app.main([&call] { return call.current_url(); });

  ActionResult result = fail("");
  try {
    result = co_await dispatch_request(app, call.label, std::move(url), std::move(action), std::move(payload));
  } catch (const std::exception& e) {
    // Handlers must not throw; if one does, the page still gets an answer.
    answer(fail(std::string("内部错误：") + e.what()));
    co_return;
  }
  if (!result) {
    answer(fail(std::move(result).error()));
    co_return;
  }
  std::string text;
  try {
    // The snapshot arrives as text already; anything else is written strictly,
    // so a value that is not valid UTF-8 rejects instead of arriving altered.
    text = raw_json::is_raw(*result) ? std::string(raw_json::text(*result)) : result->dump();
  } catch (const json::exception& e) {
    answer(fail(e.what()));
    co_return;
  }
  answer(std::move(text));
}

}  // namespace

bool handle_invoke(App& app, Invoke call) {
  if (call.command != "request") return false;
  app.runtime().spawn(serve_request(app, std::move(call)));
  return true;
}

}  // namespace tandrel
