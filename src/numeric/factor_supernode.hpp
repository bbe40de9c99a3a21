// One step of the multifrontal factorization: assemble a supernode's front, factor it, and leave
// its contribution block for the parent.
//
// The front's rows are the supernode's own columns, then the columns its children delayed, then
// every other row that its columns or its children's blocks reach. The front receives the scaled
// entries of the permuted matrix and the children's blocks (each consumed and its storage
// recycled), and is partially factored by the dense kernels. Too many delayed columns arriving at a
// non-root fail the delay budget, unless the settings ask for a cascade break, in which case the
// front may not delay further and its tiny pivots are replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "numeric/numeric_factor.hpp"
#include "numeric/numeric_workspace.hpp"
#include "numeric/solver_options.hpp"
#include "sparse/csc_matrix.hpp"
#include "symbolic/analysis.hpp"

namespace kelvo {

/// Factors supernode s. `permuted` is the lower triangle of P·A·Pᵀ, `pattern` the analysis's
/// permuted full pattern, `scaling` the scaling vector in factorization order, `is_root` one flag
/// per supernode, `slots` one optional contribution block per supernode (the children's blocks
/// are taken, and slot s receives the new block when the front leaves one).
///
/// The caller guarantees: `row_map` of the workspace covers every position and is all absent, and
/// `marks` is all zero (both hold again after a successful call); `scaling` covers every position;
/// is_root and slots have one entry per supernode; the children precede s. An entry with no place
/// in the front breaks the analysis's contract and stops the operation.
Result<SupernodeFactor> factor_supernode(std::uint64_t s, const SymbolicAnalysis& analysis,
                                         const CscMatrix& permuted, const SymmetricPattern& pattern,
                                         std::span<const double> scaling,
                                         const std::vector<bool>& is_root,
                                         const SolverOptions& options, NumericWorkspace& ws,
                                         std::span<std::optional<ContributionBlock>> slots);

/// The "[sn-trace]" line (newline included) of one front factorization that took `elapsed_ns`.
std::string sn_trace_line(std::uint64_t s, std::uint64_t exp_ncol, std::uint64_t n_del_in,
                          bool may_delay, bool cb, const FrontFactor& front,
                          std::uint64_t elapsed_ns);

}  // namespace kelvo
