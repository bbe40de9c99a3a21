// The max-priority queue of the FM refinements: entries (key, vertex), the largest key first and
// the lowest vertex among equal keys. That order is total, so which entry comes out never depends
// on how the heap breaks ties. Deletion is lazy: a vertex whose key changes gets a new entry, and
// the caller skips entries whose key no longer matches when they surface. `clear` keeps the
// storage, so a refinement reuses it from pass to pass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kelvo::metis {

struct GainEntry {
  std::int64_t key;
  std::int32_t vertex;
};

/// The heap order: a is below b when its key is smaller, or equal with a larger vertex.
struct GainEntryLess {
  bool operator()(const GainEntry& a, const GainEntry& b) const noexcept {
    return a.key < b.key || (a.key == b.key && a.vertex > b.vertex);
  }
};

class GainQueue {
 public:
  bool empty() const noexcept { return heap_.empty(); }
  std::size_t size() const noexcept { return heap_.size(); }
  const GainEntry& top() const noexcept { return heap_.front(); }
  void push(GainEntry e) {
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(), GainEntryLess{});
  }
  void pop() {
    std::pop_heap(heap_.begin(), heap_.end(), GainEntryLess{});
    heap_.pop_back();
  }
  void clear() noexcept { heap_.clear(); }

 private:
  std::vector<GainEntry> heap_;
};

}  // namespace kelvo::metis
