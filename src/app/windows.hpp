// Standalone chat windows: the registry of bound windows, the window actions,
// the per-window snapshot cut and the app-origin navigation filter.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "platform/runtime.hpp"
#include "core/service.hpp"

namespace tandrel::windows {

// The shop and conversation a standalone window works on; the conversation
// id is empty for a window of a whole shop.
struct WindowBinding {
  std::string account_id;
  std::string session_id;
  bool operator==(const WindowBinding&) const = default;
};

// Label -> binding of every open standalone chat window.
class Windows {
 public:
  std::optional<WindowBinding> find(const std::string& label) const;
  void insert(const std::string& label, WindowBinding binding);
  void remove(const std::string& label);
  std::size_t size() const;
  // One guard per label so two opens of the same new window cannot interleave.
  std::shared_ptr<AsyncMutex> open_guard(const std::string& label);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, WindowBinding> bindings_;
  std::map<std::string, std::shared_ptr<AsyncMutex>> guards_;
};

// "chat-" + md5 hex of accountId "|" sessionId.
std::string chat_window_label(std::string_view account_id, std::string_view session_id);

// Whether an address reads as an absolute URL (its path, query and fragment
// are not looked at).
bool parses_as_url(std::string_view url);
// true only for pages of our own origin: scheme "tandrel", host "localhost".
bool is_app_origin(std::string_view url);

// window_open: a new window {ok}, or {existing, ok} when its label is open.
Task<ActionResult> open_chat_window(App& app, service::State& state, json payload);
// window_return from a bound window: "chat-return" to every window, then focus main.
Task<ActionResult> return_to_main(App& app, WindowBinding binding);
// window_close from a bound window: destroys the calling window.
Task<ActionResult> close_window(App& app, std::string label);
// window_context: null for the main window, else {accountId, sessionId}.
ActionResult window_binding_json(const std::optional<WindowBinding>& binding);

// Keeps in every list of the snapshot only the records of one shop
// ("accounts" by `id`, every other list by `accountId`).
json filter_snapshot(json snapshot, std::string_view account_id);

// The destroyed listener: drops the label from the registry.
void on_window_destroyed(App& app, const std::string& label);

}  // namespace tandrel::windows
