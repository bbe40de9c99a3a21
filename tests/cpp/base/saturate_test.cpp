/*
 * Checks number conversions and arithmetic at the limits of their types, where plain C++ would
 * overflow or be undefined. The casts and the saturating operations clamp to the nearest limit,
 * while the checked operations return an empty result instead. The last test covers the
 * requirement macro, which throws when its condition is false.
 */
#include "base/saturate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/require.hpp"

namespace kelvo::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Both powers of two are exact as doubles, whereas the largest 64-bit integers are not: converted
// to double, 2^63 - 1 rounds up to 2^63. The first value out of range is therefore what the casts
// are tested with.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// NaN and everything below zero become 0, fractions are cut off towards zero, and values from 2^64
// up give the largest integer.
TEST(Saturate, CastToUnsigned64) {
  struct Case {
    double x;
    std::uint64_t want;
  } cases[] = {
      {kNaN, 0},
      {-kNaN, 0},
      {kInf, kU64Max},
      {-kInf, 0},
      {-1.0, 0},
      {-0.5, 0},
      {-0.0, 0},
      {0.999, 0},
      {2.7, 2},
      {kTwo63, std::uint64_t{1} << 63},
      {kTwo64, kU64Max},
      {1e300, kU64Max},
      {18446744073709549568.0, 18446744073709549568u},  // the largest double below 2^64
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_cast<std::uint64_t>(c.x), c.want) << c.x;
}

TEST(Saturate, CastToSignedAndNarrowTypes) {
  EXPECT_EQ(saturating_cast<std::int64_t>(kNaN), 0);
  // -2^63 is itself representable, so this is the exact lower limit and not a clamped result.
  EXPECT_EQ(saturating_cast<std::int64_t>(-kTwo63), kI64Min);
  EXPECT_EQ(saturating_cast<std::int64_t>(-1e300), kI64Min);
  EXPECT_EQ(saturating_cast<std::int64_t>(kTwo63), kI64Max);
  EXPECT_EQ(saturating_cast<std::int64_t>(-2.9), -2);
  // The fraction is dropped before the limit matters: 2147483647.5 truncates to a value that still
  // fits.
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.5), 2147483647);
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483648.0), 2147483647);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2147483649.0), -2147483647 - 1);
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967295.9), 4294967295u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967296.0), 4294967295u);
  EXPECT_EQ(saturating_cast<std::uint8_t>(300.0), 255);
  // Evaluated by the compiler, so the cast must stay usable in constant expressions.
  static_assert(saturating_cast<std::int16_t>(-1e9) == -32768);
}

TEST(Saturate, RoundHalvesAwayFromZero) {
  EXPECT_EQ(saturating_round<std::int64_t>(2.5), 3);
  EXPECT_EQ(saturating_round<std::int64_t>(-2.5), -3);
  EXPECT_EQ(saturating_round<std::int64_t>(2.4999), 2);
  EXPECT_EQ(saturating_round<std::uint64_t>(0.5), 1);
  // -0.5 rounds away from zero to -1, which the unsigned type then clamps to 0.
  EXPECT_EQ(saturating_round<std::uint64_t>(-0.5), 0);
  EXPECT_EQ(saturating_round<std::uint64_t>(kNaN), 0);
  EXPECT_EQ(saturating_round<std::uint64_t>(kInf), kU64Max);
}

TEST(Saturate, CheckedAndSaturatingArithmetic) {
  EXPECT_EQ(checked_add<std::uint64_t>(kU64Max - 1, 1), kU64Max);
  EXPECT_FALSE(checked_add<std::uint64_t>(kU64Max, 1));
  // 2^32 times 2^32 is 2^64, one past the largest value; halving one factor gives 2^63, which
  // fits.
  EXPECT_FALSE(checked_mul<std::uint64_t>(std::uint64_t{1} << 32, std::uint64_t{1} << 32));
  EXPECT_EQ(checked_mul<std::uint64_t>(std::uint64_t{1} << 31, std::uint64_t{1} << 32),
            std::uint64_t{1} << 63);
  EXPECT_FALSE(checked_add<std::int64_t>(kI64Max, 1));
  // Negating the smallest value gives 2^63, one more than the signed type can hold.
  EXPECT_FALSE(checked_mul<std::int64_t>(kI64Min, -1));

  EXPECT_EQ(saturating_add<std::uint64_t>(kU64Max, 5), kU64Max);
  EXPECT_EQ(saturating_sub<std::uint64_t>(3, 5), 0u);
  EXPECT_EQ(saturating_mul<std::uint64_t>(kU64Max, 2), kU64Max);
  EXPECT_EQ(saturating_add<std::int64_t>(kI64Max, 1), kI64Max);
  EXPECT_EQ(saturating_add<std::int64_t>(kI64Min, -1), kI64Min);
  EXPECT_EQ(saturating_sub<std::int64_t>(kI64Min, 1), kI64Min);
  // The clamp follows the direction of the true result, not the operation: subtracting -1 from the
  // maximum overflows upwards, and multiplying it by -2 goes below the minimum.
  EXPECT_EQ(saturating_sub<std::int64_t>(kI64Max, -1), kI64Max);
  EXPECT_EQ(saturating_mul<std::int64_t>(kI64Min, -1), kI64Max);
  EXPECT_EQ(saturating_mul<std::int64_t>(kI64Max, -2), kI64Min);
  EXPECT_EQ(saturating_mul<std::int32_t>(-7, 6), -42);
}

// The counter shows that the message expression is evaluated once on failure and not at all when
// the condition holds, so callers can build costly messages in it.
TEST(Require, StopsWithTheMessageBuiltOnlyOnFailure) {
  int built = 0;
  auto message = [&built] {
    ++built;
    return std::string("kernel: x has 3 entries, need 4");
  };
  KELVO_REQUIRE(1 + 1 == 2, message());
  EXPECT_EQ(built, 0);
  try {
    KELVO_REQUIRE(3 == 4, message());
    FAIL() << "no stop";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "kernel: x has 3 entries, need 4");
    // The handler catches the standard base type; the cast confirms that the thrown object is also
    // a Stop.
    EXPECT_NE(dynamic_cast<const Stop*>(&e), nullptr);
  }
  EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace kelvo::base
