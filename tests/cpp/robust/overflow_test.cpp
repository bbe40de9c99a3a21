// Finite matrices whose values sit at the ends of the double range: each driver either factors
// them with finite pivots and the true inertia, or refuses them with a clear error. A factor that
// holds an infinity or NaN is never returned as a success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_runs.hpp"
#include "io/matrix_market.hpp"
#include "numeric/solver.hpp"
#include "support/laplacians.hpp"
#include "support/triplets.hpp"

namespace kelvo {
namespace {

using test::Driver;
using test::factor_with;

const std::string kHeader = "%%MatrixMarket matrix coordinate real symmetric\n";

/// "pos neg zero" of a factor, or "error: <message>".
std::string outcome(const Result<NumericFactor>& f) {
  if (!f) return "error: " + f.error().display();
  const std::string bad = test::non_finite_pivot(*f);
  if (!bad.empty()) return "non-finite pivot at " + bad;
  return std::to_string(f->inertia.positive) + " " + std::to_string(f->inertia.negative) + " " +
         std::to_string(f->inertia.zero);
}

Result<CscMatrix> read(const std::string& body) {
  auto data = parse_mtx_text(kHeader + body, "case.mtx");
  if (!data) return fail(std::move(data.error()));
  return mtx_entries_to_csc(data->entries, data->n);
}

SymbolicAnalysis analyse(const CscMatrix& a, OrderingKind ordering) {
  auto r = symbolic_factorize_with_method(a, SymbolicOptions{}, OrderingMethod(ordering));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

const std::string kOverflowMessage = "invalid input: the factorization overflowed: ";
const std::string kOverflowed = "error: " + kOverflowMessage;

/// The 128×128 matrix of values near the largest double with n as its order: its elimination
/// overflows although every value is finite.
std::string near_max_elimination(std::uint64_t n) {
  const std::string size = std::to_string(n) + " " + std::to_string(n) + " 6\n";
  return size + "3 1 2\n5 1 2\n2 2 -1.7e308\n3 2 3\n4 2 1e-300\n6 2 1\n";
}

TEST(Overflow, EveryDriverGivesFinitePivotsOrAClearError) {
  struct Case {
    const char* name;
    std::string body;
    /// Outcome on every driver: the inertia "pos neg zero" or the error's text (a prefix).
    std::string expected;
    /// The dense path's outcome where it differs: a single front pivots across the whole matrix
    /// and may find an order without overflow. "skip" for orders the path does not take.
    std::string dense = {};
  } cases[] = {
      // The dense path's scaling factors multiply to infinity on the tiny entry's row.
      {"tiny off-diagonal entry", "2 2 2\n1 1 1\n2 1 1e-160\n", "1 1 0"},
      {"tiny entry in a chain", "3 3 2\n2 1 1\n3 2 1e-160\n", "1 1 1"},
      {"huge and tiny entries", "5 5 4\n1 2 1\n3 2 1\n4 3 1e300\n5 4 1e-300\n", "2 2 1"},
      {"smallest denormal", "1 1 1\n1 1 5e-324\n", "1 0 0"},
      {"negative smallest denormal", "1 1 1\n1 1 -5e-324\n", "0 1 0"},
      // Finite values whose elimination leaves the range of a double.
      {"near the largest double", near_max_elimination(128), kOverflowed, "2 2 124"},
      {"near the largest double, large order", near_max_elimination(2500), kOverflowed, "skip"},
  };
  const SolverOptions options = SolverOptions::defaults();
  for (const Case& c : cases) {
    const auto a = read(c.body);
    ASSERT_TRUE(a) << c.name << ": " << a.error().display();
    for (const OrderingKind ordering : {OrderingKind::Amd, OrderingKind::Auto}) {
      const SymbolicAnalysis analysis = analyse(*a, ordering);
      for (const Driver d : {Driver::Dense, Driver::Sequential, Driver::Parallel}) {
        const std::string& expected = d == Driver::Dense && !c.dense.empty() ? c.dense : c.expected;
        if (expected == "skip") continue;
        const std::string got = outcome(factor_with(d, *a, analysis, options));
        EXPECT_EQ(got.substr(0, expected.size()), expected)
            << c.name << " on the " << test::driver_name(d) << " driver, ordering "
            << ordering_kind_name(ordering) << ": " << got;
      }
    }
  }
}

TEST(Overflow, TheSolverReportsARefusedFactorAsAFatalErrorAndKeepsNone) {
  const auto a = read(near_max_elimination(128));
  ASSERT_TRUE(a);
  for (const bool parallel : {false, true}) {
    Solver s(SolverOptions::defaults(), SymbolicOptions{});
    s.set_parallel(parallel);
    const FactorStatus status = s.factor(*a);
    ASSERT_EQ(status.kind(), FactorStatus::Kind::FatalError) << parallel;
    EXPECT_EQ(status.error().display().rfind(kOverflowMessage, 0), 0u) << status.error().display();
    const std::vector<double> b(a->n, 1.0);
    const auto x = s.solve(b);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().kind(), CoreErrorKind::NoFactor);
  }
}

TEST(Overflow, DuplicatesSummingBeyondTheRangeAreRefusedBeforeFactoring) {
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {"1 1 2\n1 1 1e308\n1 1 1e308\n",
       "invalid input: duplicate entries at (0, 0) sum to a value beyond the range of a double"},
      {"3 3 4\n1 1 1\n2 2 -1e308\n3 3 1\n2 2 -1e308\n",
       "invalid input: duplicate entries at (1, 1) sum to a value beyond the range of a double"},
      {"3 3 3\n2 1 1e308\n1 2 1e308\n3 3 1\n",
       "invalid input: duplicate entries at (1, 0) sum to a value beyond the range of a double"},
  };
  for (const auto& c : cases) {
    const auto a = read(c.body);
    ASSERT_FALSE(a) << c.body;
    EXPECT_EQ(a.error().kind(), CoreErrorKind::InvalidInput);
    EXPECT_EQ(a.error().display(), c.message);
  }
}

TEST(Overflow, TheTaskTreeDriverRefusesAnOverflowInsideATask) {
  // A 2D grid, whose tree branches into many tasks, beside the block that overflows: the error is
  // the same on every thread count and equals the sequential driver's.
  constexpr std::uint64_t k = 24;
  test::Triplets t;
  test::add_laplacian_2d(t, k);
  const std::uint64_t o = k * k;      // the hostile block's first index
  const CscMatrix grid = t.build(o);  // the grid alone, before the block joins it
  t.add(o + 2, o + 0, 2), t.add(o + 4, o + 0, 2), t.add(o + 1, o + 1, -1.7e308);
  t.add(o + 2, o + 1, 3), t.add(o + 3, o + 1, 1e-300), t.add(o + 5, o + 1, 1);
  const CscMatrix a = t.build(o + 6);
  ASSERT_FALSE(HasFailure());
  // The grid in its minimum-degree order, then the block in the order that makes it overflow.
  std::vector<std::uint64_t> perm = analyse(grid, OrderingKind::Amd).perm;
  for (const std::uint64_t b : {4, 0, 5, 1, 3, 2}) perm.push_back(o + b);
  const auto analysed =
      symbolic_factorize_with_method(a, SymbolicOptions{}, OrderingMethod::external(perm));
  ASSERT_TRUE(analysed);
  const SymbolicAnalysis& analysis = *analysed;
  const SolverOptions options = SolverOptions::defaults();
  const std::string reference = outcome(factor_with(Driver::Sequential, a, analysis, options));
  EXPECT_EQ(reference.substr(0, kOverflowed.size()), kOverflowed) << reference;
  for (const std::size_t threads : {1, 2, 4}) {
    EXPECT_EQ(outcome(factor_with(Driver::Parallel, a, analysis, options, threads)), reference)
        << threads << " threads";
  }
}

}  // namespace
}  // namespace kelvo
