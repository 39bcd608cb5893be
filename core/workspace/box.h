#pragma once
// Box<T>: an owning pointer that is never null and copies deeply, for the children of recursive
// records (the two halves of a split). Compared by the values it holds.

#include <memory>
#include <utility>

namespace core::workspace {

template <class T> class Box {
public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&& other) noexcept : p_(std::make_unique<T>(std::move(*other.p_))) {}
  Box& operator=(const Box& other) {
    if (this != &other) *p_ = *other.p_;
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    if (this != &other) *p_ = std::move(*other.p_);
    return *this;
  }

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  bool operator==(const Box& other) const { return *p_ == *other.p_; }

private:
  std::unique_ptr<T> p_;
};

} // namespace core::workspace
