// AVX2-compiled access to the tail table for the tests, through plain arrays so that the test
// code itself stays baseline. No standard-library or test-framework header is included here.
#include <cstddef>

#include "processor/tail_table.hpp"

namespace kelvo::test {

void tail_load_into(std::size_t n_doubles, const double* p, double out[4]) {
  _mm256_storeu_pd(out, tail_entry(n_doubles).load(p));
}

// Loads a register full of `fill` first, so that a store of fewer lanes has non-zero lanes to
// leave behind.
void tail_store_from(std::size_t n_doubles, double* p, double fill) {
  tail_entry(n_doubles).store(p, _mm256_set1_pd(fill));
}

}  // namespace kelvo::test
