#include "scaling/mc64.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <regex>
#include <string>

#include "base/require.hpp"
#include "scaling/log_kernels.hpp"
#include "scaling/mc64_scaling.hpp"
#include "support/mc64_matrices.hpp"
#include "support/same_bits.hpp"

namespace kelvo {
namespace {

using test::dense_abs;
using test::lower_matrix;
using test::random_matrix;
using test::same_bits;
constexpr std::uint64_t X = kUnmatched;
constexpr double kEps = std::numeric_limits<double>::epsilon();

// The structural rank by simple augmenting paths (Kuhn), independent of the library.
std::uint64_t structural_rank(const std::vector<std::vector<double>>& a) {
  const std::uint64_t n = a.size();
  std::vector<std::uint64_t> row_of_col(n, X), col_of_row(n, X);
  std::uint64_t rank = 0;
  for (std::uint64_t j0 = 0; j0 < n; ++j0) {
    std::vector<char> seen(n, 0);
    // Iterative DFS over (column, next row to try).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack{{j0, 0}};
    std::vector<std::uint64_t> via;  // the row taken at each stack level
    bool found = false;
    while (!stack.empty() && !found) {
      auto& [j, next] = stack.back();
      if (next == n) {
        stack.pop_back();
        if (!via.empty()) via.pop_back();
        continue;
      }
      const std::uint64_t i = next++;
      if (a[i][j] == 0.0 || seen[i]) continue;
      seen[i] = 1;
      via.push_back(i);
      if (col_of_row[i] == X) {
        found = true;
      } else {
        stack.push_back({col_of_row[i], 0});
      }
    }
    if (!found) continue;
    for (std::size_t level = 0; level < via.size(); ++level) {
      const std::uint64_t j = stack[level].first;
      col_of_row[via[level]] = j;
      row_of_col[j] = via[level];
    }
    ++rank;
  }
  return rank;
}

// The costs the matching minimizes, recomputed from the dense magnitudes.
std::vector<std::vector<double>> costs_of(const std::vector<std::vector<double>>& a) {
  const std::uint64_t n = a.size();
  auto c = std::vector<std::vector<double>>(n, std::vector<double>(n, INFINITY));
  for (std::uint64_t j = 0; j < n; ++j) {
    double m = -INFINITY;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (a[i][j] != 0.0) m = std::fmax(m, std::log(a[i][j]));
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      if (a[i][j] != 0.0) c[i][j] = m - std::log(a[i][j]);
    }
  }
  return c;
}

// The least total cost of a perfect matching between the rows and the columns flagged in `rows`
// and `cols` (equally many), by dynamic programming over the sets of used rows (n <= 12).
double brute_force_cost(const std::vector<std::vector<double>>& c, const std::vector<char>& rows,
                        const std::vector<char>& cols) {
  const std::uint64_t n = c.size();
  std::vector<double> dp(std::size_t{1} << n, INFINITY);
  dp[0] = 0.0;
  for (std::uint64_t j = 0; j < n; ++j) {
    if (cols[j] == 0) continue;
    std::vector<double> next(dp.size(), INFINITY);
    for (std::size_t mask = 0; mask < dp.size(); ++mask) {
      if (std::isinf(dp[mask])) continue;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (rows[i] == 0 || (mask >> i & 1) != 0 || std::isinf(c[i][j])) continue;
        double& slot = next[mask | std::size_t{1} << i];
        slot = std::fmin(slot, dp[mask] + c[i][j]);
      }
    }
    dp = std::move(next);
  }
  double best = INFINITY;
  for (const double d : dp) best = std::fmin(best, d);
  return best;
}

