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

#include <bit>
#include <cmath>

#include "base/require.hpp"
#include "base/uninit_allocator.hpp"
#include "scaling/hungarian_rows.hpp"

namespace kelvo {

namespace {

/// A cheap-assignment match of a column is allowed on matrices of at most this order…
constexpr std::uint64_t kCheapAnyColumnMaxOrder = 50;
/// …and otherwise only for columns of at most n / this many entries.
constexpr std::uint64_t kCheapColumnDivisor = 10;

constexpr double kInf = kHungarianInf;

/// A column as the phases read it: its costs and rows by position within the column.
template <typename RowIndex>
struct ColumnView {
  const double* cost;
  const RowIndex* row;
  std::uint64_t len;
};

/// A graph in compressed columns. A column is named by its number; its matched entry, as a
/// position within the column, is kept in the result's `matching` array until the result is
/// assembled.
template <typename RowIndex>
struct CsrGraph {
  using Column = ColumnView<RowIndex>;
  std::span<const std::uint64_t> col_ptr;
  std::span<const RowIndex> row_idx;
  std::span<const double> cost;
  std::uint64_t* matched_pos;

  std::uint64_t len(std::uint64_t j) const { return col_ptr[j + 1] - col_ptr[j]; }
  Column column(std::uint64_t j) const {
    const std::uint64_t b = col_ptr[j];
    return Column{cost.data() + b, row_idx.data() + b, col_ptr[j + 1] - b};
  }
  bool is_matched(std::uint64_t j) const { return matched_pos[j] != kUnmatched; }
  std::uint64_t matched(std::uint64_t j) const { return matched_pos[j]; }
  void set_matched(std::uint64_t j, std::uint64_t pos) { matched_pos[j] = pos; }
  /// Asks for what a search reads first of a column it may expand: offsets and matched entry…
  void prefetch_header(std::uint64_t j) const {
    __builtin_prefetch(&col_ptr[j]);
    __builtin_prefetch(&matched_pos[j]);
  }
  /// …and its first entries.
  void prefetch_entries(std::uint64_t j) const {
    const std::uint64_t k = col_ptr[j];
    __builtin_prefetch(&row_idx[k]);
    __builtin_prefetch(&cost[k]);
  }
};

/// The matching's own graph (narrow_cost_graph.hpp); a column keeps its matched entry in its
/// record.
struct RecordGraph {
  using Column = ColumnView<std::uint32_t>;
  NarrowCostGraph& g;

  std::uint64_t len(std::uint64_t j) const { return g.record[j + 1].start - g.record[j].start; }
  Column column(std::uint64_t j) const {
    const std::uint64_t b = g.record[j].start;
    return Column{g.cost.data() + b, g.row_idx.data() + b, g.record[j + 1].start - b};
  }
  bool is_matched(std::uint64_t j) const { return g.record[j].matched != NarrowCostGraph::kNone; }
  std::uint64_t matched(std::uint64_t j) const { return g.record[j].matched; }
  void set_matched(std::uint64_t j, std::uint64_t pos) {
    g.record[j].matched = static_cast<std::uint32_t>(pos);
  }
  /// One line holds a column's start and matched entry, and almost always the next start.
  void prefetch_header(std::uint64_t j) const { __builtin_prefetch(&g.record[j]); }
  void prefetch_entries(std::uint64_t j) const {
    const std::uint64_t k = g.record[j].start;
    __builtin_prefetch(&g.row_idx[k]);
    __builtin_prefetch(&g.cost[k]);
  }
};

/// The state shared by the phases: the graph and the per-row states, whose indices are as wide
/// as the order needs.
template <typename Graph, typename Index>
struct Work {
  using Row = AssignmentRow<Index>;
  using Column = typename Graph::Column;
  std::uint64_t n;
  Graph g;
  base::UninitArray<Row> row;
  /// n words for the second cheap pass's column bounds, borrowed from an array that is idle
  /// until the result is assembled.
  std::uint64_t* bound_bits;
  std::uint64_t matched = 0;

