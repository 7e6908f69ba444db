// The value-or-error-text result every fallible call answers: the error is one
// user-facing text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace tandrel {

using json = nlohmann::json;

// The failure side of a Result: one user-facing text. `return fail("...")`
// converts to any Result<T>, which keeps json- and string-valued results
// unambiguous (boost::system::result cannot tell a string value from a
// string error).
struct Fail {
  std::string text;
};
inline Fail fail(std::string text) { return Fail{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Fail> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(Fail f) : v_(std::in_place_index<1>, std::move(f.text)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  bool has_error() const noexcept { return v_.index() == 1; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const& { return std::get<1>(v_); }
  std::string error() && { return std::get<1>(std::move(v_)); }
  // Re-wraps the failure for a caller with another value type.
  Fail failure() const { return Fail{error()}; }

 private:
  void check() const {
    if (v_.index() != 0) throw std::logic_error("Result has no value: " + std::get<1>(v_));
  }
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Fail f) : error_(std::move(f.text)) {}
  bool has_value() const noexcept { return !error_; }
  bool has_error() const noexcept { return error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (error_) throw std::logic_error("Result has no value: " + *error_);
  }
  const std::string& error() const& { return *error_; }
  std::string error() && { return std::move(*error_); }
  Fail failure() const { return Fail{*error_}; }

 private:
  std::optional<std::string> error_;
};

using Status = Result<void>;

}  // namespace tandrel
