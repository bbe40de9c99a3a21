// The sparse LU engine against CoinUtils' CoinFactorization and SuiteSparse's KLU.
//
// Factorization: generated LP-like bases (n = 10⁴ and 10⁵) and bases reached from the slack basis
// of each sample LP by simulated simplex pivots. Ours is timed over repeated runs of
// SparseLu::factor (the column ordering is timed apart), alternating with CoinFactorization's
// factorize; fill is counted as stored factor entries (L below the diagonal plus U with it).
// Updates: a 2000-pivot simplex-like sequence on an LP-like basis (n = 10⁴), replayed on both
// engines; when either refuses an update, both refactor. Prints a table and
//   lu-factor-vs-coin: fill-ratio-geomean=X time-ratio-geomean=Y
//   lu-factor-vs-klu: fill-ratio-geomean=U
//   lu-update-vs-coin: solve-ratio=X update-ratio=Y
//   lu-refusals: early-share=Z
// Usage: bench_lu [sample-lp-folder]
#include <klu.h>

#include <CoinFactorization.hpp>
#include <CoinIndexedVector.hpp>
#include <CoinMpsIO.hpp>
#include <CoinPackedMatrix.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "lu/sparse_lu.hpp"

namespace {

using kelvo::LuColumnEntries;
using kelvo::LuMatrix;
using kelvo::SparseLu;
using Clock = std::chrono::steady_clock;
using Columns = std::vector<LuColumnEntries>;

constexpr int kFactorRounds = 5;
constexpr int kUpdateSteps = 2000;
constexpr int kCoinMaxPivots = 64;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double geomean(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double s = 0.0;
  for (const double x : v) s += std::log(x);
  return std::exp(s / static_cast<double>(v.size()));
}

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  double sign() { return next() & 1 ? 1.0 : -1.0; }
};

LuMatrix to_matrix(const Columns& cols) { return *LuMatrix::from_triplet(cols.size(), cols); }

/// A structural column like an LP's: a key entry on `key_row` and 1–4 more, mostly on nearby
/// rows (LP constraints couple neighbouring rows), sometimes anywhere.
LuColumnEntries structural_column(Rng& rng, std::uint64_t n, std::uint64_t key_row) {
  LuColumnEntries col{{key_row, rng.sign() * (1.0 + 9.0 * rng.unit())}};
  const std::uint64_t extra = 1 + rng.below(4);
  for (std::uint64_t e = 0; e < extra; ++e) {
    const std::uint64_t near = (key_row + rng.below(61) + n - 30) % n;
    const std::uint64_t row = rng.below(5) == 0 ? rng.below(n) : near;
    col.push_back({row, rng.sign() * (0.1 + 0.9 * rng.unit())});
  }
  return col;
}

/// The column with repeated rows summed and exact zeros dropped, rows ascending.
LuColumnEntries merged(LuColumnEntries col) {
  std::sort(col.begin(), col.end());
  LuColumnEntries out;
  for (const auto& [i, v] : col) {
    if (!out.empty() && out.back().first == i) {
      out.back().second += v;
    } else {
      out.push_back({i, v});
    }
  }
  std::erase_if(out, [](const auto& e) { return e.second == 0.0; });
  return out;
}

/// 40% slack columns, the rest structural; rows shuffled.
Columns lp_like_basis(std::uint64_t n, std::uint64_t seed) {
  Rng rng{seed * 0x9E3779B97F4A7C15ull + 7};
  std::vector<std::uint64_t> row_of(n);
  for (std::uint64_t i = 0; i < n; ++i) row_of[i] = i;
  Columns cols(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    cols[j] =
        rng.below(5) < 2 ? LuColumnEntries{{row_of[j], 1.0}} : structural_column(rng, n, row_of[j]);
  }
  return cols;
}

// ---------------------------------------------------------------------------------------------
// The peers, called as black boxes.

