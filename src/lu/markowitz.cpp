#include "lu/markowitz.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <queue>

#include "base/saturate.hpp"

namespace kelvo {

namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
/// The smallest normal double: the least magnitude a perturbed pivot gets.
constexpr double kSmallestNormal = 0x1p-1022;

/// An entry of an active column.
struct ActiveEntry {
  std::uint64_t row;
  double value;
};

/// (count, index): the heaps order by count, then by index.
using CountPair = std::pair<std::uint64_t, std::uint64_t>;

/// Heap entries as plain pairs: for any size.
struct PairKey {
  using Type = CountPair;
  static Type make(std::uint64_t count, std::uint64_t index) { return {count, index}; }
  static std::uint64_t count(const Type& k) { return k.first; }
  static std::uint64_t index(const Type& k) { return k.second; }
};

/// Heap entries packed into one word, count above index: the same order as the pairs while
/// both fit 32 bits, at half the memory and one comparison each. The heaps are the busiest
/// structure of the factorization on small and medium bases.
struct PackedKey {
  using Type = std::uint64_t;
  static constexpr std::uint64_t kMaxN = 0xffffffffu;
  static Type make(std::uint64_t count, std::uint64_t index) { return (count << 32) | index; }
  static std::uint64_t count(Type k) { return k >> 32; }
  static std::uint64_t index(Type k) { return k & 0xffffffffu; }
};

struct Pivot {
  std::uint64_t row;
  std::uint64_t col;
  double value;
};

/// A count less one, 0 for an empty row or column: a factor of the Markowitz cost.
std::uint64_t less_one(std::uint64_t count) { return count == 0 ? 0 : count - 1; }

template <class Key>
class MarkowitzElimination {
  using KeyType = typename Key::Type;
  using MinHeap = std::priority_queue<KeyType, std::vector<KeyType>, std::greater<>>;

 public:
  MarkowitzElimination(const LuMatrix& a, const MarkowitzSettings& s)
      : n_(a.n()),
        s_(s),
        cols_(n_),
        row_cols_(n_),
        row_count_(n_, 0),
        col_active_(n_, 1),
        row_active_(n_, 1),
        multiplier_(n_),
        changed_(n_, 0),
        seen_(n_, 0),
        updated_(n_, 0) {
    load(a);
    tol_ = s.zero_pivot_tol * out_.zero_ref;
    perturbation_ = std::fmax(s.perturb_floor, kSmallestNormal);
  }

  Result<MarkowitzFactors> run() {
    out_.row_perm.reserve(n_);
    out_.col_perm.reserve(n_);
    out_.u_rows.reserve(n_);
    out_.l_col_ptr.reserve(n_ + 1);
    out_.l_col_ptr.push_back(0);
    for (std::uint64_t step = 0; step < n_; ++step) {
      std::optional<Pivot> pivot = column_singleton();
      if (!pivot) pivot = row_singleton();
      if (!pivot) {
        std::uint64_t zero_col = kNone;
        pivot = search(zero_col);
        if (!pivot) {
          auto forced = zero_pivot(zero_col);
          if (!forced) return fail(std::move(forced.error()));
          pivot = *forced;
        }
      }
      eliminate(*pivot);
    }
    return std::move(out_);
  }

