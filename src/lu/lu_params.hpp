// The settings record shared by both LU engines, and its validation.
//
// Each engine copies the whole record when it is built and reads only that copy afterwards, so a
// refactorization runs with the settings the engine was first built with. Every factorization
// checks the record with `validate` before it looks at the matrix; a refused record leaves any
// existing factor untouched.
#pragma once

#include <cstdint>

#include "error.hpp"

namespace kelvo {

/// What a factorization does with a pivot whose magnitude is at most `zero_pivot_tol` times the
/// engine's reference magnitude.
enum class OnSingular : std::uint8_t {
  /// Stop with `SingularBasis`, naming the basis column without a usable pivot.
  Fail = 0,
  /// Replace the pivot by a value of the same sign and magnitude at least `perturb_floor`.
  Perturb = 1,
};

/// The scaling applied to a basis matrix before it is factored.
enum class LuScaling : std::uint8_t {
  /// Unit row and column factors.
  None = 0,
  /// Iterative infinity-norm equilibration of rows and columns.
  InfNorm = 1,
  /// Matching-based scaling from a maximum-product transversal (rows permuted onto it).
  Mc64 = 2,
  /// The matching-based scaling, then a few equilibration passes on its result.
  Mc64ThenInfNorm = 3,
};

/// The validated settings of both LU engines. Defaults are those of the Python constructor.
struct LuParams {
  /// What a zero pivot does in a factorization.
  OnSingular on_singular = OnSingular::Fail;
  /// Smallest magnitude of a perturbed pivot (not checked).
  double perturb_floor = 1e-13;
  /// Row-pivot threshold of the dense factorization, in (0, 1].
  double pivot_threshold = 1.0;
  /// Zero-pivot tolerance relative to a reference magnitude, in [0, 1).
  double zero_pivot_tol = 1e-13;
  /// Growth limit of the updates: > 1, +inf accepted.
  double max_growth = 1e8;
  /// Updates allowed between two factorizations.
  std::uint64_t max_updates = 64;
  /// Dimension up to which the Python constructor picks the dense engine.
  std::uint64_t dense_threshold = 128;
  /// Nonzero asks the Python constructor for the triangular column ordering.
  std::uint64_t dense_bump_max_dim = 0;
  /// Stored; no engine reads it.
  std::uint64_t refine_steps = 0;
  /// Validated and stored (finite, > 0); no engine reads it.
  double refine_tol = 1e-12;
  /// Reach cap of the hyper-sparse steps of the dense-right-hand-side solves, in [0, 1].
  double hyper_sparse_max_density = 0.10;
  /// Reach cap of the sparse-right-hand-side solves, in [0, 1].
  double sparse_rhs_max_density = 0.10;
  /// Threshold of the Markowitz pivot search, in (0, 1].
  double markowitz_threshold = 0.1;
  /// Columns with a nonzero maximum the Markowitz search examines, at least 1.
  std::uint64_t markowitz_max_search = 8;
  /// Lets the sparse engine's update interchange rows during its spike-row elimination.
  bool update_pivot_search = false;
  /// Scaling of the basis before it is factored.
  LuScaling scaling = LuScaling::None;

  /// Nothing, or `InvalidInput` with the first violated rule ("LuParams::<field> …"). Every
  /// comparison is written so that NaN fails it.
  Result<void> validate() const;
};

}  // namespace kelvo