/// Stored entries of CoinFactorization's L and U, normalised to ours (U with its diagonal).
struct CoinRun {
  double seconds = 0.0;
  double fill = 0.0;
  bool ok = false;
};

/// Whether Coin's U count leaves the diagonal out: probed once on a diagonal matrix.
bool coin_u_excludes_diagonal() {
  CoinFactorization coin;
  std::vector<int> rows{0, 1, 2}, cols{0, 1, 2};
  std::vector<double> vals{2.0, 3.0, 4.0};
  std::vector<int> perm(3);
  coin.factorize(3, 3, 3, 100, 100, rows.data(), cols.data(), vals.data(), perm.data());
  return coin.numberElementsU() + coin.numberElementsL() < 3;
}

struct Triplets {
  std::vector<int> rows, cols;
  std::vector<double> vals;
};

/// The basis as Coin takes it, repeated rows summed (Coin wants each entry once).
Triplets triplets(const Columns& basis) {
  const LuMatrix b = *LuMatrix::from_triplet(basis.size(), basis);
  Triplets t;
  for (std::uint64_t j = 0; j < b.n(); ++j) {
    for (std::uint64_t p = b.col_begin(j); p < b.col_end(j); ++p) {
      t.rows.push_back(static_cast<int>(b.row_idx()[p]));
      t.cols.push_back(static_cast<int>(j));
      t.vals.push_back(b.values()[p]);
    }
  }
  return t;
}

/// Factors with Coin, growing its work area until it suffices. `perm` receives the pivot row of
/// each basis column.
int coin_factorize(CoinFactorization& coin, const Triplets& t, int n, std::vector<int>& perm) {
  perm.assign(static_cast<std::size_t>(n), 0);
  const int nnz = static_cast<int>(t.vals.size());
  for (double area = 0.0, factor = 4.0; factor < 1024.0; factor *= 4.0) {
    const int room = nnz * static_cast<int>(factor) + n;
    const int status = coin.factorize(n, n, nnz, room, room, t.rows.data(), t.cols.data(),
                                      t.vals.data(), perm.data(), area);
    if (status != -99) return status;
  }
  return -99;
}

double klu_fill(const LuMatrix& b) {
  const auto n = static_cast<int>(b.n());
  std::vector<int> ap(b.n() + 1), ai(b.row_idx().begin(), b.row_idx().end());
  for (std::uint64_t j = 0; j <= b.n(); ++j) ap[j] = static_cast<int>(b.col_ptr()[j]);
  std::vector<double> ax(b.values().begin(), b.values().end());
  klu_common common;
  klu_defaults(&common);
  klu_symbolic* sym = klu_analyze(n, ap.data(), ai.data(), &common);
  if (sym == nullptr) return 0.0;
  klu_numeric* num = klu_factor(ap.data(), ai.data(), ax.data(), sym, &common);
  double fill = 0.0;
  if (num != nullptr) {
    fill = static_cast<double>(num->lnz) - n + num->unz + num->nzoff;
    klu_free_numeric(&num, &common);
  }
  klu_free_symbolic(&sym, &common);
  return fill;
}

// ---------------------------------------------------------------------------------------------
// Factorization comparison.

struct FactorRow {
  std::string name;
  std::uint64_t n = 0, nnz = 0;
  double ours_fill = 0, coin_fill = 0, klu_fill = 0;
  double ours_s = 0, coin_s = 0, ordering_s = 0;
  int coin_dense = 0;
};

