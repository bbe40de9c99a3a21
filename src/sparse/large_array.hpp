// Sizing of the large index arrays of the analysis.
//
// The pattern and tree arrays of a large matrix span tens of megabytes that are written once,
// right after they are allocated. Backed by ordinary pages, every 4 KiB of them costs a page fault
// on first touch, and for these arrays the faults take as long as the writes themselves. Memory
// of that size comes to the allocator straight from the system, untouched, so the kernel can
// still be asked to back it with huge pages before the first write: one fault per 2 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelvo {

/// The huge page size the advice is aligned to.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

/// Arrays from this size up are advised. The allocator maps memory this large afresh for each
/// array and unmaps it when freed, so the advice covers that array alone. Smaller blocks may be
/// carved from the shared heap, where advice would outlive the array and reach later allocations.
inline constexpr std::size_t kHugePageAdviceMin = std::size_t{32} << 20;

/// Asks for huge pages behind the whole huge pages inside [data, data + bytes). Only advice: where
/// the system has none to give, or the range was already touched, nothing changes.
inline void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < kHugePageAdviceMin) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

/// Makes room in `v` for `count` entries that the caller then overwrites, every one: the values
/// left in them are unspecified. When the array must grow, its old contents are dropped rather
/// than copied, and the new storage is advised toward huge pages before anything touches it.
template <typename T>
void resize_for_overwrite(std::vector<T>& v, std::size_t count) {
  if (v.capacity() < count) {
    std::vector<T>().swap(v);
    v.reserve(count);
    advise_huge_pages(v.data(), count * sizeof(T));
  }
  v.resize(count);
}

/// Makes `v` hold `count` copies of `value`, as assign does, in storage advised as above when the
/// array must grow.
template <typename T>
void assign_fresh(std::vector<T>& v, std::size_t count, const T& value) {
  if (v.capacity() < count) {
    std::vector<T>().swap(v);
    v.reserve(count);
    advise_huge_pages(v.data(), count * sizeof(T));
  }
  v.assign(count, value);
}

}  // namespace kelvo
