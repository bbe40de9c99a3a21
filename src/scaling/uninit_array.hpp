// Storage for the matching's large work arrays (cost graph, per-row and per-column state).
//
// Elements constructed without a value are left uninitialized, so that an array that is written
// in full before it is read is not cleared first: on arrays of hundreds of megabytes the clearing
// pass costs as much as the writes that follow it.
#pragma once

#include <vector>

#include "base/uninit_allocator.hpp"

namespace kelvo {

/// A vector whose `resize` leaves new trivially constructible elements uninitialized;
/// `assign(count, value)` fills as usual.
template <typename T>
using UninitArray = std::vector<T, base::UninitAllocator<T>>;

}  // namespace kelvo
