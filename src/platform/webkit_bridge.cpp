// The page bridge of app windows: window.__bridge, the calls it posts, their
// answers, and the events the back end sends to pages.
#include "webkit_shell_impl.hpp"

#include "json.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace tandrel {

using webkit_detail::js_json;
using webkit_detail::queue_main;

namespace {

constexpr const char* kHandlerName = "bridge";

// Defines window.__bridge in app pages. The message handler is captured before
// any page script runs, and the object is frozen and non-configurable so the
// page cannot swap it.
constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__bridge) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.bridge;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var label = __LABEL__;
  function asError(e) {
    if (e instanceof Error) return e;
    return new Error(e && e.message !== undefined ? String(e.message) : String(e));
  }
  var bridge = {
    label: label,
    invoke: function (command, args) {
      var text;
      try {
        text = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(asError(e));
      }
      return post(text).then(function (reply) { return JSON.parse(reply); },
                             function (e) { throw asError(e); });
    },
    listen: function (name, cb) {
      var type = 'bridge:' + name;
      var h = function (ev) { cb({ name: name, payload: ev.detail }); };
      window.addEventListener(type, h);
      return function () { window.removeEventListener(type, h); };
    },
    onCloseRequested: function (cb) {
      var h = function (ev) { cb(ev); };
      window.addEventListener('bridge:close-requested', h);
      return function () { window.removeEventListener('bridge:close-requested', h); };
    },
    _emit: function (name, payload) {
      return window.dispatchEvent(new CustomEvent('bridge:' + name, { detail: payload, cancelable: true }));
    }
  };
  Object.freeze(bridge);
  Object.defineProperty(window, '__bridge', { value: bridge, enumerable: false, configurable: false, writable: false });
})();)JS";

// One pending page call. Answered exactly once, on the main thread; a call
// dropped without an answer is rejected rather than left hanging.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  ~PendingReply() {
    if (!answered_) answer(fail("请求没有得到答复"));
  }

  void answer(Result<std::string> result) {
    if (answered_.exchange(true)) return;
    auto* reply = reply_;
    auto* context = context_;
    // Off the main thread: a reply with CJK text otherwise becomes a two-byte
    // string, which doubles what crosses to the web process and slows the parse.
    if (result) {
      if (auto ascii = jsonutil::ascii_escaped(*result)) *result = std::move(*ascii);
    }
    auto* r = new Result<std::string>(std::move(result));
    queue_main([reply, context, r] {
      std::unique_ptr<Result<std::string>> owned(r);
      if (owned->has_value()) {
        auto* text = new std::string(std::move(**owned));
        GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, text);
        JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, owned->error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

}  // namespace

Status ShellCallbacks::install_bridge(WebKitShell* shell, Window* w) {
  const WebKitShell::Options& options = shell->options_;
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr))
    return fail("无法建立页面通道");
  std::string source = kBridgeScript;
  std::string placeholder = "__LABEL__";
  source.replace(source.find(placeholder), placeholder.size(), js_json(w->label));
  std::string origin_pattern = options.app_origin + "/*";
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
#ifdef TANDREL_AUTOMATION
  if (options.automation && !options.automation_page_script.empty()) {
    WebKitUserScript* watch =
        webkit_user_script_new(options.automation_page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->content, watch);
    webkit_user_script_unref(watch);
  }
#endif
  g_signal_connect(w->content, "script-message-with-reply-received::bridge", G_CALLBACK(on_bridge_message), w);
  return {};
}

gboolean ShellCallbacks::on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WebKitShell* shell = w->shell;
  const char* uri = webkit_web_view_get_uri(w->view);
  // Any page loaded in this view can reach the handler: only the app origin may call.
  if (!uri || !shell->options_.is_app_url(uri)) {
    webkit_script_message_reply_return_error_message(reply, "只有应用页面可以调用此命令");
    return TRUE;
  }
  json call;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    auto parsed = jsonutil::parse_request(text ? text : "");
    g_free(text);
    if (parsed) call = std::move(*parsed);
  }
  if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "命令格式错误");
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  Invoke invoke;
  invoke.label = w->label;
  invoke.command = call["command"].get<std::string>();
  invoke.args = call.contains("args") ? std::move(call["args"]) : json::object();
  // Taken now, with the check above: the back end judges the caller by the
  // address that sent the call, without a trip back to this thread.
  invoke.url = std::string(uri);
  invoke.reply = [pending](Result<std::string> r) { pending->answer(std::move(r)); };
  std::string command = invoke.command;
  if (command == "backdrop") {
    take_backdrop(w, std::move(invoke.reply));
    return TRUE;
  }
  bool taken = false;
  try {
    if (shell->handler_) taken = shell->handler_(std::move(invoke));
  } catch (const std::exception& e) {
    pending->answer(fail(e.what()));
    return TRUE;
  }
  if (!taken) pending->answer(fail(unknown_command_text(command)));
  return TRUE;
}

void WebKitShell::emit(const std::string& label, const std::string& event, const json& payload) {
  Window* w = find(label);
  if (!w || !w->bridge) return;
  std::string script = "window.__bridge&&window.__bridge._emit(" + js_json(event) + "," + js_json(payload) + ")";
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebKitShell::emit_text(const std::string& label, const std::string& event, const std::string& payload_text) {
  Window* w = find(label);
  if (!w || !w->bridge) return;
  // The payload text is JSON made by the back end; JSON is a JS expression.
  std::string script = "window.__bridge&&window.__bridge._emit(" + js_json(event) + "," + payload_text + ")";
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebKitShell::emit_all(const std::string& event, const json& payload) {
  for (const auto& label : window_labels()) emit(label, event, payload);
}

}  // namespace tandrel
