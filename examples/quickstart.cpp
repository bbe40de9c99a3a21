// Quick start: write a symmetric matrix (the 5-point Laplacian of a 10 x 10 grid, lower triangle)
// as a Matrix Market file, read it back and validate it; then factor it with a Solver as
// P·S·A·S·Pᵀ = L·D·Lᵀ, print its inertia and factor statistics, factor it again with shifted
// values (the Solver re-uses its analysis of the unchanged pattern) and once more on the Solver's
// own pool of threads. Of the library it includes the public headers and the text helpers only.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/format.hpp"
#include "base/stderr.hpp"
#include "kelvo/matrix.hpp"
#include "kelvo/solver.hpp"

namespace {

using kelvo::base::cat;

/// The Matrix Market text of the k x k grid Laplacian: 4 on the diagonal, -1 to the right and
/// upper neighbours (stored below the diagonal).
std::string laplacian_mtx(std::uint64_t k) {
  std::string entries;
  std::uint64_t count = 0;
  for (std::uint64_t y = 0; y < k; ++y) {
    for (std::uint64_t x = 0; x < k; ++x) {
      const std::uint64_t i = y * k + x + 1;  // 1-based in the file
      entries += cat(i, " ", i, " ", 4.0, "\n");
      ++count;
      if (x + 1 < k) entries += cat(i + 1, " ", i, " ", -1.0, "\n"), ++count;
      if (y + 1 < k) entries += cat(i + k, " ", i, " ", -1.0, "\n"), ++count;
    }
  }
  return cat("%%MatrixMarket matrix coordinate real symmetric\n% 2-D Laplacian, ", k, "x", k,
             " grid\n", k * k, " ", k * k, " ", count, "\n", entries);
}

int fail(const std::string& message) {
  kelvo::base::write_stderr(cat("quickstart: ", message, "\n"));
  return 1;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / cat("kelvo-quickstart-", ::getpid());
  fs::create_directories(dir);
  const fs::path path = dir / "laplace2d.mtx";
  const std::string text = laplacian_mtx(10);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return fail(cat("cannot write ", path.string()));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  std::fclose(f);
  if (!written) return fail(cat("cannot write ", path.string()));

  auto data = kelvo::read_mtx(path);
  fs::remove_all(dir);
  if (!data) return fail(data.error().display());
  auto a = kelvo::mtx_entries_to_csc(data->entries, data->n);
  if (!a) return fail(a.error().display());
  if (auto valid = kelvo::CscMatrix::validate(*a); !valid) return fail(valid.error().display());

  const std::string out = cat("read ", path.filename().string(), ": n = ", a->n,
                              ", nnz (lower triangle) = ", a->nnz(), "\n");
  std::fwrite(out.data(), 1, out.size(), stdout);

  // A Solver on the calling thread: analysis (automatic ordering), scaling and factorization.
  kelvo::Solver solver(kelvo::SolverOptions::python_defaults(), kelvo::SymbolicOptions{});
  solver.set_parallel(false);
  const kelvo::FactorStatus status = solver.factor(*a);
  if (!status.is_success()) return fail(cat("factor: ", status.debug()));
  const auto stats = solver.last_factor_stats();
  if (!stats) return fail("factor: no statistics");
  const std::string first =
      cat("factor: ", stats->inertia.debug(), ", ordering used = ",
          stats->ordering_info.used.text(), ", supernodes = ", stats->ordering_info.n_supernodes,
          ", nnz(L+D) = ", stats->nnz_l, ", pivot magnitudes in [", stats->min_abs_pivot, ", ",
          stats->max_abs_pivot, "], scaling ", kelvo::kind_text(stats->scaling_info.kind), "\n");
  std::fwrite(first.data(), 1, first.size(), stdout);

  // New values on the same pattern: A − 5·I has eigenvalues on both sides of zero.
  kelvo::CscMatrix shifted = *a;
  for (std::uint64_t j = 0; j < shifted.n; ++j) shifted.values[shifted.col_ptr[j]] -= 5.0;
  const kelvo::FactorStatus again = solver.factor(shifted);
  if (!again.is_success()) return fail(cat("refactor: ", again.debug()));
  const std::string second =
      cat("refactor of A - 5I: ", solver.inertia()->debug(),
          ", analysis re-used = ", *solver.pattern_reused() ? "true" : "false",
          ", analyses run = ", solver.symbolic_call_count(), "\n");
  std::fwrite(second.data(), 1, second.size(), stdout);

  // The same factorization on the Solver's own pool gives the same inertia.
  kelvo::Solver threaded(kelvo::SolverOptions::python_defaults(), kelvo::SymbolicOptions{});
  threaded.set_parallel(true);
  const kelvo::FactorStatus pooled = threaded.factor(*a);
  if (!pooled.is_success()) return fail(cat("factor on the pool: ", pooled.debug()));
  const std::string third =
      cat("factor on ", threaded.pool() ? threaded.pool()->threads() : 1,
          " threads: ", threaded.inertia()->debug(), "\n");
  std::fwrite(third.data(), 1, third.size(), stdout);
  return 0;
}
