// Tree-level symbolic kernels and the MC64 matching, one core:
// - the elimination tree and column counts, and the supernode detection with delay capacities, on
//   the 3D 7-point 100^3 grid ordered by geometric nested dissection and then postordered (as the
//   symbolic analysis hands them their input); also in natural grid order for comparison;
// - mc64_matching on generated matrices of 10^7 stored entries: a KKT system (mc64-10m), whose
//   constraint columns need augmenting searches, and a diagonally dominant 27-point stencil that
//   the greedy phases match alone; plus a random band stress case of 10^6 entries;
// - mc64_matching on every Matrix Market file of a folder.
// Each kernel is timed as the best of several runs.
//   bench_symbolic [MATRIX_DIR]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "io/matrix_market.hpp"
#include "ordering/column_counts.hpp"
#include "ordering/etree.hpp"
#include "ordering/postorder.hpp"
#include "scaling/mc64.hpp"
#include "sparse/pattern_permutation.hpp"
#include "support/splitmix.hpp"
#include "symbolic/supernodes.hpp"

namespace {

using kelvo::base::cat;
using kelvo::base::fixed;
namespace fs = std::filesystem;

constexpr std::uint64_t kGrid = 100;
constexpr int kRepeats = 5;
constexpr std::uint64_t kNestedDissectionLeaf = 64;
/// The order of the random band stress matrix (10^6 stored entries).
constexpr std::uint64_t kBandOrder = 100'000;
constexpr std::uint64_t kMc64Entries = 10'000'000;
/// Matrices of the folder with fewer stored entries than this are timed as the best of kRepeats.
constexpr std::uint64_t kRepeatBelowNnz = 1'000'000;

void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

/// The best milliseconds of `f` over `repeats` runs. `release` runs untimed before each run, to
/// free what the previous run made where that is large: a matching is timed, not the release of
/// the last one's result, which on the largest matrices unmaps some 90 MB.
template <typename F, typename R = void (*)()>
double best_ms(
    int repeats, F f, R release = [] {}) {
  double best = INFINITY;
  for (int r = 0; r < repeats; ++r) {
    release();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, ms_since(t0));
  }
  return best;
}

/// The full pattern of the 7-point stencil on a k x k x k grid, natural numbering.
kelvo::SymmetricPattern grid_pattern(std::uint64_t k) {
  kelvo::SymmetricPattern p;
  p.n = k * k * k;
  p.col_ptr.push_back(0);
  for (std::uint64_t z = 0; z < k; ++z) {
    for (std::uint64_t y = 0; y < k; ++y) {
      for (std::uint64_t x = 0; x < k; ++x) {
        const std::uint64_t c = (z * k + y) * k + x;
        if (z > 0) p.row_idx.push_back(c - k * k);
        if (y > 0) p.row_idx.push_back(c - k);
        if (x > 0) p.row_idx.push_back(c - 1);
        p.row_idx.push_back(c);
        if (x + 1 < k) p.row_idx.push_back(c + 1);
        if (y + 1 < k) p.row_idx.push_back(c + k);
        if (z + 1 < k) p.row_idx.push_back(c + k * k);
        p.col_ptr.push_back(p.row_idx.size());
      }
    }
  }
  return p;
}

struct Box {
  std::uint64_t lo[3];
  std::uint64_t hi[3];  // exclusive
};

/// Geometric nested dissection of the grid: split each box by a middle plane across its longest
/// side, order both halves, then the plane. An explicit stack emits boxes in that order.
std::vector<std::uint64_t> nested_dissection(std::uint64_t k) {
  std::vector<std::uint64_t> perm;
  perm.reserve(k * k * k);
  struct Item {
    Box box;
    bool emit;  // emit the whole box now (a leaf or a separator)
  };
  std::vector<Item> stack{{Box{{0, 0, 0}, {k, k, k}}, false}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    const Box& b = it.box;
    const std::uint64_t ext[3] = {b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]};
    if (ext[0] == 0 || ext[1] == 0 || ext[2] == 0) continue;
    if (it.emit || ext[0] * ext[1] * ext[2] <= kNestedDissectionLeaf) {
      for (std::uint64_t z = b.lo[2]; z < b.hi[2]; ++z) {
        for (std::uint64_t y = b.lo[1]; y < b.hi[1]; ++y) {
          for (std::uint64_t x = b.lo[0]; x < b.hi[0]; ++x) perm.push_back((z * k + y) * k + x);
        }
      }
      continue;
    }
    const int d = ext[0] >= ext[1] && ext[0] >= ext[2] ? 0 : (ext[1] >= ext[2] ? 1 : 2);
    const std::uint64_t mid = b.lo[d] + ext[d] / 2;
    Box left = b, sep = b, right = b;
    left.hi[d] = mid;
    sep.lo[d] = mid;
    sep.hi[d] = mid + 1;
    right.lo[d] = mid + 1;
    // Pushed in reverse: left, right, then the separator come off the stack in that order.
    stack.push_back({sep, true});
    stack.push_back({right, false});
    stack.push_back({left, false});
  }
  return perm;
}

