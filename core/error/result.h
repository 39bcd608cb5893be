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

// CO_TRY_AWAIT(declaration, awaitable): awaits a Result; on error returns it from the enclosing
// coroutine, otherwise declares `declaration` with its value. CO_TRY_AWAIT(awaitable) for a
// Status. Statements, not an expression: GCC 12 cannot compile a co_await inside a statement
// expression, so CO_TRY(co_await ...) is never written.
//
//   CO_TRY_AWAIT(auto request, accept_request(connection));
//   CO_TRY_AWAIT(auto [receipt, fresh], store->receive(request, host_id, workspace_id, now));
//   CO_TRY_AWAIT(h3.start());
//
// Everything before the last argument is the declaration (a structured binding's commas
// included); an awaitable with a comma outside parentheses goes in parentheses.
#define CO_TRY_AWAIT(...)                                                                          \
  CALLOVERDINE_CAT(CALLOVERDINE_CO_TRY_AWAIT_, CALLOVERDINE_COUNT_ARGS(__VA_ARGS__))               \
  (CALLOVERDINE_CAT(calloverdine_awaited_, __COUNTER__), __VA_ARGS__)

#define CALLOVERDINE_CAT(a, b) CALLOVERDINE_CAT_(a, b)
#define CALLOVERDINE_CAT_(a, b) a##b
#define CALLOVERDINE_COUNT_ARGS(...) CALLOVERDINE_COUNT_ARGS_(__VA_ARGS__, 6, 5, 4, 3, 2, 1, 0)
#define CALLOVERDINE_COUNT_ARGS_(a1, a2, a3, a4, a5, a6, n, ...) n
#define CALLOVERDINE_CO_TRY_AWAIT_1(result, awaitable)                                             \
  do {                                                                                             \
    auto result = co_await (awaitable);                                                            \
    static_assert(std::is_void_v<typename decltype(result)::value_type>,                           \
                  "CO_TRY_AWAIT(awaitable) drops no value: declare it");                           \
    if (!result.ok()) co_return std::move(result).error();                                         \
  } while (false)
#define CALLOVERDINE_CO_TRY_AWAIT_DECLARE(result, awaitable, ...)                                  \
  auto result = co_await (awaitable);                                                              \
  if (!result.ok()) co_return std::move(result).error();                                           \
  __VA_ARGS__ = std::move(result).value()
#define CALLOVERDINE_CO_TRY_AWAIT_2(result, d1, awaitable)                                         \
  CALLOVERDINE_CO_TRY_AWAIT_DECLARE(result, awaitable, d1)
#define CALLOVERDINE_CO_TRY_AWAIT_3(result, d1, d2, awaitable)                                     \
  CALLOVERDINE_CO_TRY_AWAIT_DECLARE(result, awaitable, d1, d2)
#define CALLOVERDINE_CO_TRY_AWAIT_4(result, d1, d2, d3, awaitable)                                 \
  CALLOVERDINE_CO_TRY_AWAIT_DECLARE(result, awaitable, d1, d2, d3)
#define CALLOVERDINE_CO_TRY_AWAIT_5(result, d1, d2, d3, d4, awaitable)                             \
  CALLOVERDINE_CO_TRY_AWAIT_DECLARE(result, awaitable, d1, d2, d3, d4)
#define CALLOVERDINE_CO_TRY_AWAIT_6(result, d1, d2, d3, d4, d5, awaitable)                         \
  CALLOVERDINE_CO_TRY_AWAIT_DECLARE(result, awaitable, d1, d2, d3, d4, d5)