TEST(Mc64Matching, RandomMatricesAreMaximumAndOptimal) {
  int singular = 0, certified = 0, brute_forced = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    bool singular_shape = false;
    const CscMatrix m = random_matrix(seed, seed % 4 == 0 ? 60 : 12, &singular_shape);
    const auto a = dense_abs(m);
    const auto c = costs_of(a);
    const std::uint64_t n = m.n;
    const Mc64Matching r = mc64_matching(m);
    ASSERT_EQ(r.matching.size(), n);

    // A matching of non-zero entries, each row used once, as large as the structural rank.
    std::vector<char> row_used(n, 0);
    double matched_cost = 0.0;
    double max_cost = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) {
      for (std::uint64_t i = 0; i < n; ++i) {
        if (!std::isinf(c[i][j])) max_cost = std::fmax(max_cost, c[i][j]);
      }
      const std::uint64_t i = r.matching[j];
      if (i == X) continue;
      ASSERT_LT(i, n);
      ASSERT_NE(a[i][j], 0.0) << "seed " << seed;
      ASSERT_EQ(row_used[i], 0) << "seed " << seed;
      row_used[i] = 1;
      matched_cost += c[i][j];
    }
    const std::uint64_t rank = structural_rank(a);
    ASSERT_EQ(r.n_matched, rank) << "seed " << seed;
    if (rank < n) ++singular;

    const double tol = 64.0 * static_cast<double>(n) * kEps * (1.0 + max_cost);
    if (rank == n) {
      // Dual certificate: feasible everywhere, tight on the matching, hence optimal.
      for (std::uint64_t j = 0; j < n; ++j) {
        for (std::uint64_t i = 0; i < n; ++i) {
          if (std::isinf(c[i][j])) continue;
          ASSERT_LE(r.u[i] + r.v[j], c[i][j] + tol) << "seed " << seed;
        }
        ASSERT_NEAR(r.u[r.matching[j]] + r.v[j], c[r.matching[j]][j], tol) << "seed " << seed;
      }
      ++certified;
    } else if (n <= 12) {
      // On a singular matrix the matching is optimal for the rows and columns it matched: once a
      // column finds no augmenting path, the rows chosen so far are final (a star whose leaves
      // have no diagonal keeps the first leaf row its centre took, not the largest). So the
      // oracle is the best assignment between the same rows and columns.
      std::vector<char> cols(n, 0);
      for (std::uint64_t j = 0; j < n; ++j) cols[j] = r.matching[j] != X ? 1 : 0;
      ASSERT_NEAR(matched_cost, brute_force_cost(c, row_used, cols), tol) << "seed " << seed;
      ++brute_forced;
    }
  }
  EXPECT_GE(singular, 20);
  EXPECT_GE(certified, 250);
  EXPECT_GE(brute_forced, 10);
}