  bool row_matched(std::uint64_t i) const { return row[i].matched(); }
  void match(std::uint64_t r, std::uint64_t c, std::uint64_t pos) {
    row[r].col = static_cast<Index>(c);
    g.set_matched(c, pos);
  }
  /// The second cheap pass keeps column j's bound in `bound_bits` and its scan position (within
  /// the column) in row j's `tag`, unused between the cheap assignment and the searches.
  double col_bound(std::uint64_t j) const { return std::bit_cast<double>(bound_bits[j]); }
  void set_col_bound(std::uint64_t j, double b) { bound_bits[j] = std::bit_cast<std::uint64_t>(b); }
  Index& scan_pos(std::uint64_t j) { return row[j].tag; }
};

/// Checks the offsets of a graph and returns the length of its longest column; the row indices
/// are checked by the first pass that reads them (row_minima), before any is used.
template <typename RowIndex>
std::uint64_t check_offsets(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                            std::span<const RowIndex> row_idx, std::span<const double> cost) {
  KELVO_REQUIRE(col_ptr.size() == n + 1, "hungarian_match: col_ptr must hold n+1 offsets");
  KELVO_REQUIRE(col_ptr[0] == 0, "hungarian_match: col_ptr[0] must be 0");
  KELVO_REQUIRE(col_ptr[n] == row_idx.size() && cost.size() == row_idx.size(),
                "hungarian_match: col_ptr[n], row_idx and cost disagree on the number of entries");
  std::uint64_t longest = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    KELVO_REQUIRE(col_ptr[j] <= col_ptr[j + 1], "hungarian_match: col_ptr decreases");
    const std::uint64_t len = col_ptr[j + 1] - col_ptr[j];
    longest = len > longest ? len : longest;
  }
  return longest;
}

/// Rows take their cheapest entry (the later one on equal costs) as dual and candidate column,
/// remembered in `col` and, as a position within that column, in `reach`. Also checks every row
/// index, as this is the first pass to read them.
template <typename RowIndex, typename Row>
void row_minima(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                std::span<const RowIndex> row_idx, std::span<const double> cost, Row* row) {
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t begin = col_ptr[j];
    const std::uint64_t end = col_ptr[j + 1];
    for (std::uint64_t k = begin; k < end; ++k) {
      const std::uint64_t i = row_idx[k];
      KELVO_REQUIRE(i < n, "hungarian_match: row index out of range");
      row[i].take_if_cheaper(cost[k], j, k - begin);
    }
  }
}

/// Each row is matched to the column of its minimum when the column is still free and short
/// enough; the other rows are left unmatched. The row minima have been taken.
template <typename W>
void cheap_assignment(W& w) {
  const std::uint64_t short_column = w.n / kCheapColumnDivisor;
  for (std::uint64_t i = 0; i < w.n; ++i) {
    auto& r = w.row[i];
    const std::uint64_t j = r.col;
    const std::uint64_t best = r.tag;
    // What the second pass keeps for column i starts here: bound 0, scan from the start.
    w.set_col_bound(i, 0.0);
    w.scan_pos(i) = 0;
    if (!r.matched()) continue;
    r.col = W::Row::kNone;
    if (!w.g.is_matched(j) && (w.n <= kCheapAnyColumnMaxOrder || w.g.len(j) <= short_column)) {
      w.match(i, j, best);
      ++w.matched;
    }
  }
}

