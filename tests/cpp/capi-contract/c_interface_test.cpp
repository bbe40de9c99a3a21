// The C interface as a host sees it: libkelvo.so through kelvo/kelvo.h only. Return codes and
// what each call leaves behind, the per-call environment switches and the trace line, and the
// failures a host must get as error codes (no crash, no stale answer). Cases that read the
// environment or print run in a child process, with the pool off so that the child never needs
// threads the fork did not copy.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"
#include "support/core_child_process.hpp"

namespace {

using kelvo::test::run_in_child;

/// A small symmetric matrix: lower triangle in compressed columns, 32-bit indices.
struct Matrix {
  int n;
  std::vector<int> col_ptr;
  std::vector<int> row_idx;
  std::vector<double> values;
  int nnz() const { return static_cast<int>(row_idx.size()); }
};

/// [[4, 1, 0], [1, -3, 2], [0, 2, 5]]: two positive eigenvalues, one negative.
Matrix indefinite3() { return {3, {0, 2, 4, 5}, {0, 1, 1, 2, 2}, {4, 1, -3, 2, 5}}; }

/// A handle with the matrix's structure set and its values written.
kelvo_handle* load(const Matrix& m) {
  kelvo_handle* h = kelvo_new();
  if (h == nullptr) return nullptr;
  if (kelvo_set_structure(h, m.n, m.nnz(), m.col_ptr.data(), m.row_idx.data()) != 0) {
    kelvo_free(h);
    return nullptr;
  }
  std::copy(m.values.begin(), m.values.end(), kelvo_values_ptr(h));
  return h;
}

/// A handle holding the matrix's factor, or null when loading or factoring failed.
kelvo_handle* factored(const Matrix& m) {
  kelvo_handle* h = load(m);
  if (h != nullptr && kelvo_factor(h, 0, 0) != 0) {
    kelvo_free(h);
    return nullptr;
  }
  return h;
}

/// The dense product A·x of a matrix given by its lower triangle.
std::vector<double> multiply(const Matrix& m, const std::vector<double>& x) {
  std::vector<double> y(static_cast<std::size_t>(m.n), 0.0);
  for (int j = 0; j < m.n; ++j) {
    for (int p = m.col_ptr[j]; p < m.col_ptr[j + 1]; ++p) {
      const int i = m.row_idx[p];
      y[i] += m.values[p] * x[j];
      if (i != j) y[j] += m.values[p] * x[i];
    }
  }
  return y;
}

std::string outcome_text(int rc, int num_neg, int solved, double x0) {
  return "factor " + std::to_string(rc) + " num_neg " + std::to_string(num_neg) + " solve " +
         std::to_string(solved) + " x0 " + std::to_string(static_cast<int>(x0));
}

/// In the child: a clean environment for the handle, the pool off, then the given variables.
void child_env(std::initializer_list<std::pair<const char*, const char*>> vars) {
  for (const char* name :
       {"KELVO_CASCADE_BREAK", "KELVO_SCALING", "KELVO_PIVTOL", "KELVO_STATIC_PIVOT",
        "KELVO_WARN_PARTIAL_SINGULAR", "KELVO_AUTO_CB_BETA", "KELVO_FACTOR_TRACE", "KELVO_REFINE",
        "KELVO_AUTO_CB_DEBUG"}) {
    ::unsetenv(name);
  }
  ::setenv("KELVO_PARALLEL", "off", 1);
  for (const auto& [name, value] : vars) ::setenv(name, value, 1);
}

TEST(CInterface, NullHandleAndNoPattern) {
  kelvo_free(nullptr);
  double x[3] = {1, 2, 3};
  EXPECT_EQ(kelvo_set_structure(nullptr, 1, 1, nullptr, nullptr), 3);
  EXPECT_EQ(kelvo_values_ptr(nullptr), nullptr);
  EXPECT_EQ(kelvo_factor(nullptr, 0, 0), 3);
  EXPECT_EQ(kelvo_solve(nullptr, 1, x), 3);
  EXPECT_EQ(kelvo_num_neg(nullptr), -1);
  EXPECT_EQ(kelvo_max_pivot(nullptr), -1.0);
  EXPECT_EQ(kelvo_min_pivot(nullptr), -1.0);

  kelvo_handle* h = kelvo_new();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(kelvo_values_ptr(h), nullptr);
  EXPECT_EQ(kelvo_factor(h, 1, 0), 3);
  EXPECT_EQ(kelvo_num_neg(h), -1);
  EXPECT_EQ(kelvo_solve(h, 1, x), 3);
  EXPECT_EQ(x[0], 1.0);
  kelvo_free(h);
}

TEST(CInterface, StructureRejectedKeepsEverything) {
  const Matrix m = indefinite3();
  kelvo_handle* h = factored(m);
  ASSERT_NE(h, nullptr);
  double* values = kelvo_values_ptr(h);
  const int cp[] = {0, 2, 4, 5};
  const int rows[] = {0, 1, 1, 2, 2};
  struct Case {
    const char* what;
    int n;
    int nnz;
    std::vector<int> col_ptr;
    std::vector<int> row_idx;
  } cases[] = {
      {"negative n", -1, 5, {cp, cp + 4}, {rows, rows + 5}},
      {"negative nnz", 3, -1, {cp, cp + 4}, {rows, rows + 5}},
      {"negative col_ptr entry", 3, 5, {0, -2, 4, 5}, {rows, rows + 5}},
      {"negative row index", 3, 5, {cp, cp + 4}, {0, -1, 1, 2, 2}},
      {"row above the diagonal", 3, 5, {cp, cp + 4}, {0, 1, 0, 2, 2}},
      {"rows not ascending", 3, 5, {cp, cp + 4}, {1, 0, 1, 2, 2}},
      {"row out of range", 3, 5, {cp, cp + 4}, {0, 1, 1, 2, 3}},
      {"col_ptr[n] != nnz", 3, 4, {cp, cp + 4}, {rows, rows + 4}},
      {"col_ptr[0] != 0", 3, 5, {1, 2, 4, 5}, {rows, rows + 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelvo_set_structure(h, c.n, c.nnz, c.col_ptr.data(), c.row_idx.data()), 3) << c.what;
  }
  EXPECT_EQ(kelvo_set_structure(h, 3, 5, nullptr, rows), 3);
  EXPECT_EQ(kelvo_set_structure(h, 3, 5, cp, nullptr), 3);
  // The pattern, the values pointer and the factor are those of before.
  EXPECT_EQ(kelvo_values_ptr(h), values);
  EXPECT_EQ(kelvo_num_neg(h), 1);
  std::vector<double> x = {1, 2, 3};
  ASSERT_EQ(kelvo_solve(h, 1, x.data()), 0);
  const std::vector<double> ax = multiply(m, x);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(ax[i], i + 1.0, 1e-13);
  kelvo_free(h);
}

TEST(CInterface, NewStructureStartsFromZeroValues) {
  const Matrix m = indefinite3();
  kelvo_handle* h = factored(m);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(kelvo_set_structure(h, m.n, m.nnz(), m.col_ptr.data(), m.row_idx.data()), 0);
  EXPECT_EQ(kelvo_num_neg(h), -1);
  EXPECT_EQ(kelvo_max_pivot(h), -1.0);
  const double* v = kelvo_values_ptr(h);
  for (int k = 0; k < m.nnz(); ++k) EXPECT_EQ(v[k], 0.0);
  double x[3] = {1, 1, 1};
  EXPECT_EQ(kelvo_solve(h, 1, x), 3);  // the factor went with the old structure

  // No entries at all: a values pointer all the same, and an empty matrix factors.
  const int empty_ptr[] = {0, 0};
  ASSERT_EQ(kelvo_set_structure(h, 1, 0, empty_ptr, empty_ptr), 0);
  EXPECT_NE(kelvo_values_ptr(h), nullptr);
  const int zero_ptr[] = {0};
  ASSERT_EQ(kelvo_set_structure(h, 0, 0, zero_ptr, zero_ptr), 0);
  EXPECT_NE(kelvo_values_ptr(h), nullptr);
  EXPECT_EQ(kelvo_factor(h, 1, 0), 0);
  EXPECT_EQ(kelvo_num_neg(h), 0);
  kelvo_free(h);
}

TEST(CInterface, InertiaCheck) {
  const Matrix m = indefinite3();
  kelvo_handle* h = load(m);
  ASSERT_NE(h, nullptr);
  struct Case {
    int check;
    int expected_neg;
    int rc;
  } cases[] = {{0, 7, 0}, {1, 1, 0}, {1, 0, 2}, {1, 2, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(kelvo_factor(h, c.check, c.expected_neg), c.rc)
        << "check " << c.check << " expected " << c.expected_neg;
    EXPECT_EQ(kelvo_num_neg(h), 1);  // the actual count, also when it was not the expected one
  }
  // The pivots of the stored factor: all three eigenvalue-sized, none zero.
  EXPECT_GT(kelvo_min_pivot(h), 0.0);
  EXPECT_GE(kelvo_max_pivot(h), kelvo_min_pivot(h));
  kelvo_free(h);
}

TEST(CInterface, FailedFactorizationLeavesNothingToSolveWith) {
  const Matrix m = indefinite3();
  kelvo_handle* h = factored(m);
  ASSERT_NE(h, nullptr);
  for (const double bad : {NAN, INFINITY}) {
    kelvo_values_ptr(h)[2] = bad;
    EXPECT_EQ(kelvo_factor(h, 0, 0), 3);
    EXPECT_EQ(kelvo_num_neg(h), -1);
    EXPECT_EQ(kelvo_max_pivot(h), -1.0);
    std::vector<double> x = {1, 2, 3};
    EXPECT_EQ(kelvo_solve(h, 1, x.data()), 3);
    EXPECT_EQ(x, (std::vector<double>{1, 2, 3}));
  }
  // Good values again: back to normal.
  kelvo_values_ptr(h)[2] = -3.0;
  EXPECT_EQ(kelvo_factor(h, 1, 1), 0);
  kelvo_free(h);
}

TEST(CInterface, SingularUnderMatchingScalingStillSolves) {
  // Column 1 holds nothing: the matching-based scaling leaves a variable unmatched, which is
  // reported as singular while the factor stays stored and solves.
  const auto out = run_in_child([] {
    child_env({{"KELVO_SCALING", "MC64"}});
    const Matrix m{2, {0, 1, 1}, {0}, {2.0}};
    kelvo_handle* h = load(m);
    if (h == nullptr) return std::string("load failed");
    const int rc = kelvo_factor(h, 1, 0);
    double x[2] = {4.0, 0.0};
    const int solved = kelvo_solve(h, 1, x);
    const std::string r = outcome_text(rc, kelvo_num_neg(h), solved, x[0]);
    kelvo_free(h);
    return r;
  });
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.result, "factor 1 num_neg -1 solve 0 x0 2");
  EXPECT_EQ(out.stderr_text, "");
}

TEST(CInterface, SolveArguments) {
  const Matrix m = indefinite3();
  kelvo_handle* h = factored(m);
  ASSERT_NE(h, nullptr);
  std::vector<double> x = {1, 2, 3};
  EXPECT_EQ(kelvo_solve(h, 0, x.data()), 3);
  EXPECT_EQ(kelvo_solve(h, -1, x.data()), 3);
  EXPECT_EQ(kelvo_solve(h, 1, nullptr), 3);
  EXPECT_EQ(x, (std::vector<double>{1, 2, 3}));
  kelvo_free(h);
}

TEST(CInterface, RightHandSidesTooLargeToAllocate) {
  // n·nrhs reals of a diagonal matrix of order 10^5 with INT_MAX right-hand sides: more than any
  // address space holds. The solve must fail with an error code before it reads the host's
  // (short) buffer, and leave that buffer alone.
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer stops the process on an allocation this large";
#endif
  constexpr int kN = 100'000;
  Matrix m{kN, {}, {}, {}};
  for (int j = 0; j <= kN; ++j) m.col_ptr.push_back(j);
  for (int j = 0; j < kN; ++j) {
    m.row_idx.push_back(j);
    m.values.push_back(1.0 + j);
  }
  kelvo_handle* h = factored(m);
  ASSERT_NE(h, nullptr);
  std::vector<double> x = {1, 2, 3};
  EXPECT_EQ(kelvo_solve(h, INT_MAX, x.data()), 3);
  EXPECT_EQ(x, (std::vector<double>{1, 2, 3}));
  kelvo_free(h);
}

TEST(CInterface, SolveManyColumnsRefinedAndNot) {
  // Refinement on (the default) and off, and column counts on both sides of the switch between
  // column-by-column and joint refinement (16).
  const Matrix m = indefinite3();
  for (const char* refine : {"on", "off"}) {
    for (const int nrhs : {1, 2, 15, 16, 33}) {
      const auto out = run_in_child([&] {
        child_env({{"KELVO_REFINE", refine}});
        kelvo_handle* h = factored(m);
        if (h == nullptr) return std::string("factor failed");
        std::vector<double> x(static_cast<std::size_t>(3 * nrhs));
        for (std::size_t k = 0; k < x.size(); ++k) x[k] = std::sin(1.0 + static_cast<double>(k));
        const std::vector<double> b = x;
        if (kelvo_solve(h, nrhs, x.data()) != 0) return std::string("solve failed");
        double worst = 0.0;
        for (int c = 0; c < nrhs; ++c) {
          const std::vector<double> xc(x.begin() + 3 * c, x.begin() + 3 * c + 3);
          const std::vector<double> ax = multiply(m, xc);
          for (int i = 0; i < 3; ++i) worst = std::fmax(worst, std::fabs(ax[i] - b[3 * c + i]));
        }
        kelvo_free(h);
        return std::string(worst <= 1e-14 ? "ok" : "inaccurate");
      });
      ASSERT_TRUE(out.ok);
      EXPECT_EQ(out.result, "ok") << "KELVO_REFINE=" << refine << " nrhs=" << nrhs;
      EXPECT_EQ(out.stderr_text, "");
    }
  }
}

TEST(CInterface, SolveWithoutFactor) {
  // With refinement on or off, a solve before any factorization is an error.
  for (const char* refine : {"on", "off"}) {
    const auto out = run_in_child([&] {
      child_env({{"KELVO_REFINE", refine}});
      const Matrix m = indefinite3();
      kelvo_handle* h = load(m);
      double x[3] = {1, 2, 3};
      const int rc = h == nullptr ? -1 : kelvo_solve(h, 1, x);
      kelvo_free(h);
      return std::to_string(rc) + (x[0] == 1.0 ? " unchanged" : " changed");
    });
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.result, "3 unchanged") << "KELVO_REFINE=" << refine;
  }
}

TEST(CInterface, ScalingWarningAtEveryNew) {
  const auto out = run_in_child([] {
    child_env({{"KELVO_SCALING", "mc64_symmetric"}});
    kelvo_free(kelvo_new());
    kelvo_free(kelvo_new());
    return std::string();
  });
  ASSERT_TRUE(out.ok);
  const std::string line =
      "warning: KELVO_SCALING=\"mc64_symmetric\" not recognized; falling back to default\n";
  EXPECT_EQ(out.stderr_text, line + line);
}

TEST(CInterface, FactorTraceLine) {
  struct Case {
    const char* trace;
    bool nan;
    const char* pattern;  // empty: nothing printed
  } cases[] = {
      {"1", false,
       R"re(\[kelvo factor\] n=3 nnz=5 [0-9]+\.[0-9] ms snodes=[1-9][0-9]* sum_delayed=[0-9]+ )re"
       R"re(max_delayed=[0-9]+ status=Success\n)re"},
      // Values that are not finite leave the Solver's factor of the earlier values in place
      // while the line is printed; the handle drops that factor only when it maps the status.
      {"on", true,
       R"re(\[kelvo factor\] n=3 nnz=5 [0-9]+\.[0-9] ms snodes=[1-9][0-9]* sum_delayed=[0-9]+ )re"
       R"re(max_delayed=[0-9]+ )re"
       R"re(status=FatalError\(InvalidInput\("matrix value at nnz index 2 is non-finite )re"
       R"re(\(NaN\); fix the upstream computation before calling factor\(\)"\)\)\n)re"},
      {"yes", false, ""},
      {"ON", false, ""},
  };
  for (const Case& c : cases) {
    const auto out = run_in_child([&] {
      child_env({});
      kelvo_handle* h = load(indefinite3());
      if (h == nullptr) return std::string("load failed");
      // The NaN case first stores a good factor, untraced: the failed factorization's line
      // describes the factor the Solver holds when it is printed. The variable is read at each
      // call.
      if (c.nan) {
        if (kelvo_factor(h, 0, 0) != 0) return std::string("first factor failed");
        kelvo_values_ptr(h)[2] = NAN;
      }
      ::setenv("KELVO_FACTOR_TRACE", c.trace, 1);
      const int rc = kelvo_factor(h, 0, 0);
      const int num_neg = kelvo_num_neg(h);
      kelvo_free(h);
      return std::to_string(rc) + " " + std::to_string(num_neg);
    });
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.result, c.nan ? "3 -1" : "0 1") << c.trace;
    if (*c.pattern == '\0') {
      EXPECT_EQ(out.stderr_text, "") << c.trace;
    } else {
      EXPECT_TRUE(std::regex_match(out.stderr_text, std::regex(c.pattern)))
          << c.trace << ": " << out.stderr_text;
    }
  }
}

