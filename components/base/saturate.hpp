// Saturating and checked integer arithmetic, and the one conversion from double to integer.
//
// A double cast to an integer type out of its range is undefined behaviour, and signed overflow is
// too. Every such conversion in the library goes through `saturating_cast`: NaN becomes 0, values
// beyond the type's bounds become the bound, everything else truncates toward zero.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

namespace kelvo::base {

/// NaN → 0; below the type's minimum → minimum; at or above 2^bits (or the maximum) → maximum;
/// otherwise truncation toward zero.
template <std::integral I>
constexpr I saturating_cast(double x) noexcept {
  if (x != x) return 0;
  // The bounds as doubles: min is a power of two (exact); max+1 is a power of two (exact).
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi_excl = std::is_signed_v<I>
                                 ? -static_cast<double>(std::numeric_limits<I>::min())
                                 : 2.0 * static_cast<double>(std::numeric_limits<I>::max() / 2 + 1);
  if (x <= lo) return std::numeric_limits<I>::min();
  if (x >= hi_excl) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

/// Rounds half away from zero, then saturates (NaN → 0).
template <std::integral I>
inline I saturating_round(double x) noexcept {
  return saturating_cast<I>(std::round(x));
}

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr T saturating_add(T a, T b) noexcept {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) noexcept {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return T{0};
  }
}

template <std::integral T>
constexpr T saturating_mul(T a, T b) noexcept {
  T r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

}  // namespace kelvo::base
