// The max-priority queue of the FM refinements: entries (key, vertex), the largest key first and
// the lowest vertex among equal keys, so the order never depends on how the heap breaks ties.
// Deletion is lazy: a vertex whose key changes gets a new entry, and the caller skips entries
// whose key no longer matches when they surface.
#pragma once

#include <cstdint>
#include <queue>
#include <vector>

namespace kelvo::metis {

struct GainEntry {
  std::int64_t key;
  std::int32_t vertex;
};

struct GainEntryLess {
  bool operator()(const GainEntry& a, const GainEntry& b) const noexcept {
    return a.key < b.key || (a.key == b.key && a.vertex > b.vertex);
  }
};

using GainQueue = std::priority_queue<GainEntry, std::vector<GainEntry>, GainEntryLess>;

}  // namespace kelvo::metis