/// The pattern renumbered by `order` and then by postorder_by_key of its tree.
kelvo::SymmetricPattern postordered(const kelvo::SymmetricPattern& full,
                                    const std::vector<std::uint64_t>& order) {
  const kelvo::SymmetricPattern first = kelvo::permute_pattern(full, order);
  const kelvo::Postorder po = kelvo::postorder_by_key(kelvo::elimination_tree(first));
  std::vector<std::uint64_t> perm(order.size());
  for (std::uint64_t k = 0; k < perm.size(); ++k) perm[k] = order[po.post[k]];
  return kelvo::permute_pattern(full, perm);
}

struct TreeTimes {
  double etree_colcounts_ms;
  double supernodes_ms;
  std::uint64_t lnz;
  std::uint64_t supernodes;
};

TreeTimes time_tree_kernels(const kelvo::SymmetricPattern& p) {
  kelvo::EliminationTree tree;
  std::vector<std::uint64_t> counts;
  TreeTimes t{};
  t.etree_colcounts_ms = best_ms(kRepeats, [&] {
    tree = kelvo::elimination_tree(p);
    counts = kelvo::col_counts(p, tree);
  });
  kelvo::SymbolicOptions options;
  options.renumber = false;
  std::vector<kelvo::SymbolicSupernode> sns;
  t.supernodes_ms = best_ms(kRepeats, [&] {
    sns = kelvo::find_supernodes(tree, counts, options);
    kelvo::compute_delay_capacities(sns);
  });
  for (const std::uint64_t c : counts) t.lnz += c;
  t.supernodes = sns.size();
  return t;
}

void bench_grid() {
  const kelvo::SymmetricPattern grid = grid_pattern(kGrid);
  print(cat("3D 7-point grid ", kGrid, "^3: n=", grid.n, " nnz(full pattern)=", grid.row_idx.size(),
            "\n"));
  print("ordering            etree+colcounts ms  supernodes ms  nnz(L)          supernodes\n");
  std::vector<std::uint64_t> natural(grid.n);
  for (std::uint64_t i = 0; i < grid.n; ++i) natural[i] = i;
  const TreeTimes nat = time_tree_kernels(postordered(grid, natural));
  const TreeTimes nd = time_tree_kernels(postordered(grid, nested_dissection(kGrid)));
  for (const auto& [name, t] : {std::pair{"natural", nat}, std::pair{"nested dissection", nd}}) {
    std::string row = name;
    row.resize(20, ' ');
    std::string ms = fixed(t.etree_colcounts_ms, 1);
    ms.resize(20, ' ');
    std::string sn = fixed(t.supernodes_ms, 1);
    sn.resize(15, ' ');
    std::string lnz = cat(t.lnz);
    lnz.resize(16, ' ');
    print(cat(row, ms, sn, lnz, t.supernodes, "\n"));
  }
  print(cat("etree-colcounts-100cube: ms=", fixed(nd.etree_colcounts_ms, 1), "\n"));
  print(cat("supernodes-100cube: ms=", fixed(nd.supernodes_ms, 1), "\n"));
}

/// The tests' fixed generator, so that every run sees the same matrices, with signed magnitudes.
struct Rng : kelvo::test::SplitMix {
  /// A magnitude e^x, x uniform in ±spread/2, with a random sign.
  double value(double spread) {
    const double mag = std::exp((unit() - 0.5) * spread);
    return (next() & 1) != 0 ? mag : -mag;
  }
};

