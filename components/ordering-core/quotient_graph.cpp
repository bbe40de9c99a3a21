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
#include <new>
#include <optional>
#include <span>

#include "base/require.hpp"
#include "base/saturate.hpp"

namespace kelvo::ordering_core {

namespace {

/// Fewest variables whose degree is ever called dense: below this the dense limit never bites.
constexpr std::uint64_t min_dense_limit = 16;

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

/// The initial state of vertex v, whose list of d entries starts at `start`: an empty variable
/// leaves at once, one of degree above `limit` is set aside as dense, the others wait in the
/// bucket of their degree (the highest index first within a bucket).
inline void init_vertex(QuotientGraph& g, std::int32_t v, std::int32_t start, std::int32_t d,
                        std::uint64_t limit) noexcept {
  VertexState& s = g.vertex[v];
  s.list_start = start;
  s.list_len = d;
  s.sv_size = 1;
  s.elem_count = 0;
  s.degree = d;
  s.mark = 1;
  if (d == 0) {
    s.elem_count = flip(1);
    s.list_start = -1;
    s.mark = 0;
    g.eliminated += 1;
  } else if (static_cast<std::uint64_t>(d) > limit) {
    g.dense_count += 1;
    s.sv_size = 0;
    s.elem_count = -1;
    s.list_start = -1;
    g.eliminated += 1;
  } else {
    g.push_bucket(v, static_cast<std::uint64_t>(d));
    if (!g.score.empty()) g.score[v] = d;
    return;
  }
  s.bucket_next = -1;
  s.bucket_prev = -1;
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
  if (auto fault = g.load_pattern(graph, storage_room, dense_limit(dense_alpha, n))) {
    return std::unexpected(*fault);
  }
  const std::uint64_t nnz = g.free_pos;
  const std::uint64_t default_len = default_storage_len(nnz, n);
  std::uint64_t storage_len = default_len;
  if (storage_len_request != 0) {
    storage_len = storage_len_request > nnz + n ? storage_len_request : nnz + n;
    if (storage_len > default_len) storage_len = default_len;
  }
  g.storage_len = storage_len;
  // The free tail is left unwritten: nothing reads storage at or beyond `free_pos`.
  g.storage = std::span<std::int32_t>(storage_room, storage_len);
  return g;
}

std::int32_t* QuotientGraph::allocate_arena(std::uint64_t buckets, std::uint64_t storage_room) {
  // The records come first, so the entries after them are aligned. The words are left
  // uninitialised; the records and entries (trivial types, not initialised either) are created in
  // their storage, which a caller may later take back as words.
  static_assert(sizeof(VertexState) % alignof(std::int32_t) == 0);
  static_assert(alignof(VertexState) <= alignof(std::uint64_t));
  const std::uint64_t record_bytes = n * sizeof(VertexState);
  const std::uint64_t entries = buckets + 2 * n + storage_room;
  const std::uint64_t bytes = record_bytes + entries * sizeof(std::int32_t);
  arena.resize((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* const base = reinterpret_cast<std::byte*>(arena.data());
  vertex = std::span<VertexState>(::new (base) VertexState[n], n);
  std::int32_t* const ints = ::new (base + record_bytes) std::int32_t[entries];
  bucket_head = std::span<std::int32_t>(ints, buckets);
  pivots = std::span<std::int32_t>(ints + buckets, n);
  hash_head = std::span<std::int32_t>(ints + buckets + n, n);
  return ints + buckets + 2 * n;
}

std::optional<OrderingError> QuotientGraph::load_pattern(const GraphView& graph,
                                                         std::int32_t* storage_room,
                                                         std::uint64_t limit) {
  const std::int32_t* const xadj = graph.xadj().data();
  const std::int32_t* const adj = graph.adjncy().data();
  const auto n32 = static_cast<std::int32_t>(n);
  // cursor[v] is the next entry of v's list that a lower vertex still has to claim. The hash
  // heads, unused until the elimination, hold the cursors: a dense array keeps the scattered
  // reads and writes of the cursors in cache, where the vertex records would not be.
  std::int32_t* const cursor = hash_head.data();
  std::copy(xadj, xadj + n32, cursor);
  std::fill(bucket_head.begin(), bucket_head.end(), -1);
  // Only AMF reads scores: its bucket lists outnumber the vertices.
  if (bucket_head.size() > n) score.assign(n, 0);
  std::int32_t* out = storage_room;
  // A repeated neighbour is looked for while the list is copied; when v's list shows any fault,
  // the whole list is searched for a repeat first, since a repeat is the fault reported first.
  const auto fault_of = [&](std::int32_t v) {
    for (std::int32_t q = xadj[v] + 1; q < xadj[v + 1]; ++q) {
      if (adj[q] == adj[q - 1] && adj[q] != v) return OrderingError::malformed_input();
    }
    return OrderingError::non_symmetric();
  };
  for (std::int32_t v = 0; v < n32; ++v) {
    const std::int32_t first = xadj[v];
    const std::int32_t last = xadj[v + 1];
    std::int32_t p = cursor[v];
    if (p < last && adj[p] < v) return fault_of(v);
    // The claimed entries below v are first..p; self loops sit next, then the higher entries.
    // Each claimed entry names the lower vertex that claimed it, and a lower vertex naming v
    // twice was refused at its own turn, so a repeat can only sit among the higher entries.
    std::int32_t* const own = out;
    for (std::int32_t q = first; q < p; ++q) *out++ = adj[q];
    while (p < last && adj[p] == v) ++p;
    for (; p < last; ++p) {
      const std::int32_t w = adj[p];
      const std::int32_t c = cursor[w];
      if (c >= xadj[w + 1] || adj[c] != v || (p > first && w == adj[p - 1])) return fault_of(v);
      cursor[w] = c + 1;
      *out++ = w;
    }
    init_vertex(*this, v, static_cast<std::int32_t>(own - storage_room),
                static_cast<std::int32_t>(out - own), limit);
  }
  std::fill(hash_head.begin(), hash_head.end(), -1);
  free_pos = static_cast<std::uint64_t>(out - storage_room);
  // Every live mark is 1, so the marks start as a reset leaves them: no sweep is needed.
  mark_epoch = 2;
  mark_limit = static_cast<std::int32_t>(max_index - static_cast<std::int64_t>(n));
  return std::nullopt;
}

void QuotientGraph::reset_marks() noexcept {
  for (VertexState& v : vertex) {
    if (v.mark != 0) v.mark = 1;
  }
  mark_epoch = 2;
}

void QuotientGraph::compact(std::int32_t me, std::int32_t e, std::int32_t k1, std::int32_t e_left,
                            BuildCursor& cursor) {
  n_compressions += 1;
  // Record where the walk stands: what is left of me's list and of the list being walked.
  vertex[me].list_start = static_cast<std::int32_t>(cursor.me_pos);
  vertex[me].list_len -= k1;
  if (vertex[me].list_len == 0) vertex[me].list_start = -1;
  vertex[e].list_start = static_cast<std::int32_t>(cursor.list_pos);
  vertex[e].list_len = e_left;
  if (e_left == 0) vertex[e].list_start = -1;

  // Tag the head of every live list with its owner, keeping the displaced entry aside. Storage
  // otherwise holds vertex numbers only, so a negative entry marks a list head unambiguously.
  const auto n32 = static_cast<std::int32_t>(n);
  for (std::int32_t j = 0; j < n32; ++j) {
    const std::int32_t s = vertex[j].list_start;
    if (s < 0) continue;
    vertex[j].list_start = storage[static_cast<std::size_t>(s)];
    storage[static_cast<std::size_t>(s)] = flip(j);
  }

  // Slide the live lists down in storage order, dropping everything between them.
  std::int64_t dst = 0;
  std::int64_t src = 0;
  while (src < cursor.elem_start) {
    const std::int32_t tag = storage[static_cast<std::size_t>(src++)];
    if (tag >= 0) continue;
    const std::int32_t j = flip(tag);
    storage[static_cast<std::size_t>(dst)] = vertex[j].list_start;
    vertex[j].list_start = static_cast<std::int32_t>(dst++);
    for (std::int32_t k = 1; k < vertex[j].list_len; ++k) {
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
  cursor.me_pos = vertex[me].list_start;
  cursor.list_pos = vertex[e].list_start;
  KELVO_REQUIRE(free_pos < storage_len, "amd_construct_element: compaction freed no storage");
}

}  // namespace kelvo::ordering_core
