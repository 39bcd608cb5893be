#pragma once
// A move-only one-shot function: jobs that own what they carry (descriptors, channel ends,
// completion handlers) and so cannot be copied into a std::function.

#include <memory>
#include <utility>

namespace terminal_host::sessions::terminal_threads {

template <class Signature> class UniqueFunction;

template <class R> class UniqueFunction<R()> {
public:
  UniqueFunction() = default;
  template <class F>
  UniqueFunction(F f) // NOLINT: implicit, like std::function
      : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  R operator()() { return impl_->call(); }

private:
  struct Base {
    virtual ~Base() = default;
    virtual R call() = 0;
  };
  template <class F> struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    R call() override { return f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

} // namespace terminal_host::sessions::terminal_threads
