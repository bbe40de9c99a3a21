/*
 * Guards access to the stored error and renders a status as text; the fatal case reads its error
 * through the same guard.
 */
#include "numeric/factor_status.hpp"

#include "base/format.hpp"
#include "base/require.hpp"

namespace kelvo {

const CoreError& FactorStatus::error() const {
  // Only `fatal_error` fills `error_`, so this check stops before an empty optional is
  // dereferenced.
  KELVO_REQUIRE(error_.has_value(), "FactorStatus::error: the status carries no error");
  return *error_;
}

std::string FactorStatus::debug() const {
  switch (kind_) {
    case Kind::Success: return "Success";
    case Kind::Singular: return "Singular";
    case Kind::WrongInertia:
      return base::cat("WrongInertia { actual: ", actual_.debug(),
                       ", expected: ", expected_.debug(), " }");
    case Kind::FatalError: return base::cat("FatalError(", error().debug(), ")");
  }
  return {};
}

}  // namespace kelvo
