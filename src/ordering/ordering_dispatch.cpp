// Ordering dispatch: 32-bit conversion, the call through the table, and the checks of the result.
#include "ordering/ordering_dispatch.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "base/format.hpp"
#include "base/require.hpp"
#include "kahip/kahip.hpp"
#include "metis/metis.hpp"
#include "ordering-core/amd.hpp"

namespace kelvo {

namespace {

namespace oc = ordering_core;

/// The first value that a signed 32-bit offset or index cannot hold.
constexpr std::uint64_t kI32Limit = std::uint64_t{1} << 31;

/// A narrowed copy of a pattern's 64-bit offsets and indices for the orderings' 32-bit graph,
/// both in one allocation.
struct Narrowed {
  std::unique_ptr<std::int32_t[]> values;
  std::size_t ptr_size = 0;
  std::size_t idx_size = 0;

  std::span<const std::int32_t> ptr() const noexcept { return {values.get(), ptr_size}; }
  std::span<const std::int32_t> idx() const noexcept { return {values.get() + ptr_size, idx_size}; }
};

/// Narrows `values` into `narrow`; false when one does not fit. One pass without an early exit,
/// which the compiler turns into vector code: the values that do not fit leave a bit in `high`.
bool narrow_i32(std::span<const std::uint64_t> values, std::int32_t* const narrow) {
  std::uint64_t high = 0;
  const std::uint64_t* const in = values.data();
  for (std::size_t k = 0; k < values.size(); ++k) {
    high |= in[k] & ~(kI32Limit - 1);
    narrow[k] = static_cast<std::int32_t>(in[k]);
  }
  return high == 0;
}

/// The pattern's offsets and indices in 32 bits, or nothing when one does not fit. Every entry is
/// written, so the array is not filled first.
std::optional<Narrowed> to_i32(const SymmetricPattern& pattern) {
  Narrowed out{std::make_unique_for_overwrite<std::int32_t[]>(pattern.col_ptr.size() +
                                                              pattern.row_idx.size()),
               pattern.col_ptr.size(), pattern.row_idx.size()};
  if (!narrow_i32(pattern.col_ptr, out.values.get())) return std::nullopt;
  if (!narrow_i32(pattern.row_idx, out.values.get() + out.ptr_size)) return std::nullopt;
  return out;
}

CoreError repeated_index(std::uint64_t v) {
  return CoreError::invalid_input(
      base::cat("external ordering is not a permutation: index ", v, " repeated"));
}

CoreError ordering_failed(const oc::OrderingError& e) {
  return CoreError::invalid_input(base::cat("external ordering failed: ", e.display()));
}

// Runs the method; the permutation and the method that produced it.
Result<std::pair<std::vector<std::int32_t>, OrderingMethod>> run_method(OrderingKind kind,
                                                                        const oc::GraphView& graph,
                                                                        const OrderingTable& table,
                                                                        oc::SpentWorkspace& spent) {
  using Out = std::pair<std::vector<std::int32_t>, OrderingMethod>;
  auto plain = [&](const OrderingTable::PermOrdering& fn) -> Result<Out> {
    oc::OrderingExpected<std::vector<std::int32_t>> r = fn(graph, spent);
    if (!r) return fail(ordering_failed(r.error()));
    return Out{std::move(*r), kind};
  };
  switch (kind) {
    case OrderingKind::Amd: return plain(table.amd);
    case OrderingKind::Amf: return plain(table.amf);
    case OrderingKind::MetisND: return plain(table.metis);
    case OrderingKind::KahipND: return plain(table.kahip);
    case OrderingKind::ScotchND: {
      auto r = table.scotch(graph, dispatch_scotch_options());
      if (!r) return fail(ordering_failed(r.error()));
      // No separator vertex means the whole graph went to the minimum-degree leaf ordering.
      const OrderingKind used =
          r->stats.separator_vertices != 0 ? OrderingKind::ScotchND : OrderingKind::Amd;
      return Out{std::move(r->perm), used};
    }
    case OrderingKind::Auto:
      base::stop(
          "internal error: entered unreachable code: Auto is resolved by "
          "symbolic_factorize_with_method");
    case OrderingKind::AutoRace:
      base::stop(
          "internal error: entered unreachable code: AutoRace is resolved by "
          "symbolic_factorize_with_method");
    case OrderingKind::External:
      base::stop(
          "internal error: entered unreachable code: External is validated by "
          "symbolic_factorize_with_method");
  }
  base::stop("compute_ordering: unknown ordering kind");
}

// Widens the 32-bit permutation and checks it in one pass: a wrong length, then the first
// negative or out-of-range entry in position order, then the first repeated one. A repeat does not
// end the pass, since a bad index anywhere is reported before it; the repeat reported is the one
// validate_external_perm would name, so the widened result needs no second check.
// `seen` is scratch of at least n entries (its contents are overwritten).
Result<std::vector<std::uint64_t>> widen_checked(std::span<const std::int32_t> perm,
                                                 std::uint64_t n, std::span<std::int32_t> seen) {
  if (perm.size() != n) {
    return fail(CoreError::invalid_input(
        base::cat("external ordering returned ", perm.size(), " entries for n=", n)));
  }
  // Sign extension sends a negative entry to 2^64 − |v|, so one unsigned test catches both
  // faults; the widening itself is one vector pass.
  std::vector<std::uint64_t> out(perm.begin(), perm.end());
  std::fill(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(n), 0);
  std::optional<std::uint64_t> repeated;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::uint64_t v = out[k];
    if (v >= n) {
      return fail(CoreError::invalid_input(perm[k] < 0
                                               ? "external ordering returned negative index"
                                               : "external ordering returned out-of-range index"));
    }
    if (seen[v] && !repeated) repeated = v;
    seen[v] = 1;
  }
  if (repeated) {
    return fail(repeated_index(*repeated));
  }
  return out;
}

}  // namespace

