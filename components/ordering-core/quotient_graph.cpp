// Building the quotient-graph workspace, checking the pattern it is built from, and the two
// whole-workspace sweeps of the elimination: the mark reset and the in-place compaction.
//
// The workspace trusts the rules every `GraphView` satisfies (offsets in range, neighbours in
// range, sorted lists). It does not trust symmetry or the absence of repeated neighbours: both are
// checked here in one O(nnz) pass, because the degree update writes a variable's rewritten list
// over its old one and relies on at least one entry of it being dropped, which only a symmetric
// pattern without repeats guarantees.
#include "ordering-core/quotient_graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "base/require.hpp"
#include "base/saturate.hpp"

namespace kelvo::ordering_core {

namespace {

/// Fewest variables whose degree is ever called dense: below this the dense limit never bites.
constexpr std::uint64_t min_dense_limit = 16;

/// Checks that no list names a neighbour twice and that v lists w exactly when w lists v, self
/// loops (repeated or not) ignored, and counts each list's entries other than self loops into
/// `list_len`. Vertices are visited in increasing order; `cursor[w]` is the next entry of w's list
/// that a lower vertex still has to claim, so every entry is looked at a bounded number of times.
/// Returns the first fault met: a repeated neighbour of the vertex being visited, an entry of its
/// list below it that no lower vertex claimed, or a higher neighbour whose list does not name it
/// at its cursor.
std::optional<OrderingError> check_pattern(const GraphView& graph, std::span<std::int32_t> cursor,
                                           std::span<std::int32_t> list_len) {
  const std::int32_t* const xadj = graph.xadj().data();
  const std::int32_t* const adj = graph.adjncy().data();
  const auto n = static_cast<std::int32_t>(graph.n());
  for (std::int32_t v = 0; v < n; ++v) cursor[v] = xadj[v];
  for (std::int32_t v = 0; v < n; ++v) {
    const std::int32_t first = xadj[v];
    const std::int32_t last = xadj[v + 1];
    for (std::int32_t q = first + 1; q < last; ++q) {
      if (adj[q] == adj[q - 1] && adj[q] != v) return OrderingError::malformed_input();
    }
    std::int32_t p = cursor[v];
    if (p < last && adj[p] < v) return OrderingError::non_symmetric();
    // The claimed entries below v are first..p; self loops sit next, then the higher entries.
    std::int32_t self_loops = 0;
    while (p < last && adj[p] == v) {
      ++p;
      ++self_loops;
    }
    list_len[v] = last - first - self_loops;
    for (; p < last; ++p) {
      const std::int32_t w = adj[p];
      const std::int32_t c = cursor[w];
      if (c >= xadj[w + 1] || adj[c] != v) return OrderingError::non_symmetric();
      cursor[w] = c + 1;
    }
  }
  return std::nullopt;
}

/// nnz + ⌊nnz/5⌋ + n with nnz the list entries other than self loops, without overflow (nnz is
/// below 2^31 and n below 2^31).
std::uint64_t default_storage_len(std::uint64_t nnz, std::uint64_t n) { return nnz + nnz / 5 + n; }

/// Degree above which a variable is set aside as dense: min(n, max(16, ⌊alpha·√n⌋)). A negative
/// or NaN alpha sets nothing aside (no degree can exceed n).
std::uint64_t dense_limit(double dense_alpha, std::uint64_t n) {
  if (!(dense_alpha >= 0.0)) return n;
  const auto t =
      base::saturating_cast<std::uint64_t>(dense_alpha * std::sqrt(static_cast<double>(n)));
  const std::uint64_t limit = t > min_dense_limit ? t : min_dense_limit;
  return limit < n ? limit : n;
}

}  // namespace

OrderingExpected<QuotientGraph> QuotientGraph::create(const GraphView& graph, double dense_alpha,
                                                      std::uint64_t buckets,
                                                      std::uint64_t storage_len_request) {
  const std::uint64_t n = graph.n();
  if (n > static_cast<std::uint64_t>(max_index - 1)) {
    return std::unexpected(OrderingError::index_overflow());
  }
  const std::int32_t* const xadj = graph.xadj().data();
  const std::int32_t* const adj = graph.adjncy().data();
  const auto n32 = static_cast<std::int32_t>(n);

  // The storage size overflows only for huge inputs; then count the self loops first, so that
  // the overflow is reported before any fault of the pattern, as for every other input.
  const std::uint64_t total = graph.adjncy().size();
  if (default_storage_len(total, n) > static_cast<std::uint64_t>(max_index)) {
    std::uint64_t nnz = 0;
    for (std::int32_t v = 0; v < n32; ++v) {
      for (std::int32_t p = xadj[v]; p < xadj[v + 1]; ++p) nnz += adj[p] != v ? 1 : 0;
    }
    if (default_storage_len(nnz, n) > static_cast<std::uint64_t>(max_index)) {
      return std::unexpected(OrderingError::index_overflow());
    }
  }

  // The storage's room is bounded by counting self loops too; its usable length is set below.
  QuotientGraph g;
  g.n = n;
  std::int32_t* const storage_room = g.allocate_arena(buckets, default_storage_len(total, n));
  if (auto fault = check_pattern(graph, g.list_start, g.list_len)) return std::unexpected(*fault);
  std::uint64_t nnz = 0;
  for (std::int32_t v = 0; v < n32; ++v) nnz += static_cast<std::uint64_t>(g.list_len[v]);

  const std::uint64_t default_len = default_storage_len(nnz, n);
  std::uint64_t storage_len = default_len;
  if (storage_len_request != 0) {
    storage_len = storage_len_request > nnz + n ? storage_len_request : nnz + n;
    if (storage_len > default_len) storage_len = default_len;
  }
  g.storage_len = storage_len;
  g.storage = std::span<std::int32_t>(storage_room, storage_len);
  // Only the tail needs clearing: the lists are copied over the head right away.
  std::fill(g.storage.begin() + static_cast<std::ptrdiff_t>(nnz), g.storage.end(), 0);
  std::int32_t* out = g.storage.data();
  for (std::int32_t v = 0; v < n32; ++v) {
    g.list_start[v] = static_cast<std::int32_t>(out - g.storage.data());
    for (std::int32_t p = xadj[v]; p < xadj[v + 1]; ++p) {
      if (adj[p] != v) *out++ = adj[p];
    }
  }
  g.free_pos = nnz;
  g.fill_vertex_state(dense_limit(dense_alpha, n));
  return g;
}

std::int32_t* QuotientGraph::allocate_arena(std::uint64_t buckets, std::uint64_t storage_room) {
  arena = std::make_unique_for_overwrite<std::int32_t[]>(8 * n + buckets + storage_room);
  std::int32_t* next = arena.get();
  const auto carve = [&next](std::uint64_t len) {
    const std::span<std::int32_t> part(next, len);
    next += len;
    return part;
  };
  list_start = carve(n);
  list_len = carve(n);
  sv_size = carve(n);
  elem_count = carve(n);
  degree = carve(n);
  mark = carve(n);
  bucket_next = carve(n);
  bucket_prev = carve(n);
  bucket_head = carve(buckets);
  return next;
}

void QuotientGraph::fill_vertex_state(std::uint64_t limit) {
  std::fill(sv_size.begin(), sv_size.end(), 1);
  std::fill(mark.begin(), mark.end(), 1);
  std::copy(list_len.begin(), list_len.end(), degree.begin());
  std::fill(elem_count.begin(), elem_count.end(), 0);
  // Only AMF reads scores: its bucket lists outnumber the vertices.
  if (bucket_head.size() > n) score.assign(n, 0);
  std::fill(bucket_head.begin(), bucket_head.end(), -1);
  std::fill(bucket_next.begin(), bucket_next.end(), -1);
  std::fill(bucket_prev.begin(), bucket_prev.end(), -1);
  const auto n32 = static_cast<std::int32_t>(n);
  for (std::int32_t v = 0; v < n32; ++v) {
    const std::int32_t d = degree[v];
    if (d == 0) {
      elem_count[v] = flip(1);
      list_start[v] = -1;
      mark[v] = 0;
      eliminated += 1;
    } else if (static_cast<std::uint64_t>(d) > limit) {
      dense_count += 1;
      sv_size[v] = 0;
      elem_count[v] = -1;
      list_start[v] = -1;
      eliminated += 1;
    } else {
      push_bucket(v, static_cast<std::uint64_t>(d));
      if (!score.empty()) score[v] = d;
    }
  }
  mark_epoch = 0;
  mark_limit = static_cast<std::int32_t>(max_index - static_cast<std::int64_t>(n));
}

void QuotientGraph::reset_marks() noexcept {
  for (auto& m : mark) {
    if (m != 0) m = 1;
  }
  mark_epoch = 2;
}

void QuotientGraph::compact(std::int32_t me, std::int32_t e, std::int32_t k1, std::int32_t e_left,
                            BuildCursor& cursor) {
  n_compressions += 1;
  // Record where the walk stands: what is left of me's list and of the list being walked.
  list_start[me] = static_cast<std::int32_t>(cursor.me_pos);
  list_len[me] -= k1;
  if (list_len[me] == 0) list_start[me] = -1;
  list_start[e] = static_cast<std::int32_t>(cursor.list_pos);
  list_len[e] = e_left;
  if (e_left == 0) list_start[e] = -1;

  // Tag the head of every live list with its owner, keeping the displaced entry aside. Storage
  // otherwise holds vertex numbers only, so a negative entry marks a list head unambiguously.
  const auto n32 = static_cast<std::int32_t>(n);
  for (std::int32_t j = 0; j < n32; ++j) {
    const std::int32_t s = list_start[j];
    if (s < 0) continue;
    list_start[j] = storage[static_cast<std::size_t>(s)];
    storage[static_cast<std::size_t>(s)] = flip(j);
  }

  // Slide the live lists down in storage order, dropping everything between them.
  std::int64_t dst = 0;
  std::int64_t src = 0;
  while (src < cursor.elem_start) {
    const std::int32_t tag = storage[static_cast<std::size_t>(src++)];
    if (tag >= 0) continue;
    const std::int32_t j = flip(tag);
    storage[static_cast<std::size_t>(dst)] = list_start[j];
    list_start[j] = static_cast<std::int32_t>(dst++);
    for (std::int32_t k = 1; k < list_len[j]; ++k) {
      storage[static_cast<std::size_t>(dst++)] = storage[static_cast<std::size_t>(src++)];
    }
  }

  // The partial element follows the last list.
  const std::int64_t built = static_cast<std::int64_t>(free_pos) - cursor.elem_start;
  for (std::int64_t k = 0; k < built; ++k) {
    storage[static_cast<std::size_t>(dst + k)] =
        storage[static_cast<std::size_t>(cursor.elem_start + k)];
  }
  cursor.elem_start = dst;
  free_pos = static_cast<std::uint64_t>(dst + built);
  cursor.me_pos = list_start[me];
  cursor.list_pos = list_start[e];
  KELVO_REQUIRE(free_pos < storage_len, "amd_construct_element: compaction freed no storage");
}

}  // namespace kelvo::ordering_core
