#include "scaling/compute_scaling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "scaling/infnorm.hpp"
#include "scaling/mc64_scaling.hpp"
#include "support/triplets.hpp"

namespace kelvo {
namespace {

using Kind = ScalingStrategy::Kind;
using test::Triplets;

/// n = 50: columns 0 … n_diag−1 diagonal-only (diagonal values from `diag`), then variable 49 as
/// a hub reached from `links` columns (15, 16, …) that store only the link; column 49 stores its
/// diagonal. `zeros` further columns store the link as an explicit zero.
CscMatrix hub(std::uint64_t n_diag, std::uint64_t links, std::uint64_t zeros = 0,
              double diag_spread = 1.0) {
  Triplets t;
  for (std::uint64_t j = 0; j < n_diag; ++j) t.add(j, j, j % 2 ? diag_spread : 1.0);
  for (std::uint64_t k = 0; k < links + zeros; ++k) t.add(49, 15 + k, k < links ? 0.5 : 0.0);
  t.add(49, 49, 3.0);
  return t.build(50);
}

TEST(ComputeScaling, FixedStrategies) {
  const CscMatrix m = hub(15, 3);
  const auto id = compute_scaling(m, ScalingStrategy::of(Kind::Identity), nullptr);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->scaling, std::vector<double>(50, 1.0));
  EXPECT_EQ(id->outcome, ScalingOutcome::not_applied());

  const auto bad = compute_scaling(m, ScalingStrategy::from_vector({1.0, 2.0}), nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            CoreError::invalid_input("external scaling has length 2 but matrix has n=50"));

  std::vector<double> ext(50, 0.25);
  const auto e = compute_scaling(m, ScalingStrategy::from_vector(ext), nullptr);
  EXPECT_EQ(e->scaling, ext);
  EXPECT_EQ(e->outcome, ScalingOutcome::applied());

  const auto inf = compute_scaling(m, ScalingStrategy::of(Kind::InfNorm), nullptr);
  EXPECT_EQ(inf->scaling, infnorm_scaling(m).scaling);

  const Mc64Matching cached = mc64_matching(m);
  const auto mc = compute_scaling(m, ScalingStrategy::of(Kind::Mc64Symmetric), &cached);
  EXPECT_EQ(mc->scaling, mc64_scaling_from_matching(cached).scaling);
}

TEST(ComputeScaling, EmptyMatrix) {
  const CscMatrix m{{0}, {}, {}, 0};
  EXPECT_EQ(auto_scaling_pick(m).kind, Kind::InfNorm);
  const auto a = compute_scaling(m, ScalingStrategy::of(Kind::Auto), nullptr);
  EXPECT_TRUE(a->scaling.empty());
  EXPECT_EQ(a->outcome, ScalingOutcome::applied());
  EXPECT_EQ(compute_scaling(m, ScalingStrategy::of(Kind::Identity), nullptr)->outcome,
            ScalingOutcome::not_applied());
  EXPECT_TRUE(compute_scaling(m, ScalingStrategy::from_vector({}), nullptr).has_value());
  EXPECT_EQ(max_offdiag_ratio(m, std::vector<double>{}), 0.0);
}

struct PickCase {
  const char* name;
  CscMatrix m;
  Kind expected;
};

TEST(ComputeScaling, StructuralPick) {
  Triplets diag;
  for (std::uint64_t j = 0; j < 5; ++j) diag.add(j, j, 2.0);
  // Exactly 30% diagonal-only columns with one column of 35 non-zeros passes the share test;
  // 28% does not, however dense the rest.
  Triplets share30, share28;
  for (std::uint64_t j = 0; j < 15; ++j) share30.add(j, j, 1.0);
  for (std::uint64_t j = 0; j < 14; ++j) share28.add(j, j, 1.0);
  for (Triplets* t : {&share30, &share28}) {
    t->add(15, 15, 1.0);
    for (std::uint64_t i = 16; i < 50; ++i) t->add(i, 15, 1.0);
  }
  const PickCase cases[] = {
      {"diagonal", diag.build(5), Kind::InfNorm},
      {"share 30%", share30.build(50), Kind::Mc64Symmetric},
      {"share 28%", share28.build(50), Kind::InfNorm},
      {"degree 32", hub(15, 31), Kind::InfNorm},
      {"degree 33", hub(15, 32), Kind::Mc64Symmetric},
      {"explicit zeros", hub(15, 31, 3), Kind::InfNorm},
  };
  for (const PickCase& c : cases) EXPECT_EQ(auto_scaling_pick(c.m).kind, c.expected) << c.name;
}

TEST(ComputeScaling, AutoChoice) {
  // Diagonal matrix: the structural rule picks inf-norm; plain Applied.
  const CscMatrix d = hub(15, 0);
  EXPECT_EQ(compute_scaling(d, ScalingStrategy::of(Kind::Auto), nullptr)->outcome,
            ScalingOutcome::applied());

  // MC64 worth trying, but the inf-norm vector is already even: kept with its reason.
  const CscMatrix even = hub(15, 32);
  const auto kept = compute_scaling(even, ScalingStrategy::of(Kind::Auto), nullptr);
  EXPECT_EQ(kept->outcome,
            ScalingOutcome::mc64_fallback_to_infnorm(Mc64FallbackReason::InfNormSpreadAcceptable));
  EXPECT_EQ(kept->scaling, infnorm_scaling(even).scaling);

  // Diagonal values spread over 10^8: the inf-norm spread (10^4) sends Auto to MC64, and the
  // diagonal spread (≥ 10^6) keeps the MC64 vector with MC64's own outcome.
  const CscMatrix spread = hub(15, 32, 0, 1e8);
  const auto mc = compute_scaling(spread, ScalingStrategy::of(Kind::Auto), nullptr);
  const ScalingResult direct = mc64_scaling(spread);
  EXPECT_EQ(mc->scaling, direct.scaling);
  EXPECT_EQ(mc->outcome, direct.outcome);
}

TEST(ComputeScaling, MaxOffdiagRatio) {
  Triplets t;
  t.add(0, 0, 4.0);
  t.add(1, 0, 1.0);
  t.add(1, 1, 2.0);
  EXPECT_EQ(max_offdiag_ratio(t.build(2), std::vector<double>{1.0, 1.0}), 0.5);
  Triplets z;
  z.add(0, 0, 2.0);
  z.add(1, 0, 1.0);
  EXPECT_TRUE(std::isinf(max_offdiag_ratio(z.build(2), std::vector<double>{1.0, 1.0})));
}

}  // namespace
}  // namespace kelvo
