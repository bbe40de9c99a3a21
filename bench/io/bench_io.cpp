// Input benchmark: Matrix Market read throughput (read_mtx: file read, UTF-8 check, parse) over
// a folder of matrices and a generated 100x100x100 7-point Laplacian file, then
// CscMatrix::from_triplet on 10^7 shuffled triplets. Single-threaded; best of a few runs.
//   bench_io [MATRIX_DIR]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "io/matrix_market.hpp"
#include "support/splitmix.hpp"

namespace {

using kelvo::base::cat;
using kelvo::base::fixed;
namespace fs = std::filesystem;

constexpr int kRuns = 3;
constexpr std::uint64_t kGrid = 100;
constexpr std::size_t kTriplets = 10'000'000;

// Writes the bytes as they are, with no format parsing, so a % in a file name or error text prints
// unchanged.
void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// Lower-triangle triplets of the 7-point Laplacian on a k x k x k grid (6 on the diagonal,
/// -1 to each neighbour), column by column.
void laplacian_3d(std::uint64_t k, std::vector<std::uint64_t>& rows,
                  std::vector<std::uint64_t>& cols, std::vector<double>& vals) {
  for (std::uint64_t z = 0; z < k; ++z) {
    for (std::uint64_t y = 0; y < k; ++y) {
      for (std::uint64_t x = 0; x < k; ++x) {
        // Cells are numbered with x fastest: for k = 100, x = 3, y = 2, z = 1 gives (100 + 2) *
        // 100 + 3 = 10203, and its higher neighbours are 10204, 10303 and 20203.
        const std::uint64_t c = (z * k + y) * k + x;
        rows.push_back(c), cols.push_back(c), vals.push_back(6.0);
        // Linking only to higher-numbered neighbours keeps row >= column. Without the bound check,
        // the last cell of a grid line would be tied to the first cell of the next.
        if (x + 1 < k) rows.push_back(c + 1), cols.push_back(c), vals.push_back(-1.0);
        if (y + 1 < k) rows.push_back(c + k), cols.push_back(c), vals.push_back(-1.0);
        if (z + 1 < k) rows.push_back(c + k * k), cols.push_back(c), vals.push_back(-1.0);
      }
    }
  }
}

fs::path write_laplacian_file(const fs::path& dir) {
  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  laplacian_3d(kGrid, rows, cols, vals);
  const std::uint64_t n = kGrid * kGrid * kGrid;
  // The size line needs the entry count, so the triplets are built first: 10^6 diagonal entries
  // plus 3 * 100 * 100 * 99 neighbours, 3,970,000 in all.
  std::string text = cat("%%MatrixMarket matrix coordinate real symmetric\n% 7-point Laplacian\n",
                         n, " ", n, " ", rows.size(), "\n");
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Matrix Market indices start at 1, while the triplets start at 0.
    text += cat(rows[k] + 1, " ", cols[k] + 1, " ", vals[k], "\n");
  }
  const fs::path path = dir / "laplace3d_100.mtx";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    throw std::runtime_error("cannot write " + path.string());
  }
  // Closing flushes what stdio still buffers, which has to happen before the file is measured and
  // read back.
  std::fclose(f);
  return path;
}

struct ReadResult {
  double seconds = 0.0;
  std::uint64_t n = 0;
  std::size_t entries = 0;
  // Non-empty marks a failed read; the other fields are then not to be used, as seconds may still
  // hold its 1e300 start value.
  std::string error;
};

ReadResult time_read(const fs::path& path) {
  ReadResult best;
  best.seconds = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    auto data = kelvo::read_mtx(path);
    // The clock is read before the result is checked, and the parsed data is freed at the end of
    // the iteration, so neither is timed.
    const double s = seconds_since(t0);
    if (!data) {
      best.error = data.error().display();
      return best;
    }
    best.seconds = std::min(best.seconds, s);
    best.n = data->n;
    best.entries = data->entries.size();
  }
  return best;
}

std::string pad(std::string s, std::size_t width) {
  // Longer text is returned uncut, so a long file name pushes the later columns right.
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

double table_row(const fs::path& path) {
  const double mb = static_cast<double>(fs::file_size(path)) / 1e6;
  const ReadResult r = time_read(path);
  if (!r.error.empty()) {
    print(cat(pad(path.filename().string(), 28), "error: ", r.error, "\n"));
    return 0.0;
  }
  const double rate = mb / r.seconds;
  // The widths 28, 9, 10, 11 and 10 must match the header printed in main.
  print(cat(pad(path.filename().string(), 28), pad(fixed(mb, 1), 9), pad(cat(r.n), 10),
            pad(cat(r.entries), 11), pad(fixed(r.seconds * 1e3, 1), 10), fixed(rate, 1), "\n"));
  return rate;
}

/// Fisher-Yates with splitmix64 draws: the same order on every run and standard library.
void shuffle_triplets(std::vector<std::uint64_t>& rows, std::vector<std::uint64_t>& cols,
                      std::vector<double>& vals) {
  kelvo::test::SplitMix rng{0x9e3779b97f4a7c15ull};
  // Each draw picks j from 0 to i - 1, so an element may stay in place. Using one j for all three
  // vectors keeps every triplet intact.
  for (std::size_t i = rows.size(); i > 1; --i) {
    const std::size_t j = rng.next() % i;
    std::swap(rows[i - 1], rows[j]);
    std::swap(cols[i - 1], cols[j]);
    std::swap(vals[i - 1], vals[j]);
  }
}

double time_from_triplet() {
  // The 140^3 Laplacian has about 1.09e7 lower-triangle entries; the first 10^7 are kept.
  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  laplacian_3d(140, rows, cols, vals);
  // The full set has 2,744,000 + 3 * 140 * 140 * 139 = 10,917,200 entries, so this only truncates.
  // It must precede the shuffle: the entries dropped are then those of the highest columns.
  rows.resize(kTriplets), cols.resize(kTriplets), vals.resize(kTriplets);
  shuffle_triplets(rows, cols, vals);
  const std::uint64_t n = 140ull * 140 * 140;
  double best = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    auto m = kelvo::CscMatrix::from_triplet(n, rows, cols, vals);
    const double s = seconds_since(t0);
    if (!m) throw std::runtime_error(m.error().display());
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // The process id keeps simultaneous runs out of each other's folder.
  const fs::path tmp = fs::temp_directory_path() / cat("kelvo-bench-io-", ::getpid());
  fs::create_directories(tmp);
  const fs::path generated = write_laplacian_file(tmp);

  print(cat(pad("file", 28), pad("MB", 9), pad("n", 10), pad("entries", 11), pad("ms", 10),
            "MB/s\n"));
  // A missing, empty or non-directory argument skips the folder part without a message.
  if (argc > 1 && argv[1][0] != '\0' && fs::is_directory(argv[1])) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(argv[1])) {
      if (e.is_regular_file() && e.path().extension() == ".mtx") files.push_back(e.path());
    }
    // Directory iteration order is unspecified; sorting keeps the rows comparable between runs.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) table_row(f);
  }
  // Only this rate reaches the summary line, so that figure does not depend on the folder given.
  // It is 0.0 if the read failed.
  const double rate = table_row(generated);
  fs::remove_all(tmp);

  const double triplet_s = time_from_triplet();
  print(cat("mtx-read: mb-per-s=", fixed(rate, 1), "\n"));
  print(cat("from-triplet-10m: seconds=", fixed(triplet_s, 3), "\n"));
  return 0;
}
