// The symbolic analysis of a symmetric matrix, end to end.
//
// `symbolic_factorize_with_method` orders the matrix (resolving the automatic choices), optionally
// pairs matched variables into 2x2 pivot candidates before ordering, builds the elimination tree,
// postorder, column counts and renumbering (the first phase, `symbolic_pipeline`), and hands the
// result to `finish_symbolic`. Only the pairing preprocessing looks at values (through an MC64
// matching); everything else depends on the pattern alone. Runs in the caller's thread.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "ordering/ordering_dispatch.hpp"
#include "ordering/ordering_method.hpp"
#include "sparse/csc_matrix.hpp"
#include "symbolic/analysis.hpp"
#include "symbolic/pipeline_result.hpp"
#include "symbolic/symbolic_types.hpp"

namespace kelvo {

/// The whole analysis with the library's own orderings.
Result<SymbolicAnalysis> symbolic_factorize_with_method(const CscMatrix& matrix,
                                                        const SymbolicOptions& options,
                                                        const OrderingMethod& method);

/// The same with the orderings taken from `table` (tests put fakes there).
Result<SymbolicAnalysis> symbolic_factorize_with_method(const CscMatrix& matrix,
                                                        const SymbolicOptions& options,
                                                        const OrderingMethod& method,
                                                        const OrderingTable& table);

/// The first phase for any method but AutoRace, with the automatic preprocessing trial resolved.
Result<SymbolicPipelineResult> symbolic_for_method(const CscMatrix& matrix,
                                                   const SymbolicOptions& options,
                                                   const OrderingMethod& method,
                                                   const OrderingTable& table);

/// The first phase with the preprocessing forced on (LdltCompress) or off (None), recording into a
/// fresh stage list of its own when the caller profiles.
Result<SymbolicPipelineResult> symbolic_with_preprocess(const CscMatrix& matrix,
                                                        const SymbolicOptions& options,
                                                        const OrderingMethod& method, bool on,
                                                        const OrderingTable& table);

/// The first phase as the options say (preprocess None or LdltCompress; Auto counts as None).
Result<SymbolicPipelineResult> symbolic_pipeline(const CscMatrix& matrix,
                                                 const SymbolicOptions& options,
                                                 const OrderingMethod& method,
                                                 const OrderingTable& table);

/// The ordering stage: `compute_ordering` of the dispatch, recorded as the stage "ordering" in
/// `profile` when the call succeeds (a failing call records nothing).
Result<ComputedOrdering> compute_ordering(const std::shared_ptr<StageTimings>& profile,
                                          const OrderingMethod& method,
                                          const SymmetricPattern& pattern,
                                          const OrderingTable& table);

/// What Auto resolves to for a full symmetric pattern: Amd when it is empty, or larger than
/// 100000 columns with fewer than 5 stored entries per column; Amf otherwise.
OrderingKind resolve_auto_ordering(const SymmetricPattern& full_pattern) noexcept;

/// The automatic preprocessing runs its trial: n of at least 128 and at least 30% of the stored
/// lower-triangle columns holding fewer than three entries.
bool wants_preprocess_trial(const CscMatrix& matrix) noexcept;

}  // namespace kelvo
