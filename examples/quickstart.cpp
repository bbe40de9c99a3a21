// Quick start: write a symmetric matrix (the 5-point Laplacian of a 10 x 10 grid, lower triangle)
// as a Matrix Market file, read it back, validate it and look at its full symmetric pattern.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/format.hpp"
#include "base/stderr.hpp"
#include "io/matrix_market.hpp"
#include "sparse/csc_matrix.hpp"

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
  return 0;
}