/// Lower-triangle matrix from per-column (row, value) lists, rows sorted and distinct.
kelvo::CscMatrix from_columns(std::vector<std::vector<std::pair<std::uint64_t, double>>>& cols) {
  kelvo::CscMatrix m;
  m.n = cols.size();
  m.col_ptr.reserve(m.n + 1);
  m.col_ptr.push_back(0);
  for (auto& c : cols) {
    std::sort(c.begin(), c.end());
    for (const auto& [i, v] : c) {
      m.row_idx.push_back(i);
      m.values.push_back(v);
    }
    m.col_ptr.push_back(m.row_idx.size());
    c.clear();
    c.shrink_to_fit();
  }
  return m;
}

/// A KKT matrix [H Aᵀ; A 0] of about `entries` stored entries, the shape the matching serves in
/// the symmetric solver: H the 7-point stencil on a k^3 grid with random weights, A with k^3/2
/// rows of two to four distinct entries near grid point 2r (numbered along the grid, as the
/// constraints of a discretised problem are), the (2,2) block empty, so that every constraint
/// column must take a row of H and the matching has to augment.
kelvo::CscMatrix kkt_matrix(std::uint64_t entries) {
  Rng rng{{2024}};
  std::uint64_t k = 2;
  while (4 * (k + 1) * (k + 1) * (k + 1) + 3 * (k + 1) * (k + 1) * (k + 1) / 2 <= entries) ++k;
  const std::uint64_t n1 = k * k * k;
  const std::uint64_t m = n1 / 2;
  std::vector<std::vector<std::pair<std::uint64_t, double>>> cols(n1 + m);
  for (std::uint64_t c = 0; c < n1; ++c) {
    const std::uint64_t x = c % k, y = c / k % k, z = c / (k * k);
    cols[c].emplace_back(c, 6.0 * (1.0 + rng.unit()));
    if (x + 1 < k) cols[c].emplace_back(c + 1, -rng.unit());
    if (y + 1 < k) cols[c].emplace_back(c + k, -rng.unit());
    if (z + 1 < k) cols[c].emplace_back(c + k * k, -rng.unit());
  }
  for (std::uint64_t r = 0; r < m; ++r) {
    const std::uint64_t centre = (r * 2 + rng.next() % 3) % n1;
    const std::uint64_t count = 2 + rng.next() % 3;
    std::vector<std::uint64_t> used;
    while (used.size() < count) {
      const std::uint64_t c = (centre + rng.next() % (2 * k)) % n1;
      if (std::find(used.begin(), used.end(), c) != used.end()) continue;
      used.push_back(c);
      cols[c].emplace_back(n1 + r, rng.value(8.0));
    }
  }
  return from_columns(cols);
}

/// The 27-point stencil on a k^3 grid with random off-diagonal weights and a dominant diagonal, k
/// chosen for about `entries` stored entries: the cheap phases match every column to its
/// diagonal, so this measures the cost graph and the greedy passes alone.
kelvo::CscMatrix stencil_matrix(std::uint64_t entries) {
  Rng rng{{99}};
  constexpr std::uint64_t kLowerPerColumn = 14;  // itself and 13 neighbours later in the order
  std::uint64_t k = 2;
  while (kLowerPerColumn * (k + 1) * (k + 1) * (k + 1) <= entries) ++k;
  std::vector<std::vector<std::pair<std::uint64_t, double>>> cols(k * k * k);
  for (std::uint64_t c = 0; c < cols.size(); ++c) {
    const std::uint64_t x = c % k, y = c / k % k, z = c / (k * k);
    cols[c].emplace_back(c, 30.0);
    for (std::uint64_t dz = 0; dz <= 1; ++dz) {
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
          // Neighbours later in the natural order: dz = 1, or dz = 0 and (dy, dx) after (0, 0).
          if (dz == 0 && (dy < 0 || (dy == 0 && dx <= 0))) continue;
          const std::int64_t nx = static_cast<std::int64_t>(x) + dx;
          const std::int64_t ny = static_cast<std::int64_t>(y) + dy;
          const auto kk = static_cast<std::int64_t>(k);
          if (nx < 0 || nx >= kk || ny < 0 || ny >= kk || z + dz >= k) continue;
          const auto i =
              static_cast<std::uint64_t>(((static_cast<std::int64_t>(z + dz) * kk + ny) * kk) + nx);
          cols[c].emplace_back(i, -rng.unit());
        }
      }
    }
  }
  return from_columns(cols);
}

