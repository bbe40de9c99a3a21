// Quick start: write a symmetric matrix (the 5-point Laplacian of a 10 x 10 grid, lower triangle)
// as a Matrix Market file, read it back, validate it and look at its full symmetric pattern; then
// analyse it (ordering, supernodes, predicted size of L), factor it as P·S·A·S·Pᵀ = L·D·Lᵀ and
// print its inertia and factor statistics, and factor it once more on a pool of threads.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/format.hpp"
#include "base/stderr.hpp"
#include "io/matrix_market.hpp"
#include "numeric/factorize.hpp"
#include "numeric/thread_pool.hpp"
#include "sparse/csc_matrix.hpp"
#include "symbolic/pipeline.hpp"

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

  const kelvo::SymmetricPattern pattern = kelvo::symmetric_pattern(*a);
  const std::string out =
      cat("read ", path.filename().string(), ": n = ", a->n, ", nnz (lower triangle) = ", a->nnz(),
          ", symmetric pattern entries = ", pattern.row_idx.size(), "\n");
  std::fwrite(out.data(), 1, out.size(), stdout);

  // Symbolic analysis: the automatic ordering choice, elimination tree, supernodes.
  const kelvo::OrderingMethod automatic(kelvo::OrderingKind::Auto);
  auto analysis = kelvo::symbolic_factorize_with_method(*a, kelvo::SymbolicOptions{}, automatic);
  if (!analysis) return fail(analysis.error().display());
  const std::string symbolic =
      cat("analysis: ordering used = ", analysis->ordering.text(),
          ", supernodes = ", analysis->num_supernodes(),
          ", predicted nnz(L) = ", analysis->factor_nnz_estimate, "\n");
  std::fwrite(symbolic.data(), 1, symbolic.size(), stdout);

  // Numeric factorization with the default settings, on the calling thread.
  const kelvo::SolverOptions options = kelvo::SolverOptions::python_defaults();
  kelvo::NumericWorkspace workspace;
  auto factor = kelvo::numeric_factorize(*a, *analysis, options, workspace);
  if (!factor) return fail(factor.error().display());
  const auto range = kelvo::NumericFactor::pivot_range(factor->supernodes);
  const std::string stats =
      cat("factor: inertia (positive, negative, zero) = (", factor->inertia.positive, ", ",
          factor->inertia.negative, ", ", factor->inertia.zero,
          "), supernodes = ", factor->supernodes.size(), ", nnz(L+D) = ", factor->nnz(),
          ", pivot magnitudes in [", range ? range->first : 0.0, ", ",
          range ? range->second : 0.0, "], scaling ",
          kelvo::kind_text(factor->scaling_outcome.kind), "\n");
  std::fwrite(stats.data(), 1, stats.size(), stdout);

  // The same factorization on a pool of min(4, cores) threads gives the same factor.
  kelvo::ThreadPool pool(kelvo::default_pool_threads(4));
  auto parallel = pool.execute([&] {
    return kelvo::numeric_factorize(*a, *analysis, options, workspace);
  });
  if (!parallel) return fail(parallel.error().display());
  const std::string threaded =
      cat("factor on ", pool.threads(), " threads: inertia (positive, negative, zero) = (",
          parallel->inertia.positive, ", ", parallel->inertia.negative, ", ",
          parallel->inertia.zero, ")\n");
  std::fwrite(threaded.data(), 1, threaded.size(), stdout);
  return 0;
}
