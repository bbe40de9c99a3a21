// Push-relabel maximum flow: small fixed networks, input checks, and agreement with an
// Edmonds–Karp oracle (value and source side of the minimum cut) on many random networks with
// parallel edges, self loops and zero capacities.
#include "kahip/flow.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace kelvo::kahip {
namespace {

using Flags = std::vector<std::uint8_t>;

struct Oracle {
  std::int64_t value = 0;
  Flags source_side;
};

// Edmonds–Karp on a dense capacity matrix: parallel edges add up, self loops carry nothing.
Oracle edmonds_karp(std::uint64_t n, const std::vector<FlowEdge>& edges, std::uint64_t s,
                    std::uint64_t t) {
  std::vector<std::vector<std::int64_t>> residual(n, std::vector<std::int64_t>(n, 0));
  for (const FlowEdge& e : edges) {
    if (e.from != e.to) residual[e.from][e.to] += e.capacity;
  }
  Oracle o;
  for (;;) {
    std::vector<std::uint64_t> parent(n, n);
    parent[s] = s;
    std::vector<std::uint64_t> queue{s};
    for (std::size_t h = 0; h < queue.size(); ++h) {
      for (std::uint64_t w = 0; w < n; ++w) {
        if (residual[queue[h]][w] > 0 && parent[w] == n) {
          parent[w] = queue[h];
          queue.push_back(w);
        }
      }
    }
    if (parent[t] == n) {
      o.source_side.assign(n, 0);
      for (std::uint64_t v : queue) o.source_side[v] = 1;
      return o;
    }
    std::int64_t delta = std::numeric_limits<std::int64_t>::max();
    for (std::uint64_t v = t; v != s; v = parent[v]) {
      delta = std::min(delta, residual[parent[v]][v]);
    }
    for (std::uint64_t v = t; v != s; v = parent[v]) {
      residual[parent[v]][v] -= delta;
      residual[v][parent[v]] += delta;
    }
    o.value += delta;
  }
}

TEST(MaxFlow, SmallNetworks) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::vector<FlowEdge> edges;
    std::uint64_t s, t;
    std::int64_t value;
    Flags source_side;
  };
  // clang-format off
  const Case cases[] = {
      {"two paths", 4, {{0, 1, 3}, {1, 3, 2}, {0, 2, 1}, {2, 3, 5}}, 0, 3, 3, {1, 1, 0, 0}},
      {"sink unreachable", 4, {{0, 1, 4}, {1, 2, 1}, {3, 0, 7}}, 0, 3, 0, {1, 1, 1, 0}},
      {"zero capacity and self loop", 3, {{0, 1, 0}, {1, 1, 9}, {0, 2, 2}, {2, 1, 5}}, 0, 1, 2,
       {1, 0, 0}},
      {"parallel edges", 2, {{0, 1, 2}, {0, 1, 3}}, 0, 1, 5, {1, 0}},
      {"source is not node 0", 3, {{2, 1, 4}, {1, 0, 3}}, 2, 0, 3, {0, 1, 1}},
      // Excess stranded behind a bottleneck drains back to the source.
      {"excess returns", 4, {{0, 1, 10}, {1, 2, 1}, {2, 3, 10}, {1, 3, 2}}, 0, 3, 3,
       {1, 1, 0, 0}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = max_flow(c.n, c.edges, c.s, c.t);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->source_side, c.source_side);
  }
}

TEST(MaxFlow, RefusesBadNetworks) {
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t n;
    std::vector<FlowEdge> edges;
    std::uint64_t s, t;
  };
  const Case cases[] = {
      {"source is sink", 3, {{0, 1, 1}}, 1, 1},
      {"source out of range", 3, {{0, 1, 1}}, 3, 1},
      {"sink out of range", 3, {{0, 1, 1}}, 0, 7},
      {"edge end out of range", 3, {{0, 3, 1}}, 0, 1},
      {"edge tail out of range", 3, {{5, 1, 1}}, 0, 1},
      {"negative capacity", 3, {{0, 1, 2}, {1, 2, -1}}, 0, 2},
      {"capacities overflow", 3, {{0, 1, big}, {1, 2, 1}}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = max_flow(c.n, c.edges, c.s, c.t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ordering_core::OrderingError::malformed_input());
  }
  // The largest total that still fits is accepted.
  const std::vector<FlowEdge> edges = {{0, 1, big - 1}, {1, 2, 1}};
  const auto r = max_flow(3, edges, 0, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value, 1);
}

TEST(MaxFlow, AgreesWithEdmondsKarpOnRandomNetworks) {
  std::mt19937_64 rng(20261214);
  // Mostly small networks; every fifth one larger, so that gaps open over many labels.
  for (int round = 0; round < 1000; ++round) {
    const std::uint64_t n = round % 5 == 4 ? 20 + rng() % 60 : 2 + rng() % 11;
    const std::uint64_t m = rng() % (3 * n + 8);
    std::vector<FlowEdge> edges;
    for (std::uint64_t k = 0; k < m; ++k) {
      const std::uint64_t a = rng() % n;
      // About one edge in ten is a self loop; some repeat an earlier edge.
      const std::uint64_t b = (rng() % 10 == 0) ? a : rng() % n;
      edges.push_back({a, b, static_cast<std::int64_t>(rng() % 8)});
      if (rng() % 6 == 0) edges.push_back({a, b, static_cast<std::int64_t>(rng() % 5)});
    }
    const std::uint64_t s = rng() % n;
    std::uint64_t t = rng() % (n - 1);
    if (t >= s) ++t;
    SCOPED_TRACE(round);
    const auto r = max_flow(n, edges, s, t);
    ASSERT_TRUE(r.has_value());
    const Oracle o = edmonds_karp(n, edges, s, t);
    ASSERT_EQ(r->value, o.value);
    ASSERT_EQ(r->source_side, o.source_side);
  }
}

}  // namespace
}  // namespace kelvo::kahip
