// An allocator whose arrays start on a 64-byte boundary: one cache line, and one 512-bit vector.
#pragma once

#include <cstddef>
#include <new>

namespace kelvo::base {

template <typename T>
struct LineAlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  LineAlignedAllocator() = default;
  template <typename U>
  LineAlignedAllocator(const LineAlignedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlignment); }
  template <typename U>
  bool operator==(const LineAlignedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kelvo::base