/// The second cheap pass: each unmatched column takes a free row of least reduced cost, or moves
/// the matched row of such an entry to another free row of its column within that column's bound.
/// scan_pos makes every column's entries scanned at most once over the whole pass.
template <typename W>
void second_cheap_pass(W& w) {
  using Index = decltype(W::Row::tag);
  // The next column the pass works on: unmatched, with entries. Matching the current column (and
  // moving a row between matched columns) leaves it unmatched, so it is found one step ahead and
  // its rows' states are fetched while the current column is worked on.
  auto open_from = [&w](std::uint64_t j) {
    while (j < w.n && (w.g.is_matched(j) || w.g.len(j) == 0)) ++j;
    return j;
  };
  for (std::uint64_t j = open_from(0), next; j < w.n; j = next) {
    const auto col = w.g.column(j);
    next = open_from(j + 1);
    if (next < w.n) {
      const auto ahead = w.g.column(next);
      for (std::uint64_t k = 0; k < ahead.len; ++k) __builtin_prefetch(&w.row[ahead.row[k]]);
    }
    std::uint64_t k0 = 0;
    double vj = col.cost[0] - w.row[col.row[0]].u;
    for (std::uint64_t k = 1; k < col.len; ++k) {
      const std::uint64_t i = col.row[k];
      const double d = col.cost[k] - w.row[i].u;
      if (d < vj) {
        vj = d;
        k0 = k;
      } else if (d == vj && (d == kInf || (!w.row_matched(i) && w.row_matched(col.row[k0])))) {
        k0 = k;
      }
    }
    w.set_col_bound(j, vj);
    const std::uint64_t i0 = col.row[k0];
    if (!w.row_matched(i0)) {
      w.match(i0, j, k0);
      w.scan_pos(j) = static_cast<Index>(k0 + 1);
      ++w.matched;
      continue;
    }
    for (std::uint64_t k = k0; k < col.len; ++k) {
      const std::uint64_t i = col.row[k];
      if (col.cost[k] - w.row[i].u > vj || !w.row_matched(i)) continue;
      const std::uint64_t jj = w.row[i].col;
      const auto other = w.g.column(jj);
      const double jj_bound = w.col_bound(jj);
      std::uint64_t kk = w.scan_pos(jj);
      while (kk < other.len) {
        const std::uint64_t ii = other.row[kk];
        if (!w.row_matched(ii) && other.cost[kk] - w.row[ii].u <= jj_bound) break;
        ++kk;
      }
      if (kk < other.len) {
        w.match(other.row[kk], jj, kk);
        w.match(i, j, k);
        w.scan_pos(jj) = static_cast<Index>(kk + 1);
        w.scan_pos(j) = static_cast<Index>(k + 1);
        ++w.matched;
        break;
      }
      w.scan_pos(jj) = static_cast<Index>(other.len);
    }
  }
}

/// The sift-up shared by the searches' heap and HungarianHeap: `row` (its position already
/// recorded, >= 1) rises while `key` is below its parent's key; an equal key stays below.
/// `pos(r)` is the position slot of row r. A heap whose unused slot 0 holds −inf (kFloorAtZero)
/// stops at the root by the key test alone.
template <typename Heap, typename Pos>
inline void sift_up(Heap& heap, Pos&& pos, std::uint64_t row, double key) {
  auto b = pos(row);
  while ((Heap::kFloorAtZero || b > 1) && key < heap.key_at(b / 2)) {
    heap.set(b, heap.key_at(b / 2), heap.row_at(b / 2));
    pos(heap.row_at(b)) = b;
    b /= 2;
  }
  heap.set(b, key, row);
  pos(row) = b;
}

/// The size a growing array of `size` elements takes to hold `need`: doubled until it does, so
/// that a run of searches reallocates a logarithmic number of times.
constexpr std::uint64_t doubled_to(std::uint64_t size, std::uint64_t need) {
  std::uint64_t want = 2 * size;
  while (want < need) want *= 2;
  return want;
}

/// What a search keeps about a row it reached. A search reaches a few hundred rows at most on
/// typical matrices, so its slots stay in the nearest cache while the row states, spread over the
/// whole order, are loaded once per entry relaxed.
template <typename Index>
struct SearchSlot {
  /// The mark of `pos` for a row taken from the heap in the current search (its distance is final).
  static constexpr Index kDone = std::numeric_limits<Index>::max();
  /// The bit of a row's `tag` that marks it taken from the heap, beside its slot number. The
  /// orders the solver accepts leave it free (slots are at most n + 1).
  static constexpr Index kDoneTag = Index{1} << (8 * sizeof(Index) - 1);
  /// Its tentative distance; kInf in slot 0, which stands for every row not reached yet.
  double dist;
  /// Its position in the heap, kDone once taken from it; 0 in slot 0.
  Index pos;
  /// The column it was reached from…
  Index pred;
  /// …and the position of the entry that reached it within that column.
  Index reach;
  /// The row, and its matched column (which does not change during a search).
  Index row;
  Index col;
};

