// The clock of the numeric factorization's profile and trace: the monotonic clock read as a count
// of nanoseconds, so that a stage's start is a plain integer the drivers keep beside their data.
#pragma once

#include <cstdint>

namespace kelvo {

/// The monotonic clock in nanoseconds.
std::uint64_t monotonic_ns() noexcept;

/// Whole microseconds since `start_ns` of the monotonic clock.
std::uint64_t elapsed_us(std::uint64_t start_ns) noexcept;

}  // namespace kelvo