TEST(Mc64Matching, SmallCases) {
  // A diagonal matrix is matched to itself with zero costs and duals.
  const Mc64Matching diag =
      mc64_matching(lower_matrix(3, {{{0, 0}, 2.0}, {{1, 1}, -5.0}, {{2, 2}, 0.5}}));
  EXPECT_EQ(diag.matching, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(diag.u, std::vector<double>(3, 0.0));
  EXPECT_EQ(diag.v, std::vector<double>(3, 0.0));
  EXPECT_EQ(diag.n_matched, 3u);

  // Zero diagonal, off-diagonal a: the two columns swap rows.
  const Mc64Matching swap = mc64_matching(lower_matrix(2, {{{0, 1}, 3.0}}));
  EXPECT_EQ(swap.matching, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(swap.u, std::vector<double>(2, 0.0));
  EXPECT_EQ(swap.v, std::vector<double>(2, 0.0));

  // An empty variable, and one whose only entry is a stored zero, stay unmatched.
  for (const bool stored_zero : {false, true}) {
    test::LowerEntries e{{{0, 0}, 4.0}, {{2, 2}, 1.0}};
    if (stored_zero) e[{1, 1}] = 0.0;
    const Mc64Matching r = mc64_matching(lower_matrix(3, e));
    EXPECT_EQ(r.n_matched, 2u);
    EXPECT_EQ(r.matching[1], X);
    EXPECT_EQ(r.u[1], 0.0);
    EXPECT_EQ(r.v[1], 0.0);
    EXPECT_EQ(r.log_col_max[1], -INFINITY);
  }

  // n = 0: empty, and not counted.
  const std::uint64_t before = mc64_call_count();
  const Mc64Matching empty = mc64_matching(CscMatrix{{0}, {}, {}, 0});
  EXPECT_TRUE(empty.matching.empty() && empty.log_col_max.empty());
  EXPECT_EQ(empty.n_matched, 0u);
  EXPECT_EQ(mc64_call_count(), before);
}

TEST(Mc64BuildCosts, MirrorsTheLowerTriangleWithLogCosts) {
  // [[2, ., -8], [., 0 (stored), 1], [-8, 1, 4]] (lower triangle stored).
  const CscMatrix m =
      lower_matrix(3, {{{0, 0}, 2.0}, {{0, 2}, -8.0}, {{1, 1}, 0.0}, {{1, 2}, 1.0}, {{2, 2}, 4.0}});
  const Mc64CostGraph g = mc64_build_costs(m);
  EXPECT_EQ(g.col_ptr, (std::vector<std::uint64_t>{0, 2, 3, 6}));
  EXPECT_EQ(g.row_idx, (std::vector<std::uint64_t>{0, 2, 2, 0, 1, 2}));
  const double l8 = std::log(8.0);
  EXPECT_EQ(g.log_col_max, (std::vector<double>{l8, 0.0, l8}));
  const std::vector<double> want{l8 - std::log(2.0), 0.0, 0.0, 0.0, l8, l8 - std::log(4.0)};
  ASSERT_EQ(g.cost.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_DOUBLE_EQ(g.cost[k], want[k]) << k;
}

// A random symmetric matrix whose magnitudes are 1, 2 or 3, so that costs tie everywhere; with
// `non_finite`, some entries are NaN, ±inf, subnormal or stored zeros.
CscMatrix tied_matrix(std::uint64_t seed, bool non_finite) {
  test::SplitMix rng{seed};
  const std::uint64_t n = 1 + rng.below(60);
  const double density = 0.05 + 0.4 * rng.unit();
  auto value = [&]() -> double {
    if (non_finite) {
      switch (rng.below(10)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return INFINITY;
        case 2: return -INFINITY;
        case 3: return 1e-310;
        case 4: return 0.0;
        default: break;
      }
    }
    const double mag = static_cast<double>(1 + rng.below(3));
    return rng.below(2) == 0 ? mag : -mag;
  };
  test::LowerEntries e;
  for (std::uint64_t j = 0; j < n; ++j) {
    if (rng.below(3) != 0) e[{j, j}] = value();
    for (std::uint64_t i = j + 1; i < n; ++i) {
      if (rng.unit() < density) e[{j, i}] = value();
    }
  }
  return lower_matrix(n, e);
}

TEST(HungarianMatch, ThirtyTwoBitRowsGiveTheSameResultBitForBit) {
  // mc64_matching searches a graph with 32-bit row indices whose row minima it takes while
  // building the graph; the 64-bit form must agree exactly, and so must the solver on 64-bit work
  // indices, which only huge problems take by themselves. Ties and non-finite costs included.
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    bool singular_shape = false;
    const CscMatrix m = seed <= 100 ? random_matrix(seed, seed % 2 == 0 ? 80 : 15, &singular_shape)
                        : seed <= 200 ? tied_matrix(seed, false)
                                      : tied_matrix(seed, true);
    const Mc64CostGraph g = mc64_build_costs(m);
    const HungarianResult wide = hungarian_match(g);
    const std::vector<std::uint32_t> rows32(g.row_idx.begin(), g.row_idx.end());
    const HungarianResult narrow = hungarian_match(g.n, g.col_ptr, rows32, g.cost);
    const HungarianResult wide_state = hungarian_match_wide_state(g);
    const Mc64Matching r = mc64_matching(m);
    EXPECT_EQ(narrow.matching, wide.matching) << "seed " << seed;
    EXPECT_EQ(narrow.n_matched, wide.n_matched) << "seed " << seed;
    EXPECT_TRUE(same_bits(narrow.u, wide.u)) << "seed " << seed;
    EXPECT_TRUE(same_bits(narrow.v, wide.v)) << "seed " << seed;
    EXPECT_EQ(wide_state.matching, wide.matching) << "seed " << seed;
    EXPECT_EQ(wide_state.n_matched, wide.n_matched) << "seed " << seed;
    EXPECT_TRUE(same_bits(wide_state.u, wide.u)) << "seed " << seed;
    EXPECT_TRUE(same_bits(wide_state.v, wide.v)) << "seed " << seed;
    EXPECT_EQ(r.matching, wide.matching) << "seed " << seed;
    EXPECT_TRUE(same_bits(r.u, wide.u)) << "seed " << seed;
    EXPECT_TRUE(same_bits(r.v, wide.v)) << "seed " << seed;
    EXPECT_TRUE(same_bits(r.log_col_max, g.log_col_max)) << "seed " << seed;
  }
}

TEST(HungarianMatch, LongSearchesKeepTheCertificateAndAgreeAcrossWidths) {
  // Band matrices whose magnitudes spread over e^±8, a quarter of the diagonal missing: the greedy
  // phases leave many columns to the searches, which then reach hundreds of rows each, far more
  // than the small matrices above. The dual certificate is checked on every entry of the cost
  // graph, and the solver on 64-bit work indices must give the same bits.
  constexpr std::uint64_t n = 3000;
  constexpr std::uint64_t kBand = 300;
  constexpr std::uint64_t kPerColumn = 8;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    test::SplitMix rng{seed};
    auto value = [&rng] {
      const double v = std::exp(16.0 * rng.unit() - 8.0);
      return rng.below(2) == 0 ? v : -v;
    };
    test::LowerEntries e;
    for (std::uint64_t j = 0; j < n; ++j) {
      if (rng.below(4) != 0) e[{j, j}] = value();
      const std::uint64_t span = std::min(kBand, n - 1 - j);
      for (std::uint64_t t = 0; t < kPerColumn && span > 0; ++t) {
        e[{j, j + 1 + rng.below(span)}] = value();
      }
    }
    const CscMatrix m = lower_matrix(n, e);
    const Mc64CostGraph g = mc64_build_costs(m);
    const Mc64Matching r = mc64_matching(m);
    const HungarianResult wide_state = hungarian_match_wide_state(g);
    EXPECT_EQ(r.matching, wide_state.matching) << "seed " << seed;
    EXPECT_EQ(0, std::memcmp(r.u.data(), wide_state.u.data(), n * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(r.v.data(), wide_state.v.data(), n * sizeof(double)));
    ASSERT_EQ(r.n_matched, n) << "seed " << seed;

    double max_cost = 0.0;
    for (const double c : g.cost) max_cost = std::fmax(max_cost, c);
    const double tol = 64.0 * static_cast<double>(n) * kEps * (1.0 + max_cost);
    for (std::uint64_t j = 0; j < n; ++j) {
      bool matched_entry = false;
      for (std::uint64_t k = g.col_ptr[j]; k < g.col_ptr[j + 1]; ++k) {
        const std::uint64_t i = g.row_idx[k];
        ASSERT_LE(r.u[i] + r.v[j], g.cost[k] + tol) << "seed " << seed;
        if (i != r.matching[j]) continue;
        ASSERT_NEAR(r.u[i] + r.v[j], g.cost[k], tol) << "seed " << seed;
        matched_entry = true;
      }
      ASSERT_TRUE(matched_entry) << "seed " << seed << " column " << j;
    }
  }
}

TEST(Mc64BuildCosts, ColumnMaximumKeepsAFirstNaNAndSkipsALaterOne) {
  // Per full column, the largest logarithm is its first entry's, replaced only by a strictly larger
  // one: a NaN first entry stays, a NaN later one is passed over; an infinite magnitude wins. The
  // expected values come from scanning each dense column top down, with the costs' own logarithm.
  // The random matrices, of up to some thousand stored entries with zeros among them, have their
  // logarithms taken in several batches whose ends fall inside columns.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = INFINITY;
  std::vector<CscMatrix> cases{
      lower_matrix(3, {{{0, 0}, nan}, {{0, 1}, 2.0}, {{1, 1}, 3.0}, {{1, 2}, nan}, {{2, 2}, 5.0}}),
      lower_matrix(3, {{{0, 1}, nan}, {{0, 2}, 4.0}, {{1, 2}, 7.0}, {{2, 2}, -inf}}),
      lower_matrix(3,
                   {{{0, 0}, 1e-310}, {{0, 2}, inf}, {{1, 1}, nan}, {{1, 2}, -0.5}, {{2, 2}, 0.0}}),
      lower_matrix(3, {{{0, 0}, 2.0}, {{0, 1}, nan}, {{0, 2}, nan}, {{1, 2}, -9.0}}),
  };
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    bool singular_shape = false;
    cases.push_back(random_matrix(1000 + seed, 80, &singular_shape));
    cases.push_back(tied_matrix(2000 + seed, true));
  }
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const CscMatrix& m = cases[c];
    const std::uint64_t n = m.n;
    const auto a = dense_abs(m);
    const Mc64CostGraph g = mc64_build_costs(m);
    for (std::uint64_t j = 0; j < n; ++j) {
      double want = -INFINITY;
      bool first = true;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (a[i][j] == 0.0) continue;
        const double lg = log_magnitude(a[i][j]);
        if (first || lg > want) want = lg;
        first = false;
      }
      EXPECT_TRUE(same_bits(g.log_col_max[j], want)) << "case " << c << " column " << j;
      for (std::uint64_t k = g.col_ptr[j]; k < g.col_ptr[j + 1]; ++k) {
        const double expected_cost = want - log_magnitude(a[g.row_idx[k]][j]);
        EXPECT_TRUE(same_bits(g.cost[k], expected_cost)) << "case " << c << " entry " << k;
      }
    }
    // The matching's own graph takes the same maxima.
    const Mc64Matching r = mc64_matching(m);
    for (std::uint64_t j = 0; j < n; ++j) {
      EXPECT_TRUE(same_bits(r.log_col_max[j], g.log_col_max[j])) << "case " << c;
    }
  }
}

