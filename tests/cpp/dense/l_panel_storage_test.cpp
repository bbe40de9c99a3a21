// L panel storage: the blocks that the factorization leaves unwritten above the diagonal must
// read as zeros, however the vector came by them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "dense/front/front_types.hpp"

namespace kelvo {
namespace {

using Alloc = LPanelValues::allocator_type;

constexpr std::size_t kZeroedCount = Alloc::kZeroedBytes / sizeof(double);

bool all_zero(const LPanelValues& v, std::size_t from) {
  return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(),
                     [](double x) { return x == 0.0; });
}

TEST(LPanelStorage, ZeroedFromTheThresholdOn) {
  EXPECT_FALSE(Alloc::zeroed(0));
  EXPECT_FALSE(Alloc::zeroed(kZeroedCount - 1));
  EXPECT_TRUE(Alloc::zeroed(kZeroedCount));
  EXPECT_TRUE(Alloc::zeroed(kZeroedCount + 1));
}

TEST(LPanelStorage, LargeBlocksReadAsZerosFreshGrownAndReused) {
  struct Case {
    const char* name;
    std::size_t kept;  // entries written before the vector is sized to the large count
  };
  for (const Case c : {Case{"fresh", 0}, Case{"grown", 1000}}) {
    SCOPED_TRACE(c.name);
    LPanelValues v(c.kept, 7.0);
    v.resize(kZeroedCount + 3);
    EXPECT_TRUE(std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(c.kept),
                            [](double x) { return x == 7.0; }));
    EXPECT_TRUE(all_zero(v, c.kept));
  }
  // A block written all over and released, then asked for again (the heap may hand the same
  // memory back), still comes zeroed.
  {
    LPanelValues dirty(kZeroedCount);
    std::fill(dirty.begin(), dirty.end(), -1.0);
  }
  LPanelValues again(kZeroedCount);
  EXPECT_TRUE(all_zero(again, 0));
}

}  // namespace
}  // namespace kelvo
