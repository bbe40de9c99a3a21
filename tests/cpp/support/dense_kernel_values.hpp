// Test helpers for the dense kernels: random inputs rich in awkward values, bitwise comparison,
// buffers that end exactly at an inaccessible page, and a runner over the kernel variants.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/require.hpp"
#include "processor/cpu_probe.hpp"

namespace kelvo::test {

/// Draws doubles from a fixed-seed xorshift generator: mostly ordinary values of mixed magnitude,
/// with ±0, subnormals, ±1e308, ±inf and NaN mixed in (about one value in `special_every`).
class AwkwardValues {
 public:
  explicit AwkwardValues(std::uint64_t seed, std::uint64_t special_every = 6)
      : state_(seed * 0x9E3779B97F4A7C15ull + 1), special_every_(special_every) {}

  std::uint64_t next_u64() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  /// Uniform in [-1, 1) times a power of two in [2^-8, 2^8].
  double ordinary() {
    const double unit = static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
    const int exponent = static_cast<int>(next_u64() % 17) - 8;
    return std::ldexp(2.0 * unit - 1.0, exponent);
  }

  double next() {
    if (special_every_ == 0 || next_u64() % special_every_ != 0) return ordinary();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double specials[] = {0.0,       -0.0,  4.9406564584124654e-324,
                               -2.5e-310, 1e308, -1e308,
                               inf,       -inf,  std::numeric_limits<double>::quiet_NaN(),
                               1.7e-308};
    return specials[next_u64() % std::size(specials)];
  }

  std::vector<double> vector(std::size_t n) {
    std::vector<double> v(n);
    for (double& x : v) x = next();
    return v;
  }

 private:
  std::uint64_t state_;
  std::uint64_t special_every_;
};

/// Equal bit patterns, or both NaN (the payload of a NaN produced from two NaN operands depends
/// on operand order, which the compiler may swap in a commutative product).
inline bool same_value(double x, double y) {
  if (std::isnan(x) && std::isnan(y)) return true;
  return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
}

inline ::testing::AssertionResult same_values(std::span<const double> got,
                                              std::span<const double> want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "lengths " << got.size() << " and " << want.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!same_value(got[i], want[i])) {
      return ::testing::AssertionFailure()
             << "entry " << i << ": " << got[i] << " vs " << want[i] << " (bits "
             << std::bit_cast<std::uint64_t>(got[i]) << " vs "
             << std::bit_cast<std::uint64_t>(want[i]) << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

/// Runs `body(name)` once with the AVX2 paths switched off and, when the processor has them, once
/// with them on; leaves them on.
template <typename Body>
void for_each_variant(Body body) {
  disable_x86_v3_for_testing(true);
  body(std::string("portable"));
  disable_x86_v3_for_testing(false);
  if (has_x86_v3()) body(std::string("avx2"));
}

/// `n` doubles whose last one ends exactly where an inaccessible page begins, so that any read
/// or write past the end faults.
class GuardedDoubles {
 public:
  explicit GuardedDoubles(std::size_t n) : n_(n) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = n * sizeof(double);
    data_pages_ = (bytes + page_ - 1) / page_;
    size_ = (data_pages_ + 1) * page_;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(p);
    mprotect(base_ + data_pages_ * page_, page_, PROT_NONE);
    data_ = reinterpret_cast<double*>(base_ + data_pages_ * page_ - bytes);
  }
  GuardedDoubles(const GuardedDoubles&) = delete;
  GuardedDoubles& operator=(const GuardedDoubles&) = delete;
  ~GuardedDoubles() { munmap(base_, size_); }

  std::span<double> span() { return {data_, n_}; }
  void assign(std::span<const double> values) {
    if (n_ != 0) std::memcpy(data_, values.data(), n_ * sizeof(double));
  }

 private:
  std::size_t n_;
  std::size_t page_ = 0;
  std::size_t data_pages_ = 0;
  std::size_t size_ = 0;
  char* base_ = nullptr;
  double* data_ = nullptr;
};

/// A call that must stop, and the exact message it must stop with.
struct StopCase {
  std::function<void()> call;
  const char* message;
};

inline void expect_stops(std::span<const StopCase> cases) {
  for (const StopCase& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no stop: " << c.message;
    } catch (const base::Stop& stop) {
      EXPECT_STREQ(stop.what(), c.message);
    }
  }
}

}  // namespace kelvo::test
