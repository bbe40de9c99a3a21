// Sizing of large arrays that are written in full right after they are sized.
//
// The pattern and tree arrays of a large matrix span tens of megabytes that are written once,
// right after they are sized. Growing them the way std::vector does would copy the old
// contents first, which these callers overwrite anyway. Huge-page advice for them was measured
// and rejected: with the kernel's on-demand compaction a fresh process stalls for far longer
// (150–200 ms per array on a 10⁶-column grid) than the page faults it saves.
#pragma once

#include <cstddef>
#include <vector>

namespace kelvo::base {

/// Makes room in `v` for `count` entries that the caller then overwrites, every one: the values
/// left in them are unspecified. When the array must grow, its old contents are dropped rather
/// than copied.
template <typename T, typename Allocator>
void resize_for_overwrite(std::vector<T, Allocator>& v, std::size_t count) {
  if (v.capacity() < count) {
    std::vector<T, Allocator>().swap(v);
    v.reserve(count);
  }
  v.resize(count);
}

/// Makes `v` hold `count` copies of `value`, as assign does, dropping the old storage rather than
/// copying it when the array must grow.
template <typename T>
void assign_fresh(std::vector<T>& v, std::size_t count, const T& value) {
  if (v.capacity() < count) {
    std::vector<T>().swap(v);
    v.reserve(count);
  }
  v.assign(count, value);
}

}  // namespace kelvo::base
