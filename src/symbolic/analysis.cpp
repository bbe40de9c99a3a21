// The second phase of the symbolic analysis: supernodes, small-leaf groups, peak contribution
// memory and static rows, then the total time and the stage-list hand-over.
//
// Trusts its input to come from the first phase: a postordered tree, its column counts and the
// permuted pattern in the same numbering. Every step is one pass over the supernodes and the
// pattern entries of their columns; one flag array of n entries is set and cleared per supernode,
// and only the rows beyond a supernode's own columns are sorted.
#include "symbolic/analysis.hpp"

#include <algorithm>
#include <mutex>

#include "base/format.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"
#include "symbolic/supernodes.hpp"

namespace kelvo {

namespace {

/// The static rows are reserved up to this many per column beyond the pattern's entries, so that a
/// supernode list with overstated front sizes cannot make the reservation huge.
constexpr std::uint64_t kReserveRowsPerColumn = 64;

/// Bytes per contribution-block entry (one double).
constexpr std::uint64_t kBytesPerEntry = 8;

// A flag per column and the rows gathered for one supernode. The flags are cleared after each
// supernode through the lists that set them, so the cost stays proportional to the rows touched.
// One RowGather serves every step of the second phase, so that the flags are allocated and
// cleared once per analysis.
struct RowGather {
  /// n entries, all clear between supernodes.
  std::vector<char> flag;
  /// The rows gathered from the pattern for the current supernode.
  std::vector<std::uint64_t> extras;
  /// The row list of the current small leaf.
  std::vector<std::uint64_t> list;
  /// Merged children's rows of the current supernode, and the merge's output.
  std::vector<std::uint64_t> acc, tmp;

  explicit RowGather(std::uint64_t n) : flag(n, 0) {}

  // Flags the own columns [first, end) and gathers, from their pattern columns, every row not yet
  // flagged and not below `lowest`.
  void begin(const SymmetricPattern& pattern, std::uint64_t first, std::uint64_t end,
             std::uint64_t lowest) {
    KELVO_REQUIRE(end <= pattern.n, base::cat("finish_symbolic: supernode columns end at ", end,
                                              " beyond n=", pattern.n));
    extras.clear();
    for (std::uint64_t k = first; k < end; ++k) flag[k] = 1;
    for (std::uint64_t k = first; k < end; ++k) {
      // Rows ascend within a column, so the rows not below `lowest` are a suffix of it: walking
      // back from its end skips the upper triangle, which would all be rejected (the extras are
      // sorted afterwards, so their gathering order does not matter).
      const std::uint64_t start = pattern.col_ptr[k];
      for (std::uint64_t p = pattern.col_ptr[k + 1]; p > start;) {
        const std::uint64_t r = pattern.row_idx[--p];
        if (r < lowest) break;
        add(r, lowest);
      }
    }
  }

  void add(std::uint64_t r, std::uint64_t lowest) {
    if (r < lowest) return;
    KELVO_REQUIRE(r < flag.size(),
                  base::cat("finish_symbolic: row ", r, " out of range for n=", flag.size()));
    if (flag[r]) return;
    flag[r] = 1;
    extras.push_back(r);
  }

