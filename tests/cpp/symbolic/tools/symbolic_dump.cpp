// Test tool: reads a Matrix Market file, runs the symbolic analysis with the given ordering
// ("amd" or "amf") and the default options, and prints what a symbolic snapshot shows, for
// comparison with the Python module's `analyze`:
//   n <n>
//   perm <n integers>
//   perm_inv <n integers>
//   col_counts <n integers>
//   etree_parent <n integers, -1 for a root>
//   num_supernodes <integer>
//   factor_nnz_estimate <integer>
//   peak_contrib_bytes <integer>
// or a line "error: <message>" and exit status 1.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "support/mtx_tool.hpp"
#include "symbolic/pipeline.hpp"

namespace {

using kelvo::base::cat;
using kelvo::test::print_stdout;

std::string line(std::string_view name, std::span<const std::uint64_t> values) {
  std::string out(name);
  for (const auto v : values) out += cat(" ", v);
  return out + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view ordering = argc == 3 ? argv[2] : "";
  if (ordering != "amd" && ordering != "amf") {
    print_stdout("usage: kelvo_symbolic_dump FILE amd|amf\n");
    return 2;
  }
  const auto m = kelvo::test::read_mtx_for_tool(argv[1]);
  if (!m) return 1;
  const kelvo::OrderingMethod method(ordering == "amd" ? kelvo::OrderingKind::Amd
                                                       : kelvo::OrderingKind::Amf);
  auto s = kelvo::symbolic_factorize_with_method(*m, kelvo::SymbolicOptions{}, method);
  if (!s) {
    print_stdout(cat("error: ", s.error().display(), "\n"));
    return 1;
  }
  std::string out = cat("n ", s->n, "\n");
  out += line("perm", s->perm);
  out += line("perm_inv", s->perm_inv);
  out += line("col_counts", s->col_counts);
  out += "etree_parent";
  for (const auto p : s->etree.parent) {
    out += p == kelvo::kNoParent ? std::string(" -1") : cat(" ", p);
  }
  out += cat("\nnum_supernodes ", s->num_supernodes(), "\nfactor_nnz_estimate ",
             s->factor_nnz_estimate, "\npeak_contrib_bytes ", s->peak_contrib_bytes, "\n");
  print_stdout(out);
  return 0;
}
