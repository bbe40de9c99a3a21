#include "numeric/monotonic_clock.hpp"

#include <ctime>

namespace kelvo {

std::uint64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t elapsed_us(std::uint64_t start_ns) noexcept {
  // Whole microseconds of the difference: seconds·10^6 + nanoseconds/1000.
  return (monotonic_ns() - start_ns) / 1000u;
}

}  // namespace kelvo