/// One pair of the searches' heap: a distance and the slot of its row.
template <typename Index>
struct HeapSlot {
  double key;
  Index row;
};

/// The searches' binary min-heap of (distance, slot), stored from position 1; each slot keeps its
/// heap position. The pairs grow with the largest heap a search builds, which usually stays far
/// below n, instead of being filled for n rows up front. Sentinels spare the sift loops their bound
/// tests: slot 0 holds −inf, which no key is below, so a rising pair stops at the root; every slot
/// after the last pair holds +inf, which no distance in the heap reaches (every one is below the
/// finite best path cost, and none is NaN), and there are at least 2·size + 2 slots, so a sinking
/// pair compares both children of its position, present or not, and stops at the bottom by the
/// key test alone.
template <typename Index>
struct SearchHeap {
  static constexpr bool kFloorAtZero = true;
  static constexpr double kSentinel = INFINITY;
  static constexpr std::size_t kInitialSlots = 64;
  std::vector<HeapSlot<Index>> slot = initial_slots();
  std::uint64_t size = 0;

  static std::vector<HeapSlot<Index>> initial_slots() {
    std::vector<HeapSlot<Index>> v(kInitialSlots, HeapSlot<Index>{kSentinel, 0});
    v[0].key = -INFINITY;
    return v;
  }

  double key_at(std::uint64_t b) const { return slot[b].key; }
  std::uint64_t row_at(std::uint64_t b) const { return slot[b].row; }
  void set(std::uint64_t b, double key, std::uint64_t row) {
    slot[b] = HeapSlot<Index>{key, static_cast<Index>(row)};
  }

  /// Makes room for `more` rows to enter the heap without a further test.
  void reserve(std::uint64_t more) {
    if (2 * (size + more) + 2 > slot.size()) grow(2 * (size + more) + 2);
  }
  /// The next free position, for a row entering the heap (room made by reserve); sift_up then
  /// places it.
  Index add() { return static_cast<Index>(++size); }

  /// At least `slots` slots, the new ones sentinels. Kept out of line: the loops that add rows do
  /// not need the registers a call would cost them.
  [[gnu::noinline]] void grow(std::uint64_t slots) {
    slot.resize(doubled_to(slot.size(), slots), HeapSlot<Index>{kSentinel, 0});
  }

  /// Empties the heap.
  void clear() {
    for (std::uint64_t b = 1; b <= size; ++b) slot[b].key = kSentinel;
    size = 0;
  }

  /// Removes the top and returns its search slot: the last pair moves to position 1 and sinks
  /// (smaller child, the left one on equal keys, stopping when the child's key is not below the
  /// moved key). The top's position is left for the caller to mark.
  std::uint64_t pop(SearchSlot<Index>* slots) {
    const std::uint64_t top = slot[1].row;
    const HeapSlot<Index> last = slot[size];
    slot[size].key = kSentinel;
    --size;
    if (size == 0) return top;
    std::uint64_t b = 1;
    for (;;) {
      std::uint64_t c = 2 * b;
      // An absent child is a sentinel: the comparison keeps the left one, and a sentinel left
      // child ends the loop below.
      c += slot[c + 1].key < slot[c].key ? 1 : 0;
      if (!(slot[c].key < last.key)) break;
      slot[b] = slot[c];
      slots[slot[b].row].pos = static_cast<Index>(b);
      b = c;
    }
    slot[b] = last;
    slots[last.row].pos = static_cast<Index>(b);
    return top;
  }
};