FactorRow compare_factor(const std::string& name, const Columns& basis, bool coin_drops_diag) {
  FactorRow row;
  row.name = name;
  const LuMatrix b = to_matrix(basis);
  row.n = b.n();
  row.nnz = b.values().size();
  auto t0 = Clock::now();
  const auto symbolic = kelvo::lu_sparse_symbolic(b, false);
  row.ordering_s = seconds_since(t0);
  const Triplets t = triplets(basis);
  row.ours_s = row.coin_s = 1e300;
  for (int round = 0; round < kFactorRounds; ++round) {
    t0 = Clock::now();
    auto lu = SparseLu::factor(b, *symbolic, kelvo::LuParams{});
    row.ours_s = std::min(row.ours_s, seconds_since(t0));
    if (!lu) {
      std::printf("%s: ours failed: %s\n", name.c_str(), lu.error().display().c_str());
      return row;
    }
    row.ours_fill = static_cast<double>(lu->factor_nnz());
    CoinFactorization coin;
    std::vector<int> perm;
    t0 = Clock::now();
    const int status = coin_factorize(coin, t, static_cast<int>(b.n()), perm);
    row.coin_s = std::min(row.coin_s, seconds_since(t0));
    if (status != 0) {
      std::printf("%s: CoinFactorization status %d\n", name.c_str(), status);
      row.coin_fill = 0;
      break;
    }
    // Coin finishes a dense enough remainder with a dense factorization held apart from its L
    // and U counts: its d × d block counts as d² stored entries, as it would in ours.
    const double dense = coin.numberDense();
    row.coin_dense = coin.numberDense();
    row.coin_fill = coin.numberElementsL() + coin.numberElementsU() + dense * dense +
                    (coin_drops_diag ? static_cast<double>(b.n()) : 0.0);
  }
  row.klu_fill = klu_fill(b);
  return row;
}

/// Replaces column `slot` by the entering column in a basis kept as columns.
/// Picks the leaving slot as a ratio test would: among the entries of B⁻¹a within half of the
/// largest, the smallest ratio of a random primal value to the entry.
std::uint64_t leaving_slot(const std::vector<double>& d, Rng& rng) {
  double dmax = 0.0;
  for (const double v : d) dmax = std::fmax(dmax, std::fabs(v));
  if (!(dmax > 1e-9)) return d.size();
  std::uint64_t slot = d.size();
  double best = 1e300;
  for (std::uint64_t i = 0; i < d.size(); ++i) {
    if (std::fabs(d[i]) < 0.5 * dmax) continue;
    const double ratio = (0.1 + rng.unit()) / std::fabs(d[i]);
    if (ratio < best) {
      best = ratio;
      slot = i;
    }
  }
  return slot;
}

/// One simplex-like step on our engine: ftran of the entering column, the leaving slot, the
/// update (a refactorization when refused). Returns the slot, or n when the column is useless.
std::uint64_t simulate_pivot(SparseLu& lu, Columns& basis, const LuColumnEntries& entering,
                             Rng& rng) {
  const std::uint64_t n = basis.size();
  std::vector<double> d(n, 0.0);
  for (const auto& [i, v] : entering) d[i] += v;
  if (!lu.ftran(d)) return n;
  const std::uint64_t slot = leaving_slot(d, rng);
  if (slot == n) return n;
  basis[slot] = entering;
  if (!lu.update_sparse(slot, entering)) {
    const LuMatrix b = to_matrix(basis);
    if (!lu.refactor(b, *kelvo::lu_sparse_symbolic(b, false))) return n;
  }
  return slot;
}

