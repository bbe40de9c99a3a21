#include "metis/work_meter.hpp"

namespace kelvo::metis {

namespace {
// The meter of this thread; set only while a test holds a `WorkMeter`.
thread_local WorkMeter* active_meter = nullptr;
}  // namespace

WorkMeter::WorkMeter() noexcept : previous_(active_meter) { active_meter = this; }

WorkMeter::~WorkMeter() { active_meter = previous_; }

void count_work(std::uint64_t units) noexcept {
  if (active_meter != nullptr) active_meter->units_ += units;
}

}  // namespace kelvo::metis
