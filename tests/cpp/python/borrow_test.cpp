// The borrow rules of the module's mutable objects: any number of shared holds, one exclusive hold
// that excludes all others, and the two refusal texts that reach Python as RuntimeError.
#include "borrow.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelvo::py::BorrowRefusal;
using kelvo::py::BorrowState;

TEST(Borrow, SharedHoldsStackAndKeepExclusiveOut) {
  BorrowState s;
  ASSERT_EQ(s.acquire_shared(), BorrowRefusal::kNone);
  ASSERT_EQ(s.acquire_shared(), BorrowRefusal::kNone);
  EXPECT_EQ(s.acquire_exclusive(), BorrowRefusal::kAlreadyBorrowed);
  s.release_shared();
  EXPECT_EQ(s.acquire_exclusive(), BorrowRefusal::kAlreadyBorrowed);
  s.release_shared();
  EXPECT_EQ(s.acquire_exclusive(), BorrowRefusal::kNone);
}

TEST(Borrow, ExclusiveHoldRefusesBothKindsUntilReleased) {
  BorrowState s;
  ASSERT_EQ(s.acquire_exclusive(), BorrowRefusal::kNone);
  EXPECT_EQ(s.acquire_shared(), BorrowRefusal::kAlreadyMutablyBorrowed);
  EXPECT_EQ(s.acquire_exclusive(), BorrowRefusal::kAlreadyBorrowed);
  s.release_exclusive();
  EXPECT_EQ(s.acquire_shared(), BorrowRefusal::kNone);
}

TEST(Borrow, RefusalTexts) {
  EXPECT_EQ(std::string(kelvo::py::borrow_refusal_text(BorrowRefusal::kAlreadyBorrowed)),
            "Already borrowed");
  EXPECT_EQ(std::string(kelvo::py::borrow_refusal_text(BorrowRefusal::kAlreadyMutablyBorrowed)),
            "Already mutably borrowed");
}

}  // namespace
