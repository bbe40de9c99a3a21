// The inertia of a symmetric matrix: how many eigenvalues are positive, negative and zero.
#pragma once

#include <cstdint>
#include <string>

#include "base/format.hpp"

namespace kelvo {

struct Inertia {
  std::uint64_t positive = 0;
  std::uint64_t negative = 0;
  std::uint64_t zero = 0;

  /// The debugging form: "Inertia { positive: 3, negative: 1, zero: 0 }".
  std::string debug() const {
    return base::cat("Inertia { positive: ", positive, ", negative: ", negative, ", zero: ", zero,
                     " }");
  }

  friend bool operator==(const Inertia&, const Inertia&) = default;
};

}  // namespace kelvo
