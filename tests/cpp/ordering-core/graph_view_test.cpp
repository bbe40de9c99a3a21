// The structural rules of GraphView::create and the two text forms of OrderingError.
#include "ordering-core/graph_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ordering-core/ordering_error.hpp"

namespace kelvo::ordering_core {
namespace {

// Pins down which compressed adjacency arrays GraphView::create accepts, and how OrderingError
// prints and compares. Each ViewCase row holds a vertex count, the offsets, the neighbour lists
// and the expected verdict; one loop runs them all, and for accepted rows also checks that the
// view refers to the caller's arrays. Sizes near the integer limits get a test of their own, since
// they need no matching arrays to be refused.
struct ViewCase {
  const char* name;
  std::uint64_t n;
  std::vector<std::int32_t> xadj;
  std::vector<std::int32_t> adjncy;
  bool accepted;
};

TEST(GraphView, AcceptsOnlyWellFormedArrays) {
  // Repeats and missing mirrors are not refused here: in the repeated neighbour row vertex 0 lists
  // 2 twice and vertex 2 lists nothing, yet it passes. Most refused rows isolate one rule: in the
  // decreasing row the last offset 2 does match the two neighbours, so only the step from 2 to 1
  // is at fault. In the row that falls only where lists start, the lists are {1, 3}, {}, {0}, {2},
  // and the drop from 3 to 0 sits at offset 2, where vertex 2 begins.
  const std::vector<ViewCase> cases = {
      {"empty graph", 0, {0}, {}, true},
      {"triangle with diagonal", 3, {0, 3, 6, 9}, {0, 1, 2, 0, 1, 2, 0, 1, 2}, true},
      {"repeated neighbour passes", 3, {0, 2, 2, 2}, {2, 2}, true},
      {"xadj one short", 3, {0, 1, 2}, {1, 0}, false},
      {"xadj one long", 1, {0, 0, 0}, {}, false},
      {"empty xadj", 0, {}, {}, false},
      {"xadj[0] is 1", 2, {1, 1, 2}, {1, 0}, false},
      {"decreasing xadj", 3, {0, 2, 1, 2}, {1, 2}, false},
      {"xadj[n] differs from adjncy length", 2, {0, 1, 2}, {1, 0, 0}, false},
      {"negative xadj[n]", 2, {0, -1, -1}, {}, false},
      {"neighbour equal to n", 2, {0, 1, 2}, {2, 0}, false},
      {"negative neighbour", 2, {0, 1, 2}, {-1, 0}, false},
      {"list [3, 1]", 4, {0, 2, 2, 2, 2}, {3, 1}, false},
      // The lists may fall from one to the next (past empty lists too), never within one.
      {"falls only where lists start", 4, {0, 2, 2, 3, 4}, {1, 3, 0, 2}, true},
      {"rises into a list that then falls", 3, {0, 2, 4, 4}, {0, 1, 2, 1}, false},
      {"falls at a start and within the last list", 3, {0, 2, 2, 4}, {1, 2, 1, 0}, false},
  };
  for (const auto& c : cases) {
    const auto view = GraphView::create(c.n, c.xadj, c.adjncy);
    EXPECT_EQ(view.has_value(), c.accepted) << c.name;
    // A wrongly refused row has already failed above, and must not be dereferenced.
    if (view) {
      EXPECT_EQ(view->n(), c.n) << c.name;
      // Pointer equality shows that the view borrows the offsets and does not copy them, so the
      // arrays must outlive it.
      EXPECT_EQ(view->xadj().data(), c.xadj.data()) << c.name;
      EXPECT_EQ(view->adjncy().size(), c.adjncy.size()) << c.name;
    }
  }
}

TEST(GraphView, HugeVertexCountsDoNotWrap) {
  // n = 2^31 with a one-entry xadj: refused by the length rule before n + 1 is formed.
  const std::vector<std::int32_t> xadj{0};
  EXPECT_FALSE(GraphView::create(2147483648ull, xadj, {}).has_value());
  // For the largest 64-bit count, n + 1 would wrap to 0, and a length requirement formed that way
  // would ask for nothing.
  EXPECT_FALSE(GraphView::create(~0ull, xadj, {}).has_value());
}

TEST(OrderingError, DisplayAndDebugForms) {
  struct Case {
    OrderingError error;
    std::string display;
    std::string debug;
  };
  // Only the internal error carries a text of its own, which display appends after a colon and
  // debug puts in quotes and parentheses.
  const std::vector<Case> cases = {
      {OrderingError::malformed_input(), "ordering input failed structural validation",
       "MalformedInput"},
      {OrderingError::non_symmetric(), "ordering input pattern was not structurally symmetric",
       "NonSymmetric"},
      {OrderingError::index_overflow(), "ordering workspace exceeded i32::MAX", "IndexOverflow"},
      {OrderingError::disconnected_graph(), "ordering input graph is disconnected",
       "DisconnectedGraph"},
      {OrderingError::internal("separator empty"), "ordering internal error: separator empty",
       "Internal(\"separator empty\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Fixes the numeric value of the internal kind, so reordering the enumerators would show up
  // here.
  EXPECT_EQ(static_cast<int>(OrderingError::internal("x").kind()), 4);
  // Equality takes in the message as well as the kind.
  EXPECT_EQ(OrderingError::internal("a"), OrderingError::internal("a"));
  EXPECT_NE(OrderingError::internal("a"), OrderingError::internal("b"));
}

}  // namespace
}  // namespace kelvo::ordering_core
