// The stop of a kernel whose equality precondition failed: the kernel's message followed by the
// two compared values, "(left: 3, right: 4)". Out of line and cold, so that the checking kernel
// carries only a predicted branch and builds no text unless it stops.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvo {

[[noreturn, gnu::cold, gnu::noinline]] void stop_unequal(std::string_view message,
                                                         std::uint64_t left, std::uint64_t right);

/// The same with the message "<kernel>: <text>".
[[noreturn, gnu::cold, gnu::noinline]] void stop_unequal(std::string_view kernel,
                                                         std::string_view text, std::uint64_t left,
                                                         std::uint64_t right);

/// Stops with `message` and both values unless left == right.
inline void require_equal(std::uint64_t left, std::uint64_t right, std::string_view message) {
  if (left != right) [[unlikely]] {
    stop_unequal(message, left, right);
  }
}

/// Stops with "<kernel>: <text>" and both values unless left == right.
inline void require_equal(std::uint64_t left, std::uint64_t right, std::string_view kernel,
                          std::string_view text) {
  if (left != right) [[unlikely]] {
    stop_unequal(kernel, text, left, right);
  }
}

}  // namespace kelvo