/// A search's slots and heap. A row whose distance a search sets takes the next slot and enters
/// the heap at once; the slots in use are what the search resets.
template <typename Index>
struct SearchState {
  using Slot = SearchSlot<Index>;
  /// Slot 0 stands for the rows not reached: infinite distance, outside the heap. It is never
  /// written, so a row's slot can be read before the row is known to be reached.
  base::UninitArray<Slot> slot = base::UninitArray<Slot>(kInitialSlots, Slot{kInf, 0, 0, 0, 0, 0});
  std::uint64_t used = 1;
  SearchHeap<Index> heap;

  static constexpr std::uint64_t kInitialSlots = 64;

  /// Makes room for `more` rows to take a slot without a further test.
  void reserve(std::uint64_t more) {
    heap.reserve(more);
    if (used + more > slot.size()) grow_slots(used + more);
  }
  [[gnu::noinline]] void grow_slots(std::uint64_t slots) {
    slot.resize(doubled_to(slot.size(), slots));
  }
};

/// The best path found so far: its cost and the entry (a position in column `col`) that ends it.
struct PathEnd {
  double csp = kInf;
  std::uint64_t entry = kUnmatched;
  std::uint64_t col = kUnmatched;
};

/// Relaxes the entries of column j, reached at reduced offset `vj` (0 for the start column):
/// d = vj + cost − u[row]. A free row shortens the best path; a matched row improves its distance.
template <bool kStart, typename W, typename Index>
void relax_column(W& w, SearchState<Index>& s, PathEnd& end, std::uint64_t j,
                  const typename W::Column& col, double vj) {
  using Row = typename W::Row;
  using Slot = SearchSlot<Index>;
  Row* const row = w.row.data();
  // Every row of the column may take a slot and enter the heap.
  s.reserve(col.len);
  Slot* const slot = s.slot.data();
  // The rows of a column are scattered over the row state; asking for all of their cache lines
  // first lets the memory system fetch them in parallel instead of one miss after another.
  for (std::uint64_t k = 0; k < col.len; ++k) __builtin_prefetch(&row[col.row[k]]);
  for (std::uint64_t k = 0; k < col.len; ++k) {
    const std::uint64_t i = col.row[k];
    Row& r = row[i];
    const double d = kStart ? col.cost[k] - r.u : vj + col.cost[k] - r.u;
    // A row whose distance is final (none is when the start column is relaxed) and an entry that
    // cannot beat the best path are both passed over: one branch for the two tests, on the row
    // state alone.
    const bool done = !kStart && (r.tag & Slot::kDoneTag) != 0;
    if (done | (d >= end.csp)) continue;
    if (!r.matched()) {
      end = PathEnd{d, k, j};
      continue;
    }
    Slot* sl = &slot[r.tag];
    if (!(d < sl->dist)) continue;
    // A row without a slot has not been reached in this search yet: it takes one and enters the
    // heap.
    if (r.tag == 0) {
      r.tag = static_cast<Index>(s.used);
      sl = &slot[s.used++];
      sl->row = static_cast<Index>(i);
      sl->col = r.col;
      sl->pos = s.heap.add();
      // A row in the heap may be taken next; its column's length and matched entry are then read
      // at once.
      w.g.prefetch_header(r.col);
    }
    sl->dist = d;
    sl->pred = static_cast<Index>(j);
    sl->reach = static_cast<Index>(k);
    sift_up(
        s.heap, [slot](std::uint64_t x) -> Index& { return slot[x].pos; }, r.tag, d);
  }
}

