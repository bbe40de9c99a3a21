// Validation of the front settings where they are built.
#include "dense/front/front_types.hpp"

#include "base/format.hpp"

namespace kelvo {

Result<void> check_front_params(const FrontParams& params) {
  if (params.panel_width > MAX_N_ELIM) {
    return fail(CoreError::invalid_input(
        base::cat("panel_width must be at most ", MAX_N_ELIM, ", got ", params.panel_width)));
  }
  return {};
}

}  // namespace kelvo
