#include "ordering/postorder.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "support/etree_patterns.hpp"

namespace kelvo {
namespace {

using test::random_pattern;
using Vec = std::vector<std::uint64_t>;
constexpr std::uint64_t X = kNoParent;

// A sibling (or root) ordering key: the postorder must visit siblings in increasing key order.
using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// Checks that `post` is a postorder of `tree` (a permutation, children before parents, every
// subtree contiguous and ending at its root) and that siblings and roots appear in increasing
// `key` order. A postorder is fixed by its sibling order, so this pins it down completely.
template <typename SiblingKey, typename RootKey>
void expect_postorder(const EliminationTree& tree, const Vec& post, SiblingKey sibling_key,
                      RootKey root_key, std::uint64_t seed) {
  const std::uint64_t n = tree.n;
  ASSERT_EQ(post.size(), n);
  Vec pos(n, X);
  for (std::uint64_t k = 0; k < n; ++k) {
    ASSERT_LT(post[k], n);
    ASSERT_EQ(pos[post[k]], X) << "repeated node, seed " << seed;
    pos[post[k]] = k;
  }
  const Vec size = subtree_sizes(tree);
  const Vec first = first_descendants(tree, post);
  Vec last_root;
  std::vector<Vec> siblings(n);
  for (std::uint64_t v = 0; v < n; ++v) {
    ASSERT_EQ(pos[v] + 1, first[v] + size[v]) << "subtree not contiguous, seed " << seed;
    if (tree.has_parent(v)) siblings[tree.parent[v]].push_back(v);
  }
  auto in_order = [&](Vec group, auto key) {
    std::sort(group.begin(), group.end(), [&](auto a, auto b) { return pos[a] < pos[b]; });
    for (std::size_t i = 1; i < group.size(); ++i) {
      EXPECT_LT(key(group[i - 1]), key(group[i])) << "sibling order, seed " << seed;
    }
  };
  Vec roots;
  for (std::uint64_t v = 0; v < n; ++v) {
    if (!tree.has_parent(v)) roots.push_back(v);
    in_order(siblings[v], sibling_key);
  }
  in_order(roots, root_key);
}

TEST(Postorder, EveryVariantIsAPostorderWithItsChildOrder) {
  Postorder reused{Vec(3, 1), Vec(3, 2)};
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const EliminationTree tree = elimination_tree(random_pattern(seed, 80));
    const Vec size = subtree_sizes(tree);
    test::SplitMix rng{seed * 7919};
    std::vector<std::uint8_t> marks(tree.n);
    for (auto& m : marks) m = rng.below(3) == 0 ? 1 : 0;

    auto by_node = [](std::uint64_t v) { return Key{0, 0, v}; };
    auto by_size = [&](std::uint64_t v) { return Key{0, size[v], v}; };
    auto by_mark_size = [&](std::uint64_t v) { return Key{marks[v], size[v], v}; };

    expect_postorder(tree, etree_postorder(tree), by_node, by_node, seed);
    const Postorder keyed = postorder_by_key(tree);
    expect_postorder(tree, keyed.post, by_size, by_size, seed);
    const Postorder grouped = postorder_grouped(tree, marks);
    expect_postorder(tree, grouped.post, by_mark_size, by_size, seed);
    for (const Postorder* po : {&keyed, &grouped}) {
      for (std::uint64_t k = 0; k < tree.n; ++k) ASSERT_EQ(po->post_inv[po->post[k]], k);
    }
    // Refilling the arrays of another tree's postorder gives the same orders, and the tree's
    // shape found on the way counts its leaves and branching nodes.
    TreeWorkspace workspace;
    TreeShape shape{7, 7};
    postorder_by_key_into(tree, reused, workspace, &shape);
    ASSERT_EQ(reused.post, keyed.post) << "seed " << seed;
    ASSERT_EQ(reused.post_inv, keyed.post_inv) << "seed " << seed;
    const EtreeChildren children = etree_children(tree);
    std::uint64_t leaves = 0, branching = 0;
    for (std::uint64_t v = 0; v < tree.n; ++v) {
      leaves += children.count(v) == 0 ? 1 : 0;
      branching += children.count(v) >= 2 ? 1 : 0;
    }
    EXPECT_EQ(shape.leaves, leaves) << "seed " << seed;
    EXPECT_EQ(shape.branching, branching) << "seed " << seed;
    postorder_grouped_into(tree, marks, reused);
    ASSERT_EQ(reused.post, grouped.post) << "seed " << seed;
    ASSERT_EQ(reused.post_inv, grouped.post_inv) << "seed " << seed;
  }
}

TEST(Postorder, LongSiblingListsOfMixedSizesAndMarks) {
  // Lists beyond the insertion-sort length: a node with 60 children (leaves and two-node paths,
  // interleaved, some marked) and a forest of 40 single nodes beside that tree.
  Vec parent;
  std::vector<std::uint8_t> marks;
  Vec children;
  for (std::uint64_t i = 0; i < 60; ++i) {
    if (i % 3 == 0) {
      parent.push_back(parent.size() + 1);
      marks.push_back(0);
    }
    children.push_back(parent.size());
    parent.push_back(X);
    marks.push_back(i % 4 == 1 || i % 6 == 0 ? 1 : 0);
  }
  const std::uint64_t root = parent.size();
  for (const std::uint64_t c : children) parent[c] = root;
  parent.push_back(X);
  marks.push_back(0);
  for (std::uint64_t i = 0; i < 40; ++i) {
    parent.push_back(X);
    marks.push_back(i % 2);
  }
  const EliminationTree tree{parent, parent.size()};
  const Vec size = subtree_sizes(tree);
  auto by_size = [&](std::uint64_t v) { return Key{0, size[v], v}; };
  auto by_mark_size = [&](std::uint64_t v) { return Key{marks[v], size[v], v}; };
  expect_postorder(tree, postorder_by_key(tree).post, by_size, by_size, 0);
  expect_postorder(tree, postorder_grouped(tree, marks).post, by_mark_size, by_size, 0);
}

TEST(Postorder, SizeThreeAndSizeOneChildren) {
  // Node 4 has the children 2 (the path 0 -> 1 -> 2, subtree size 3) and 3 (a leaf).
  const EliminationTree tree{{1, 2, 4, 4, X}, 5};
  EXPECT_EQ(postorder_by_key(tree).post, (Vec{3, 0, 1, 2, 4}));
  EXPECT_EQ(etree_postorder(tree), (Vec{0, 1, 2, 3, 4}));
  // A marked size-1 child comes after an unmarked size-3 child.
  const std::vector<std::uint8_t> marks{0, 0, 0, 1, 0};
  EXPECT_EQ(postorder_grouped(tree, marks).post, (Vec{0, 1, 2, 3, 4}));
  // Roots are ordered by size whatever their marks.
  const EliminationTree forest{{1, X, X}, 3};
  const std::vector<std::uint8_t> mark_small_root{0, 0, 1};
  EXPECT_EQ(postorder_grouped(forest, mark_small_root).post, (Vec{2, 0, 1}));
}

TEST(Postorder, EdgeShapes) {
  const EliminationTree empty{{}, 0};
  EXPECT_TRUE(etree_postorder(empty).empty());
  EXPECT_TRUE(postorder_by_key(empty).post.empty());
  EXPECT_TRUE(postorder_grouped(empty, {}).post_inv.empty());
  const EliminationTree diagonal{{X, X, X}, 3};
  EXPECT_EQ(postorder_by_key(diagonal).post, (Vec{0, 1, 2}));

  // A path of a million nodes: every variant is the identity, and nothing recurses.
  const std::uint64_t n = 1'000'000;
  EliminationTree path{Vec(n), n};
  for (std::uint64_t j = 0; j < n; ++j) path.parent[j] = j + 1 < n ? j + 1 : X;
  const std::vector<std::uint8_t> marks(n, 1);
  for (const Vec& post :
       {etree_postorder(path), postorder_by_key(path).post, postorder_grouped(path, marks).post}) {
    ASSERT_EQ(post.size(), n);
    for (std::uint64_t k = 0; k < n; ++k) ASSERT_EQ(post[k], k);
  }
}

}  // namespace
}  // namespace kelvo