 private:
  void load(const LuMatrix& a) {
    for (const double v : a.values()) {
      const double av = std::fabs(v);
      if (av > out_.zero_ref) out_.zero_ref = av;
    }
    const auto rows = a.row_idx();
    const auto vals = a.values();
    // Exact sizes first: one allocation per list instead of a doubling series.
    for (std::uint64_t j = 0; j < n_; ++j) {
      std::uint64_t count = 0;
      for (std::uint64_t p = a.col_begin(j); p < a.col_end(j); ++p) {
        if (vals[p] == 0.0) continue;
        ++count;
        ++row_count_[rows[p]];
      }
      cols_[j].reserve(count);
    }
    for (std::uint64_t i = 0; i < n_; ++i) {
      row_cols_[i].reserve(row_count_[i]);
      row_count_[i] = 0;
    }
    for (std::uint64_t j = 0; j < n_; ++j) {
      for (std::uint64_t p = a.col_begin(j); p < a.col_end(j); ++p) {
        if (vals[p] == 0.0) continue;
        cols_[j].push_back({rows[p], vals[p]});
        row_cols_[rows[p]].push_back(j);
        ++row_count_[rows[p]];
      }
    }
    std::vector<KeyType> col_pairs(n_);
    std::vector<KeyType> row_pairs(n_);
    for (std::uint64_t j = 0; j < n_; ++j) {
      if (cols_[j].size() == 1) col_stack_.push_back(j);
      col_pairs[j] = Key::make(cols_[j].size(), j);
    }
    for (std::uint64_t i = 0; i < n_; ++i) {
      if (row_count_[i] == 1) row_stack_.push_back(i);
      row_pairs[i] = Key::make(row_count_[i], i);
    }
    col_heap_ = MinHeap(std::greater<>(), std::move(col_pairs));
    row_heap_ = MinHeap(std::greater<>(), std::move(row_pairs));
  }

  /// Position of row r in column c's active list, or kNone.
  std::uint64_t find_in_column(std::uint64_t c, std::uint64_t r) const {
    const auto& col = cols_[c];
    for (std::uint64_t q = 0; q < col.size(); ++q) {
      if (col[q].row == r) return q;
    }
    return kNone;
  }

  /// Largest |value| of column c's active list (NaN ignored; 0 when empty).
  double column_max(std::uint64_t c) const {
    double m = 0.0;
    for (const auto& e : cols_[c]) {
      const double av = std::fabs(e.value);
      if (av > m) m = av;
    }
    return m;
  }

  std::optional<Pivot> column_singleton() {
    while (!col_stack_.empty()) {
      const std::uint64_t c = col_stack_.back();
      col_stack_.pop_back();
      if (!col_active_[c] || cols_[c].size() != 1) continue;
      const ActiveEntry e = cols_[c][0];
      if (std::fabs(e.value) > tol_) return Pivot{e.row, c, e.value};
    }
    return std::nullopt;
  }

  std::optional<Pivot> row_singleton() {
    while (!row_stack_.empty()) {
      const std::uint64_t r = row_stack_.back();
      row_stack_.pop_back();
      if (!row_active_[r] || row_count_[r] != 1) continue;
      for (const std::uint64_t c : row_cols_[r]) {
        if (!col_active_[c]) continue;
        const std::uint64_t q = find_in_column(c, r);
        if (q == kNone) continue;
        const double p = cols_[c][q].value;
        const double ap = std::fabs(p);
        if (ap > tol_ && ap >= s_.threshold * column_max(c)) return Pivot{r, c, p};
        break;
      }
    }
    return std::nullopt;
  }

  /// Least row count less one over the active rows: the bound that ends the search early.
  std::uint64_t row_bound() {
    while (!row_heap_.empty()) {
      const std::uint64_t count = Key::count(row_heap_.top());
      const std::uint64_t i = Key::index(row_heap_.top());
      if (row_active_[i] && row_count_[i] == count) return less_one(count);
      row_heap_.pop();
    }
    return 0;
  }

