#pragma once
// Result<T>: a value or an Error. No exceptions cross module boundaries; fallible calls return this.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error/error.h"

namespace core {

template <class T> class [[nodiscard]] Result {
public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U> T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

  // Adds a context message when this is an error: "while doing what?".
  Result context(std::string message) && {
    if (!ok()) std::get<1>(v_).context(std::move(message));
    return std::move(*this);
  }
  // Like context(), computing the message only on failure.
  template <class F> Result with_context(F&& make_message) && {
    if (!ok()) std::get<1>(v_).context(std::forward<F>(make_message)());
    return std::move(*this);
  }

private:
  std::variant<T, Error> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const Error& error() const& { assert(!ok()); return error_; }
  Error&& error() && { assert(!ok()); return std::move(error_); }

  Result context(std::string message) && {
    if (failed_) error_.context(std::move(message));
    return std::move(*this);
  }
  template <class F> Result with_context(F&& make_message) && {
    if (failed_) error_.context(std::forward<F>(make_message)());
    return std::move(*this);
  }

private:
  Error error_{std::string()};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok() { return Status(); }

} // namespace core

// TRY(expr): evaluates a Result; on error returns it from the enclosing function, otherwise
// yields the value. CO_TRY is the same for coroutines.
#define CALLOVERDINE_TRY_IMPL(ret, expr)                                                           \
  ({                                                                                               \
    auto try_result_ = (expr);                                                                     \
    if (!try_result_.ok()) ret std::move(try_result_).error();                                     \
    std::move(try_result_).value();                                                                \
  })
#define TRY(expr) CALLOVERDINE_TRY_IMPL(return, expr)
#define CO_TRY(expr) CALLOVERDINE_TRY_IMPL(co_return, expr)
