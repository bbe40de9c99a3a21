// Two measurements of the LU engines.
//
// Hyper-sparse solves: on a block-diagonal basis of n = 10⁶ (5 × 5 blocks) a right-hand side of
// three entries reaches a few blocks only. After one warm-up solve (which sizes the workspace),
// SparseLu::ftran on the dense vector and SparseLu::ftran_sparse on the entry list are timed in
// alternation; the speed-up is the ratio of their medians.
// Dense engine: DenseLu::factor of a random 128 × 128 basis against CoinDenseFactorization (fill
// of its input areas, preProcess and factor), timed in alternation; medians in microseconds.
// Prints a table and
//   hyper-sparse-speedup: n1m=X
//   dense-lu: factor-n128-us=Y coin-ratio=Z
#ifdef KELVO_BENCH_HAVE_COIN
#include <CoinDenseFactorization.hpp>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_random.hpp"
#include "lu/dense_lu.hpp"
#include "lu/lu_symbolic.hpp"
#include "lu/lu_test_matrices.hpp"
#include "lu/sparse_lu.hpp"

namespace {

using kelvo::DenseLu;
using kelvo::LuMatrix;
using kelvo::LuParams;
using kelvo::SparseLu;
using Clock = std::chrono::steady_clock;
using Entries = std::vector<std::pair<std::uint64_t, double>>;

constexpr std::uint64_t kHyperN = 1000000;
constexpr int kHyperRounds = 21;
constexpr std::uint64_t kDenseN = 128;
constexpr int kDenseRounds = 101;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void hyper_sparse_speedup() {
  const LuMatrix b = kelvo::lu_test::block_diagonal(kHyperN);
  const auto symbolic = kelvo::lu_sparse_symbolic(b, false);
  if (!symbolic) {
    std::printf("column ordering failed: %s\n", symbolic.error().display().c_str());
    return;
  }
  auto lu = SparseLu::factor(b, *symbolic, LuParams{});
  if (!lu) {
    std::printf("factorization failed: %s\n", lu.error().display().c_str());
    return;
  }
  const Entries rhs = {{17, 1.0}, {kHyperN / 2, -2.0}, {kHyperN - 3, 0.5}};
  Entries out;
  std::vector<double> dense(kHyperN, 0.0);
  if (!lu->ftran_sparse(rhs, out)) return;  // the warm-up
  std::vector<double> dense_s, sparse_s;
  for (int r = 0; r < kHyperRounds; ++r) {
    std::fill(dense.begin(), dense.end(), 0.0);
    for (const auto& [i, v] : rhs) dense[i] += v;
    auto t0 = Clock::now();
    if (!lu->ftran(dense)) return;
    dense_s.push_back(seconds_since(t0));
    t0 = Clock::now();
    if (!lu->ftran_sparse(rhs, out)) return;
    sparse_s.push_back(seconds_since(t0));
  }
  const double reach_pct = 100.0 * static_cast<double>(out.size()) / static_cast<double>(kHyperN);
  std::printf("%-28s %12s %12s %10s %8s\n", "hyper-sparse ftran", "dense us", "sparse us", "work",
              "reach %");
  std::printf("%-28s %12.1f %12.2f %10llu %8.4f\n", "block-diagonal n=1e6", 1e6 * median(dense_s),
              1e6 * median(sparse_s), static_cast<unsigned long long>(lu->last_sparse_solve_work()),
              reach_pct);
  std::printf("hyper-sparse-speedup: n1m=%.1f\n", median(dense_s) / median(sparse_s));
}

#ifdef KELVO_BENCH_HAVE_COIN
/// Fills CoinDenseFactorization's input areas with the columns and factors; the status (0 when
/// the basis was factored).
int coin_dense_factor(CoinDenseFactorization& coin, const std::vector<std::vector<double>>& cols) {
  const int n = static_cast<int>(cols.size());
  const int nnz = n * n;
  coin.getAreas(n, n, nnz, nnz);
  int* rows = coin.indices();
  int* starts = coin.starts();
  int* counts = coin.numberInColumn();
  double* values = coin.elements();
  int k = 0;
  for (int j = 0; j < n; ++j) {
    starts[j] = k;
    for (int i = 0; i < n; ++i) {
      rows[k] = i;
      values[k++] = cols[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)];
    }
    if (counts != nullptr) counts[j] = n;
  }
  starts[n] = k;
  coin.preProcess();
  return coin.factor();
}
#endif

void dense_factor() {
  std::vector<std::vector<double>> cols(kDenseN);
  for (std::uint64_t j = 0; j < kDenseN; ++j) cols[j] = kelvo::bench::random_values(kDenseN, j + 1);
  std::vector<double> ours_s, coin_s;
  for (int r = 0; r < kDenseRounds; ++r) {
    auto t0 = Clock::now();
    auto lu = DenseLu::factor(cols, kDenseN, LuParams{});
    ours_s.push_back(seconds_since(t0));
    if (!lu) {
      std::printf("DenseLu::factor failed: %s\n", lu.error().display().c_str());
      return;
    }
#ifdef KELVO_BENCH_HAVE_COIN
    CoinDenseFactorization coin;
    t0 = Clock::now();
    const int status = coin_dense_factor(coin, cols);
    coin_s.push_back(seconds_since(t0));
    if (status != 0) {
      std::printf("CoinDenseFactorization status %d\n", status);
      return;
    }
#endif
  }
  const double ours_us = 1e6 * median(ours_s);
  std::printf("%-28s %12s %12s\n", "dense factor n=128", "ours us", "coin us");
  if (coin_s.empty()) {
    std::printf("%-28s %12.1f %12s\n", "random uniform", ours_us, "-");
    std::printf("dense-lu: factor-n128-us=%.1f coin-ratio=NA\n", ours_us);
    return;
  }
  const double coin_us = 1e6 * median(coin_s);
  std::printf("%-28s %12.1f %12.1f\n", "random uniform", ours_us, coin_us);
  std::printf("dense-lu: factor-n128-us=%.1f coin-ratio=%.2f\n", ours_us, ours_us / coin_us);
}

}  // namespace

int main() {
  hyper_sparse_speedup();
  dense_factor();
  return 0;
}