  std::optional<Pivot> search(std::uint64_t& zero_col) {
    const std::uint64_t bound = row_bound();
    std::optional<Pivot> best;
    std::uint64_t best_cost = 0;
    double best_mag = 0.0;
    std::uint64_t examined = 0;
    noted_.clear();
    while (!col_heap_.empty()) {
      const std::uint64_t k = Key::count(col_heap_.top());
      const std::uint64_t j = Key::index(col_heap_.top());
      if (!col_active_[j] || cols_[j].size() != k) {
        col_heap_.pop();
        continue;
      }
      if (best && base::saturating_mul(less_one(k), bound) > best_cost) break;
      col_heap_.pop();
      noted_.push_back(j);
      const double cmax = column_max(j);
      if (cmax <= tol_) {
        if (j < zero_col) zero_col = j;
        continue;
      }
      for (const auto& e : cols_[j]) {
        const double av = std::fabs(e.value);
        if (!(av >= s_.threshold * cmax)) continue;
        const std::uint64_t cost = base::saturating_mul(less_one(row_count_[e.row]), less_one(k));
        if (!best || cost < best_cost || (cost == best_cost && av > best_mag)) {
          best = Pivot{e.row, j, e.value};
          best_cost = cost;
          best_mag = av;
        }
      }
      if (best && best_cost == 0) break;
      if (++examined >= s_.max_search) break;
    }
    for (const std::uint64_t j : noted_) {
      if (col_active_[j]) col_heap_.push(Key::make(cols_[j].size(), j));
    }
    return best;
  }

  Result<Pivot> zero_pivot(std::uint64_t zero_col) {
    while (lowest_col_ < n_ && !col_active_[lowest_col_]) ++lowest_col_;
    const std::uint64_t c = zero_col != kNone ? zero_col : lowest_col_;
    if (s_.on_singular == OnSingular::Fail) return fail(CoreError::singular_basis(c));
    while (lowest_row_ < n_ && !row_active_[lowest_row_]) ++lowest_row_;
    const std::uint64_t r = lowest_row_;
    const std::uint64_t q = find_in_column(c, r);
    if (q != kNone) {
      double& v = cols_[c][q].value;
      v = v < 0.0 ? -perturbation_ : perturbation_;
      return Pivot{r, c, v};
    }
    cols_[c].push_back({r, perturbation_});
    row_cols_[r].push_back(c);
    ++row_count_[r];
    return Pivot{r, c, perturbation_};
  }

  void note_changed(std::uint64_t i) {
    if (changed_[i]) return;
    changed_[i] = 1;
    changed_rows_.push_back(i);
  }

  /// The multipliers of the pivot column: L's column for this pivot number.
  void take_multipliers(const Pivot& pv) {
    const double inv = 1.0 / pv.value;
    multiplier_rows_.clear();
    for (const auto& e : cols_[pv.col]) {
      if (e.row == pv.row) continue;
      const double l = e.value * inv;
      multiplier_[e.row] = {l, true};
      multiplier_rows_.push_back(e.row);
      out_.l_row_idx.push_back(e.row);
      out_.l_values.push_back(l);
    }
  }

  /// The pivot row's active entries, the pivot first.
  std::vector<LuEntry> take_u_row(const Pivot& pv) {
    // The row's active count is the row's exact length (its pivot included): one allocation.
    std::vector<LuEntry> u_row;
    u_row.reserve(std::max<std::uint64_t>(row_count_[pv.row], 1));
    u_row.push_back({pv.col, pv.value});
    ++stamp_;
    for (const std::uint64_t j : row_cols_[pv.row]) {
      if (j == pv.col || !col_active_[j] || seen_[j] == stamp_) continue;
      seen_[j] = stamp_;
      const std::uint64_t q = find_in_column(j, pv.row);
      if (q != kNone) u_row.push_back({j, cols_[j][q].value});
    }
    return u_row;
  }

  /// Column j loses row r and takes the update −l·a_rj on every multiplier row (fill-in
  /// appended); entries that cancel to exactly zero leave.
  void update_column(std::uint64_t j, double a_rj, std::uint64_t r) {
    auto& col = cols_[j];
    ++stamp_;
    for (std::uint64_t q = 0; q < col.size();) {
      ActiveEntry& e = col[q];
      if (e.row == r) {
        // The last entry moves into this slot, which is then looked at again.
        e = col.back();
        col.pop_back();
        continue;
      }
      const Multiplier& m = multiplier_[e.row];
      if (a_rj != 0.0 && m.present) {
        const double product = m.value * a_rj;
        const double v = e.value - product;
        updated_[e.row] = stamp_;
        if (v == 0.0) {
          --row_count_[e.row];
          note_changed(e.row);
          e = col.back();
          col.pop_back();
          continue;
        }
        e.value = v;
      }
      ++q;
    }
    if (a_rj != 0.0) {
      for (const std::uint64_t i : multiplier_rows_) {
        if (updated_[i] == stamp_) continue;
        const double f = multiplier_[i].value * (-a_rj);
        if (f == 0.0) continue;
        col.push_back({i, f});
        row_cols_[i].push_back(j);
        ++row_count_[i];
        note_changed(i);
      }
    }
    col_heap_.push(Key::make(col.size(), j));
    if (col.size() == 1) col_stack_.push_back(j);
  }

