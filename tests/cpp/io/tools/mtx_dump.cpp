// Test tool: reads a Matrix Market file with read_mtx and mtx_entries_to_csc and prints the
// matrix exactly, for comparison with another reader:
//   n <n>
//   col_ptr <n+1 integers>
//   row_idx <nnz integers>
//   values <nnz IEEE-754 bit patterns as unsigned integers>
// or a line "error: <message>" and exit status 1.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/format.hpp"
#include "io/matrix_market.hpp"

namespace {

void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  using kelvo::base::cat;
  if (argc != 2) {
    print("usage: kelvo_mtx_dump FILE\n");
    return 2;
  }
  auto data = kelvo::read_mtx(argv[1]);
  if (!data) {
    print(cat("error: ", data.error().display(), "\n"));
    return 1;
  }
  auto m = kelvo::mtx_entries_to_csc(data->entries, data->n);
  if (!m) {
    print(cat("error: ", m.error().display(), "\n"));
    return 1;
  }
  std::string out = cat("n ", m->n, "\ncol_ptr");
  for (const auto p : m->col_ptr) out += cat(" ", p);
  out += "\nrow_idx";
  for (const auto r : m->row_idx) out += cat(" ", r);
  out += "\nvalues";
  for (const double v : m->values) out += cat(" ", std::bit_cast<std::uint64_t>(v));
  out += "\n";
  print(out);
  return 0;
}
