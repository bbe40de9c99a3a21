// The stop for broken internal preconditions.
//
// A precondition that a caller was obliged to meet (a slice of the right length, an index in range)
// is checked with KELVO_REQUIRE. When it fails, the operation stops with a `Stop` exception whose
// message begins with the operation's name ("axpy_minus_unroll4: dst and src length mismatch").
// The message expression is evaluated only on failure, so it may build text freely; the throw sits
// in one out-of-line cold function so that hot code carries only a predicted branch.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo::base {

/// A broken internal precondition. Derived from std::logic_error: it reports a bug in a caller,
/// never an expected outcome. The C interface and the Python module catch it at their boundary.
class Stop : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn, gnu::cold, gnu::noinline]] inline void stop(std::string_view message) {
  throw Stop(std::string(message));
}

}  // namespace kelvo::base

#define KELVO_REQUIRE(cond, message)  \
  do {                                \
    if (!(cond)) [[unlikely]] {       \
      ::kelvo::base::stop((message)); \
    }                                 \
  } while (false)
