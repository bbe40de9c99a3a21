// The hash of an Inertia value, exposed for the tests of other families that fingerprint the same
// way.
#pragma once

#include <cstdint>
#include <span>

namespace kelvo::py {

/// SipHash-1-3 with two zero keys over `bytes`.
std::uint64_t siphash13_zero_keys(std::span<const unsigned char> bytes) noexcept;

}  // namespace kelvo::py