TEST(HungarianMatch, RejectsAMalformedGraph) {
  const std::vector<std::uint64_t> ptr{0, 1, 2};
  const std::vector<std::uint64_t> bad_rows{0, 2};
  const std::vector<double> cost{0.0, 0.0};
  EXPECT_THROW(hungarian_match(2, ptr, bad_rows, cost), base::Stop);
  const std::vector<std::uint64_t> short_ptr{0, 1};
  EXPECT_THROW(hungarian_match(2, short_ptr, bad_rows, cost), base::Stop);
}

TEST(HeapDecreaseKey, SiftsUpAndKeepsEqualKeysBelow) {
  HungarianHeap h(4);
  auto push = [&](std::uint64_t row, double key) {
    h.pos[row] = ++h.size;
    heap_decrease_key(h, row, key);
  };
  push(0, 5.0);
  push(1, 3.0);  // rises above 0
  EXPECT_EQ(h.row[1], 1u);
  EXPECT_EQ(h.pos[0], 2u);
  push(2, 3.0);  // equal to the top: stays below
  EXPECT_EQ(h.row[1], 1u);
  EXPECT_EQ(h.pos[2], 3u);
  heap_decrease_key(h, 0, 1.0);  // decrease in place: moves to the top
  EXPECT_EQ(h.row[1], 0u);
  EXPECT_EQ(h.pos[1], 2u);
  EXPECT_EQ(h.key[1], 1.0);
}

