// White-box checks of AMF's score rounding and its pivot choice within a wide bucket.
#include <gtest/gtest.h>

#include <vector>

#include "graph_fixtures.hpp"
#include "ordering-core/elimination.hpp"
#include "ordering-core/minimum_degree.hpp"

namespace kelvo::ordering_core {
namespace {

/// A 20-vertex AMF workspace (a path), whose arrays the cases below overwrite.
QuotientGraph amf_workspace(const test::Graph& g) {
  auto ws = QuotientGraph::create(g.view(), 10.0, 2 * g.n + 2);
  EXPECT_TRUE(ws.has_value());
  return std::move(*ws);
}

TEST(AmfScores, RoundSaturateAndFloorAtOne) {
  struct Case {
    const char* name;
    std::int32_t d;  // degree bound after the second scan
    std::int32_t ni;
    std::int64_t degme;
    std::int64_t nleft;
    std::int64_t weight;
    std::int64_t score;
    std::int32_t degree;  // new degree bound
  };
  const std::vector<Case> cases = {
      // base = (d - 1 + 2·D)·d; fill = base - W; q = fill / (ni + 1).
      {"negative fill gives 1", 1, 1, 0, 10, 5, 1, 0},
      {"zero fill gives 1", 1, 1, 1, 10, 2, 1, 1},
      {"half rounds away from zero", 1, 1, 3, 10, 1, 3, 3},
      {"below half rounds down", 2, 1, 1, 10, 3, 2, 2},  // (2-1+2)*2 - 3 = 3, q 1.5 → 2
      // d + D > nleft: t = nleft - ni, fill = min(base - W, t(t-1) - (D-ni)(D-ni-1)).
      {"clique bound", 5, 1, 5, 8, 0, 15, 7},
      // q ≥ 2147483646 is divided by n = 20 first.
      {"large quotient divided by n", 100000, 1, 100000, 300000, 0, 749997500, 199999},
      {"still too large", 2000000, 1, 2000000, 5000000, 0, 2147483646, 3999999},
  };
  const test::Graph path = test::path(20);
  for (const auto& c : cases) {
    QuotientGraph g = amf_workspace(path);
    g.vertex[0].degree = c.d;
    EXPECT_EQ(amf_score(g, 0, c.ni, c.degme, c.nleft, c.weight), c.score) << c.name;
    EXPECT_EQ(g.vertex[0].degree, c.degree) << c.name;
  }
}

TEST(AmfScores, WideBucketYieldsLowestScoreNearestHead) {
  QuotientGraph g = amf_workspace(test::path(20));
  std::fill(g.bucket_head.begin(), g.bucket_head.end(), -1);
  // Scores 25, 24, 24 all land in bucket 20 + (s - 20) / 2 = 22; 5 is pushed last (the head).
  const std::pair<std::int32_t, std::int64_t> pushed[] = {{3, 25}, {4, 24}, {5, 24}};
  for (auto [v, s] : pushed) {
    g.score[v] = s;
    ASSERT_EQ(amf_bucket(s, g.n), 22u);
    g.push_bucket(v, 22);
  }
  g.score[7] = 200;
  g.push_bucket(7, amf_bucket(200, g.n));
  g.min_bucket = 0;
  EXPECT_EQ(amf_select_pivot(g), 5);
  EXPECT_EQ(g.min_bucket, 22u);
  EXPECT_EQ(amf_select_pivot(g), 4);
  EXPECT_EQ(amf_select_pivot(g), 3);
  EXPECT_EQ(amf_select_pivot(g), 7);
  EXPECT_EQ(g.min_bucket, 40u);
  EXPECT_EQ(amf_select_pivot(g), -1);
}

}  // namespace
}  // namespace kelvo::ordering_core