TEST(CInterface, AutomaticCascadeBreakSettingReachesTheSolver) {
  // A handle always configures the fixed cascade break, so the automatic one never arms; its β
  // shows only in the debugging line of each factorization, and not at all when the fixed cascade
  // break was asked for or β is 0.
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> env;
    std::string stderr_text;
  } cases[] = {
      {{},
       "[auto-cb] not armed: prev_max_n_delayed_in=None n=3 \u03b2=0.050\n"
       "[auto-cb] not armed: prev_max_n_delayed_in=Some(0) n=3 \u03b2=0.050\n"},
      {{{"KELVO_AUTO_CB_BETA", "0.25"}},
       "[auto-cb] not armed: prev_max_n_delayed_in=None n=3 \u03b2=0.250\n"
       "[auto-cb] not armed: prev_max_n_delayed_in=Some(0) n=3 \u03b2=0.250\n"},
      {{{"KELVO_AUTO_CB_BETA", "0"}}, ""},
      {{{"KELVO_CASCADE_BREAK", "1"}}, ""},
  };
  for (const Case& c : cases) {
    const auto out = run_in_child([&] {
      child_env(c.env);
      ::setenv("KELVO_AUTO_CB_DEBUG", "1", 1);
      kelvo_handle* h = load(indefinite3());
      if (h == nullptr) return std::string("load failed");
      const int first = kelvo_factor(h, 1, 1);
      const int second = kelvo_factor(h, 1, 1);
      kelvo_free(h);
      return std::to_string(first) + std::to_string(second);
    });
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.result, "00");
    EXPECT_EQ(out.stderr_text, c.stderr_text);
  }
}

}  // namespace
