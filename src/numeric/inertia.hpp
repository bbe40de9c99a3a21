// The inertia of a symmetric matrix: how many eigenvalues are positive, negative and zero.
//
// The factorization finds it by counting D's eigenvalues pivot by pivot, in the `pos`, `neg` and
// `zero` counters of the dense layer's records (`PivotCounts`, `FrontFactor`) and of each
// `SupernodeFactor`. Those counters become an `Inertia` in one place, `SupernodeFactor::inertia`;
// the inertia of a factor is the sum of its supernodes'.
#pragma once

#include <cstdint>
#include <string>

#include "base/format.hpp"

namespace kelvo {

struct Inertia {
  /// Eigenvalues counted as positive.
  std::uint64_t positive = 0;
  /// Eigenvalues counted as negative.
  std::uint64_t negative = 0;
  /// Eigenvalues counted as zero.
  std::uint64_t zero = 0;

  /// Adds the counts of another part of the same factor (a supernode's).
  Inertia& operator+=(const Inertia& other) noexcept {
    positive += other.positive;
    negative += other.negative;
    zero += other.zero;
    return *this;
  }

  /// The debugging form: "Inertia { positive: 3, negative: 1, zero: 0 }".
  std::string debug() const {
    return base::cat("Inertia { positive: ", positive, ", negative: ", negative, ", zero: ", zero,
                     " }");
  }

  friend bool operator==(const Inertia&, const Inertia&) = default;
};

}  // namespace kelvo
