// The tree-parallel solve of one right-hand side with a `SolvePlan`.
//
// Unlike the plain solve, a supernode never writes into the rows of its ancestors: it hands the
// updated rows below its pivots to its parent as a contribution vector, and the parent adds its
// children's vectors into its own front. Every supernode then writes only its own pivot rows of
// the shared right-hand side, so independent subtrees can be solved at the same time. On a
// thread of a `Solver`'s pool and with a plan whose `parallel` flag is set, both sweeps run as
// task trees on that pool; otherwise the same steps run one supernode after another. Both
// executions perform the same operations in the same order on every value, so x does not depend
// on the execution, the number of threads or the order in which tasks run. It agrees with the
// plain solve within rounding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "numeric/numeric_factor.hpp"
#include "numeric/solve_plan.hpp"

namespace kelvo {

/// x = A⁻¹·b through the factor and its plan. The caller guarantees that the plan was built for
/// this factor and that b and x hold n entries. `in_pool`: the call runs on a thread of the
/// `Solver`'s pool, whose threads the parallel sweeps may use.
void solve_in_place(SolvePlan& plan, const NumericFactor& factor, std::span<const double> b,
                    std::span<double> x, bool in_pool);

/// The forward step of supernode `s`: its pivot rows and its children's contribution vectors
/// (taken out of `table` under its lock) make its front, whose forward and D solve write the
/// pivot rows of y. Returns the rows below the pivots as the supernode's contribution vector, or
/// none when it has no such rows. `index_map` is all `kNoFrontPosition` before and after.
std::optional<std::vector<double>> forward_supernode(std::uint64_t s,
                                                     std::span<const std::uint64_t> children,
                                                     std::span<double> y,
                                                     std::span<std::uint64_t> index_map,
                                                     std::span<double> w, ContributionTable& table,
                                                     std::span<const SupernodeFactor> supernodes);

/// The backward step of one supernode: reads its front's rows of y and writes its pivot rows.
void backward_supernode(const SupernodeFactor& sn, std::span<double> y, std::span<double> w);

}  // namespace kelvo
