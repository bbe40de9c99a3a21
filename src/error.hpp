// The library core's one error value, and Result<T>.
//
// Every fallible operation of the core returns its result or a CoreError. Expected outcomes of a
// factorization (singular, wrong inertia) are statuses, not errors. The display form is the
// message callers see; the debugging form is what a printed status shows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/require.hpp"

namespace kelvo {

using Stop = base::Stop;

/// The nine kinds, in their fixed order (the numbering is part of the interface).
enum class CoreErrorKind : std::uint8_t {
  NumericallyRankDeficient = 0,
  InvalidInput = 1,
  DimensionMismatch = 2,
  IoError = 3,
  NoFactor = 4,
  SqdContractViolated = 5,
  DelayBudgetExceeded = 6,
  SingularBasis = 7,
  NeedsRefactor = 8,
};

/// A tagged error value. Only the fields of its kind are meaningful; the others stay zero/empty.
class CoreError {
 public:
  static CoreError numerically_rank_deficient();
  static CoreError invalid_input(std::string message);
  static CoreError dimension_mismatch(std::uint64_t expected, std::uint64_t got);
  static CoreError io_error(std::string message);
  static CoreError no_factor();
  static CoreError sqd_contract_violated(std::uint64_t column, double pivot);
  static CoreError delay_budget_exceeded(std::uint64_t supernode, std::uint64_t required,
                                         std::uint64_t capacity);
  static CoreError singular_basis(std::uint64_t column);
  static CoreError needs_refactor();

  CoreErrorKind kind() const noexcept { return kind_; }
  /// The text of `InvalidInput` and `IoError`; empty for the other kinds.
  const std::string& text() const noexcept { return text_; }
  std::uint64_t expected() const noexcept { return a_; }   ///< DimensionMismatch
  std::uint64_t got() const noexcept { return b_; }        ///< DimensionMismatch
  std::uint64_t column() const noexcept { return a_; }     ///< SqdContractViolated, SingularBasis
  double pivot() const noexcept { return pivot_; }         ///< SqdContractViolated
  std::uint64_t supernode() const noexcept { return a_; }  ///< DelayBudgetExceeded
  std::uint64_t required() const noexcept { return b_; }   ///< DelayBudgetExceeded
  std::uint64_t capacity() const noexcept { return c_; }   ///< DelayBudgetExceeded

  /// The message text, placeholders filled; no trailing newline.
  std::string display() const;
  /// The debugging form: `InvalidInput("…")`, `DimensionMismatch { expected: 3, got: 4 }`.
  std::string debug() const;

  /// Field-wise equality (a pivot compares by its bits, so NaN equals NaN).
  friend bool operator==(const CoreError& x, const CoreError& y) noexcept;

 private:
  explicit CoreError(CoreErrorKind kind) noexcept : kind_(kind) {}

  CoreErrorKind kind_;
  std::string text_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::uint64_t c_ = 0;
  double pivot_ = 0.0;
};

/// The name of a kind as the debugging form prints it ("InvalidInput").
const char* kind_name(CoreErrorKind kind) noexcept;

template <typename T>
using Result = std::expected<T, CoreError>;

/// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<CoreError> fail(CoreError e) {
  return std::unexpected<CoreError>(std::move(e));
}

}  // namespace kelvo
