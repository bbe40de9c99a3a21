/*
 * Pins down the exact text of CoreError in its two printed forms. Each test pairs errors built by
 * the factory functions with the strings expected of display(), a readable sentence, or debug(),
 * which shows the variant and its fields. The two forms print doubles differently: display()
 * writes them positionally, while debug() changes to an exponent for large and small magnitudes.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelvo {
namespace {

// An empty message still leaves the prefix with its colon and trailing space. The pivot 1e-20 is
// written out as 19 zeros after the point and a 1.
TEST(CoreError, DisplayForms) {
  struct Case {
    CoreError e;
    const char* text;
  } cases[] = {
      {CoreError::numerically_rank_deficient(), "matrix is numerically rank-deficient"},
      {CoreError::invalid_input(""), "invalid input: "},
      {CoreError::invalid_input("col_ptr[n] != nnz"), "invalid input: col_ptr[n] != nnz"},
      {CoreError::dimension_mismatch(3, 4), "dimension mismatch: expected 3, got 4"},
      {CoreError::io_error("x: empty file"), "I/O error: x: empty file"},
      {CoreError::no_factor(), "no factorization available; call Solver::factor() first"},
      {CoreError::sqd_contract_violated(7, 1e-20),
       "SQD contract violated at column 7: pivot = 0.00000000000000000001 fails the "
       "diagonal-LDL^T stability bound (near-zero pivot or L-column growth above 1/sqrt(EPS))"},
      {CoreError::delay_budget_exceeded(12, 40, 32),
       "delayed-pivot budget exceeded at supernode 12: required 40 delayed columns, capacity 32 "
       "(issue #55)"},
      {CoreError::singular_basis(5), "LU basis is numerically singular at column 5"},
      {CoreError::needs_refactor(),
       "LU basis update budget exceeded; refactor required (issue #81)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

// The fewest digits that identify the double are padded with zeros to their place. The double
// nearest 1e23 lies slightly below it, yet the digit 1 is enough, so 1 and 23 zeros appear.
TEST(CoreError, PivotDisplayIsShortestPositional) {
  struct Case {
    double pivot;
    const char* shown;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {0.5, "0.5"},
      {1e23, "100000000000000000000000"},
      {-1.5e-5, "-0.000015"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},

  };
  for (const auto& c : cases) {
    const std::string s = CoreError::sqd_contract_violated(0, c.pivot).display();
    // The words on both sides make the match exact: an output of 0.50 would not contain "pivot =
    // 0.5 fails".
    EXPECT_NE(s.find(std::string("pivot = ") + c.shown + " fails"), std::string::npos) << s;
  }
  // The smallest subnormal: a point, 323 zeros and a five.
  const std::string tiny = "0." + std::string(323, '0') + "5";
  // The literal rounds to 2^-1074, about 4.94e-324, whose shortest form is a 5 at decimal place
  // 324.
  const std::string s = CoreError::sqd_contract_violated(0, 5e-324).display();
  EXPECT_NE(s.find("pivot = " + tiny + " fails"), std::string::npos) << s;
}

// Pivots show a ".0" or an exponent: 1e-4 stays 0.0001, while 1.5e-5 and 1e16 take the exponent.
// Control characters in messages are escaped, U+0085 included, but the two bytes of é pass
// through. The message with an embedded NUL needs its explicit length of 7, since a plain C string
// would end after the carriage return.
TEST(CoreError, DebugForms) {
  struct Case {
    CoreError e;
    const char* text;
  } cases[] = {
      {CoreError::numerically_rank_deficient(), "NumericallyRankDeficient"},
      {CoreError::no_factor(), "NoFactor"},
      {CoreError::needs_refactor(), "NeedsRefactor"},
      {CoreError::invalid_input("col_ptr[n] != nnz"), "InvalidInput(\"col_ptr[n] != nnz\")"},
      {CoreError::io_error("a\"b\\c\nd\te\x01"), "IoError(\"a\\\"b\\\\c\\nd\\te\\u{1}\")"},
      {CoreError::dimension_mismatch(3, 4), "DimensionMismatch { expected: 3, got: 4 }"},
      {CoreError::delay_budget_exceeded(12, 40, 32),
       "DelayBudgetExceeded { supernode: 12, required: 40, capacity: 32 }"},
      {CoreError::sqd_contract_violated(1, 1e-20),
       "SqdContractViolated { column: 1, pivot: 1e-20 }"},
      {CoreError::sqd_contract_violated(1, 2.0), "SqdContractViolated { column: 1, pivot: 2.0 }"},
      {CoreError::sqd_contract_violated(1, 1e16), "SqdContractViolated { column: 1, pivot: 1e16 }"},
      {CoreError::sqd_contract_violated(1, 1.5e-5),
       "SqdContractViolated { column: 1, pivot: 1.5e-5 }"},
      {CoreError::sqd_contract_violated(1, 1e-4),
       "SqdContractViolated { column: 1, pivot: 0.0001 }"},
      {CoreError::sqd_contract_violated(1, -0.0), "SqdContractViolated { column: 1, pivot: -0.0 }"},
      {CoreError::sqd_contract_violated(1, 1e23), "SqdContractViolated { column: 1, pivot: 1e23 }"},
      {CoreError::sqd_contract_violated(1, 5e-324),
       "SqdContractViolated { column: 1, pivot: 5e-324 }"},
      {CoreError::sqd_contract_violated(1, -std::numeric_limits<double>::infinity()),
       "SqdContractViolated { column: 1, pivot: -inf }"},
      {CoreError::io_error(std::string("\r\0\x7f\xc2\x85\xc3\xa9", 7)),
       "IoError(\"\\r\\0\\u{7f}\\u{85}\xc3\xa9\")"},
      {CoreError::singular_basis(9), "SingularBasis { column: 9 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.debug(), c.text);
}

}  // namespace
}  // namespace kelvo
