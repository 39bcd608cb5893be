#pragma once
// The error of every fallible operation: a root cause with a chain of context messages above it.
//
// The root may carry a payload recognisable by its type (a CodedError, an errno) wherever
// context was added later. Display shows the outermost message; the report shows the whole chain.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "core/error/error_code.h"

namespace core {

class Error {
public:
  // A root error with only a message.
  explicit Error(std::string message);
  // A root error that is a CodedError: its message is the display text.
  explicit Error(CodedError coded);
  // A root error from the operating system: its message is the system's text.
  static Error from_errno(int err);
  static Error from_error_code(std::error_code code);
  // A root error with a typed payload findable by `find<T>()`.
  template <class T> static Error with_payload(T payload, std::string message) {
    Error e(std::move(message));
    e.links_.front().payload = std::make_shared<Holder<T>>(std::move(payload));
    return e;
  }

  // Adds a context message above the current outermost one.
  Error& context(std::string message) &;
  Error context(std::string message) &&;

  // The outermost message: what a person sees first.
  const std::string& message() const { return links_.back().message; }
  // The messages outermost first.
  std::vector<std::string> chain() const;
  // The messages outermost first joined by `separator` (": " in most replies).
  std::string joined(std::string_view separator = ": ") const;
  // The report the daemon prints on failure:
  //   Error: <outermost>
  //
  //   Caused by:
  //       <cause>                 (one cause)
  //       0: <cause> / 1: ...     (two or more causes, numbered in a field of five)
  std::string report() const;

  // The CodedError anywhere in the chain, or null.
  const CodedError* coded() const { return find<CodedError>(); }
  // The code to send with this error: the chain's CodedError's code, if any.
  ErrorCode code_or(ErrorCode fallback) const;
  // The operating-system error anywhere in the chain, or an empty code.
  std::error_code system_error() const;

  template <class T> const T* find() const {
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
      if (it->payload && it->payload->type() == typeid(T)) {
        return static_cast<const T*>(it->payload->get());
      }
    }
    return nullptr;
  }

private:
  struct Payload {
    virtual ~Payload() = default;
    virtual const std::type_info& type() const = 0;
    virtual const void* get() const = 0;
  };
  template <class T> struct Holder final : Payload {
    explicit Holder(T v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(T); }
    const void* get() const override { return &value; }
    T value;
  };
  struct Link {
    std::string message;
    std::shared_ptr<const Payload> payload;
  };
  // Root first, outermost last.
  std::vector<Link> links_;
};

// Formats a root error: make_error("terminal {} already exists", id).
template <class... Args> Error make_error(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

} // namespace core
