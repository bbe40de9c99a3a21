// Display and debugging forms of `OrderingError`.
#include "ordering-core/ordering_error.hpp"

#include "base/format.hpp"

namespace kelvo::ordering_core {

// The switch has no default, so a compiler that warns about unhandled enumerators can flag it when
// a kind is added.
std::string OrderingError::display() const {
  switch (kind_) {
    case OrderingErrorKind::MalformedInput: return "ordering input failed structural validation";
    case OrderingErrorKind::NonSymmetric:
      return "ordering input pattern was not structurally symmetric";
    case OrderingErrorKind::IndexOverflow: return "ordering workspace exceeded i32::MAX";
    case OrderingErrorKind::DisconnectedGraph: return "ordering input graph is disconnected";
    // With an empty text the message ends in the colon and space.
    case OrderingErrorKind::Internal: return base::cat("ordering internal error: ", text_);
  }
  // Reached only for a value outside the five kinds, which no factory produces; it keeps control
  // from running off the end.
  return {};
}

std::string OrderingError::debug() const {
  switch (kind_) {
    case OrderingErrorKind::MalformedInput: return "MalformedInput";
    case OrderingErrorKind::NonSymmetric: return "NonSymmetric";
    case OrderingErrorKind::IndexOverflow: return "IndexOverflow";
    case OrderingErrorKind::DisconnectedGraph: return "DisconnectedGraph";
    case OrderingErrorKind::Internal: {
      std::string out = "Internal(";
      // Only the parentheses are added here, so the quotes in `Internal("text")` come from this
      // call.
      base::append_debug_text(out, text_);
      out.push_back(')');
      return out;
    }
  }
  return {};
}

}  // namespace kelvo::ordering_core
