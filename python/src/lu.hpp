// The object behind the Python LuMatrix: one library matrix and its borrow count.
//
// A LuMatrix never changes after it is built, so every use holds it shared; LuFactor holds the
// matrix it is given shared while it factors it, also with the interpreter lock released.
#pragma once

#include "borrow.hpp"
#include "lu/lu_matrix.hpp"

namespace kelvo::py {

struct LuMatrixObject {
  /// Valid by the library's rules: the constructors check them all.
  LuMatrix matrix;
  BorrowState borrow;
};

}  // namespace kelvo::py
