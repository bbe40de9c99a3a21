// The symmetric sparse matrix of kelvo's C++ face and the Matrix Market reader.
//
// `CscMatrix` holds the lower triangle in compressed columns; build one with
// `CscMatrix::from_triplet` or fill its fields and check them with `CscMatrix::validate`.
// `read_mtx` reads a coordinate, real, symmetric Matrix Market file and `mtx_entries_to_csc`
// turns its entries into a `CscMatrix`.
#pragma once

#include "error.hpp"              // IWYU pragma: export
#include "io/matrix_market.hpp"   // IWYU pragma: export
#include "sparse/csc_matrix.hpp"  // IWYU pragma: export
