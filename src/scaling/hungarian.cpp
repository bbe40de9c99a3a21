// Minimum-cost assignment by shortest augmenting paths, with the duals that certify it.
//
// Phases, in order: row minima (every row's cheapest entry sets its dual), a cheap assignment of
// rows to the columns of their minima, a second cheap pass that matches a column directly or by
// moving one matched row to another free row of equal reduced cost, and finally one Dijkstra search
// per still unmatched column on the reduced costs cost − u[row] − v[column]. Every search keeps the
// duals feasible (u[i] + v[j] <= cost on every entry, equality on matched entries), so a perfect
// matching is a minimum-cost one. When the matrix is structurally singular, a column that finds no
// augmenting path is skipped and the rows matched so far stay matched: the result is then the best
// assignment between the rows and columns it matched, not always the cheapest among all maximum
// matchings.
//
// Input trust: the graph is checked once for a valid compressed form; costs are taken as given.
// Ties follow fixed rules (later entry wins the row minimum, left child on equal heap keys, a key
// equal to its parent's stays below it), so equal input gives an equal matching.
#include "scaling/hungarian.hpp"

#include "base/require.hpp"

namespace kelvo {

namespace {

/// A cheap-assignment match of a column is allowed on matrices of at most this order…
constexpr std::uint64_t kCheapAnyColumnMaxOrder = 50;
/// …and otherwise only for columns of at most n / this many entries.
constexpr std::uint64_t kCheapColumnDivisor = 10;

constexpr double kInf = kHungarianInf;

/// Marks, in RowState::col, a matched row whose distance is final in the current search. Orders
/// stay far below 2^63 (an order-n problem holds arrays of n entries), so no column has this bit.
constexpr std::uint64_t kDoneBit = std::uint64_t{1} << 63;

/// Per-row state, packed so that a search reaching a row loads one cache line instead of one
/// per array: on large matrices the searches are bound by these random accesses.
struct RowState {
  /// The row's dual.
  double u;
  /// Its tentative distance in the current search; kInf when untouched.
  double dist;
  /// The cost of its matched entry (meaningful while matched): a search leaving the row through
  /// its matched column needs it, and reading it here spares two dependent misses.
  double matched_cost;
  /// Its matched column, or kUnmatched; a matched row taken from the heap in the current search
  /// also carries kDoneBit.
  std::uint64_t col;

  bool done() const { return col != kUnmatched && (col & kDoneBit) != 0; }
};

/// Per-column state, packed for the same reason.
struct ColState {
  /// The index of its matched entry, or kUnmatched.
  std::uint64_t entry;
  /// In a search: the column its matched row was reached from.
  std::uint64_t pred;
  /// In a search: the entry (of column `pred`) through which its matched row was reached.
  std::uint64_t reach;
};

/// The state shared by the phases; row indices are 32 or 64 bits wide, as the graph stores them.
template <typename RowIndex>
struct Work {
  std::uint64_t n;
  std::span<const std::uint64_t> col_ptr;
  std::span<const RowIndex> row_idx;
  std::span<const double> cost;
  std::vector<RowState> row;
  std::vector<ColState> col;
  std::uint64_t matched = 0;