/// The slack basis of a sample LP moved by simulated pivots towards its structural columns.
bool sample_basis(const std::filesystem::path& file, Columns& basis) {
  CoinMpsIO mps;
  mps.messageHandler()->setLogLevel(0);
  if (mps.readMps(file.c_str(), "") != 0) return false;
  const CoinPackedMatrix* a = mps.getMatrixByCol();
  const int m = mps.getNumRows();
  const int ncols = mps.getNumCols();
  if (m < 2 || ncols < 1) return false;
  const auto n = static_cast<std::uint64_t>(m);
  basis.assign(n, {});
  for (std::uint64_t i = 0; i < n; ++i) basis[i] = {{i, 1.0}};
  const LuMatrix b = to_matrix(basis);
  auto lu = SparseLu::factor(b, *kelvo::lu_sparse_symbolic(b, false), kelvo::LuParams{});
  Rng rng{static_cast<std::uint64_t>(m) * 31 + 5};
  const int pivots = std::min(2 * m, 4 * ncols);
  for (int step = 0; step < pivots; ++step) {
    const int j = static_cast<int>(rng.below(static_cast<std::uint64_t>(ncols)));
    LuColumnEntries col;
    const CoinBigIndex start = a->getVectorStarts()[j];
    for (int q = 0; q < a->getVectorLengths()[j]; ++q) {
      const double v = a->getElements()[start + q];
      if (v != 0.0) col.push_back({static_cast<std::uint64_t>(a->getIndices()[start + q]), v});
    }
    if (!col.empty()) simulate_pivot(*lu, basis, col, rng);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Update sequence.

struct Step {
  LuColumnEntries entering;
  std::uint64_t slot;
};

void compare_updates() {
  const std::uint64_t n = 10000;
  const Columns start = lp_like_basis(n, 99);
  Columns basis = start;
  // The sequence, generated once with our engine.
  std::vector<Step> steps;
  {
    const LuMatrix b = to_matrix(basis);
    auto lu = SparseLu::factor(b, *kelvo::lu_sparse_symbolic(b, false), kelvo::LuParams{});
    Rng rng{4242};
    while (steps.size() < kUpdateSteps) {
      const std::uint64_t key = rng.below(n);
      const LuColumnEntries a =
          rng.below(5) == 0 ? LuColumnEntries{{key, 1.0}} : merged(structural_column(rng, n, key));
      const std::uint64_t slot = simulate_pivot(*lu, basis, a, rng);
      if (slot < n) steps.push_back({a, slot});
    }
  }

  basis = start;
  LuMatrix b = to_matrix(basis);
  const auto symbolic = kelvo::lu_sparse_symbolic(b, false);
  auto lu = SparseLu::factor(b, *symbolic, kelvo::LuParams{});
  CoinFactorization coin;
  coin.maximumPivots(kCoinMaxPivots);
  std::vector<int> pivot_row;
  coin_factorize(coin, triplets(basis), static_cast<int>(n), pivot_row);
  CoinIndexedVector region, region2, region3;
  region.reserve(static_cast<int>(n));
  region2.reserve(static_cast<int>(n));
  region3.reserve(static_cast<int>(n));
  Rng rng{17};
  double ours_solve = 0, coin_solve = 0, ours_update = 0, coin_update = 0;
  int refactors = 0, early = 0;
  std::vector<double> x(n), y(n);
  for (const Step& step : steps) {
    // Dense right-hand sides, the same for both.
    for (std::uint64_t i = 0; i < n; ++i) x[i] = rng.unit() - 0.5;
    y = x;
    region2.clear();
    region3.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
      region2.insert(static_cast<int>(i), x[i]);
      region3.insert(static_cast<int>(i), x[i]);
    }
    auto t0 = Clock::now();
    (void)lu->ftran(x);
    (void)lu->btran(y);
    ours_solve += seconds_since(t0);
    t0 = Clock::now();
    coin.updateColumn(&region, &region2);
    coin.updateColumnTranspose(&region, &region3);
    coin_solve += seconds_since(t0);

    t0 = Clock::now();
    const auto ours = lu->update_sparse(step.slot, step.entering);
    ours_update += seconds_since(t0);
    const bool ours_early = !ours && lu->updates_since_refactor() < lu->params().max_updates;
    region2.clear();
    for (const auto& [i, v] : step.entering) region2.insert(static_cast<int>(i), v);
    bool coin_ok = coin.pivots() < kCoinMaxPivots;
    if (coin_ok) {
      const int row = pivot_row[step.slot];
      t0 = Clock::now();
      coin_ok = coin.updateColumnFT(&region, &region2) >= 0;
      if (coin_ok) {
        const double alpha = region2.denseVector()[row];
        const int status = coin.replaceColumn(&region, row, alpha);
        coin_ok = status == 0 || status == 1;
      }
      coin_update += seconds_since(t0);
    }
    region2.clear();
    basis[step.slot] = step.entering;
    if (!ours || !coin_ok) {
      ++refactors;
      early += ours_early;
      b = to_matrix(basis);
      if (!lu->refactor(b, *symbolic)) std::printf("ours: refactorization failed\n");
      if (coin_factorize(coin, triplets(basis), static_cast<int>(n), pivot_row) != 0) {
        std::printf("CoinFactorization: refactorization failed\n");
      }
    }
  }
  std::printf(
      "updates: %d steps, %d refactorizations, ours %.3f s solve %.3f s update, "
      "coin %.3f s solve %.3f s update\n",
      kUpdateSteps, refactors, ours_solve, ours_update, coin_solve, coin_update);
  std::printf("%s\n",
              kelvo::base::cat(
                  "lu-update-vs-coin: solve-ratio=", kelvo::base::fixed(ours_solve / coin_solve, 3),
                  " update-ratio=", kelvo::base::fixed(ours_update / coin_update, 3))
                  .c_str());
  const double share = refactors == 0 ? 0.0 : static_cast<double>(early) / refactors;
  std::printf("%s\n",
              kelvo::base::cat("lu-refusals: early-share=", kelvo::base::fixed(share, 3)).c_str());
}

int run(int argc, char** argv) {
  const bool coin_drops_diag = coin_u_excludes_diagonal();
  std::vector<FactorRow> rows;
  for (const std::uint64_t n : {10000u, 100000u}) {
    rows.push_back(
        compare_factor(kelvo::base::cat("lp-like-", n), lp_like_basis(n, n), coin_drops_diag));
  }
  if (argc > 1) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
      if (e.path().extension() == ".mps") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      Columns basis;
      if (!sample_basis(f, basis)) continue;
      rows.push_back(compare_factor(f.stem().string(), basis, coin_drops_diag));
    }
  }
  std::printf("%-16s %8s %9s %10s %10s %6s %10s %10s %10s %10s\n", "basis", "n", "nnz", "fill",
              "coin fill", "dense", "klu fill", "ms", "coin ms", "order ms");
  std::vector<double> fill_coin, time_coin, fill_klu;
  for (const auto& r : rows) {
    std::printf("%-16s %8llu %9llu %10.0f %10.0f %6d %10.0f %10.3f %10.3f %10.3f\n", r.name.c_str(),
                static_cast<unsigned long long>(r.n), static_cast<unsigned long long>(r.nnz),
                r.ours_fill, r.coin_fill, r.coin_dense, r.klu_fill, 1e3 * r.ours_s, 1e3 * r.coin_s,
                1e3 * r.ordering_s);
    if (r.coin_fill > 0 && r.ours_fill > 0) {
      fill_coin.push_back(r.ours_fill / r.coin_fill);
      time_coin.push_back(std::max(r.ours_s, 1e-7) / std::max(r.coin_s, 1e-7));
    }
    if (r.klu_fill > 0 && r.ours_fill > 0) fill_klu.push_back(r.ours_fill / r.klu_fill);
  }
  std::printf("%s\n",
              kelvo::base::cat("lu-factor-vs-coin: fill-ratio-geomean=",
                               kelvo::base::fixed(geomean(fill_coin), 3),
                               " time-ratio-geomean=", kelvo::base::fixed(geomean(time_coin), 3))
                  .c_str());
  std::printf("%s\n", kelvo::base::cat("lu-factor-vs-klu: fill-ratio-geomean=",
                                       kelvo::base::fixed(geomean(fill_klu), 3))
                          .c_str());
  compare_updates();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const CoinError& e) {
    std::printf("CoinUtils stopped: %s in %s\n", e.message().c_str(), e.methodName().c_str());
    return 1;
  }
}
