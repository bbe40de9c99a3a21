// Quick start: build a small symmetric matrix (a 2D 5-point Laplacian) and look at its pattern.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/stderr.hpp"
#include "sparse/csc_matrix.hpp"

int main() {
  using kelvo::base::cat;
  const std::uint64_t k = 10;
  const std::uint64_t n = k * k;
  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  for (std::uint64_t y = 0; y < k; ++y) {
    for (std::uint64_t x = 0; x < k; ++x) {
      const std::uint64_t i = y * k + x;
      rows.push_back(i), cols.push_back(i), vals.push_back(4.0);
      if (x + 1 < k) rows.push_back(i + 1), cols.push_back(i), vals.push_back(-1.0);
      if (y + 1 < k) rows.push_back(i + k), cols.push_back(i), vals.push_back(-1.0);
    }
  }
  auto a = kelvo::CscMatrix::from_triplet(n, rows, cols, vals);
  if (!a) {
    kelvo::base::write_stderr(cat(a.error().display(), "\n"));
    return 1;
  }
  const auto pattern = kelvo::symmetric_pattern(*a);
  const std::string out = cat("n = ", a->n, "\nnnz (lower triangle) = ", a->nnz(),
                              "\nsymmetric pattern entries = ", pattern.row_idx.size(), "\n");
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
