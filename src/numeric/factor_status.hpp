// The outcome of one factorization by a Solver.
//
// Expected numerical outcomes are statuses, not errors: a rank-deficient matrix is `Singular`, an
// inertia other than the one the caller expected is `WrongInertia` (the factor is kept, so solves
// still work), and only a factorization that could not be carried out is `FatalError`, carrying
// the error. The codes 0 to 3 are what the C interface returns and the Python module reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "error.hpp"
#include "numeric/inertia.hpp"

namespace kelvo {

class FactorStatus {
 public:
  /// The variants, numbered by their code.
  enum class Kind : std::uint8_t { Success = 0, Singular = 1, WrongInertia = 2, FatalError = 3 };

  static FactorStatus success() { return FactorStatus(Kind::Success); }
  static FactorStatus singular() { return FactorStatus(Kind::Singular); }
  static FactorStatus wrong_inertia(Inertia actual, Inertia expected) {
    FactorStatus s(Kind::WrongInertia);
    s.actual_ = actual;
    s.expected_ = expected;
    return s;
  }
  static FactorStatus fatal_error(CoreError error) {
    FactorStatus s(Kind::FatalError);
    s.error_ = std::move(error);
    return s;
  }

  Kind kind() const noexcept { return kind_; }
  /// The status code, 0 to 3.
  int code() const noexcept { return static_cast<int>(kind_); }
  bool is_success() const noexcept { return kind_ == Kind::Success; }
  /// `WrongInertia`: the inertia of the stored factor; zeros otherwise.
  const Inertia& actual() const noexcept { return actual_; }
  /// `WrongInertia`: the inertia the caller expected; zeros otherwise.
  const Inertia& expected() const noexcept { return expected_; }
  /// `FatalError`: the error; stops for any other kind.
  const CoreError& error() const;

  /// The debugging form: "Success", "Singular", "WrongInertia { actual: Inertia { … }, expected:
  /// Inertia { … } }" or "FatalError(" + the error's debugging form + ")".
  std::string debug() const;

  friend bool operator==(const FactorStatus&, const FactorStatus&) = default;

 private:
  explicit FactorStatus(Kind kind) noexcept : kind_(kind) {}

  Kind kind_;
  Inertia actual_;
  Inertia expected_;
  std::optional<CoreError> error_;
};

}  // namespace kelvo
