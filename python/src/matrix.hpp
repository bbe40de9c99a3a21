// The object behind the Python CscMatrix: one library matrix and its borrow count.
//
// Other families take a CscMatrix argument with
//   auto& a = to_object<CscMatrixObject>(obj, "a", "CscMatrix");
//   SharedBorrow hold(a.borrow);
// and then read a.matrix (also with the interpreter lock released) while `hold` lives.
#pragma once

#include "borrow.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo::py {

struct CscMatrixObject {
  /// Always valid by the library's rules: every builder checks what the library assumes.
  CscMatrix matrix;
  /// set_values holds it exclusively, every other use shared.
  BorrowState borrow;
};

}  // namespace kelvo::py
