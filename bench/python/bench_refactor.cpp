// The C++ side of the Python call-overhead benchmark: repeated factorizations of one matrix by one
// Solver with the settings the Python constructor gives for `Solver(parallel=False)`.
//
//   bench_refactor GRID CALLS   prints "us-per-call=X" for CALLS factorizations of the 5-point
//                               Laplacian of a GRID × GRID grid, after one warm-up factorization
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "numeric/solver.hpp"

namespace {

/// The lower triangle of the 5-point Laplacian of an m × m grid, in compressed columns.
kelvo::CscMatrix laplacian(std::uint64_t m) {
  kelvo::CscMatrix a;
  a.n = m * m;
  a.col_ptr.push_back(0);
  for (std::uint64_t j = 0; j < a.n; ++j) {
    a.row_idx.push_back(j);
    a.values.push_back(4.0);
    if (j % m + 1 < m) {
      a.row_idx.push_back(j + 1);
      a.values.push_back(-1.0);
    }
    if (j + m < a.n) {
      a.row_idx.push_back(j + m);
      a.values.push_back(-1.0);
    }
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_refactor GRID CALLS\n");
    return 2;
  }
  const std::uint64_t grid = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t calls = std::strtoull(argv[2], nullptr, 10);
  const kelvo::CscMatrix a = laplacian(grid);
  kelvo::Solver solver(kelvo::SolverOptions::python_defaults(), kelvo::SymbolicOptions{});
  solver.set_parallel(false);
  if (!solver.factor(a).is_success()) {
    std::fprintf(stderr, "bench_refactor: factorization failed\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t k = 0; k < calls; ++k) {
    if (!solver.factor(a).is_success()) return 1;
  }
  const std::chrono::duration<double, std::micro> elapsed =
      std::chrono::steady_clock::now() - start;
  std::printf("us-per-call=%.3f\n", elapsed.count() / static_cast<double>(calls));
  return 0;
}