  void eliminate(const Pivot& pv) {
    take_multipliers(pv);
    std::vector<LuEntry> u_row = take_u_row(pv);
    row_active_[pv.row] = 0;
    col_active_[pv.col] = 0;
    out_.row_perm.push_back(pv.row);
    out_.col_perm.push_back(pv.col);
    out_.l_col_ptr.push_back(out_.l_row_idx.size());
    for (const std::uint64_t i : multiplier_rows_) {
      --row_count_[i];
      note_changed(i);
    }
    std::vector<ActiveEntry>().swap(cols_[pv.col]);
    for (std::uint64_t t = 1; t < u_row.size(); ++t) {
      update_column(u_row[t].first, u_row[t].second, pv.row);
    }
    for (const std::uint64_t i : changed_rows_) {
      changed_[i] = 0;
      if (!row_active_[i]) continue;
      if (row_count_[i] == 1) row_stack_.push_back(i);
      row_heap_.push(Key::make(row_count_[i], i));
    }
    changed_rows_.clear();
    for (const std::uint64_t i : multiplier_rows_) multiplier_[i] = {};
    out_.u_rows.push_back(std::move(u_row));
  }

  std::uint64_t n_;
  MarkowitzSettings s_;
  double tol_ = 0.0;
  double perturbation_ = kSmallestNormal;
  MarkowitzFactors out_;

  /// Active column lists: removal moves the last entry into the slot; fill-in is appended.
  std::vector<std::vector<ActiveEntry>> cols_;
  /// Columns in which each row has or had an entry (never pruned; may repeat).
  std::vector<std::vector<std::uint64_t>> row_cols_;
  /// Active entries per row.
  std::vector<std::uint64_t> row_count_;
  std::vector<std::uint8_t> col_active_;
  std::vector<std::uint8_t> row_active_;
  std::vector<std::uint64_t> col_stack_;
  std::vector<std::uint64_t> row_stack_;
  MinHeap col_heap_;
  MinHeap row_heap_;
  /// Columns taken out of the heap by one search, for re-insertion.
  std::vector<std::uint64_t> noted_;
  /// Lowest indices that may still be active (nothing becomes active again).
  std::uint64_t lowest_col_ = 0;
  std::uint64_t lowest_row_ = 0;

  /// Per-step scratch, cleared after each step.
  /// A row's multiplier and whether it has one side by side: the column update reads both for
  /// every entry, so one cache line serves both.
  struct Multiplier {
    double value = 0.0;
    bool present = false;
  };
  std::vector<Multiplier> multiplier_;
  std::vector<std::uint64_t> multiplier_rows_;
  std::vector<std::uint8_t> changed_;
  std::vector<std::uint64_t> changed_rows_;
  /// Stamps: a column seen in the U-row walk, a row updated in the current column.
  std::vector<std::uint64_t> seen_;
  std::vector<std::uint64_t> updated_;
  std::uint64_t stamp_ = 0;
};

}  // namespace

Result<MarkowitzFactors> markowitz_factor(const LuMatrix& a, const MarkowitzSettings& settings) {
  return a.n() <= PackedKey::kMaxN ? MarkowitzElimination<PackedKey>(a, settings).run()
                                   : MarkowitzElimination<PairKey>(a, settings).run();
}

}  // namespace kelvo
