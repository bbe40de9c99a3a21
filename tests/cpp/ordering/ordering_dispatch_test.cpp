/*
 * Drives compute_ordering through a table of replaceable ordering callables and checks what comes
 * back: the permutation, the method reported as used, or the exact error text. Stub tables return
 * a fixed permutation whatever the graph, so faulty output, a failing slot and the bookkeeping of
 * the dispatch can be tested apart from the ordering algorithms. Other tests pass
 * library_orderings() to run the real ones on small graphs. The remaining tests cover the separate
 * check of a caller's permutation and the text, equality and stops of OrderingMethod.
 */
#include "ordering/ordering_dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "base/require.hpp"
#include "kahip/kahip.hpp"
#include "metis/metis.hpp"
#include "support/etree_patterns.hpp"

namespace kelvo {
namespace {

namespace oc = ordering_core;
using Perm32 = std::vector<std::int32_t>;
using Vec = std::vector<std::uint64_t>;

// The lambda keeps its own copy of the permutation, so the table stays usable after the argument
// is gone. It ignores the graph and checks nothing, which lets a malformed permutation reach the
// dispatch.
OrderingTable::PermOrdering returning(Perm32 perm) {
  return [perm](const oc::GraphView&, oc::SpentWorkspace&) -> oc::OrderingExpected<Perm32> {
    return perm;
  };
}

// Besides the permutation this stub reports a separator count, from which the dispatch decides
// whether ScotchND or Amd is named as the method used. The option checks run inside the call, so
// they take effect only when the Scotch slot is really invoked.
OrderingTable::ScotchOrdering scotch_returning(Perm32 perm, std::uint32_t separator_vertices) {
  return [perm, separator_vertices](const oc::GraphView&, const scotch::ScotchOptions& o)
             -> oc::OrderingExpected<oc::OrderingResult<scotch::ScotchStats>> {
    // The dispatch always hands over the same options.
    EXPECT_EQ(o.compress_ratio, 0.7);
    EXPECT_EQ(o.imbalance, 0.05);
    EXPECT_EQ(o.seed, 3735928559u);
    EXPECT_EQ(o.leaf_size, 120u);
    EXPECT_EQ(o.coarsen_to, 100u);
    EXPECT_EQ(o.init_tries, 5u);
    EXPECT_EQ(o.separator_moves, 200u);
    EXPECT_EQ(o.fm_passes, 32u);
    EXPECT_TRUE(o.compress && o.coarse_separator);
    oc::OrderingResult<scotch::ScotchStats> r;
    r.perm = perm;
    r.stats.separator_vertices = separator_vertices;
    return r;
  };
}

// Every slot answers with the same permutation.
OrderingTable table_returning(const Perm32& perm, std::uint32_t separator_vertices = 1) {
  // Slots are filled by position. The fourth has a signature of its own, because its callable also
  // takes options and returns statistics beside the permutation.
  return OrderingTable{returning(perm), returning(perm), returning(perm),
                       scotch_returning(perm, separator_vertices), returning(perm)};
}

// The path 0 - 1 - 2, shared by most tests here. It is const, so tests that need a damaged pattern
// change a copy.
const SymmetricPattern kPath3 = test::pattern_from_edges(3, {{0, 1}, {1, 2}});

TEST(ComputeOrdering, MessagesOfAFaultyOrdering) {
  struct Case {
    const char* name;
    Perm32 perm;
    const char* message;
  };
  // The length is judged before the entries: "long" also repeats 0, yet the message is about its 4
  // entries.
  const Case cases[] = {
      {"short", {0, 1}, "invalid input: external ordering returned 2 entries for n=3"},
      {"long", {0, 1, 2, 0}, "invalid input: external ordering returned 4 entries for n=3"},
      {"negative", {0, -1, 2}, "invalid input: external ordering returned negative index"},
      {"index n", {0, 3, 1}, "invalid input: external ordering returned out-of-range index"},
      {"repeated",
       {2, 1, 1},
       "invalid input: external ordering is not a permutation: index 1 repeated"},
      // A bad index is reported even when a repeat comes first.
      {"repeat, then negative",
       {1, 1, -1},
       "invalid input: external ordering returned negative index"},
      {"repeat, then index n",
       {0, 0, 3},
       "invalid input: external ordering returned out-of-range index"},
  };
  for (const Case& c : cases) {
    // The checks must not depend on the slot, so each faulty permutation goes through all five and
    // has to give the same text.
    for (OrderingKind kind : {OrderingKind::Amd, OrderingKind::Amf, OrderingKind::MetisND,
                              OrderingKind::ScotchND, OrderingKind::KahipND}) {
      SCOPED_TRACE(std::string(c.name) + " " + ordering_kind_name(kind));
      const auto r = compute_ordering(kind, kPath3, table_returning(c.perm));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CoreErrorKind::InvalidInput);
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
}

TEST(ComputeOrdering, MethodUsedAndResult) {
  // This permutation is not its own inverse (that would be 1, 2, 0), so a dispatch that returned
  // the inverse would fail here.
  const Perm32 perm = {2, 0, 1};
  for (OrderingKind kind : {OrderingKind::Amd, OrderingKind::Amf, OrderingKind::MetisND,
                            OrderingKind::ScotchND, OrderingKind::KahipND}) {
    // The table's default of one separator vertex is what keeps ScotchND reported as itself in
    // this loop.
    const auto r = compute_ordering(kind, kPath3, table_returning(perm));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->perm, (Vec{2, 0, 1}));
    EXPECT_EQ(r->used.kind(), kind);
  }
  // Scotch without a single separator vertex ordered everything by minimum degree.
  const auto r = compute_ordering(OrderingKind::ScotchND, kPath3, table_returning(perm, 0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->used.kind(), OrderingKind::Amd);
}

TEST(ComputeOrdering, ScotchReportsAmdWhenNoSeparatorWasNumbered) {
  // A path and a complete graph are single minimum-degree leaves (the complete graph compresses
  // to one vertex); a 20 × 20 grid is dissected.
  test::Edges complete, grid;
  for (std::uint64_t i = 0; i < 8; ++i)
    for (std::uint64_t j = i + 1; j < 8; ++j) complete.emplace_back(i, j);
  for (std::uint64_t v = 0; v < 400; ++v) {
    // The column test stops an edge from wrapping to the next row: v = 19 gives 19 + 1 = 20, so 19
    // and 20 stay unconnected.
    if (v % 20 + 1 < 20) grid.emplace_back(v, v + 1);
    if (v + 20 < 400) grid.emplace_back(v, v + 20);
  }
  struct Case {
    const char* name;
    SymmetricPattern pattern;
    OrderingKind used;
  };
  const Case cases[] = {
      {"path", kPath3, OrderingKind::Amd},
      {"complete", test::pattern_from_edges(8, complete), OrderingKind::Amd},
      {"grid", test::pattern_from_edges(400, grid), OrderingKind::ScotchND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = compute_ordering(OrderingKind::ScotchND, c.pattern, library_orderings());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->perm.size(), c.pattern.n);
    EXPECT_EQ(r->used.kind(), c.used);
  }
}

TEST(ComputeOrdering, OrderingErrorsAndBadPatterns) {
  // Metis orders for real: a path of three is one minimum-degree leaf.
  const auto metis = compute_ordering(OrderingKind::MetisND, kPath3, library_orderings());
  ASSERT_TRUE(metis.has_value()) << metis.error().display();
  EXPECT_EQ(metis->used.kind(), OrderingKind::MetisND);
  // Sorting accepts any order of the three vertices, so this checks for a valid permutation
  // without fixing which one Metis picks.
  std::vector<std::uint64_t> sorted = metis->perm;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Vec{0, 1, 2}));
  // The path strips down to vertex 0 and its removed vertices come back before it.
  const auto kahip = compute_ordering(OrderingKind::KahipND, kPath3, library_orderings());
  ASSERT_TRUE(kahip.has_value()) << kahip.error().display();
  EXPECT_EQ(kahip->perm, (Vec{2, 1, 0}));
  EXPECT_EQ(kahip->used.kind(), OrderingKind::KahipND);
  // Only the amd slot is replaced. Its own message must appear after the dispatch's "external
  // ordering failed" prefix.
  OrderingTable failing = table_returning({0, 1, 2});
  failing.amd = [](const oc::GraphView&, oc::SpentWorkspace&) -> oc::OrderingExpected<Perm32> {
    return std::unexpected(oc::OrderingError::index_overflow());
  };
  EXPECT_EQ(compute_ordering(OrderingKind::Amd, kPath3, failing).error().display(),
            "invalid input: external ordering failed: ordering workspace exceeded i32::MAX");

