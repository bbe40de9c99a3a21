// The cold stops of failed equality preconditions of the kernels.
#include "dense/kernels/kernel_stop.hpp"

#include "base/format.hpp"
#include "base/require.hpp"

namespace kelvo {

void stop_unequal(std::string_view message, std::uint64_t left, std::uint64_t right) {
  base::stop(base::cat(message, " (left: ", left, ", right: ", right, ")"));
}

void stop_unequal(std::string_view kernel, std::string_view text, std::uint64_t left,
                  std::uint64_t right) {
  stop_unequal(base::cat(kernel, ": ", text), left, right);
}

}  // namespace kelvo
