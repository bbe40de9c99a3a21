// Storage for the matching's large work arrays (cost graph, per-row and per-column state).
//
// Elements constructed without a value are left uninitialized, so that an array that is written
// in full before it is read is not cleared first: on arrays of hundreds of megabytes the clearing
// pass costs as much as the writes that follow it.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace kelvo {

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

}  // namespace kelvo
