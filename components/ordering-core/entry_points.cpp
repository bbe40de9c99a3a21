// The four minimum-degree entry points: build the workspace, eliminate, postorder, time the run.
//
// The clock runs from before the workspace is built (its pattern check included) to after the
// permutation is formed. Between the workspace's construction and the postorder nothing is
// allocated, and nothing here outlives the call, so concurrent orderings share no state.
#include <chrono>

#include "base/saturate.hpp"
#include "ordering-core/amd.hpp"
#include "ordering-core/minimum_degree.hpp"
#include "ordering-core/testing.hpp"

namespace kelvo::ordering_core {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_microseconds_since(Clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  return static_cast<std::uint64_t>(us.count());
}

AmdStats make_stats(const QuotientGraph& g, const Predictions& p) {
  AmdStats s;
  s.predicted_nnz_l = base::saturating_cast<std::uint64_t>(p.nnz_l);
  s.lu_mult_subs = base::saturating_cast<std::uint64_t>(p.lu_mult_subs);
  s.ldl_mult_subs = base::saturating_cast<std::uint64_t>(p.ldl_mult_subs);
  s.n_compressions = g.n_compressions;
  s.n_mass_eliminations = g.n_mass_eliminations;
  s.n_supervariable_merges = g.n_supervariable_merges;
  s.n_dense = g.dense_count;
  return s;
}

// `full` is off for the entry points that return the permutation alone: they drop the elapsed
// time and the statistics, and reading the clock twice and summing the predictions are a
// noticeable share of the run on small and sparse graphs. With `spent` the workspace's storage
// is handed back there instead of being freed.
template <Method M>
OrderingExpected<OrderingResult<AmdStats>> run(const GraphView& graph, double dense_alpha,
                                               std::uint64_t storage_len, bool full = true,
                                               SpentWorkspace* spent = nullptr) {
  const auto start = full ? Clock::now() : Clock::time_point{};
  const std::uint64_t buckets = M == Method::Amd ? graph.n() : 2 * graph.n() + 2;
  OrderingResult<AmdStats> result;
  {
    auto built = QuotientGraph::create(graph, dense_alpha, buckets, storage_len);
    if (!built) return std::unexpected(built.error());
    QuotientGraph& g = *built;
    const Predictions pred = M == Method::Amd ? amd_eliminate(g, full) : amf_eliminate(g, full);
    result.stats = make_stats(g, pred);
    result.perm = amd_postorder(g);
    if (spent != nullptr) {
      spent->front_rows = g.front_rows;
      g.arena.clear();
      spent->storage = std::move(g.arena);
    }
  }  // the workspace is released inside the timed span
  if (full) result.elapsed_us = whole_microseconds_since(start);
  return result;
}

OrderingExpected<OrderingResult<AmdStats>> run_amd(const GraphView& graph,
                                                   const AmdOptions& options,
                                                   std::uint64_t storage_len) {
  // Only aggressive absorption is implemented; the library never asks for anything else.
  if (!options.aggressive) return std::unexpected(OrderingError::malformed_input());
  return run<Method::Amd>(graph, options.dense_alpha, storage_len);
}

}  // namespace

OrderingExpected<OrderingResult<AmdStats>> order_amd_with(const GraphView& graph,
                                                          const AmdOptions& options) {
  return run_amd(graph, options, 0);
}

OrderingExpected<OrderingResult<AmdStats>> order_amf_with(const GraphView& graph,
                                                          const AmfOptions& options) {
  return run<Method::Amf>(graph, options.dense_alpha, 0);
}

OrderingExpected<std::vector<std::int32_t>> order_amd(const GraphView& graph) {
  auto r = run<Method::Amd>(graph, AmdOptions{}.dense_alpha, 0, false);
  if (!r) return std::unexpected(r.error());
  return std::move(r->perm);
}

OrderingExpected<std::vector<std::int32_t>> order_amf(const GraphView& graph) {
  auto r = run<Method::Amf>(graph, AmfOptions{}.dense_alpha, 0, false);
  if (!r) return std::unexpected(r.error());
  return std::move(r->perm);
}

OrderingExpected<std::vector<std::int32_t>> order_amd(const GraphView& graph,
                                                      SpentWorkspace& spent) {
  auto r = run<Method::Amd>(graph, AmdOptions{}.dense_alpha, 0, false, &spent);
  if (!r) return std::unexpected(r.error());
  return std::move(r->perm);
}

OrderingExpected<std::vector<std::int32_t>> order_amf(const GraphView& graph,
                                                      SpentWorkspace& spent) {
  auto r = run<Method::Amf>(graph, AmfOptions{}.dense_alpha, 0, false, &spent);
  if (!r) return std::unexpected(r.error());
  return std::move(r->perm);
}

namespace testing {

OrderingExpected<OrderingResult<AmdStats>> order_amd_with_storage(const GraphView& graph,
                                                                  const AmdOptions& options,
                                                                  std::uint64_t storage_len) {
  return run_amd(graph, options, storage_len == 0 ? 1 : storage_len);
}

OrderingExpected<OrderingResult<AmdStats>> order_amf_with_storage(const GraphView& graph,
                                                                  const AmfOptions& options,
                                                                  std::uint64_t storage_len) {
  return run<Method::Amf>(graph, options.dense_alpha, storage_len == 0 ? 1 : storage_len);
}

}  // namespace testing

}  // namespace kelvo::ordering_core
