/*
 * Builds the core's error values and turns them into text. Each factory tags a CoreError with its
 * kind and fills just the slots that kind uses; the numeric slots are shared, so the same one
 * holds an expected dimension, a column or a supernode. The two text forms and the equality test
 * read those slots back, with the kind deciding what each number means. A new kind therefore needs
 * a factory, a name and a case in both text switches, all agreeing on the slot order.
 */
#include "error.hpp"

#include <bit>

#include "base/format.hpp"

namespace kelvo {

CoreError CoreError::numerically_rank_deficient() {
  return CoreError(CoreErrorKind::NumericallyRankDeficient);
}

// The message is taken by value and moved in, so a caller passing a temporary pays for no copy of
// the text.
CoreError CoreError::invalid_input(std::string message) {
  CoreError e(CoreErrorKind::InvalidInput);
  e.text_ = std::move(message);
  return e;
}

CoreError CoreError::dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
  CoreError e(CoreErrorKind::DimensionMismatch);
  e.a_ = expected;
  e.b_ = got;
  return e;
}

CoreError CoreError::io_error(std::string message) {
  CoreError e(CoreErrorKind::IoError);
  e.text_ = std::move(message);
  return e;
}

CoreError CoreError::no_factor() { return CoreError(CoreErrorKind::NoFactor); }

CoreError CoreError::sqd_contract_violated(std::uint64_t column, double pivot) {
  CoreError e(CoreErrorKind::SqdContractViolated);
  e.a_ = column;
  e.pivot_ = pivot;
  return e;
}

// The order supernode, required, capacity must match the accessors and both text forms: arguments
// (5, 12, 8) print in the debugging form as "DelayBudgetExceeded { supernode: 5, required: 12,
// capacity: 8 }".
CoreError CoreError::delay_budget_exceeded(std::uint64_t supernode, std::uint64_t required,
                                           std::uint64_t capacity) {
  CoreError e(CoreErrorKind::DelayBudgetExceeded);
  e.a_ = supernode;
  e.b_ = required;
  e.c_ = capacity;
  return e;
}

CoreError CoreError::singular_basis(std::uint64_t column) {
  CoreError e(CoreErrorKind::SingularBasis);
  e.a_ = column;
  return e;
}

CoreError CoreError::needs_refactor() { return CoreError(CoreErrorKind::NeedsRefactor); }

const char* kind_name(CoreErrorKind kind) noexcept {
  switch (kind) {
    case CoreErrorKind::NumericallyRankDeficient: return "NumericallyRankDeficient";
    case CoreErrorKind::InvalidInput: return "InvalidInput";
    case CoreErrorKind::DimensionMismatch: return "DimensionMismatch";
    case CoreErrorKind::IoError: return "IoError";
    case CoreErrorKind::NoFactor: return "NoFactor";
    case CoreErrorKind::SqdContractViolated: return "SqdContractViolated";
    case CoreErrorKind::DelayBudgetExceeded: return "DelayBudgetExceeded";
    case CoreErrorKind::SingularBasis: return "SingularBasis";
    case CoreErrorKind::NeedsRefactor: return "NeedsRefactor";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. The empty string
  // keeps the result non-null, which debug() relies on when it builds a std::string from it.
  return "";
}

// Caller text goes in unescaped here, unlike in debug(), so a line feed in it reaches the message
// as it is.
std::string CoreError::display() const {
  using base::cat;
  switch (kind_) {
    case CoreErrorKind::NumericallyRankDeficient: return "matrix is numerically rank-deficient";
    case CoreErrorKind::InvalidInput: return cat("invalid input: ", text_);
    case CoreErrorKind::DimensionMismatch:
      return cat("dimension mismatch: expected ", a_, ", got ", b_);
    case CoreErrorKind::IoError: return cat("I/O error: ", text_);
    case CoreErrorKind::NoFactor: return "no factorization available; call Solver::factor() first";
    case CoreErrorKind::SqdContractViolated:
      return cat("SQD contract violated at column ", a_, ": pivot = ", pivot_,
                 " fails the diagonal-LDL^T stability bound (near-zero pivot or L-column growth "
                 "above 1/sqrt(EPS))");
    case CoreErrorKind::DelayBudgetExceeded:
      return cat("delayed-pivot budget exceeded at supernode ", a_, ": required ", b_,
                 " delayed columns, capacity ", c_, " (issue #55)");
    case CoreErrorKind::SingularBasis:
      return cat("LU basis is numerically singular at column ", a_);
    case CoreErrorKind::NeedsRefactor:
      return "LU basis update budget exceeded; refactor required (issue #81)";
  }
  return "";
}

std::string CoreError::debug() const {
  std::string out = kind_name(kind_);
  switch (kind_) {
    case CoreErrorKind::NumericallyRankDeficient:
    case CoreErrorKind::NoFactor:
    // These kinds carry no data, so the bare name is their whole form.
    case CoreErrorKind::NeedsRefactor: break;
    case CoreErrorKind::InvalidInput:
    case CoreErrorKind::IoError:
      out.push_back('(');
      base::append_debug_text(out, text_);
      out.push_back(')');
      break;
    case CoreErrorKind::DimensionMismatch:
      out += base::cat(" { expected: ", a_, ", got: ", b_, " }");
      break;
    case CoreErrorKind::SqdContractViolated:
      out += base::cat(" { column: ", a_, ", pivot: ");
      base::append_debug(out, pivot_);
      out += " }";
      break;
    case CoreErrorKind::DelayBudgetExceeded:
      out += base::cat(" { supernode: ", a_, ", required: ", b_, ", capacity: ", c_, " }");
      break;
    case CoreErrorKind::SingularBasis: out += base::cat(" { column: ", a_, " }"); break;
  }
  return out;
}

bool operator==(const CoreError& x, const CoreError& y) noexcept {
  // Comparing every slot is sound because the ones a kind leaves unused keep their defaults. The
  // pivot's bits are compared since == would make an error holding a NaN unequal to itself; in
  // return, 0.0 and -0.0 differ, and two NaNs match only with identical bits.
  return x.kind_ == y.kind_ && x.text_ == y.text_ && x.a_ == y.a_ && x.b_ == y.b_ && x.c_ == y.c_ &&
         std::bit_cast<std::uint64_t>(x.pivot_) == std::bit_cast<std::uint64_t>(y.pivot_);
}

}  // namespace kelvo
