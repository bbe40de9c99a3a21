// Test tool: reads a Matrix Market file with read_mtx and mtx_entries_to_csc and prints the
// matrix exactly, for comparison with another reader:
//   n <n>
//   col_ptr <n+1 integers>
//   row_idx <nnz integers>
//   values <nnz IEEE-754 bit patterns as unsigned integers>
// or a line "error: <message>" and exit status 1.
#include <bit>
#include <cstdint>
#include <string>

#include "base/format.hpp"
#include "support/mtx_tool.hpp"

int main(int argc, char** argv) {
  using kelvo::base::cat;
  using kelvo::test::print_stdout;
  if (argc != 2) {
    print_stdout("usage: kelvo_mtx_dump FILE\n");
    return 2;
  }
  const auto m = kelvo::test::read_mtx_for_tool(argv[1]);
  if (!m) return 1;
  std::string out = cat("n ", m->n, "\ncol_ptr");
  for (const auto p : m->col_ptr) out += cat(" ", p);
  out += "\nrow_idx";
  for (const auto r : m->row_idx) out += cat(" ", r);
  out += "\nvalues";
  for (const double v : m->values) out += cat(" ", std::bit_cast<std::uint64_t>(v));
  out += "\n";
  print_stdout(out);
  return 0;
}
