// Debug texts of the symbolic analysis options.
#include "symbolic/symbolic_types.hpp"

namespace kelvo {

std::string_view debug_text(OrderingPreprocess preprocess) noexcept {
  switch (preprocess) {
    case OrderingPreprocess::None: return "None";
    case OrderingPreprocess::LdltCompress: return "LdltCompress";
    case OrderingPreprocess::Auto: return "Auto";
  }
  return "Auto";
}

}  // namespace kelvo