  SymmetricPattern unsorted = kPath3;
  std::swap(unsorted.row_idx[2], unsorted.row_idx[3]);  // column 1 lists 2 before 1
  EXPECT_EQ(
      compute_ordering(OrderingKind::Amd, unsorted, table_returning({0, 1, 2})).error().display(),
      "invalid input: malformed CSC pattern");

  // An offset past 2^31 - 1 is refused before any ordering runs.
  SymmetricPattern huge = kPath3;
  // 2^31 is one more than the largest 32-bit signed value. The offset also points far beyond the
  // stored row indices, so the size refusal has to win over the malformed-pattern error.
  huge.col_ptr.back() = std::uint64_t{1} << 31;
  bool called = false;
  // The flag is captured by reference and never reset, so the single check at the end covers both
  // refused patterns.
  OrderingTable spy = table_returning({0, 1, 2});
  spy.amd = [&](const oc::GraphView&, oc::SpentWorkspace&) -> oc::OrderingExpected<Perm32> {
    called = true;
    return Perm32{0, 1, 2};
  };
  EXPECT_EQ(compute_ordering(OrderingKind::Amd, huge, spy).error().display(),
            "invalid input: matrix too large for i32-indexed ordering crates");
  // So is a row index whose low 32 bits alone would name a valid row.
  SymmetricPattern wrapping = kPath3;
  // Setting bit 32 leaves the low half unchanged. A check made after narrowing to 32 bits would
  // see the original index and accept it.
  wrapping.row_idx[0] |= std::uint64_t{1} << 32;
  EXPECT_EQ(compute_ordering(OrderingKind::Amd, wrapping, spy).error().display(),
            "invalid input: matrix too large for i32-indexed ordering crates");
  EXPECT_FALSE(called);
}

TEST(ComputeOrdering, AutomaticChoicesAndExternalStop) {
  const OrderingTable t = table_returning({0, 1, 2});
  for (const OrderingKind kind : {OrderingKind::Auto, OrderingKind::AutoRace}) {
    // The message is compared as well as the type, hence a try block; FAIL() ends the test if
    // nothing is thrown.
    try {
      (void)compute_ordering(kind, kPath3, t);
      FAIL();
    } catch (const base::Stop& e) {
      EXPECT_EQ(std::string(e.what()), std::string("internal error: entered unreachable code: ") +
                                           ordering_kind_name(kind) +
                                           " is resolved by symbolic_factorize_with_method");
    }
  }
  // An external permutation also stops here, although every slot of the table could answer.
  EXPECT_THROW((void)compute_ordering(OrderingMethod::external({0, 1, 2}), kPath3, t), base::Stop);
}

TEST(ComputeOrdering, LibraryMinimumDegreeOnAGraph) {
  const SymmetricPattern p = test::random_pattern(5, 80);
  for (OrderingKind kind : {OrderingKind::Amd, OrderingKind::Amf}) {
    const auto r = compute_ordering(kind, p, library_orderings());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The order itself is left open; the result only has to be a permutation of the pattern's n
    // vertices.
    EXPECT_TRUE(validate_external_perm(r->perm, p.n).has_value());
    EXPECT_EQ(r->used.kind(), kind);
  }
}

TEST(ValidateExternalPerm, Cases) {
  struct Case {
    Vec perm;
    std::uint64_t n;
    const char* message;  // nullptr: success
  };
  // Entries are judged in sequence, so {2, 2, 9} reports the repeated 2 before 9 is reached.
  // compute_ordering differs: there a bad index wins over an earlier repeat.
  const Case cases[] = {
      {{}, 0, nullptr},
      {{0, 2, 1}, 3, nullptr},
      {{0, 3, 1}, 3, "invalid input: external ordering index 3 out of range for n=3"},
      {{0, 1}, 3, "invalid input: external ordering has length 2 but matrix has n=3"},
      {{1, 0, 1}, 3, "invalid input: external ordering is not a permutation: index 1 repeated"},
      {{2, 2, 9}, 3, "invalid input: external ordering is not a permutation: index 2 repeated"},
  };
  for (const Case& c : cases) {
    const Result<void> r = validate_external_perm(c.perm, c.n);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
}

TEST(OrderingMethodText, KindsAndExternal) {
  // Names stand in the order of the enumerator values 0 to 6, because the loop casts its counter
  // to OrderingKind. Reordering the enum means reordering this list.
  const char* names[] = {"Amd", "Amf", "MetisND", "ScotchND", "KahipND", "Auto", "AutoRace"};
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(OrderingMethod(static_cast<OrderingKind>(k)).text(), names[k]);
  }
  const OrderingMethod ext = OrderingMethod::external({2, 0, 1});
  EXPECT_EQ(ext.text(), "External { len: 3 }");
  EXPECT_EQ(ext.external_perm(), (Vec{2, 0, 1}));
  EXPECT_EQ(ext, OrderingMethod::external({2, 0, 1}));
  // Both have length 3 and so the same text; equality must look at the permutation itself.
  EXPECT_FALSE(ext == OrderingMethod::external({0, 1, 2}));
  // The bare External kind carries no permutation, so it cannot be built this way; external() is
  // the way used above. The reverse also stops: asking a named kind for its permutation.
  EXPECT_THROW(OrderingMethod{OrderingKind::External}, base::Stop);
  EXPECT_THROW((void)OrderingMethod(OrderingKind::Amd).external_perm(), base::Stop);
}

}  // namespace
}  // namespace kelvo
