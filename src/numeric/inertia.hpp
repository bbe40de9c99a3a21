// The inertia of a symmetric matrix: how many eigenvalues are positive, negative and zero.
#pragma once

#include <cstdint>

namespace kelvo {

struct Inertia {
  std::uint64_t positive = 0;
  std::uint64_t negative = 0;
  std::uint64_t zero = 0;

  friend bool operator==(const Inertia&, const Inertia&) = default;
};

}  // namespace kelvo
