// Writes one line of diagnostics to standard error with a single write, so that lines written by
// concurrent threads never interleave within a line. Nothing else of the library prints.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kelvo::base {

inline void write_stderr(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t w = ::write(2, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: diagnostics are best effort
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace kelvo::base
