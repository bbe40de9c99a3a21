// Generated basis matrices for the LU tests: fixed seeds, dense copies for oracles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "lu/lu_matrix.hpp"

namespace kelvo::lu_test {

/// A dense n × n matrix, column-major: at(i, j) = data[j·n + i].
struct Dense {
  std::uint64_t n = 0;
  std::vector<double> data;
  double& at(std::uint64_t i, std::uint64_t j) { return data[j * n + i]; }
  double at(std::uint64_t i, std::uint64_t j) const { return data[j * n + i]; }
};

inline Dense to_dense(const LuMatrix& b) {
  Dense d{b.n(), std::vector<double>(b.n() * b.n(), 0.0)};
  for (std::uint64_t j = 0; j < b.n(); ++j) {
    for (std::uint64_t p = b.col_begin(j); p < b.col_end(j); ++p) {
      d.at(b.row_idx()[p], j) = b.values()[p];
    }
  }
  return d;
}

inline LuMatrix from_dense(const Dense& d) {
  std::vector<std::vector<double>> cols(d.n, std::vector<double>(d.n));
  for (std::uint64_t j = 0; j < d.n; ++j) {
    for (std::uint64_t i = 0; i < d.n; ++i) cols[j][i] = d.at(i, j);
  }
  return *LuMatrix::from_columns(d.n, cols);
}

/// The shapes of generated bases.
enum class Shape { LpLike, Banded, Arrow, RandomPlusDiagonal, SmallIntegers, Blocks5 };
inline constexpr Shape kShapes[] = {Shape::LpLike,        Shape::Banded,
                                    Shape::Arrow,         Shape::RandomPlusDiagonal,
                                    Shape::SmallIntegers, Shape::Blocks5};

/// A nonsingular basis of dimension n: every shape is strictly diagonally dominant by columns
/// around a permuted diagonal (its "key" entries), so elimination is stable whatever the pivots.
/// - LpLike: slack columns (unit vectors) and structural columns of 2–6 entries, key magnitudes
///   over six decades, the other entries of a column together below its key; rows shuffled;
/// - Banded: bandwidth 3 with a dominant diagonal, rows shuffled;
/// - Arrow: a diagonal with a full last row and column;
/// - RandomPlusDiagonal: about 3 random entries per column plus a diagonal;
/// - SmallIntegers: small integers, so that elimination cancels entries exactly;
/// - Blocks5: 5 × 5 dense diagonal blocks (a smaller last one), columns shuffled.
inline LuMatrix generate(Shape shape, std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed * 7919 + static_cast<std::uint64_t>(shape));
  auto unit = [&] { return static_cast<double>(gen() >> 11) * 0x1.0p-53; };
  auto decades = [&](int count) {
    return (0.5 + unit()) * std::pow(10.0, static_cast<int>(gen() % count) - count / 2);
  };
  auto sign = [&] { return gen() % 2 ? 1.0 : -1.0; };
  std::vector<LuColumnEntries> cols(n);
  std::vector<std::uint64_t> row_of(n);
  for (std::uint64_t i = 0; i < n; ++i) row_of[i] = i;
  auto shuffle_rows = [&] {
    for (std::uint64_t i = n; i > 1; --i) std::swap(row_of[i - 1], row_of[gen() % i]);
  };
  switch (shape) {
    case Shape::LpLike:
      shuffle_rows();
      for (std::uint64_t j = 0; j < n; ++j) {
        if (gen() % 3 == 0) {  // a slack column
          cols[j].push_back({row_of[j], 1.0});
          continue;
        }
        const double key = decades(7);
        cols[j].push_back({row_of[j], sign() * key});
        const std::uint64_t extra = 1 + gen() % 5;
        for (std::uint64_t e = 0; e < extra; ++e) {
          cols[j].push_back({gen() % n, sign() * key * decades(4) / 8.0});
        }
      }
      break;
    case Shape::Banded:
      shuffle_rows();
      for (std::uint64_t j = 0; j < n; ++j) {
        for (std::uint64_t i = j >= 3 ? j - 3 : 0; i < n && i <= j + 3; ++i) {
          cols[j].push_back({row_of[i], i == j ? 8.0 + unit() : sign() * unit()});
        }
      }
      break;
    case Shape::Arrow:
      for (std::uint64_t j = 0; j < n; ++j) {
        cols[j].push_back({j, sign() * (1.0 + unit())});
        if (j + 1 < n) {
          cols[j].push_back({n - 1, sign() * unit()});
          cols[n - 1].push_back({j, sign() * unit() / static_cast<double>(n)});
        }
      }
      break;
    case Shape::RandomPlusDiagonal:
      for (std::uint64_t j = 0; j < n; ++j) {
        cols[j].push_back({j, sign() * (1.0 + unit())});
        for (int e = 0; e < 3; ++e) cols[j].push_back({gen() % n, sign() * unit() / 4.0});
      }
      break;
    case Shape::SmallIntegers:
      for (std::uint64_t j = 0; j < n; ++j) {
        cols[j].push_back({j, static_cast<double>(5 + gen() % 3)});
        for (int e = 0; e < 2; ++e) {
          cols[j].push_back({gen() % n, static_cast<double>(static_cast<int>(gen() % 5) - 2)});
        }
      }
      break;
    case Shape::Blocks5: {
      std::vector<std::uint64_t> col_of(n);
      for (std::uint64_t j = 0; j < n; ++j) col_of[j] = j;
      for (std::uint64_t j = n; j > 1; --j) std::swap(col_of[j - 1], col_of[gen() % j]);
      for (std::uint64_t start = 0; start < n; start += 5) {
        const std::uint64_t end = std::min(n, start + 5);
        for (std::uint64_t j = start; j < end; ++j) {
          for (std::uint64_t i = start; i < end; ++i) {
            cols[col_of[j]].push_back({i, (i == j ? 6.0 : 0.0) + sign() * unit()});
          }
        }
      }
      break;
    }
  }
  return *LuMatrix::from_triplet(n, cols);
}

/// A block-diagonal basis of 5 × 5 blocks; block k is generated from the seed k alone, so the
/// blocks near a right-hand side in the first blocks are the same for every n.
inline LuMatrix block_diagonal(std::uint64_t n) {
  std::vector<LuColumnEntries> cols(n);
  for (std::uint64_t start = 0; start < n; start += 5) {
    std::mt19937_64 gen(start);
    const std::uint64_t end = std::min(n, start + 5);
    for (std::uint64_t j = start; j < end; ++j) {
      for (std::uint64_t i = start; i < end; ++i) {
        if (i != j && gen() % 3 == 0) continue;
        cols[j].push_back({i, (i == j ? 4.0 : 0.0) + static_cast<double>(gen() % 100) / 100});
      }
    }
  }
  return *LuMatrix::from_triplet(n, cols);
}

}  // namespace kelvo::lu_test
