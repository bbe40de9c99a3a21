// The run-time borrow count of the module's mutable objects, free of any Python type so that its
// rules are tested without an interpreter.
//
// A method that changes an object holds it exclusively; every other use holds it shared. The count
// is held for the whole call, also while the interpreter lock is released around a long library
// call, so that a second thread cannot change a matrix that an analysis is reading. The count is
// only ever changed with the interpreter lock held, so it needs no atomics.
#pragma once

#include <cstdint>
#include <limits>

namespace kelvo::py {

/// What stands in the way of a borrow; kNone when it is granted.
enum class BorrowRefusal : std::uint8_t {
  kNone,
  kAlreadyBorrowed,         ///< exclusive wanted, but the object is in use
  kAlreadyMutablyBorrowed,  ///< shared wanted, but the object is held exclusively
};

/// The messages of the RuntimeError a refused borrow raises.
inline const char* borrow_refusal_text(BorrowRefusal refusal) noexcept {
  return refusal == BorrowRefusal::kAlreadyBorrowed ? "Already borrowed"
                                                    : "Already mutably borrowed";
}

class BorrowState {
 public:
  BorrowRefusal acquire_shared() noexcept {
    if (count_ == kExclusive) return BorrowRefusal::kAlreadyMutablyBorrowed;
    ++count_;
    return BorrowRefusal::kNone;
  }
  void release_shared() noexcept { --count_; }
  BorrowRefusal acquire_exclusive() noexcept {
    if (count_ != 0) return BorrowRefusal::kAlreadyBorrowed;
    count_ = kExclusive;
    return BorrowRefusal::kNone;
  }
  void release_exclusive() noexcept { count_ = 0; }

 private:
  /// The count of an exclusive hold; shared holds count up from 0 and never reach it.
  static constexpr std::uint64_t kExclusive = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t count_ = 0;
};

}  // namespace kelvo::py
