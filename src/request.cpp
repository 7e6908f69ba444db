// The one page command: each `request` call becomes its own task, so a slow
// action never holds up a quick one.
#include <exception>

#include "dispatch.hpp"
#include "raw_json.hpp"
#include "service.hpp"

namespace tandrel {

namespace {

std::string invalid_arg(std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `request`: " + std::string(why);
}

// Decodes the call, runs the dispatcher, answers the page. The shell's own
// rejections never reach the dispatcher.
Task<void> serve_request(App& app, Invoke call) {
  auto answer = [&call](Result<std::string> r) {
    if (call.reply) call.reply(std::move(r));
  };
  if (call.label.empty()) {
    answer(fail("command `request` called from a web view without a window"));
    co_return;
  }
  if (!app.try_state<service::State>()) {
    answer(fail("state not managed for command `request`"));
    co_return;
  }
  const json& args = call.args;
  if (!args.is_object() || !args.contains("action")) {
    answer(fail(invalid_arg("action", "missing required key action")));
    co_return;
  }
  if (!args["action"].is_string()) {
    answer(fail(invalid_arg("action", "invalid type: " + std::string(args["action"].type_name()) +
                                          ", expected a string")));
    co_return;
  }
  if (!args.contains("payload")) {
    answer(fail(invalid_arg("payload", "missing required key payload")));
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
