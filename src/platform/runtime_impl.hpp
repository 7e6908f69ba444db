// Template bodies of runtime.hpp.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>

namespace tandrel::detail {

// Runs fn where `post` puts it, then completes the awaiting coroutine on its own executor.
template <class F, class Post>
auto hop(Post post, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Box = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Box box = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Box)>(
      [post = std::move(post), fn = std::move(fn)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::make_work_guard(ex);
        post([fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr error;
          Box result{};
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              result = true;
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = work.get_executor();
          asio::dispatch(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
            std::move(handler)(error, std::move(result));
          });
        });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*box);
}

}  // namespace tandrel::detail

namespace tandrel {

template <class F>
Task<std::invoke_result_t<F>> run_blocking(Runtime& rt, F fn) {
  auto* pool = &rt.blocking();
  return detail::hop([pool](auto job) { asio::post(*pool, std::move(job)); }, std::move(fn));
}

template <class F>
Task<std::invoke_result_t<F>> on_main(std::function<void(std::function<void()>)> post_main, F fn) {
  return detail::hop(
      [post_main = std::move(post_main)](auto job) {
        // std::function needs a copyable target; the job is move-only.
        auto shared = std::make_shared<decltype(job)>(std::move(job));
        post_main([shared] { (*shared)(); });
      },
      std::move(fn));
}

}  // namespace tandrel
