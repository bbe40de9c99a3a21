#include "numeric/factor_supernode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kelvo {
namespace {

/// Two supernodes of three columns each: supernode 0 (columns 0–2) is the child of supernode 1
/// (columns 3–5). The child is not factored: its slot is filled by hand with a block that delays
/// all three of its columns, so the parent receives three delayed columns. The parent's assembled
/// front (local order 3, 4, 5, 0, 1, 2) is
///   diag(2, 3, 2, 4, 5, 0) with couplings (0↔3) and (1↔4) of 1,
/// nonsingular except for the isolated zero of column 2, which shows the zero-pivot policy.
struct DelayFixture {
  SymbolicAnalysis analysis;
  CscMatrix permuted;
  std::vector<double> scaling = std::vector<double>(6, 1.0);
  NumericWorkspace ws;
  std::vector<std::optional<ContributionBlock>> slots =
      std::vector<std::optional<ContributionBlock>>(2);

  explicit DelayFixture(std::uint64_t capacity) {
    analysis.n = 6;
    analysis.supernodes.resize(2);
    analysis.supernodes[0] = SymbolicSupernode{{}, 0, 3, 6, 0};
    analysis.supernodes[1] = SymbolicSupernode{{0}, 3, 3, 3, capacity};
    analysis.static_row_ptr = {0, 6, 9};
    analysis.static_rows = {0, 1, 2, 3, 4, 5, 3, 4, 5};
    // Full permuted pattern: the couplings and the diagonal entries.
    analysis.pattern.n = 6;
    analysis.pattern.col_ptr = {0, 2, 4, 5, 7, 9, 10};
    analysis.pattern.row_idx = {0, 3, 1, 4, 2, 0, 3, 1, 4, 5};
    auto p = CscMatrix::from_triplet(6, std::vector<std::uint64_t>{3, 4, 5},
                                     std::vector<std::uint64_t>{3, 4, 5},
                                     std::vector<double>{2.0, 3.0, 2.0});
    permuted = *p;
    ws.row_map.assign(6, kNoLocalRow);
    ws.marks.assign(6, 0);
    ContributionBlock b;
    b.size = 6;
    b.n_delayed = 3;
    b.rows = {0, 1, 2, 3, 4, 5};
    b.values.assign(36, 0.0);
    b.values[0 * 6 + 0] = 4.0;
    b.values[1 * 6 + 1] = 5.0;
    b.values[0 * 6 + 3] = 1.0;  // rows (3, 0)
    b.values[1 * 6 + 4] = 1.0;  // rows (4, 1)
    slots[0] = std::move(b);
  }

  Result<SupernodeFactor> run(const SolverOptions& o, bool root) {
    return factor_supernode(1, analysis, permuted, analysis.pattern, scaling,
                            std::vector<bool>{false, root}, o, ws, slots);
  }
};

SolverOptions options(bool ratio, bool eps, bool delays) {
  SolverOptions o = SolverOptions::python_defaults();
  if (ratio) o.cascade_break_ratio = 0.5;
  if (eps) o.cascade_break_eps = 1e-10;
  o.delay_allowed = delays;
  return o;
}

TEST(DelayBudget, OverCapacityFailsAtNonRootAndLeavesSlots) {
  DelayFixture fx(2);
  const auto r = fx.run(options(false, false, true), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::delay_budget_exceeded(1, 3, 2));
  EXPECT_TRUE(fx.slots[0].has_value());
}

struct DelayCase {
  const char* name;
  std::uint64_t capacity;
  bool ratio, eps, delays, root;
  bool cb;
  std::uint64_t nelim, pos, zero;
};

/// Every accepted variant consumes the child's block and resets the workspace. Where nothing may
/// be delayed further all six columns are eliminated: the cascade break replaces the isolated zero
/// pivot by +eps (or keeps it zero without eps), the other variants keep the Zero policy. Exactly
/// at capacity the front may delay, and the zero column goes on to the parent.
TEST(DelayBudget, AcceptedVariants) {
  const DelayCase cases[] = {
      {"root", 2, false, false, true, true, false, 6, 5, 1},
      {"cascade_eps", 2, true, true, true, false, true, 6, 6, 0},
      {"cascade_zero", 2, true, false, true, false, true, 6, 5, 1},
      {"delays_off", 2, true, true, false, false, false, 6, 5, 1},
      {"at_capacity", 3, false, false, true, false, false, 5, 5, 0},
  };
  for (const DelayCase& c : cases) {
    DelayFixture fx(c.capacity);
    const auto r = fx.run(options(c.ratio, c.eps, c.delays), c.root);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->cb, c.cb) << c.name;
    EXPECT_EQ(r->n_del_in, 3u) << c.name;
    EXPECT_EQ(r->exp_ncol, 6u) << c.name;
    EXPECT_EQ(r->nrow, 6u) << c.name;
    EXPECT_EQ(r->nelim, c.nelim) << c.name;
    EXPECT_EQ(r->pos, c.pos) << c.name;
    EXPECT_EQ(r->zero, c.zero) << c.name;
    EXPECT_EQ(r->rows, (std::vector<std::uint64_t>{3, 4, 5, 0, 1, 2})) << c.name;
    EXPECT_FALSE(fx.slots[0].has_value()) << c.name;
    // A block for the parent only when a column was delayed.
    EXPECT_EQ(fx.slots[1].has_value(), c.nelim < 6) << c.name;
    if (fx.slots[1]) {
      EXPECT_EQ(fx.slots[1]->n_delayed, 1u);
      EXPECT_EQ(fx.slots[1]->rows, std::vector<std::uint64_t>{2});
    }
    for (std::uint64_t x : fx.ws.row_map) EXPECT_EQ(x, kNoLocalRow) << c.name;
    for (std::uint8_t m : fx.ws.marks) EXPECT_EQ(m, 0) << c.name;
  }
}

TEST(FactorSupernode, EmptySupernodeLeavesChildBlocks) {
  DelayFixture fx(2);
  fx.analysis.supernodes[1].ncol = 0;
  const auto r = fx.run(options(false, false, true), false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first_col, 3u);
  EXPECT_EQ(r->nelim, 0u);
  EXPECT_TRUE(r->rows.empty());
  EXPECT_EQ(r->front.zero_tol, 0x1p-52);
  EXPECT_TRUE(fx.slots[0].has_value());
}

TEST(FactorSupernode, EntryWithoutPlaceInTheFrontStops) {
  DelayFixture fx(3);
  // Row 2 is no longer delayed, yet lies before the parent's columns: it has no place there.
  fx.slots[0]->n_delayed = 2;
  EXPECT_THROW((void)fx.run(options(false, false, true), false), Stop);
}

TEST(FactorSupernode, TraceLineFormat) {
  FrontFactor ff;
  ff.nrow = 6;
  ff.nelim = 5;
  ff.n_del_out = 1;
  ff.pos = 4;
  ff.neg = 1;
  EXPECT_EQ(sn_trace_line(3, 6, 2, true, false, ff, 42'000),
            "[sn-trace] sn=3 nrow=6 exp_ncol=6 elim=6 n_del_in=2 may_del=true cb=false nelim=5 "
            "n_del_out=1 rook_rescues=0 pos=4 neg=1 zero=0 ms=0.042\n");
}

}  // namespace
}  // namespace kelvo
