// An allocator for large arrays that are written in full before they are read.
//
// Elements constructed without a value are left uninitialized, so that sizing such an array costs
// no pass of zeros: on arrays of hundreds of megabytes the clearing pass costs as much as the
// writes that follow it, and it touches every page on one thread.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace kelvo::base {

template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };

  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}

  /// Default-initialization: a value-less element is not cleared.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// A vector whose `resize` leaves new trivially constructible elements uninitialized;
/// `assign(count, value)` fills as usual.
template <typename T>
using UninitArray = std::vector<T, UninitAllocator<T>>;

}  // namespace kelvo::base
