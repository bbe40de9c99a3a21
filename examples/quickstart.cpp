// Quick start: read a symmetric matrix from a Matrix Market file, factor it with a Solver as
// P·S·A·S·Pᵀ = L·D·Lᵀ, solve A·x = b with iterative refinement, and print the inertia, the
// backward error and the 1-norm condition estimate.
//
//   quickstart [FILE.mtx]
//
// Without a file it writes and reads an indefinite example of its own: the 5-point Laplacian of a
// 20 x 20 grid shifted by −2.3·I. It includes the public headers and the text helpers only.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "kelvo/matrix.hpp"
#include "kelvo/solver.hpp"

namespace {

using kelvo::base::cat;

int fail(const std::string& message) {
  std::fprintf(stderr, "quickstart: %s\n", message.c_str());
  return 1;
}

/// Writes the shifted k x k grid Laplacian (lower triangle, 1-based) and returns its path.
std::filesystem::path write_example(std::uint64_t k) {
  const auto path =
      std::filesystem::temp_directory_path() / cat("kelvo-quickstart-", ::getpid(), ".mtx");
  std::ofstream out(path);
  out << "%%MatrixMarket matrix coordinate real symmetric\n"
      << k * k << " " << k * k << " " << k * k + 2 * k * (k - 1) << "\n";
  for (std::uint64_t i = 1; i <= k * k; ++i) {
    out << i << " " << i << " 1.7\n";  // 4 on the diagonal, shifted by −2.3
    if (i % k != 0) out << i + 1 << " " << i << " -1\n";
    if (i + k <= k * k) out << i + k << " " << i << " -1\n";
  }
  return path;
}

/// ‖v‖∞.
double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const bool own = argc < 2;
  const std::filesystem::path path = own ? write_example(20) : std::filesystem::path(argv[1]);
  auto data = kelvo::read_mtx(path);
  if (own) std::filesystem::remove(path);
  if (!data) return fail(data.error().display());
  auto a = kelvo::mtx_entries_to_csc(data->entries, data->n);
  if (!a) return fail(a.error().display());

  kelvo::Solver solver(kelvo::SolverOptions::defaults(), kelvo::SymbolicOptions{});
  const kelvo::FactorStatus status = solver.factor(*a);
  if (!status.is_success()) return fail(cat("factor: ", status.debug()));

  // b = A·(1, …, 1), so the exact solution is known.
  const std::vector<double> ones(a->n, 1.0);
  std::vector<double> b(a->n), r(a->n);
  a->symv(ones, b);
  auto x = solver.solve_refined(*a, b);
  if (!x) return fail(cat("solve: ", x.error().display()));
  auto kappa = solver.estimate_condition_1norm(*a);
  if (!kappa) return fail(cat("condition: ", kappa.error().display()));

  // Normwise backward error ‖A·x − b‖∞ / (‖A‖∞·‖x‖∞ + ‖b‖∞); ‖A‖∞ = ‖A‖₁ as A is symmetric.
  a->symv(*x, r);
  for (std::uint64_t i = 0; i < a->n; ++i) r[i] -= b[i];
  std::vector<double> col_sums(a->n, 0.0);
  for (std::uint64_t j = 0; j < a->n; ++j) {
    for (std::uint64_t p = a->col_ptr[j]; p < a->col_ptr[j + 1]; ++p) {
      col_sums[j] += std::fabs(a->values[p]);
      if (a->row_idx[p] != j) col_sums[a->row_idx[p]] += std::fabs(a->values[p]);
    }
  }
  const double backward = max_abs(r) / (max_abs(col_sums) * max_abs(*x) + max_abs(b));

  const std::string report =
      cat(path.filename().string(), ": n = ", a->n, ", nnz (lower triangle) = ", a->nnz(), "\n",
          "inertia: ", solver.inertia()->debug(), "\n",
          "backward error of the refined solve: ", kelvo::base::debug(backward), "\n",
          "1-norm condition estimate: ", kelvo::base::debug(*kappa), "\n");
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}