// Runs `f` with standard error redirected to a temporary file and returns what it wrote.
template <typename F>
std::string capture_stderr(F f) {
  std::FILE* tmp = std::tmpfile();
  const int saved = dup(2);
  dup2(fileno(tmp), 2);
  f();
  dup2(saved, 2);
  close(saved);
  std::string out;
  std::rewind(tmp);
  for (int ch; (ch = std::fgetc(tmp)) != EOF;) out.push_back(static_cast<char>(ch));
  std::fclose(tmp);
  return out;
}

TEST(Mc64Matching, TraceLine) {
  const CscMatrix m = lower_matrix(2, {{{0, 0}, 1.0}, {{0, 1}, 2.0}, {{1, 1}, 3.0}});
  for (const char* off : {"ON", "true", "yes", "0"}) {
    setenv("KELVO_MC64_TRACE", off, 1);
    EXPECT_EQ(capture_stderr([&] { mc64_matching(m); }), "") << off;
  }
  const std::regex line(R"(\[kelvo mc64\] call #(\d+) n=2 nnz=3 matching \d+\.\d ms\n)");
  std::uint64_t last = 0;
  for (const char* on : {"on", "1"}) {
    setenv("KELVO_MC64_TRACE", on, 1);
    const std::string out = capture_stderr([&] { mc64_matching(m); });
    std::smatch match;
    ASSERT_TRUE(std::regex_match(out, match, line)) << out;
    const std::uint64_t call = std::stoull(match[1].str());
    EXPECT_EQ(call, mc64_call_count());
    if (last != 0) {
      EXPECT_EQ(call, last + 1);
    }
    last = call;
  }
  setenv("KELVO_MC64_TRACE", "on", 1);
  EXPECT_EQ(capture_stderr([] { mc64_matching(CscMatrix{{0}, {}, {}, 0}); }), "");
  unsetenv("KELVO_MC64_TRACE");
}

}  // namespace
}  // namespace kelvo
