/*
 * Checks which LuParams records validate accepts and the exact text it returns for the others. The
 * main table starts each case from a default record, applies one change, validates, and compares
 * the error's kind, bare text and displayed form. The cases therefore rely on the defaults being
 * valid, which a separate test confirms. Since the messages embed the offending number, the
 * expected strings also pin how doubles are printed.
 */
#include "lu/lu_params.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace kelvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// One change applied to a default record, with the error text it must produce. The change may set
// several fields, which is how the order of the rules is tested.
struct ParamsCase {
  const char* name;
  std::function<void(LuParams&)> change;
  /// Empty when the record is accepted.
  std::string message;
};

// Besides validity this pins a few default values, so changing one of those defaults means
// changing this test too.
TEST(LuParams, DefaultsPass) {
  const LuParams p;
  EXPECT_TRUE(p.validate().has_value());
  EXPECT_EQ(p.markowitz_threshold, 0.1);
  EXPECT_EQ(p.markowitz_max_search, 8u);
  EXPECT_EQ(p.max_updates, 64u);
  EXPECT_EQ(p.scaling, LuScaling::None);
  EXPECT_EQ(p.on_singular, OnSingular::Fail);
}

TEST(LuParams, EveryBoundaryAndItsMessage) {
  // The prefixes stop just before the number, and each case appends the printed value.
  const std::string pt = "LuParams::pivot_threshold must be in (0, 1], got ";
  const std::string mt = "LuParams::markowitz_threshold must be in (0, 1], got ";
  const std::string zt = "LuParams::zero_pivot_tol must be in [0, 1), got ";
  const std::string mg = "LuParams::max_growth must be > 1.0 (finite or +inf), got ";
  const std::string rt = "LuParams::refine_tol must be finite and > 0, got ";
  const std::string hd = "LuParams::hyper_sparse_max_density must be in [0, 1], got ";
  const std::string sd = "LuParams::sparse_rhs_max_density must be in [0, 1], got ";
  // Open and closed ends are probed on the limit itself and, for some fields, just beyond it. NaN
  // has its own cases because every ordered comparison with it is false, so a check written as
  // "below or above the limit" would let it through. Printed numbers use the shortest digits that
  // identify the double, without an exponent: -1e23 appears as a 1 followed by 23 zeros, although
  // the stored value is slightly different, and -0.0 keeps its sign.
  const ParamsCase cases[] = {
      {"pivot 1", [](LuParams& p) { p.pivot_threshold = 1.0; }, ""},
      {"pivot 0", [](LuParams& p) { p.pivot_threshold = 0.0; }, pt + "0"},
      {"pivot above 1", [](LuParams& p) { p.pivot_threshold = 1.0000001; }, pt + "1.0000001"},
      {"pivot NaN", [](LuParams& p) { p.pivot_threshold = kNan; }, pt + "NaN"},
      {"pivot -2", [](LuParams& p) { p.pivot_threshold = -2.0; }, pt + "-2"},
      {"markowitz 1", [](LuParams& p) { p.markowitz_threshold = 1.0; }, ""},
      {"markowitz 0", [](LuParams& p) { p.markowitz_threshold = 0.0; }, mt + "0"},
      {"markowitz above 1", [](LuParams& p) { p.markowitz_threshold = 1.0000001; },
       mt + "1.0000001"},
      {"markowitz NaN", [](LuParams& p) { p.markowitz_threshold = kNan; }, mt + "NaN"},
      {"search 0", [](LuParams& p) { p.markowitz_max_search = 0; },
       "LuParams::markowitz_max_search must be >= 1"},
      {"search 1", [](LuParams& p) { p.markowitz_max_search = 1; }, ""},
      {"zero tol 0", [](LuParams& p) { p.zero_pivot_tol = 0.0; }, ""},
      {"zero tol 1", [](LuParams& p) { p.zero_pivot_tol = 1.0; }, zt + "1"},
      {"zero tol below 0", [](LuParams& p) { p.zero_pivot_tol = -1e-300; },
       zt + "-" + std::string("0.") + std::string(299, '0') + "1"},
      {"zero tol NaN", [](LuParams& p) { p.zero_pivot_tol = kNan; }, zt + "NaN"},
      {"growth 1", [](LuParams& p) { p.max_growth = 1.0; }, mg + "1"},
      {"growth inf", [](LuParams& p) { p.max_growth = kInf; }, ""},
      {"growth -inf", [](LuParams& p) { p.max_growth = -kInf; }, mg + "-inf"},
      {"growth NaN", [](LuParams& p) { p.max_growth = kNan; }, mg + "NaN"},
      {"growth just above 1", [](LuParams& p) { p.max_growth = 1.0000000000000002; }, ""},
      {"refine smallest subnormal", [](LuParams& p) { p.refine_tol = 5e-324; }, ""},
      {"refine 0", [](LuParams& p) { p.refine_tol = 0.0; }, rt + "0"},
      {"refine -0", [](LuParams& p) { p.refine_tol = -0.0; }, rt + "-0"},
      {"refine inf", [](LuParams& p) { p.refine_tol = kInf; }, rt + "inf"},
      {"refine NaN", [](LuParams& p) { p.refine_tol = kNan; }, rt + "NaN"},
      {"refine 1e23", [](LuParams& p) { p.refine_tol = -1e23; }, rt + "-100000000000000000000000"},
      {"hyper 0", [](LuParams& p) { p.hyper_sparse_max_density = 0.0; }, ""},
      {"hyper 1", [](LuParams& p) { p.hyper_sparse_max_density = 1.0; }, ""},
      {"hyper above 1", [](LuParams& p) { p.hyper_sparse_max_density = 1.5; }, hd + "1.5"},
      {"hyper NaN", [](LuParams& p) { p.hyper_sparse_max_density = kNan; }, hd + "NaN"},
      {"sparse rhs 0", [](LuParams& p) { p.sparse_rhs_max_density = 0.0; }, ""},
      {"sparse rhs below 0", [](LuParams& p) { p.sparse_rhs_max_density = -0.5; }, sd + "-0.5"},
      {"sparse rhs NaN", [](LuParams& p) { p.sparse_rhs_max_density = kNan; }, sd + "NaN"},
      // The first violated rule wins.
      {"pivot before zero tol",
       [](LuParams& p) {
         p.pivot_threshold = 0.0;
         p.zero_pivot_tol = 2.0;
       },
       pt + "0"},
      {"growth before densities",
       [](LuParams& p) {
         p.max_growth = 0.5;
         p.sparse_rhs_max_density = 2.0;
         p.hyper_sparse_max_density = 2.0;
       },
       mg + "0.5"},
      {"hyper before sparse rhs",
       [](LuParams& p) {
         // The sparse right-hand side density is set first, but the hyper-sparse one is reported:
         // the order of the rules decides, not the order of assignment.
         p.sparse_rhs_max_density = 2.0;
         p.hyper_sparse_max_density = 3.0;
       },
       hd + "3"},
      // Fields without a rule take any value.
      {"unchecked fields",
       [](LuParams& p) {
         // A NaN floor, zero counts and the largest 64-bit step count all pass, so a successful
         // validate promises nothing about these four fields.
         p.perturb_floor = kNan;
         p.max_updates = 0;
         p.dense_threshold = 0;
         p.refine_steps = ~0ull;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps an earlier change from causing a later failure.
    LuParams p;
    c.change(p);
    const auto r = p.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      // Reading the error is valid only once the result is known to hold one, so this check must
      // end the test on failure.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CoreErrorKind::InvalidInput);
      EXPECT_EQ(r.error().text(), c.message);
      // The displayed form puts the error kind in front, while text() is the bare message.
      EXPECT_EQ(r.error().display(), "invalid input: " + c.message);
    }
  }
}

TEST(LuParams, SmallestSubnormalIsPrintedInFull) {
  LuParams p;
  // The smallest negative double is already refused, so the lower bound has no tolerance. It
  // prints as 323 zeros after the point and then a 5, which needs a buffer of well over 300
  // characters.
  p.hyper_sparse_max_density = -5e-324;
  const auto r = p.validate();
  ASSERT_FALSE(r.has_value());
  const std::string expected =
      "LuParams::hyper_sparse_max_density must be in [0, 1], got -0." + std::string(323, '0') + "5";
  EXPECT_EQ(r.error().text(), expected);
}

}  // namespace
}  // namespace kelvo
