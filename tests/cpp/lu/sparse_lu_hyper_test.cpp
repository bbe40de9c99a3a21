// Solves of the sparse engine with sparse right-hand sides: the same numbers as the dense solves,
// sorted output, refusals that leave the engine usable, and work that follows the reach.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "lu/sparse_lu.hpp"
#include "lu_test_matrices.hpp"
#include "sparse_lu_support.hpp"

namespace kelvo {
namespace {

using Entries = std::vector<std::pair<std::uint64_t, double>>;

struct Densities {
  const char* name;
  double hyper_sparse;
  double sparse_rhs;
};
constexpr Densities kDensities[] = {{"none", 0.0, 0.0}, {"default", 0.1, 0.1}, {"all", 1.0, 1.0}};

/// The nonzeros of a dense vector, ascending.
Entries nonzeros(const std::vector<double>& v) {
  Entries e;
  for (std::uint64_t i = 0; i < v.size(); ++i) {
    if (v[i] != 0.0) e.push_back({i, v[i]});
  }
  return e;
}

void expect_strictly_ascending(const Entries& e) {
  for (std::uint64_t q = 1; q < e.size(); ++q) ASSERT_LT(e[q - 1].first, e[q].first);
}

/// Compares both sparse solves with the dense ones on `count` random right-hand sides of 1 to 4
/// distinct indices: index for index and bit for bit.
void expect_matches_dense(SparseLu& lu, std::mt19937_64& gen, int count) {
  const std::uint64_t n = lu.n();
  Entries rhs, out;
  for (int r = 0; r < count; ++r) {
    rhs.clear();
    std::vector<double> dense(n, 0.0);
    const std::uint64_t nnz = 1 + gen() % 4;
    for (std::uint64_t e = 0; e < nnz; ++e) {
      const std::uint64_t i = gen() % n;
      if (dense[i] != 0.0) continue;
      dense[i] = static_cast<double>(gen() % 2000) / 1000.0 - 1.0;
      rhs.push_back({i, dense[i]});
    }
    for (const bool transposed : {false, true}) {
      std::vector<double> x = dense;
      ASSERT_TRUE((transposed ? lu.btran(x) : lu.ftran(x)).has_value());
      ASSERT_TRUE((transposed ? lu.btran_sparse(rhs, out) : lu.ftran_sparse(rhs, out)));
      expect_strictly_ascending(out);
      const Entries want = nonzeros(x);
      ASSERT_EQ(out.size(), want.size()) << (transposed ? "btran" : "ftran") << " rhs " << r;
      for (std::uint64_t q = 0; q < out.size(); ++q) {
        ASSERT_EQ(out[q].first, want[q].first);
        ASSERT_EQ(out[q].second, want[q].second) << "index " << out[q].first;
      }
    }
  }
}

TEST(SparseLuHyper, MatchesTheDenseSolvesBeforeAndAfterUpdates) {
  const std::uint64_t checkpoints[] = {0, 1, 5, 20, 64};
  for (const auto& d : kDensities) {
    std::uint64_t updates = 0;
    for (std::uint64_t b = 0; b < 100; ++b) {
      const lu_test::Shape shape = lu_test::kShapes[b % std::size(lu_test::kShapes)];
      const std::uint64_t n = 1 + (b * 37) % 150;
      SCOPED_TRACE(testing::Message() << d.name << " basis " << b << " n " << n);
      const LuMatrix basis = lu_test::generate(shape, n, b + 1);
      LuParams p;
      p.hyper_sparse_max_density = d.hyper_sparse;
      p.sparse_rhs_max_density = d.sparse_rhs;
      p.scaling = static_cast<LuScaling>(b % 4);
      SparseLu lu = lu_test::factor_or_die(basis, p);
      std::mt19937_64 gen(b);
      std::uint64_t done = 0;
      bool refused = false;
      for (const std::uint64_t target : checkpoints) {
        // Updates by the most stable slot of random sparse entering columns; a refusal ends them.
        while (done < target && !refused) {
          std::vector<double> a(n, 0.0);
          for (int e = 0; e < 3; ++e) a[gen() % n] = static_cast<double>(gen() % 200) / 100 - 1;
          std::vector<double> w = a;
          ASSERT_TRUE(lu.ftran(w).has_value());
          std::uint64_t slot = 0;
          for (std::uint64_t i = 1; i < n; ++i) {
            if (std::fabs(w[i]) > std::fabs(w[slot])) slot = i;
          }
          if (w[slot] == 0.0) continue;
          if (lu.update(slot, a)) {
            ++done;
          } else {
            refused = true;
          }
        }
        expect_matches_dense(lu, gen, target == 0 ? 50 : 10);
        if (testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(lu.check_invariants(), std::nullopt);
      }
      updates += done;
    }
    // Most bases reach the full budget of 64 updates.
    EXPECT_GT(updates, 50u * 64u) << d.name;
  }
}

TEST(SparseLuHyper, RepeatedIndicesAddUp) {
  const LuMatrix basis = lu_test::generate(lu_test::Shape::RandomPlusDiagonal, 40, 3);
  SparseLu lu = lu_test::factor_or_die(basis);
  Entries out;
  // Cancelling values leave the position marked but report nothing.
  ASSERT_TRUE(lu.ftran_sparse(Entries{{5, 1.5}, {5, -1.5}}, out).has_value());
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(lu.btran_sparse(Entries{{5, 1.5}, {5, -1.5}}, out).has_value());
  EXPECT_TRUE(out.empty());
  for (const bool transposed : {false, true}) {
    const Entries split = {{7, 0.25}, {2, 1.0}, {7, 0.5}, {2, -3.0}, {7, 0.25}};
    std::vector<double> dense(40, 0.0);
    dense[7] = 1.0;
    dense[2] = -2.0;
    ASSERT_TRUE((transposed ? lu.btran(dense) : lu.ftran(dense)).has_value());
    ASSERT_TRUE((transposed ? lu.btran_sparse(split, out) : lu.ftran_sparse(split, out)));
    expect_strictly_ascending(out);
    std::vector<double> got(40, 0.0);
    for (const auto& [i, v] : out) got[i] = v;
    for (std::uint64_t i = 0; i < 40; ++i) EXPECT_NEAR(got[i], dense[i], 1e-14);
  }
}

TEST(SparseLuHyper, EmptyRightHandSides) {
  const LuMatrix basis = lu_test::generate(lu_test::Shape::LpLike, 30, 4);
  SparseLu lu = lu_test::factor_or_die(basis);
  Entries out = {{1, 1.0}};
  for (const Entries& rhs : {Entries{}, Entries{{3, 0.0}, {4, -0.0}}}) {
    ASSERT_TRUE(lu.ftran_sparse(rhs, out).has_value());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(lu.last_sparse_solve_work(), 0u);
    ASSERT_TRUE(lu.btran_sparse(rhs, out).has_value());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(lu.last_sparse_solve_work(), 0u);
  }
  // With an eta file its lists are still counted.
  ASSERT_TRUE(lu.update(4, lu_test::dense_column(basis, 4)).has_value());
  ASSERT_TRUE(lu.ftran_sparse(Entries{}, out).has_value());
  EXPECT_EQ(lu.last_sparse_solve_work(), lu.eta_ops());
}

TEST(SparseLuHyper, IndexOutOfRangeLeavesTheEngineCorrect) {
  const std::uint64_t n = 25;
  const LuMatrix basis = lu_test::generate(lu_test::Shape::Banded, n, 5);
  SparseLu lu = lu_test::factor_or_die(basis);
  struct Case {
    Entries rhs;
    std::uint64_t got;
  };
  const Case cases[] = {
      {{{n, 1.0}}, n + 1},
      {{{3, 1.0}, {7, 2.0}, {n + 4, 1.0}, {n, 1.0}}, n + 5},
      // The index + 1 of the largest index saturates instead of wrapping to 0.
      {{{2, 1.0}, {~0ull, 1.0}}, ~0ull},
  };
  for (const auto& c : cases) {
    Entries out = {{0, 1.0}};
    EXPECT_EQ(lu.ftran_sparse(c.rhs, out).error(), CoreError::dimension_mismatch(n, c.got));
    EXPECT_TRUE(out.empty());
    out = {{0, 1.0}};
    EXPECT_EQ(lu.btran_sparse(c.rhs, out).error(), CoreError::dimension_mismatch(n, c.got));
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(lu.check_invariants(), std::nullopt);
  }
  std::mt19937_64 gen(5);
  expect_matches_dense(lu, gen, 20);
}

TEST(SparseLuHyper, PerturbedBasisMatchesTheDenseSolves) {
  // Column 1 is empty: its pivot is made up by the perturbation, and the solves go through it.
  LuParams p;
  p.on_singular = OnSingular::Perturb;
  const auto basis = LuMatrix::create(3, {0, 1, 1, 2}, {0, 2}, {2.0, 3.0});
  ASSERT_TRUE(basis.has_value());
  SparseLu lu = lu_test::factor_or_die(*basis, p);
  std::mt19937_64 gen(6);
  expect_matches_dense(lu, gen, 20);
}

TEST(SparseLuHyper, UnusableDiagonalIsReportedWhereTheSolveLooks) {
  // Column 1 is empty and its perturbed pivot is infinite. With both caps at 1 the dense solves
  // also look only where the right-hand side reaches, so both faces must agree on every outcome;
  // with a cap of 0 the sparse ftran sweeps every row of U and meets the pivot whatever the input,
  // while btran, dense or sparse, examines only rows whose entry is not zero when reached.
  const auto b = LuMatrix::create(3, {0, 1, 1, 3}, {0, 1, 2}, {2.0, 3.0, 4.0});
  ASSERT_TRUE(b.has_value());
  int refused = 0;
  int solved = 0;
  for (const double cap : {1.0, 0.0}) {
    LuParams p;
    p.on_singular = OnSingular::Perturb;
    p.perturb_floor = std::numeric_limits<double>::infinity();
    p.hyper_sparse_max_density = 1.0;
    p.sparse_rhs_max_density = cap;
    SparseLu lu = lu_test::factor_or_die(*b, p);
    for (std::uint64_t k = 0; k < 3; ++k) {
      for (const bool transposed : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "cap " << cap << " index " << k << " transposed " << transposed);
        std::vector<double> dense(3, 0.0);
        dense[k] = 1.0;
        const auto want = transposed ? lu.btran(dense) : lu.ftran(dense);
        Entries out = {{0, 9.0}};
        const Entries rhs = {{k, 1.0}};
        const auto got = transposed ? lu.btran_sparse(rhs, out) : lu.ftran_sparse(rhs, out);
        ASSERT_EQ(lu.check_invariants(), std::nullopt);
        if (cap == 0.0 && !transposed) {
          EXPECT_EQ(got.error(), CoreError::singular_basis(1));
          EXPECT_TRUE(out.empty());
          continue;
        }
        ASSERT_EQ(got.has_value(), want.has_value());
        ++(got ? solved : refused);
        if (!got) {
          EXPECT_EQ(got.error(), want.error());
          EXPECT_TRUE(out.empty());
        } else {
          EXPECT_EQ(out, nonzeros(dense));
        }
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(solved, 0);
}

TEST(SparseLuHyper, WorkFollowsTheReachNotTheDimension) {
  const bool slow = std::getenv("KELVO_SLOW_TESTS") != nullptr;
  std::vector<std::uint64_t> sizes = {1000, 10000, 100000};
  if (slow) sizes.push_back(1000000);
  const Entries rhs = {{1, 1.0}, {7, -2.0}, {13, 0.5}};
  std::uint64_t ftran_work = 0;
  std::uint64_t btran_work = 0;
  for (const std::uint64_t n : sizes) {
    SCOPED_TRACE(n);
    SparseLu lu = lu_test::factor_or_die(lu_test::block_diagonal(n));
    Entries out;
    ASSERT_TRUE(lu.ftran_sparse(rhs, out).has_value());
    ASSERT_FALSE(out.empty());
    for (const auto& [i, v] : out) ASSERT_LT(i, 15u);
    ASSERT_TRUE(lu.ftran_sparse(rhs, out).has_value());
    const std::uint64_t fw = lu.last_sparse_solve_work();
    ASSERT_TRUE(lu.btran_sparse(rhs, out).has_value());
    const std::uint64_t bw = lu.last_sparse_solve_work();
    EXPECT_GT(fw, 0u);
    EXPECT_LT(fw, 200u);
    if (ftran_work != 0) {
      EXPECT_EQ(fw, ftran_work);
      EXPECT_EQ(bw, btran_work);
    }
    ftran_work = fw;
    btran_work = bw;
  }
}

}  // namespace
}  // namespace kelvo
