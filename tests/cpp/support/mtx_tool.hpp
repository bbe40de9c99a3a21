// What the test tools that read a Matrix Market file share: the file read into a CscMatrix, or the
// line "error: <message>" printed on standard output for the Python test that drives the tool.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "base/format.hpp"
#include "io/matrix_market.hpp"

namespace kelvo::test {

inline void print_stdout(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

/// The matrix of the file at `path`, or nothing after printing the error line.
inline std::optional<CscMatrix> read_mtx_for_tool(const char* path) {
  auto data = read_mtx(path);
  if (!data) {
    print_stdout(base::cat("error: ", data.error().display(), "\n"));
    return std::nullopt;
  }
  auto m = mtx_entries_to_csc(data->entries, data->n);
  if (!m) {
    print_stdout(base::cat("error: ", m.error().display(), "\n"));
    return std::nullopt;
  }
  return std::move(*m);
}

}  // namespace kelvo::test