/// Flips the matching along the path ending at `end` back to j0: each column on it takes the row
/// reached through it, whose old column is where that row was reached from.
template <typename W, typename Index>
void augment(W& w, const SearchState<Index>& s, const PathEnd& end, std::uint64_t j0) {
  std::uint64_t j = end.col;
  std::uint64_t k = end.entry;
  for (std::uint64_t steps = 0;; ++steps) {
    const auto col = w.g.column(j);
    // Column j's row before the flip: it was reached from pred through its entry there.
    const std::uint64_t old_row = j != j0 ? col.row[w.g.matched(j)] : kUnmatched;
    w.match(col.row[k], j, k);
    if (j == j0 || steps > w.matched) break;
    // A column on the path was expanded, so its old row was taken from the heap.
    const auto& r = s.slot[w.row[old_row].tag & ~SearchSlot<Index>::kDoneTag];
    j = r.pred;
    k = r.reach;
  }
  ++w.matched;
}

template <typename W>
void augmenting_paths(W& w) {
  using Index = decltype(W::Row::tag);
  using Slot = SearchSlot<Index>;
  SearchState<Index> s;
  for (std::uint64_t j0 = 0; j0 < w.n; ++j0) {
    if (w.g.is_matched(j0)) continue;
    PathEnd end;
    relax_column<true>(w, s, end, j0, w.g.column(j0), 0.0);
    // An empty heap's top is its +inf sentinel, which ends the loop as well.
    while (s.heap.key_at(1) < end.csp) {
      Slot& q = s.slot[s.heap.pop(s.slot.data())];
      // The new top is likely the next row taken: its column's entries are fetched meanwhile.
      if (s.heap.size > 0) w.g.prefetch_entries(s.slot[s.heap.row_at(1)].col);
      q.pos = Slot::kDone;
      auto& rq = w.row[q.row];
      rq.tag |= Slot::kDoneTag;
      const std::uint64_t jj = q.col;
      const auto col = w.g.column(jj);
      const double vj = q.dist - col.cost[w.g.matched(jj)] + rq.u;
      relax_column<false>(w, s, end, jj, col, vj);
    }
    // The rows taken from the heap, whose distances are final, move their duals by the path's
    // cost when a path was found; they and the rows left in the heap are the rows the search
    // touched, and start the next search unreached.
    const bool found = end.csp < kInf;
    if (found) augment(w, s, end, j0);
    for (std::uint64_t t = 1; t < s.used; ++t) {
      const Slot& sl = s.slot[t];
      auto& r = w.row[sl.row];
      if (found && sl.pos == Slot::kDone) r.u += sl.dist - end.csp;
      r.tag = 0;
    }
    s.used = 1;
    s.heap.clear();
  }
}

/// Columns ahead of the one `assemble` fills whose matched row state it asks for from memory.
constexpr std::uint64_t kAssembleAhead = 16;

/// Fills the result: the duals of matched rows, and for each column its row and its dual. Row t
/// and column t are filled in one step, so that one pass over the row states serves both (a
/// column's matched row is mostly close to it). Everything else the pass reads is sequential; the
/// matched rows' states, often on other lines, are requested a few columns ahead (on 2.7 million
/// columns the pass took 57 ms without the requests, 50 with them).
template <typename W>
void assemble(const W& w, HungarianResult& r) {
  r.u.reserve(w.n);
  r.v.reserve(w.n);
  for (std::uint64_t t = 0; t < w.n; ++t) {
    if (const std::uint64_t a = t + kAssembleAhead; a < w.n && w.g.is_matched(a)) {
      __builtin_prefetch(&w.row[w.g.column(a).row[w.g.matched(a)]]);
    }
    r.u.push_back(w.row_matched(t) ? w.row[t].u : 0.0);
    if (!w.g.is_matched(t)) {
      r.matching[t] = kUnmatched;
      r.v.push_back(0.0);
      continue;
    }
    const auto col = w.g.column(t);
    const std::uint64_t k = w.g.matched(t);
    const std::uint64_t i = col.row[k];
    r.matching[t] = i;
    r.v.push_back(col.cost[k] - w.row[i].u);
  }
  r.n_matched = w.matched;
}

