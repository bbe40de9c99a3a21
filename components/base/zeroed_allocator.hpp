// An allocator for large arrays whose zeros are best left to the system.
//
// A block of at least `kZeroedBytes` comes zeroed (calloc), smaller ones uninitialized (as
// `UninitAllocator`). The C library maps blocks that large fresh from the system, whose pages
// read as zeros until written: zeros the caller needs then cost no stores, and pages that hold
// nothing else are never touched. A smaller block is mostly reused from the heap, where zeroing
// it would cost a pass over all of it, more than the zeros the caller writes itself. Sizing
// without a value never writes an element.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "base/uninit_allocator.hpp"

namespace kelvo::base {

template <typename T>
struct LargeZeroedAllocator : UninitAllocator<T> {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = LargeZeroedAllocator<U>;
  };

  static constexpr std::size_t kZeroedBytes = std::size_t{64} << 20;

  /// Whether storage for `count` elements comes zeroed.
  static constexpr bool zeroed(std::size_t count) noexcept {
    return count >= kZeroedBytes / sizeof(T);
  }

  LargeZeroedAllocator() = default;
  template <typename U>
  LargeZeroedAllocator(const LargeZeroedAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = zeroed(count) ? std::calloc(count, sizeof(T))
                            : std::malloc(count == 0 ? 1 : count * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }

  template <typename U>
  bool operator==(const LargeZeroedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kelvo::base
