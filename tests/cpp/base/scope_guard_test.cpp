/*
 * Counts how often a scope guard's action runs on normal exit, after dismissal and during an
 * exception.
 */
#include "base/scope_guard.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelvo::base {
namespace {

TEST(ScopeGuard, RunsOnEveryExitUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard guard([&]() noexcept { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard guard([&]() noexcept { ++runs; });
    guard.dismiss();
  }
  EXPECT_EQ(runs, 1);
  try {
    // Unwinding destroys the guard before the handler is entered, raising the count to 2.
    ScopeGuard guard([&]() noexcept { ++runs; });
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace kelvo::base
