// The application handle: the shell, the settings, the run time and the shared
// state objects registered once at start-up and fetched by type.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "core/config.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"

namespace tandrel {

class App {
 public:
  App(Shell& shell, Settings settings, Runtime& runtime)
      : shell_(shell), settings_(std::move(settings)), runtime_(runtime) {}

  Shell& shell() { return shell_; }
  const Settings& settings() const { return settings_; }
  Runtime& runtime() { return runtime_; }

  // Registered exactly once per type; a second registration is a programming error.
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::lock_guard g(mutex_);
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(object));
    if (!inserted) throw std::logic_error("state registered twice");
  }
  template <class T>
  T& state() {
    auto p = try_state<T>();
    if (!p) throw std::logic_error(std::string("state not registered: ") + typeid(T).name());
    return *p;
  }
  template <class T>
  T* try_state() {
    return shared_state<T>().get();
  }
  // Shared ownership, for background tasks that may outlive the call that started them.
  template <class T>
  std::shared_ptr<T> shared_state() {
    std::lock_guard g(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // Runs fn on the main thread and resumes with its result.
  template <class F>
  Task<std::invoke_result_t<F>> main(F fn) {
    Shell* s = &shell_;
    return on_main([s](std::function<void()> job) { s->post_main(std::move(job)); }, std::move(fn));
  }

 private:
  Shell& shell_;
  Settings settings_;
  Runtime& runtime_;
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace tandrel
