// A count of the work the toolkit does, for tests that check it grows linearly with the graph.
//
// Timing a run says little on a shared machine; counting the adjacency entries and vertices the
// loops touch shows a quadratic path plainly. A `WorkMeter` installed on a thread receives the
// counts of every toolkit routine run on that thread while it lives; with none installed the
// routines count into a local and drop it (one thread-local load per routine call).
#pragma once

#include <cstdint>

namespace kelvo::metis {

class WorkMeter {
 public:
  /// Installs this meter for the calling thread (replacing and later restoring any other).
  WorkMeter() noexcept;
  ~WorkMeter();
  WorkMeter(const WorkMeter&) = delete;
  WorkMeter& operator=(const WorkMeter&) = delete;

  /// Vertices and adjacency entries touched so far.
  std::uint64_t units() const noexcept { return units_; }

 private:
  std::uint64_t units_ = 0;
  WorkMeter* previous_;
  friend void count_work(std::uint64_t units) noexcept;
};

/// Adds `units` to the meter of the calling thread, if one is installed.
void count_work(std::uint64_t units) noexcept;

}  // namespace kelvo::metis