/// The phases after the row minima, on row states that hold them; `result.matching` holds n
/// entries (written in full by the assembly) and `bound_bits` n words of scratch.
template <typename Graph, typename Index>
HungarianResult match_after_row_minima(std::uint64_t n, Graph graph,
                                       base::UninitArray<AssignmentRow<Index>> rows,
                                       std::uint64_t* bound_bits, HungarianResult result) {
  using Row = AssignmentRow<Index>;
  Work<Graph, Index> w{n, graph, std::move(rows), bound_bits, 0};
  cheap_assignment(w);
  if (w.matched < n) second_cheap_pass(w);
  // The second pass is over: every row starts the searches unreached.
  for (Row& r : w.row) {
    if (r.u >= kInf) r.u = 0.0;
    r.tag = 0;
  }
  if (w.matched < n) augmenting_paths(w);
  assemble(w, result);
  return result;
}

template <typename RowIndex, typename Index>
HungarianResult match_with_state(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                 std::span<const RowIndex> row_idx, std::span<const double> cost) {
  base::UninitArray<AssignmentRow<Index>> rows;
  rows.assign(n, AssignmentRow<Index>::fresh());
  row_minima(n, col_ptr, row_idx, cost, rows.data());
  HungarianResult result;
  result.matching.assign(n, kUnmatched);
  // The matched positions live in the result's matching array until the result is assembled.
  const CsrGraph<RowIndex> graph{col_ptr, row_idx, cost, result.matching.data()};
  base::UninitArray<std::uint64_t> bounds;
  bounds.resize(n);
  return match_after_row_minima(n, graph, std::move(rows), bounds.data(), std::move(result));
}

/// Checks the graph and runs the solver on 32-bit work indices where they fit, unless `wide`.
template <typename RowIndex>
HungarianResult match_graph(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                            std::span<const RowIndex> row_idx, std::span<const double> cost,
                            bool wide = false) {
  if (n == 0) return {};
  const std::uint64_t longest = check_offsets(n, col_ptr, row_idx, cost);
  // Positions within a column are kept in the state's index width too.
  if (!wide && n <= kNarrowAssignmentMaxOrder && longest <= kNarrowAssignmentMaxOrder) {
    return match_with_state<RowIndex, std::uint32_t>(n, col_ptr, row_idx, cost);
  }
  return match_with_state<RowIndex, std::uint64_t>(n, col_ptr, row_idx, cost);
}

/// HungarianHeap seen through the accessors sift_up uses.
struct HungarianHeapView {
  static constexpr bool kFloorAtZero = false;
  HungarianHeap& h;
  double key_at(std::uint64_t b) const { return h.key[b]; }
  std::uint64_t row_at(std::uint64_t b) const { return h.row[b]; }
  void set(std::uint64_t b, double key, std::uint64_t row) {
    h.key[b] = key;
    h.row[b] = row;
  }
};

}  // namespace

void heap_decrease_key(HungarianHeap& heap, std::uint64_t row, double key) {
  KELVO_REQUIRE(heap.pos[row] >= 1 && heap.pos[row] <= heap.size,
                "heap_decrease_key: row not in the heap");
  HungarianHeapView view{heap};
  sift_up(
      view, [&heap](std::uint64_t r) -> std::uint64_t& { return heap.pos[r]; }, row, key);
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

HungarianResult hungarian_match_after_row_minima(std::uint64_t n, NarrowCostGraph& graph,
                                                 NarrowAssignmentRows rows) {
  if (n == 0) return {};
  HungarianResult result;
  result.matching.resize(n);
  // The graph keeps the matched positions in its records, so the result's matching array is free
  // until the assembly writes it: it holds the column bounds of the second cheap pass meanwhile.
  std::uint64_t* const bounds = result.matching.data();
  return match_after_row_minima(n, RecordGraph{graph}, std::move(rows), bounds, std::move(result));
}

HungarianResult hungarian_match_wide_state(const Mc64CostGraph& graph) {
  return match_graph(graph.n, std::span<const std::uint64_t>(graph.col_ptr),
                     std::span<const std::uint64_t>(graph.row_idx),
                     std::span<const double>(graph.cost), true);
}

}  // namespace kelvo
