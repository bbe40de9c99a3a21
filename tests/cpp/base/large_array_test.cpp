#include "base/large_array.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kelvo {
namespace {

// A small array and one large enough for the allocator to map it on its own.
constexpr std::size_t kLarge = (std::size_t{32} << 20) / sizeof(std::uint64_t) + 3;
constexpr std::size_t kPlain = 1000;

TEST(LargeArray, GrowsIntoFreshStorageAndReusesItWhenItFits) {
  for (const std::size_t size : {kPlain, kLarge}) {
    std::vector<std::uint64_t> v(7, 9);
    base::assign_fresh<std::uint64_t>(v, size, 5);
    ASSERT_EQ(v.size(), size);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](std::uint64_t x) { return x == 5; }));
    // Smaller sizes keep the storage: no new allocation, which callers reusing arrays rely on.
    const std::uint64_t* const storage = v.data();
    base::resize_for_overwrite(v, size / 2);
    EXPECT_EQ(v.size(), size / 2);
    EXPECT_EQ(v.data(), storage);
    base::assign_fresh<std::uint64_t>(v, size, 2);
    EXPECT_EQ(v.data(), storage);
    EXPECT_EQ(v.front(), 2u);
    EXPECT_EQ(v.back(), 2u);
    // Growing past the storage allocates afresh.
    base::resize_for_overwrite(v, size + 1);
    EXPECT_EQ(v.size(), size + 1);
  }
}

}  // namespace
}  // namespace kelvo