/// A random band matrix of order n (band 4000, ten entries per column, a quarter of the diagonal
/// missing, magnitudes over e^±8): no structure helps the matching, so most columns need a long
/// augmenting search. A stress case, far from the matrices the solver meets.
kelvo::CscMatrix random_band_matrix(std::uint64_t n) {
  Rng rng{{12345}};
  constexpr std::uint64_t kBand = 4000;
  constexpr std::uint64_t kPerColumn = 10;
  std::vector<std::vector<std::pair<std::uint64_t, double>>> cols(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    const bool diagonal = rng.next() % 4 != 0;
    if (diagonal) cols[j].emplace_back(j, rng.value(16.0));
    const std::uint64_t span = std::min(kBand, n - 1 - j);
    const std::uint64_t want = std::min(kPerColumn, span + (diagonal ? 1 : 0));
    while (cols[j].size() < want) {
      const std::uint64_t i = j + 1 + rng.next() % span;
      bool seen = false;
      for (const auto& e : cols[j]) seen = seen || e.first == i;
      if (!seen) cols[j].emplace_back(i, rng.value(16.0));
    }
  }
  return from_columns(cols);
}

void bench_mc64_generated() {
  print(
      "\nMC64 on generated matrices\nmatrix                        n         nnz(lower)  matched   "
      "seconds\n");
  double seconds[3] = {0.0, 0.0, 0.0};
  const char* names[3] = {"kkt-3d-grid", "stencil-27pt", "random-band (stress)"};
  for (int c = 0; c < 3; ++c) {
    const kelvo::CscMatrix m = c == 0   ? kkt_matrix(kMc64Entries)
                               : c == 1 ? stencil_matrix(kMc64Entries)
                                        : random_band_matrix(kBandOrder);
    kelvo::Mc64Matching r;
    seconds[c] = best_ms(
                     kRepeats, [&] { r = kelvo::mc64_matching(m); }, [&] { r = {}; }) /
                 1000.0;
    std::string name = names[c];
    name.resize(30, ' ');
    std::string n = cat(m.n);
    n.resize(10, ' ');
    std::string nnz = cat(m.nnz());
    nnz.resize(12, ' ');
    std::string matched = cat(r.n_matched);
    matched.resize(10, ' ');
    print(cat(name, n, nnz, matched, fixed(seconds[c], 3), "\n"));
  }
  print(cat("mc64-10m: seconds=", fixed(seconds[0], 3), "\n"));
  print(cat("mc64-10m-stencil: seconds=", fixed(seconds[1], 3), "\n"));
}

void bench_mc64_folder(const char* dir) {
  if (dir == nullptr || *dir == '\0' || !fs::is_directory(dir)) return;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".mtx") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  print(
      "\nMC64 on the matrix folder\nmatrix                        n         nnz(lower)  matched   "
      "ms\n");
  for (const fs::path& f : files) {
    auto data = kelvo::read_mtx(f);
    if (!data) continue;
    auto m = kelvo::mtx_entries_to_csc(data->entries, data->n);
    if (!m) continue;
    kelvo::Mc64Matching r;
    const int repeats = m->nnz() < kRepeatBelowNnz ? kRepeats : 1;
    const double ms = best_ms(
        repeats, [&] { r = kelvo::mc64_matching(*m); }, [&] { r = {}; });
    std::string name = f.stem().string();
    name.resize(30, ' ');
    std::string n = cat(m->n);
    n.resize(10, ' ');
    std::string nnz = cat(m->nnz());
    nnz.resize(12, ' ');
    std::string matched = cat(r.n_matched);
    matched.resize(10, ' ');
    print(cat(name, n, nnz, matched, fixed(ms, 2), "\n"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench_grid();
  bench_mc64_generated();
  bench_mc64_folder(argc > 1 ? argv[1] : nullptr);
  return 0;
}
