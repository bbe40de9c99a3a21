#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "sparse/csc_matrix.hpp"
#include "sparse/pattern_permutation.hpp"
#include "sparse/pattern_permutation_detail.hpp"
#include "support/triplets.hpp"

namespace kelvo {
namespace {

using U64s = std::vector<std::uint64_t>;
using Entries = std::set<std::pair<std::uint64_t, std::uint64_t>>;  // (col, row)

/// A random valid matrix; some diagonals missing, some columns empty.
CscMatrix random_matrix(std::uint64_t n, double density, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  test::Triplets t;
  for (std::uint64_t c = 0; c < n; ++c) {
    for (std::uint64_t r = c; r < n; ++r) {
      if (u(gen) < (r == c ? 0.6 : density)) t.add(r, c, 1);
    }
  }
  return t.build(n);
}

/// Both triangles of the stored pattern, brute force.
Entries full_entries(const CscMatrix& m) {
  Entries e;
  for (std::uint64_t c = 0; c < m.n; ++c) {
    for (auto k = m.col_ptr[c]; k < m.col_ptr[c + 1]; ++k) {
      e.insert({c, m.row_idx[k]});
      e.insert({m.row_idx[k], c});
    }
  }
  return e;
}

/// The pattern's entries; checks the column pointers and strict row order on the way.
Entries pattern_entries(const SymmetricPattern& p) {
  Entries e;
  EXPECT_EQ(p.col_ptr.size(), p.n + 1);
  EXPECT_EQ(p.col_ptr.front(), 0u);
  EXPECT_EQ(p.col_ptr.back(), p.row_idx.size());
  for (std::uint64_t c = 0; c < p.n; ++c) {
    for (auto k = p.col_ptr[c]; k < p.col_ptr[c + 1]; ++k) {
      if (k > p.col_ptr[c]) {
        EXPECT_LT(p.row_idx[k - 1], p.row_idx[k]);
      }
      e.insert({c, p.row_idx[k]});
    }
  }
  return e;
}

TEST(SymmetricPattern, MatchesBothTrianglesOfTheMatrix) {
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    const std::uint64_t n = 1 + seed * 3;
    const CscMatrix m = random_matrix(n, 0.2, seed);
    const SymmetricPattern p = symmetric_pattern(m);
    EXPECT_EQ(p.n, n);
    EXPECT_EQ(pattern_entries(p), full_entries(m)) << seed;
    std::uint64_t diagonal = 0;
    for (std::uint64_t c = 0; c < n; ++c) {
      for (auto k = m.col_ptr[c]; k < m.col_ptr[c + 1]; ++k) diagonal += m.row_idx[k] == c;
    }
    EXPECT_EQ(p.row_idx.size(), 2 * m.nnz() - diagonal);
  }
  // No stored diagonal: no diagonal in the pattern.
  const auto off = CscMatrix::from_triplet(3, U64s{1, 2}, U64s{0, 1}, std::vector<double>{1, 1});
  const SymmetricPattern p = symmetric_pattern(*off);
  EXPECT_EQ(p.col_ptr, (U64s{0, 1, 3, 4}));
  EXPECT_EQ(p.row_idx, (PatternRows{1, 0, 2, 1}));
  const SymmetricPattern empty = symmetric_pattern(*CscMatrix::from_triplet(0, {}, {}, {}));
  EXPECT_EQ(empty.col_ptr, U64s{0});
}

// A broken matrix of a few thousand columns stops with the first fault met in column order, its
// column named, wherever the faults fall among the columns taken together.
TEST(SymmetricPattern, StopsOnTheFirstBrokenColumnInOrder) {
  constexpr std::uint64_t n = 3000;
  struct Case {
    const char* name;
    std::uint64_t bad_row_col;   // n: none
    std::uint64_t decrease_col;  // n: none
    const char* message;
  } cases[] = {
      {"row only", 2100, n, "symmetric_pattern: row index 9999 out of range in column 2100"},
      {"row before decrease", 700, 1200,
       "symmetric_pattern: row index 9999 out of range in column 700"},
      {"decrease before row", 1300, 1200, "symmetric_pattern: col_ptr decreases at column 1200"},
  };
  for (const Case& c : cases) {
    CscMatrix m;
    m.n = n;
    m.col_ptr.resize(n + 1);
    std::iota(m.col_ptr.begin(), m.col_ptr.end(), std::uint64_t{0});
    m.row_idx.assign(m.col_ptr.begin(), m.col_ptr.end() - 1);
    m.values.assign(n, 1.0);
    if (c.bad_row_col < n) m.row_idx[c.bad_row_col] = 9999;
    if (c.decrease_col < n) m.col_ptr[c.decrease_col + 1] = c.decrease_col - 1;
    try {
      (void)symmetric_pattern(m);
      ADD_FAILURE() << c.name << ": no stop";
    } catch (const Stop& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

/// A random matrix whose last row holds every `stride`-th column: one long column among short ones.
CscMatrix arrow_matrix(std::uint64_t n, double density, std::uint64_t seed, std::uint64_t stride) {
  const CscMatrix m = random_matrix(n, density, seed);
  test::Triplets t;
  for (std::uint64_t c = 0; c < n; ++c) {
    for (auto k = m.col_ptr[c]; k < m.col_ptr[c + 1]; ++k) t.add(m.row_idx[k], c, 1);
    if (c % stride == 0) t.add(n - 1, c, 1);
  }
  return t.build(n);
}

/// The diagonal, and row n − 1 in every `stride`-th column: a large pattern whose one long column
/// is longer than an insertion sort takes and too sparse for a bitmap of all n rows.
CscMatrix sparse_arrow_matrix(std::uint64_t n, std::uint64_t stride) {
  test::Triplets t;
  for (std::uint64_t c = 0; c < n; ++c) {
    t.add(c, c, 1);
    if (c % stride == 0 && c + 1 < n) t.add(n - 1, c, 1);
  }
  return t.build(n);
}

/// The band of half-width `half` around the diagonal: interior columns of the full pattern hold
/// 2·half + 1 rows, and the columns near either end fewer.
CscMatrix band_matrix(std::uint64_t n, std::uint64_t half) {
  test::Triplets t;
  for (std::uint64_t c = 0; c < n; ++c) {
    for (std::uint64_t r = c; r < n && r <= c + half; ++r) t.add(r, c, 1);
  }
  return t.build(n);
}

TEST(PermutePattern, MatchesTheRelabelledEntries) {
  // Sparse patterns, a dense one, a few long columns among many short ones (one of them too
  // sparse for a bitmap), and bands whose columns hold every length from 1 to 11.
  std::vector<SymmetricPattern> patterns;
  for (std::uint64_t half = 0; half <= 5; ++half) {
    patterns.push_back(symmetric_pattern(band_matrix(40, half)));
  }
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    patterns.push_back(symmetric_pattern(random_matrix(1 + seed * 4, 0.15, 100 + seed)));
  }
  patterns.push_back(symmetric_pattern(random_matrix(150, 0.9, 7)));
  patterns.push_back(symmetric_pattern(arrow_matrix(400, 0.03, 8, 1)));
  patterns.push_back(symmetric_pattern(arrow_matrix(2000, 0.001, 10, 20)));
  patterns.push_back(symmetric_pattern(random_matrix(2000, 0.04, 11)));
  patterns.push_back(symmetric_pattern(random_matrix(30, 0.2, 9)));
  patterns.push_back(symmetric_pattern(sparse_arrow_matrix(60000, 1100)));
  SymmetricPattern reused;
  for (std::uint64_t seed = 0; seed < patterns.size(); ++seed) {
    const SymmetricPattern& p = patterns[seed];
    const std::uint64_t n = p.n;
    U64s perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), std::mt19937_64(seed));
    U64s inv(n);
    for (std::uint64_t k = 0; k < n; ++k) inv[perm[k]] = k;
    Entries want;
    for (const auto& [c, r] : pattern_entries(p)) want.insert({inv[c], inv[r]});
    const SymmetricPattern q = permute_pattern(p, perm);
    EXPECT_EQ(q.n, n);
    EXPECT_EQ(pattern_entries(q), want) << seed;
    // Into reused arrays left over from the previous, differently sized, pattern.
    permute_pattern_into(p, perm, reused);
    EXPECT_EQ(reused.n, q.n);
    EXPECT_EQ(reused.col_ptr, q.col_ptr) << seed;
    EXPECT_EQ(reused.row_idx, q.row_idx) << seed;
    // Renaming and sorting each column, the way of large patterns, gives the same pattern.
    detail::permute_pattern_renaming_into(p, perm, reused);
    EXPECT_EQ(reused.n, q.n);
    EXPECT_EQ(reused.col_ptr, q.col_ptr) << seed;
    EXPECT_EQ(reused.row_idx, q.row_idx) << seed;
    // With lent work memory, whatever it holds: room for every way's arrays, room for the
    // inverse alone (too short for the cursors of the new column order), or too little.
    for (const std::uint64_t words : {2 * n, n / 2, std::uint64_t{0}}) {
      std::vector<std::uint64_t> lent(words, ~std::uint64_t{0});
      permute_pattern_into(p, perm, reused, {.scratch = std::as_writable_bytes(std::span(lent))});
      EXPECT_EQ(reused.col_ptr, q.col_ptr) << seed << " " << words;
      EXPECT_EQ(reused.row_idx, q.row_idx) << seed << " " << words;
    }
    // With the inverse already known, which the renaming then reads as it stands.
    permute_pattern_into(p, perm, reused, {.perm_inv = inv});
    EXPECT_EQ(reused.n, q.n);
    EXPECT_EQ(reused.col_ptr, q.col_ptr) << seed;
    EXPECT_EQ(reused.row_idx, q.row_idx) << seed;
  }
}

TEST(PermutePattern, RenamesTheEntriesOfAPatternThatIsNotMirrored) {
  // Not valid patterns, but every entry is renamed where it stands: column 0 holds row 2 whose
  // column lacks row 0 (and so receives one row fewer than it holds), and the reverse.
  struct Case {
    const char* name;
    SymmetricPattern p;
  } cases[] = {
      {"extra entry", {{0, 2, 3, 4}, {0, 2, 1, 2}, 3}},
      {"missing entry", {{0, 1, 2, 4}, {0, 1, 0, 2}, 3}},
  };
  const U64s perm{2, 0, 1};
  for (const Case& c : cases) {
    U64s inv(3);
    for (std::uint64_t k = 0; k < 3; ++k) inv[perm[k]] = k;
    Entries want;
    for (std::uint64_t j = 0; j < 3; ++j) {
      for (auto k = c.p.col_ptr[j]; k < c.p.col_ptr[j + 1]; ++k) {
        want.insert({inv[j], inv[c.p.row_idx[k]]});
      }
    }
    EXPECT_EQ(pattern_entries(permute_pattern(c.p, perm)), want) << c.name;
  }
}

TEST(PermutePattern, KeepsARepeatedRowOfALongColumn) {
  // Not a valid pattern, but its entries are renamed as they are: column 0 repeats row 5.
  SymmetricPattern p;
  p.n = 64;
  p.col_ptr.assign(p.n + 1, 0);
  for (std::uint64_t r = 0; r < p.n; ++r) p.row_idx.push_back(r);
  p.row_idx.push_back(5);
  for (std::uint64_t j = 1; j <= p.n; ++j) p.col_ptr[j] = p.row_idx.size();
  U64s perm(p.n);
  std::iota(perm.rbegin(), perm.rend(), 0);
  const SymmetricPattern q = permute_pattern(p, perm);
  PatternRows want(p.n);
  std::iota(want.begin(), want.end(), 0);
  want.insert(want.begin() + 59, 58);
  EXPECT_EQ(q.row_idx, want);
  EXPECT_EQ(q.col_ptr[p.n - 1], 0u);
}

TEST(PermutePattern, StopsOnABrokenPermutation) {
  const SymmetricPattern p = symmetric_pattern(random_matrix(4, 0.5, 1));
  EXPECT_THROW(permute_pattern(p, U64s{0, 1, 2}), Stop);
  EXPECT_THROW(permute_pattern(p, U64s{0, 1, 2, 4}), Stop);
  EXPECT_THROW(permute_pattern(p, U64s{0, 1, 1, 3}), Stop);
  SymmetricPattern same = p;
  EXPECT_THROW(permute_pattern_into(same, U64s{0, 1, 2, 3}, same), Stop);
}

}  // namespace
}  // namespace kelvo