const OrderingTable& library_orderings() {
  static const OrderingTable table{
      .amd = [](const oc::GraphView& g,
                oc::SpentWorkspace& spent) { return oc::order_amd(g, spent); },
      .amf = [](const oc::GraphView& g,
                oc::SpentWorkspace& spent) { return oc::order_amf(g, spent); },
      .metis = [](const oc::GraphView& g, oc::SpentWorkspace&) { return metis::order_metis(g); },
      .scotch = [](const oc::GraphView& g,
                   const scotch::ScotchOptions& o) { return scotch::order_scotch(g, o); },
      .kahip = [](const oc::GraphView& g, oc::SpentWorkspace&) { return kahip::order_kahip(g); },
  };
  return table;
}

scotch::ScotchOptions dispatch_scotch_options() noexcept {
  scotch::ScotchOptions o;
  o.compress_ratio = 0.7;
  o.imbalance = 0.05;
  o.seed = 0xDEADBEEFu;
  o.leaf_size = 120;
  o.coarsen_to = 100;
  o.init_tries = 5;
  o.separator_moves = 200;
  o.fm_passes = 32;
  o.compress = true;
  o.coarse_separator = true;
  return o;
}

Result<ComputedOrdering> compute_ordering(const OrderingMethod& method,
                                          const SymmetricPattern& pattern,
                                          const OrderingTable& table) {
  ReusableOrderingBuffers buffers;
  return compute_ordering(method, pattern, table, buffers);
}

Result<ComputedOrdering> compute_ordering(const OrderingMethod& method,
                                          const SymmetricPattern& pattern,
                                          const OrderingTable& table,
                                          ReusableOrderingBuffers& buffers) {
  std::optional<Narrowed> narrowed = to_i32(pattern);
  if (!narrowed) {
    return fail(CoreError::invalid_input("matrix too large for i32-indexed ordering crates"));
  }
  const std::optional<oc::GraphView> graph =
      oc::GraphView::create(pattern.n, narrowed->ptr(), narrowed->idx());
  if (!graph) return fail(CoreError::invalid_input("malformed CSC pattern"));

  oc::SpentWorkspace spent;
  auto ran = run_method(method.kind(), *graph, table, spent);
  if (!ran) return fail(std::move(ran.error()));
  // The ordering has finished with the narrowed pattern, whose n + 1 offsets serve as the marks
  // of the permutation check.
  Result<std::vector<std::uint64_t>> perm =
      widen_checked(ran->first, pattern.n, {narrowed->values.get(), narrowed->ptr_size});
  if (!perm) return fail(std::move(perm.error()));
  buffers.pattern = std::move(narrowed->values);
  buffers.pattern_size = narrowed->ptr_size + narrowed->idx_size;
  buffers.perm = std::move(ran->first);
  buffers.workspace = std::move(spent);
  return ComputedOrdering{std::move(*perm), std::move(ran->second)};
}

Result<void> validate_external_perm(std::span<const std::uint64_t> perm, std::uint64_t n) {
  if (perm.size() != n) {
    return fail(CoreError::invalid_input(
        base::cat("external ordering has length ", perm.size(), " but matrix has n=", n)));
  }
  std::vector<char> seen(n, 0);
  for (const std::uint64_t v : perm) {
    if (v >= n) {
      return fail(CoreError::invalid_input(
          base::cat("external ordering index ", v, " out of range for n=", n)));
    }
    if (seen[v]) {
      return fail(repeated_index(v));
    }
    seen[v] = 1;
  }
  return {};
}

}  // namespace kelvo