  bool row_matched(std::uint64_t i) const { return row[i].col != kUnmatched; }
  void match(std::uint64_t r, std::uint64_t c, std::uint64_t entry) {
    row[r].col = c;
    row[r].matched_cost = cost[entry];
    col[c].entry = entry;
  }
};

template <typename RowIndex>
void check_graph(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                 std::span<const RowIndex> row_idx, std::span<const double> cost) {
  KELVO_REQUIRE(col_ptr.size() == n + 1, "hungarian_match: col_ptr must hold n+1 offsets");
  KELVO_REQUIRE(col_ptr[0] == 0, "hungarian_match: col_ptr[0] must be 0");
  KELVO_REQUIRE(col_ptr[n] == row_idx.size() && cost.size() == row_idx.size(),
                "hungarian_match: col_ptr[n], row_idx and cost disagree on the number of entries");
  for (std::uint64_t j = 0; j < n; ++j) {
    KELVO_REQUIRE(col_ptr[j] <= col_ptr[j + 1], "hungarian_match: col_ptr decreases");
  }
  for (const RowIndex i : row_idx) {
    KELVO_REQUIRE(i < n, "hungarian_match: row index out of range");
  }
}

/// Rows take their cheapest entry (the later one on equal costs) as dual and candidate column;
/// then each row is matched to that column when the column is still free and short enough.
template <typename W>
void cheap_assignment(W& w) {
  std::vector<std::uint64_t> best_entry(w.n, kUnmatched);
  for (std::uint64_t j = 0; j < w.n; ++j) {
    for (std::uint64_t k = w.col_ptr[j]; k < w.col_ptr[j + 1]; ++k) {
      RowState& r = w.row[w.row_idx[k]];
      if (w.cost[k] <= r.u) {
        r.u = w.cost[k];
        r.col = j;
        best_entry[w.row_idx[k]] = k;
      }
    }
  }
  const std::uint64_t short_column = w.n / kCheapColumnDivisor;
  for (std::uint64_t i = 0; i < w.n; ++i) {
    const std::uint64_t j = w.row[i].col;
    if (j == kUnmatched) continue;
    w.row[i].col = kUnmatched;
    const std::uint64_t len = w.col_ptr[j + 1] - w.col_ptr[j];
    if (w.col[j].entry == kUnmatched && (w.n <= kCheapAnyColumnMaxOrder || len <= short_column)) {
      w.match(i, j, best_entry[i]);
      ++w.matched;
    }
  }
}

/// The second cheap pass: each unmatched column takes a free row of least reduced cost, or moves
/// the matched row of such an entry to another free row of its column within that column's bound.
/// scan_pos makes every column's entries scanned at most once over the whole pass.
template <typename W>
void second_cheap_pass(W& w) {
  std::vector<double> col_bound(w.n, 0.0);
  std::vector<std::uint64_t> scan_pos(w.col_ptr.begin(), w.col_ptr.end() - 1);
  for (std::uint64_t j = 0; j < w.n; ++j) {
    const std::uint64_t begin = w.col_ptr[j];
    const std::uint64_t end = w.col_ptr[j + 1];
    if (w.col[j].entry != kUnmatched || begin == end) continue;
    std::uint64_t k0 = begin;
    double vj = w.cost[begin] - w.row[w.row_idx[begin]].u;
    for (std::uint64_t k = begin + 1; k < end; ++k) {
      const std::uint64_t i = w.row_idx[k];
      const double d = w.cost[k] - w.row[i].u;
      if (d < vj) {
        vj = d;
        k0 = k;
      } else if (d == vj && (d == kInf || (!w.row_matched(i) && w.row_matched(w.row_idx[k0])))) {
        k0 = k;
      }
    }
    col_bound[j] = vj;
    const std::uint64_t i0 = w.row_idx[k0];
    if (!w.row_matched(i0)) {
      w.match(i0, j, k0);
      scan_pos[j] = k0 + 1;
      ++w.matched;
      continue;
    }
    for (std::uint64_t k = k0; k < end; ++k) {
      const std::uint64_t i = w.row_idx[k];
      if (w.cost[k] - w.row[i].u > vj || !w.row_matched(i)) continue;
      const std::uint64_t jj = w.row[i].col;
      const std::uint64_t jj_end = w.col_ptr[jj + 1];
      std::uint64_t kk = scan_pos[jj];
      while (kk < jj_end) {
        const std::uint64_t ii = w.row_idx[kk];
        if (!w.row_matched(ii) && w.cost[kk] - w.row[ii].u <= col_bound[jj]) break;
        ++kk;
      }
      if (kk < jj_end) {
        w.match(w.row_idx[kk], jj, kk);
        w.match(i, j, k);
        scan_pos[jj] = kk + 1;
        scan_pos[j] = k + 1;
        ++w.matched;
        break;
      }
      scan_pos[jj] = jj_end;
    }
  }
}

/// heap_decrease_key without the check, inlined into the searches, whose rows are in the heap.
template <typename Heap>
inline void sift_up(Heap& heap, std::uint64_t row, double key) {
  std::uint64_t b = heap.pos[row];
  while (b > 1 && key < heap.key[b / 2]) {
    heap.key[b] = heap.key[b / 2];
    heap.row[b] = heap.row[b / 2];
    heap.pos[heap.row[b]] = b;
    b /= 2;
  }
  heap.key[b] = key;
  heap.row[b] = row;
  heap.pos[row] = b;
}

/// Removes the top of the heap: the last pair moves to position 1 and sinks (smaller child, the
/// left one on equal keys, stopping when the child's key is not below the moved key).
template <typename Heap>
std::uint64_t heap_pop(Heap& h) {
  const std::uint64_t top = h.row[1];
  h.pos[top] = 0;
  const double key = h.key[h.size];
  const std::uint64_t row = h.row[h.size];
  --h.size;
  if (h.size == 0) return top;
  std::uint64_t b = 1;
  for (;;) {
    std::uint64_t c = 2 * b;
    if (c > h.size) break;
    if (c + 1 <= h.size && h.key[c + 1] < h.key[c]) ++c;
    if (!(h.key[c] < key)) break;
    h.key[b] = h.key[c];
    h.row[b] = h.row[c];
    h.pos[h.row[b]] = b;
    b = c;
  }
  h.key[b] = key;
  h.row[b] = row;
  h.pos[row] = b;
  return top;
}

/// The searches' heap: the layout of HungarianHeap, but its pair arrays grow with the largest heap
/// a search builds, which usually stays far below n, instead of being filled for n rows up front.
struct SearchHeap {
  std::vector<double> key;
  std::vector<std::uint64_t> row;
  std::vector<std::uint64_t> pos;
  std::uint64_t size = 0;