  // Appends own columns, then the sorted union of rows[base_begin, base_end) and side[0, side_n)
  // (both sorted and distinct; rows they share appear once) to `rows`; clears every flag set by
  // `begin`. `side` must not lie in `rows`.
  void finish_merged(std::uint64_t first, std::uint64_t end, PatternRows& rows,
                     std::uint64_t base_begin, std::uint64_t base_end,
                     const std::uint64_t* const side, std::uint64_t side_n) {
    const std::uint64_t at = rows.size();
    const std::uint64_t ncol = end - first;
    // Reserved before reading the base, so that growing `rows` cannot move it.
    rows.reserve(at + ncol + (base_end - base_begin) + side_n);
    rows.resize(at + ncol + (base_end - base_begin) + side_n);
    const std::uint64_t* const lo = rows.data() + base_begin;
    const std::uint64_t* const hi = rows.data() + base_end;
    for (std::uint64_t k = 0; k < ncol; ++k) {
      rows[at + k] = first + k;
      flag[first + k] = 0;
    }
    for (const std::uint64_t r : extras) flag[r] = 0;
    std::uint64_t* const dst = rows.data() + at + ncol;
    const std::uint64_t* const last = std::set_union(lo, hi, side, side + side_n, dst);
    rows.resize(static_cast<std::uint64_t>(last - rows.data()));
  }
};

// The small-leaf groups already built for a supernode list, which the static rows reuse.
struct LeafGroups {
  std::span<const SmallLeafGroup> groups;
  /// One entry per supernode (empty: no groups to reuse).
  std::span<const std::uint64_t> group_of;
};

// The child of `sn` with the most rows beyond its own columns, or kNoGroup without children. The
// caller guarantees that children precede their parent (their rows are already in `row_ptr`).
std::uint64_t largest_child(std::span<const SymbolicSupernode> supernodes,
                            std::span<const std::uint64_t> row_ptr, const SymbolicSupernode& sn) {
  std::uint64_t best = kNoGroup, best_rows = 0;
  for (const std::uint64_t c : sn.children) {
    KELVO_REQUIRE(c + 1 < row_ptr.size(),
                  base::cat("static_row_indices: child ", c, " does not precede its parent"));
    const std::uint64_t extra = row_ptr[c + 1] - row_ptr[c] - supernodes[c].ncol;
    if (best == kNoGroup || extra > best_rows) {
      best = c;
      best_rows = extra;
    }
  }
  return best;
}

bool is_small_leaf(const SymbolicSupernode& s, const SymbolicOptions& options) {
  return s.children.empty() && s.ncol <= options.small_leaf_max_cols && s.nrow >= 1 &&
         s.nrow <= options.small_leaf_max_rows;
}

// The rows of a leaf of one or two columns [first, end) into `list` (cleared): its own columns,
// then the union of its columns' other rows, merged in one pass since each column's rows ascend
// (leaves of paired systems mostly have two columns, of the others one).
void narrow_leaf_rows(const SymmetricPattern& pattern, std::uint64_t first, std::uint64_t end,
                      std::vector<std::uint64_t>& list) {
  const std::uint64_t* const ptr = pattern.col_ptr.data();
  const std::uint64_t* const rows = pattern.row_idx.data();
  const std::uint64_t* a = rows + ptr[first];
  const std::uint64_t* const a_end = rows + ptr[first + 1];
  const std::uint64_t* b = a_end;
  const std::uint64_t* const b_end = rows + ptr[end];
  list.resize((end - first) + static_cast<std::uint64_t>(b_end - a));
  std::uint64_t* out = list.data();
  for (std::uint64_t k = first; k < end; ++k) *out++ = k;
  const std::uint64_t n = pattern.n;
  const auto take = [&](std::uint64_t r) {
    KELVO_REQUIRE(r < n, base::cat("finish_symbolic: row ", r, " out of range for n=", n));
    if (r < first || r >= end) *out++ = r;
  };
  while (a != a_end && b != b_end) {
    if (*a < *b) {
      take(*a++);
    } else {
      if (*a == *b) ++a;
      take(*b++);
    }
  }
  while (a != a_end) take(*a++);
  while (b != b_end) take(*b++);
  list.resize(static_cast<std::uint64_t>(out - list.data()));
}

// The rows of small leaf `sn` into `list`: its own columns, then its other pattern rows ascending.
// A small leaf has few columns and rows, so the rows of a wider one are simply concatenated,
// sorted and made distinct.
void leaf_rows(const SymbolicSupernode& sn, const SymmetricPattern& pattern,
               std::vector<std::uint64_t>& list) {
  const std::uint64_t first = sn.first_col, end = first + sn.ncol;
  KELVO_REQUIRE(
      end <= pattern.n && end >= first,
      base::cat("finish_symbolic: supernode columns end at ", end, " beyond n=", pattern.n));
  if (sn.ncol == 1 || sn.ncol == 2) {
    narrow_leaf_rows(pattern, first, end, list);
    return;
  }
  list.clear();
  // Room for the own columns and every row of their pattern columns at once: growing by doubling
  // from empty would allocate several times for the first leaf. The room still grows
  // geometrically over the leaves.
  const std::uint64_t need = sn.ncol + (pattern.col_ptr[end] - pattern.col_ptr[first]);
  if (need > list.capacity()) list.reserve(std::max(need, 2 * list.capacity()));
  for (std::uint64_t k = first; k < end; ++k) list.push_back(k);
  for (std::uint64_t k = first; k < end; ++k) {
    const std::uint64_t* const lo = pattern.row_idx.data() + pattern.col_ptr[k];
    const std::uint64_t* const hi = pattern.row_idx.data() + pattern.col_ptr[k + 1];
    for (const std::uint64_t* p = lo; p != hi; ++p) {
      const std::uint64_t r = *p;
      KELVO_REQUIRE(r < pattern.n,
                    base::cat("finish_symbolic: row ", r, " out of range for n=", pattern.n));
      if (r < first || r >= end) list.push_back(r);
    }
  }
  const auto others = list.begin() + static_cast<std::ptrdiff_t>(sn.ncol);
  std::sort(others, list.end());
  list.erase(std::unique(others, list.end()), list.end());
}

// Makes room in group `g`, opening at supernode `s`, for the members it will likely take: the run
// of small leaves from `s` while their squared front row counts (a leaf's rows are at most its
// front rows) stay within the budget. The estimate stops where the group is expected to close, so
// the estimates of all groups together read each supernode about once; a group that takes more
// members than estimated simply grows.
void reserve_group(SmallLeafGroup& g, std::span<const SymbolicSupernode> supernodes,
                   std::uint64_t s, const SymbolicOptions& options,
                   const SymmetricPattern& pattern) {
  std::uint64_t members = 0, total = 0, entries = 0;
  for (std::uint64_t t = s; t < supernodes.size() && is_small_leaf(supernodes[t], options); ++t) {
    const std::uint64_t m = supernodes[t].nrow;
    const std::uint64_t area = base::saturating_mul(m, m);
    if (members > 0 && base::saturating_add(total, area) > options.small_leaf_group_budget) break;
    total = base::saturating_add(total, area);
    entries = base::saturating_add(entries, m);
    ++members;
  }
  // Overstated front rows cannot make the reservation exceed what the leaves' columns hold.
  const std::uint64_t most = base::saturating_add(pattern.n, pattern.row_idx.size());
  g.members.reserve(members);
  g.offsets.reserve(members + 1);
  g.rows.reserve(members, std::min(entries, most));
}

// Small leaf groups with the caller's scratch list. A group is built in place at the back of
// `groups` while it is open (groups close in the order they open, so its index is known).
void small_leaf_groups_with(std::span<const SymbolicSupernode> supernodes,
                            const SymmetricPattern& pattern, const SymbolicOptions& options,
                            std::vector<std::uint64_t>& list, std::vector<SmallLeafGroup>& groups,
                            std::vector<std::uint64_t>& group_of) {
  groups.clear();
  group_of.assign(supernodes.size(), kNoGroup);
  bool open = false;
  auto close = [&] {
    if (!open) return;
    const std::uint64_t index = groups.size() - 1;
    for (const std::uint64_t s : groups.back().members) group_of[s] = index;
    open = false;
  };
  for (std::uint64_t s = 0; s < supernodes.size(); ++s) {
    const SymbolicSupernode& sn = supernodes[s];
    if (!is_small_leaf(sn, options)) {
      close();
      continue;
    }
    leaf_rows(sn, pattern, list);
    const std::uint64_t m = list.size();
    const std::uint64_t area = base::saturating_mul(m, m);
    if (open && base::saturating_add(groups.back().total, area) > options.small_leaf_group_budget) {
      close();
    }
    if (!open) {
      SmallLeafGroup& g = groups.emplace_back();
      reserve_group(g, supernodes, s, options, pattern);
      g.offsets.push_back(0);
      open = true;
    }
    SmallLeafGroup& g = groups.back();
    g.members.push_back(s);
    g.rows.push_back(list);
    g.total = base::saturating_add(g.total, area);
    g.offsets.push_back(g.total);
  }
  close();
}

// Sets the total of the analysis's own list to the time since the first phase began.
void set_total(const std::shared_ptr<StageTimings>& list,
               const std::optional<MonotonicTime>& start) {
  if (!list || !start) return;
  const std::uint64_t total = elapsed_us(*start);
  const std::lock_guard<std::mutex> lock(list->mutex);
  list->list.total_us = total;
}

// The caller's list receives a copy of the analysis's own list when the two differ. The analysis's
// list is locked first, the caller's second, always in this order. (A C++ mutex is never poisoned:
// the "skip a poisoned list" branch of the hand-over cannot occur.)
void hand_over(const std::shared_ptr<StageTimings>& own,
               const std::shared_ptr<StageTimings>& caller) {
  if (!own || !caller || own == caller) return;
  const std::lock_guard<std::mutex> own_lock(own->mutex);
  const std::lock_guard<std::mutex> caller_lock(caller->mutex);
  caller->list = own->list;
}

}  // namespace

std::span<const std::uint64_t> SymbolicAnalysis::static_rows_of(std::uint64_t s) const {
  KELVO_REQUIRE(s + 1 < static_row_ptr.size(),
                base::cat("static_rows_of: supernode ", s, " out of range for ", num_supernodes(),
                          " supernodes"));
  return std::span<const std::uint64_t>(static_rows)
      .subspan(static_row_ptr[s], static_row_ptr[s + 1] - static_row_ptr[s]);
}

void small_leaf_groups(std::span<const SymbolicSupernode> supernodes,
                       const SymmetricPattern& pattern, const SymbolicOptions& options,
                       std::vector<SmallLeafGroup>& groups, std::vector<std::uint64_t>& group_of) {
  std::vector<std::uint64_t> list;
  small_leaf_groups_with(supernodes, pattern, options, list, groups, group_of);
}

std::uint64_t peak_contrib(std::span<const SymbolicSupernode> supernodes) {
  // Every child appears in exactly one children list and precedes its parent, so its block is
  // alive exactly until the parent is visited.
  std::uint64_t current = 0;
  std::uint64_t peak = 0;
  auto cb = [](const SymbolicSupernode& s) {
    const std::uint64_t rest = base::saturating_sub(s.nrow, s.ncol);
    return base::saturating_mul(rest, rest);
  };
  for (const SymbolicSupernode& s : supernodes) {
    current = base::saturating_add(current, cb(s));
    peak = std::max(peak, current);
    for (const std::uint64_t c : s.children) {
      KELVO_REQUIRE(c < supernodes.size(),
                    base::cat("peak_contrib: child ", c, " out of range for ", supernodes.size(),
                              " supernodes"));
      current = base::saturating_sub(current, cb(supernodes[c]));
    }
  }
  return base::saturating_mul(kBytesPerEntry, peak);
}

namespace {

// The rows of a one-column leaf: the column, then its pattern rows below it (already distinct and
// ascending, so neither flags nor sorting are needed).
void one_column_leaf_rows(const SymmetricPattern& pattern, std::uint64_t k, PatternRows& rows) {
  const std::uint64_t* lo = pattern.row_idx.data() + pattern.col_ptr[k];
  const std::uint64_t* const hi = pattern.row_idx.data() + pattern.col_ptr[k + 1];
  while (lo != hi && *lo <= k) ++lo;
  rows.push_back(k);
  rows.insert(rows.end(), lo, hi);
}

// The rows of leaf s as its small-leaf group already holds them, or an empty span. A leaf's group
// rows are its static rows unless one of its columns holds a row before its first column (the
// group keeps such rows, the static rows do not); a postordered tree has none, but the lists are
// checked rather than trusted.
std::span<const std::uint64_t> grouped_leaf_rows(const LeafGroups& leaves, std::uint64_t s,
                                                 const SymbolicSupernode& sn) {
  if (s >= leaves.group_of.size() || leaves.group_of[s] == kNoGroup) return {};
  const SmallLeafGroup& g = leaves.groups[leaves.group_of[s]];
  const std::uint64_t i = s - g.members.front();
  if (i >= g.members.size() || g.members[i] != s) return {};
  const std::span<const std::uint64_t> list = g.rows[i];
  const std::uint64_t end = sn.first_col + sn.ncol;
  if (list.size() > sn.ncol && list[sn.ncol] < end) return {};
  return list;
}

// The static rows of a whole small-leaf group opening at supernode s, copied at once: the
// members are consecutive supernodes whose lists lie back to back in the group, and each list is
// the member's static rows (see grouped_leaf_rows; for a one-column leaf too, whose rows below its
// column are then all its other rows). Returns the members taken, or 0 when s opens no group or a
// member's list does not qualify: each member then goes its own way.
std::uint64_t take_group_rows(const LeafGroups& leaves, std::uint64_t s,
                              std::span<const SymbolicSupernode> supernodes,
                              std::vector<std::uint64_t>& row_ptr, PatternRows& rows) {
  if (s >= leaves.group_of.size() || leaves.group_of[s] == kNoGroup) return 0;
  const SmallLeafGroup& g = leaves.groups[leaves.group_of[s]];
  const std::uint64_t members = g.members.size();
  if (members == 0 || g.members.front() != s || g.rows.size() != members ||
      members > supernodes.size() - s) {
    return 0;
  }
  for (std::uint64_t i = 0; i < members; ++i) {
    const SymbolicSupernode& sn = supernodes[s + i];
    if (g.members[i] != s + i || !sn.children.empty() || sn.ncol == 0) return 0;
    const std::span<const std::uint64_t> list = g.rows[i];
    if (list.size() > sn.ncol && list[sn.ncol] < sn.first_col + sn.ncol) return 0;
  }
  const std::uint64_t at = rows.size();
  const std::span<const std::uint64_t> all = g.rows.entries();
  rows.insert(rows.end(), all.begin(), all.end());
  for (std::uint64_t i = 1; i <= members; ++i) row_ptr.push_back(at + g.rows.offset(i));
  return members;
}

void static_row_indices_with(std::span<const SymbolicSupernode> supernodes,
                             const SymmetricPattern& pattern, const LeafGroups& leaves,
                             RowGather& gather, std::vector<std::uint64_t>& row_ptr,
                             PatternRows& rows) {
  row_ptr.assign(1, 0);
  rows.clear();
  // A supernode's static rows are bounded by its front rows (merges count a child's columns into
  // its parent's front): reserving their sum once avoids regrowing the largest array.
  std::uint64_t front_rows = 0;
  for (const SymbolicSupernode& sn : supernodes) {
    front_rows = base::saturating_add(front_rows, sn.nrow);
  }
  row_ptr.reserve(supernodes.size() + 1);
  const std::uint64_t cap = base::saturating_add(
      pattern.row_idx.size(), base::saturating_mul(pattern.n, kReserveRowsPerColumn));
  const std::uint64_t need = std::min(front_rows, cap);
  // Memory handed in (the ordering's spent workspace) that the rows would not fill half of is not
  // kept in the record.
  if (rows.capacity() / 2 > need) PatternRows().swap(rows);
  rows.reserve(need);
  std::vector<std::uint64_t>& acc = gather.acc;
  std::vector<std::uint64_t>& tmp = gather.tmp;
  for (std::uint64_t s = 0; s < supernodes.size(); ++s) {
    const SymbolicSupernode& sn = supernodes[s];
    const std::uint64_t end = sn.first_col + sn.ncol;
    if (sn.children.empty()) {
      if (const std::uint64_t taken = take_group_rows(leaves, s, supernodes, row_ptr, rows)) {
        s += taken - 1;
        continue;
      }
      if (sn.ncol == 1 && end <= pattern.n) {
        one_column_leaf_rows(pattern, sn.first_col, rows);
        row_ptr.push_back(rows.size());
        continue;
      }
      const std::span<const std::uint64_t> list = grouped_leaf_rows(leaves, s, sn);
      if (!list.empty()) {
        rows.insert(rows.end(), list.begin(), list.end());
        row_ptr.push_back(rows.size());
        continue;
      }
    }
    if (end == pattern.n) {
      // Nothing lies beyond the last column: the rows are the own columns (a root spanning the
      // matrix's end may have very many children, none of which need to be looked at).
      for (std::uint64_t k = sn.first_col; k < end; ++k) rows.push_back(k);
      row_ptr.push_back(rows.size());
      continue;
    }
    // The child with the longest row list passes on its rows beyond `end` already sorted.
    const std::uint64_t big = largest_child(supernodes, row_ptr, sn);
    std::uint64_t base_begin = 0, base_end = 0;
    if (big != kNoGroup) {
      base_end = row_ptr[big + 1];
      const auto first =
          rows.begin() + static_cast<std::ptrdiff_t>(row_ptr[big] + supernodes[big].ncol);
      base_begin = static_cast<std::uint64_t>(
          std::lower_bound(first, rows.begin() + static_cast<std::ptrdiff_t>(base_end), end) -
          rows.begin());
    }
    // The other children's rows beyond `end` are sorted runs: they are merged among themselves
    // run by run into `acc`, and then with the pattern's rows (the only ones sorted), so that the
    // largest child's rows, usually the longest list, are copied once, by the final union.
    const std::uint64_t* others = nullptr;
    const std::uint64_t* others_end = nullptr;
    for (const std::uint64_t c : sn.children) {
      if (c == big) continue;
      const std::uint64_t* lo = rows.data() + row_ptr[c] + supernodes[c].ncol;
      const std::uint64_t* const hi = rows.data() + row_ptr[c + 1];
      // Most children of a wide supernode bring nothing beyond it.
      if (lo == hi || hi[-1] < end) continue;
      lo = std::lower_bound(lo, hi, end);
      if (others == nullptr) {
        others = lo;
        others_end = hi;
        continue;
      }
      tmp.resize(static_cast<std::uint64_t>((others_end - others) + (hi - lo)));
      const std::uint64_t* const last = std::set_union(others, others_end, lo, hi, tmp.data());
      tmp.resize(static_cast<std::uint64_t>(last - tmp.data()));
      std::swap(acc, tmp);
      others = acc.data();
      others_end = acc.data() + acc.size();
    }
    gather.begin(pattern, sn.first_col, end, end);
    std::vector<std::uint64_t>& extras = gather.extras;
    std::sort(extras.begin(), extras.end());
    const std::uint64_t* side = extras.data();
    std::uint64_t side_n = extras.size();
    if (others != nullptr) {
      tmp.resize(static_cast<std::uint64_t>(others_end - others) + extras.size());
      const std::uint64_t* const last =
          std::set_union(others, others_end, extras.begin(), extras.end(), tmp.data());
      side = tmp.data();
      side_n = static_cast<std::uint64_t>(last - tmp.data());
    }
    gather.finish_merged(sn.first_col, end, rows, base_begin, base_end, side, side_n);
    row_ptr.push_back(rows.size());
  }
}

}  // namespace

void static_row_indices(std::span<const SymbolicSupernode> supernodes,
                        const SymmetricPattern& pattern, std::vector<std::uint64_t>& row_ptr,
                        PatternRows& rows) {
  RowGather gather(pattern.n);
  static_row_indices_with(supernodes, pattern, LeafGroups{}, gather, row_ptr, rows);
}

SymbolicAnalysis finish_symbolic(SymbolicPipelineResult&& result,
                                 const std::shared_ptr<StageTimings>& caller_profile) {
  const std::shared_ptr<StageTimings> own = result.options.profile;
  const bool timed = own != nullptr;
  SymbolicAnalysis out;

  MonotonicTime t = timed ? monotonic_now() : MonotonicTime{};
  // The memory kept for the static rows (already faulted in) lies idle until they are written:
  // the supernode pass takes its work arrays there. Sizing it costs nothing, as the array's
  // entries are left uninitialised.
  PatternRows& rows_storage = result.static_rows_storage;
  rows_storage.resize(rows_storage.capacity());
  out.supernodes = supernodes_with_capacities(
      result.fundamental ? std::move(*result.fundamental)
                         : fundamental_supernodes(result.etree, result.col_counts),
      result.n, result.col_counts, result.options, rows_storage);
  rows_storage.clear();
  record_stage(own, "find_supernodes", t);

  if (timed) t = monotonic_now();
  RowGather gather(result.pattern.n);
  small_leaf_groups_with(out.supernodes, result.pattern, result.options, gather.list,
                         out.small_leaf_groups, out.small_leaf_group_of);
  record_stage(own, "small_leaf_groups", t);

  if (timed) t = monotonic_now();
  out.peak_contrib_bytes = peak_contrib(out.supernodes);
  record_stage(own, "peak_contrib", t);

  if (timed) t = monotonic_now();
  out.static_rows = std::move(result.static_rows_storage);
  static_row_indices_with(out.supernodes, result.pattern,
                          LeafGroups{out.small_leaf_groups, out.small_leaf_group_of}, gather,
                          out.static_row_ptr, out.static_rows);
  record_stage(own, "static_row_indices", t);

  set_total(own, result.start);

  out.perm = std::move(result.perm);
  out.perm_inv = std::move(result.perm_inv);
  out.etree = std::move(result.etree);
  out.pattern = std::move(result.pattern);
  out.col_counts = std::move(result.col_counts);
  out.mc64 = std::move(result.mc64);
  out.ordering = std::move(result.ordering);
  out.n = result.n;
  out.factor_nnz_estimate = result.factor_nnz_estimate;
  out.factor_slack = result.factor_slack;
  out.preprocessed = result.preprocessed;

  hand_over(own, caller_profile);
  return out;
}

}  // namespace kelvo