  explicit SearchHeap(std::uint64_t n_rows) : key(1), row(1), pos(n_rows, 0) {}

  /// Gives row i (not in the heap) the next free position; sift_up then places it.
  void add(std::uint64_t i) {
    ++size;
    if (size == key.size()) {
      key.resize(2 * size);
      row.resize(2 * size);
    }
    pos[i] = size;
  }
};

/// The lists through which a search resets what it touched, and its heap.
struct SearchState {
  /// Rows whose distance was set.
  std::vector<std::uint64_t> touched;
  /// Rows taken from the heap, in order.
  std::vector<std::uint64_t> done_list;
  SearchHeap heap;

  explicit SearchState(std::uint64_t n) : heap(n) {
    touched.reserve(n);
    done_list.reserve(n);
  }
};

/// The best path found so far: its cost and the entry (of column `col`) that ends it.
struct PathEnd {
  double csp = kInf;
  std::uint64_t entry = kUnmatched;
  std::uint64_t col = kUnmatched;
};

/// Relaxes the entries of column j, reached at reduced offset `vj` (0 for the start column):
/// d = vj + cost − u[row]. A free row shortens the best path; a matched row improves its distance.
template <typename W>
void relax_column(W& w, SearchState& s, PathEnd& end, std::uint64_t j, double vj, bool start) {
  const auto* const rows = w.row_idx.data();
  const double* const cost = w.cost.data();
  RowState* const row = w.row.data();
  ColState* const col = w.col.data();
  const std::uint64_t k_begin = w.col_ptr[j];
  const std::uint64_t k_end = w.col_ptr[j + 1];
  // The rows of a column are scattered over the row state; asking for all of their cache lines
  // first lets the memory system fetch them in parallel instead of one miss after another.
  for (std::uint64_t k = k_begin; k < k_end; ++k) __builtin_prefetch(&row[rows[k]]);
  for (std::uint64_t k = k_begin; k < k_end; ++k) {
    const std::uint64_t i = rows[k];
    RowState& r = row[i];
    if (!start && r.done()) continue;
    const double d = start ? cost[k] - r.u : vj + cost[k] - r.u;
    if (d >= end.csp) continue;
    if (r.col == kUnmatched) {
      end = PathEnd{d, k, j};
      continue;
    }
    if (!(d < r.dist)) continue;
    if (r.dist == kInf) s.touched.push_back(i);
    r.dist = d;
    col[r.col].reach = k;
    col[r.col].pred = j;
    // A row in the heap may be taken next; its column's offsets are then read at once.
    __builtin_prefetch(&w.col_ptr[r.col]);
    SearchHeap& h = s.heap;
    if (h.pos[i] == 0) h.add(i);
    sift_up(h, i, d);
  }
}

/// Flips the matching along the path ending at `end` back to j0.
template <typename W>
void augment(W& w, const PathEnd& end, std::uint64_t j0) {
  std::uint64_t j = end.col;
  w.match(w.row_idx[end.entry], j, end.entry);
  for (std::uint64_t steps = 0; j != j0 && steps <= w.matched; ++steps) {
    const std::uint64_t k = w.col[j].reach;
    const std::uint64_t jp = w.col[j].pred;
    w.match(w.row_idx[k], jp, k);
    j = jp;
  }
  ++w.matched;
}

/// Asks for the first entries of column j, likely the next one a search expands: their fetch then
/// overlaps with the expansion of the current column.
template <typename W>
void prefetch_column(const W& w, std::uint64_t j) {
  const std::uint64_t k = w.col_ptr[j];
  __builtin_prefetch(&w.row_idx[k]);
  __builtin_prefetch(&w.cost[k]);
}

template <typename W>
void augmenting_paths(W& w) {
  SearchState s(w.n);
  for (std::uint64_t j0 = 0; j0 < w.n; ++j0) {
    if (w.col[j0].entry != kUnmatched) continue;
    w.col[j0].pred = kUnmatched;
    PathEnd end;
    relax_column(w, s, end, j0, 0.0, true);
    while (s.heap.size > 0 && s.heap.key[1] < end.csp) {
      const std::uint64_t q = heap_pop(s.heap);
      if (s.heap.size > 0) prefetch_column(w, w.row[s.heap.row[1]].col);
      RowState& rq = w.row[q];
      const std::uint64_t jj = rq.col;
      rq.col = jj | kDoneBit;
      s.done_list.push_back(q);
      const double vj = rq.dist - rq.matched_cost + rq.u;
      relax_column(w, s, end, jj, vj, false);
    }
    if (end.csp < kInf) {
      augment(w, end, j0);
      for (const std::uint64_t q : s.done_list) w.row[q].u += w.row[q].dist - end.csp;
    }
    for (const std::uint64_t i : s.touched) {
      w.row[i].dist = kInf;
      s.heap.pos[i] = 0;
    }
    // Rows taken from the heap stay matched through the augmentation: only their mark goes.
    for (const std::uint64_t i : s.done_list) w.row[i].col &= ~kDoneBit;
    s.touched.clear();
    s.done_list.clear();
    s.heap.size = 0;
  }
}

template <typename W>
HungarianResult assemble(const W& w) {
  HungarianResult r;
  r.matching.assign(w.n, kUnmatched);
  r.u.resize(w.n);
  r.v.assign(w.n, 0.0);
  for (std::uint64_t i = 0; i < w.n; ++i) r.u[i] = w.row_matched(i) ? w.row[i].u : 0.0;
  for (std::uint64_t j = 0; j < w.n; ++j) {
    const std::uint64_t k = w.col[j].entry;
    if (k == kUnmatched) continue;
    const std::uint64_t i = w.row_idx[k];
    r.matching[j] = i;
    r.v[j] = w.cost[k] - w.row[i].u;
  }
  r.n_matched = w.matched;
  return r;
}

template <typename RowIndex>
HungarianResult match_graph(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                            std::span<const RowIndex> row_idx, std::span<const double> cost) {
  if (n == 0) return {};
  check_graph(n, col_ptr, row_idx, cost);
  Work<RowIndex> w{n,
                   col_ptr,
                   row_idx,
                   cost,
                   std::vector<RowState>(n, RowState{kInf, kInf, 0.0, kUnmatched}),
                   std::vector<ColState>(n, ColState{kUnmatched, kUnmatched, kUnmatched}),
                   0};
  cheap_assignment(w);
  if (w.matched < n) second_cheap_pass(w);
  for (RowState& r : w.row) {
    if (r.u >= kInf) r.u = 0.0;
  }
  if (w.matched < n) augmenting_paths(w);
  return assemble(w);
}

}  // namespace

void heap_decrease_key(HungarianHeap& heap, std::uint64_t row, double key) {
  KELVO_REQUIRE(heap.pos[row] >= 1 && heap.pos[row] <= heap.size,
                "heap_decrease_key: row not in the heap");
  sift_up(heap, row, key);
}

HungarianResult hungarian_match(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                std::span<const std::uint64_t> row_idx,
                                std::span<const double> cost) {
  return match_graph(n, col_ptr, row_idx, cost);
}

HungarianResult hungarian_match(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                std::span<const std::uint32_t> row_idx,
                                std::span<const double> cost) {
  return match_graph(n, col_ptr, row_idx, cost);
}

HungarianResult hungarian_match(const Mc64CostGraph& graph) {
  return hungarian_match(graph.n, graph.col_ptr, graph.row_idx, graph.cost);
}

}  // namespace kelvo
