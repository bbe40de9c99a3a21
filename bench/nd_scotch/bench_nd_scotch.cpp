// The scotch nested dissection against SCOTCH's `gord` program and against our metis nested
// dissection.
//
// `gord` is run as a black-box program: the benchmark writes each graph as a SCOTCH source graph
// file (.grf, base 0, no weights, no self loops), runs `gord <grf> <ord> -Cd -vt` (deterministic,
// timing on standard output) and reads its "T Order" time and its ordering file ("vertex
// position" lines), which it inverts. Our ordering is timed by its own `elapsed_us`, the metis one
// by the wall clock; the rounds alternate ours and gord. nnz(L) (diagonal included) comes from the
// library's elimination tree and column counts of each permutation. Prints a table, then
//   scotch-vs-reference: fill-ratio-geomean=X time-ratio-geomean=Y vs-metis-nd=Z
//   scotch-compress-gain: fill-ratio=U time-ratio=V
// (U, V: with compression against without, on a 3D grid with three unknowns per node).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "bench_fill.hpp"
#include "io/matrix_market.hpp"
#include "metis/metis.hpp"
#include "ordering/ordering_dispatch.hpp"
#include "scotch/scotch.hpp"
#include "sparse/csc_matrix.hpp"

namespace {

using namespace kelvo;
using ordering_core::GraphView;
using Perm = std::vector<std::int32_t>;
namespace fs = std::filesystem;

constexpr int kRounds = 3;

void print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

double geomean(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += std::log(x);
  return v.empty() ? 0.0 : std::exp(s / static_cast<double>(v.size()));
}

// The full symmetric pattern of a graph, each vertex listing itself (as the dispatch passes it).
struct Input {
  std::string name;
  SymmetricPattern pattern;
  std::vector<std::int32_t> xadj;
  std::vector<std::int32_t> adjncy;
};

Input from_lists(std::string name, std::vector<std::vector<std::int32_t>> lists) {
  Input in;
  in.name = std::move(name);
  in.pattern.n = lists.size();
  in.pattern.col_ptr.push_back(0);
  in.xadj.push_back(0);
  for (std::size_t v = 0; v < lists.size(); ++v) {
    auto& l = lists[v];
    l.push_back(static_cast<std::int32_t>(v));
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
    for (std::int32_t u : l) {
      in.pattern.row_idx.push_back(static_cast<std::uint64_t>(u));
      in.adjncy.push_back(u);
    }
    in.pattern.col_ptr.push_back(in.pattern.row_idx.size());
    in.xadj.push_back(static_cast<std::int32_t>(in.adjncy.size()));
  }
  return in;
}

void link(std::vector<std::vector<std::int32_t>>& lists, std::int64_t a, std::int64_t b) {
  lists[static_cast<std::size_t>(a)].push_back(static_cast<std::int32_t>(b));
  lists[static_cast<std::size_t>(b)].push_back(static_cast<std::int32_t>(a));
}

// A kx × ky × kz grid, 7-point stencil (5-point when kz = 1), with `dofs` unknowns per node coupled
// to each other and to every unknown of the neighbouring nodes.
Input grid(int kx, int ky, int kz, int dofs) {
  const std::int64_t nodes = static_cast<std::int64_t>(kx) * ky * kz;
  std::vector<std::vector<std::int32_t>> lists(static_cast<std::size_t>(nodes * dofs));
  auto id = [&](int x, int y, int z) { return (static_cast<std::int64_t>(z) * ky + y) * kx + x; };
  auto couple = [&](std::int64_t u, std::int64_t v) {
    for (int a = 0; a < dofs; ++a)
      for (int b = 0; b < dofs; ++b) link(lists, u * dofs + a, v * dofs + b);
  };
  for (int z = 0; z < kz; ++z)
    for (int y = 0; y < ky; ++y)
      for (int x = 0; x < kx; ++x) {
        const std::int64_t v = id(x, y, z);
        for (int a = 0; a < dofs; ++a)
          for (int b = a + 1; b < dofs; ++b) link(lists, v * dofs + a, v * dofs + b);
        if (x + 1 < kx) couple(v, id(x + 1, y, z));
        if (y + 1 < ky) couple(v, id(x, y + 1, z));
        if (z + 1 < kz) couple(v, id(x, y, z + 1));
      }
  std::string name = kz == 1 ? base::cat("grid2d-", kx, "x", ky) : base::cat("grid3d-", kx, "^3");
  if (dofs > 1) name += base::cat("x", dofs);
  return from_lists(std::move(name), std::move(lists));
}

// Points in the unit square joined when closer than `radius`, from a fixed xorshift stream.
Input geometric(int n, double radius) {
  std::uint64_t s = 0x2545F4914F6CDD1DULL;
  auto unit = [&]() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<double>(s >> 11) * 0x1.0p-53;
  };
  std::vector<double> x(static_cast<std::size_t>(n)), y(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    x[static_cast<std::size_t>(i)] = unit();
    y[static_cast<std::size_t>(i)] = unit();
  }
  const int cells = std::max(1, static_cast<int>(1.0 / radius));
  auto cell = [cells](double t) { return std::min(cells - 1, static_cast<int>(t * cells)); };
  std::vector<std::vector<int>> bucket(static_cast<std::size_t>(cells) * cells);
  for (int i = 0; i < n; ++i) {
    bucket[static_cast<std::size_t>(cell(y[static_cast<std::size_t>(i)]) * cells +
                                    cell(x[static_cast<std::size_t>(i)]))]
        .push_back(i);
  }
  std::vector<std::vector<std::int32_t>> lists(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto si = static_cast<std::size_t>(i);
    const int cx = cell(x[si]), cy = cell(y[si]);
    for (int by = std::max(0, cy - 1); by <= std::min(cells - 1, cy + 1); ++by)
      for (int bx = std::max(0, cx - 1); bx <= std::min(cells - 1, cx + 1); ++bx)
        for (int j : bucket[static_cast<std::size_t>(by * cells + bx)]) {
          const auto sj = static_cast<std::size_t>(j);
          const double dx = x[si] - x[sj], dy = y[si] - y[sj];
          if (i < j && dx * dx + dy * dy < radius * radius) link(lists, i, j);
        }
  }
  return from_lists(base::cat("geometric-", n), std::move(lists));
}

std::optional<Input> load_matrix(const fs::path& path) {
  auto data = read_mtx(path);
  if (!data) return std::nullopt;
  auto m = mtx_entries_to_csc(data->entries, data->n);
  if (!m) return std::nullopt;
  SymmetricPattern p = symmetric_pattern(*m);
  std::vector<std::vector<std::int32_t>> lists(p.n);
  for (std::uint64_t j = 0; j < p.n; ++j)
    for (std::uint64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k)
      lists[j].push_back(static_cast<std::int32_t>(p.row_idx[k]));
  return from_lists(path.stem().string(), std::move(lists));
}

// nnz(L) of the pattern in the order `perm` (position → vertex), diagonal included.
std::uint64_t nnz_l(const Input& in, const Perm& perm) {
  const std::vector<std::uint64_t> counts = bench::column_counts_in_order(in.pattern, perm);
  std::uint64_t sum = 0;
  for (std::uint64_t c : counts) sum += c;
  return sum;
}

bool is_permutation(const Perm& p, std::size_t n) {
  if (p.size() != n) return false;
  std::vector<bool> seen(n, false);
  for (std::int32_t v : p) {
    const auto sv = static_cast<std::size_t>(v);
    if (v < 0 || sv >= n || seen[sv]) return false;
    seen[sv] = true;
  }
  return true;
}

struct Run {
  Perm perm;
  double seconds = 1e300;  ///< best of the rounds
  bool ok = false;
};

void run_scotch(const Input& in, const scotch::ScotchOptions& o, Run& out) {
  const auto view = GraphView::create(in.pattern.n, in.xadj, in.adjncy);
  auto r = scotch::order_scotch(*view, o);
  if (!r) return;
  out.ok = true;
  out.seconds = std::min(out.seconds, static_cast<double>(r->elapsed_us) * 1e-6);
  out.perm = std::move(r->perm);
}

void run_metis(const Input& in, Run& out) {
  const auto view = GraphView::create(in.pattern.n, in.xadj, in.adjncy);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = metis::order_metis(*view);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) return;
  out.ok = true;
  out.seconds = std::min(out.seconds, s);
  out.perm = std::move(*r);
}

// The graph as a SCOTCH source graph file: version 0, "n arcs", base 0 and no weights, then one
// line per vertex with its degree and neighbours (self loops left out).
void write_grf(const Input& in, const fs::path& file) {
  std::string text;
  std::uint64_t arcs = 0;
  for (std::uint64_t v = 0; v < in.pattern.n; ++v)
    for (auto k = in.xadj[v]; k < in.xadj[v + 1]; ++k)
      arcs += in.adjncy[static_cast<std::size_t>(k)] != static_cast<std::int32_t>(v);
  text += base::cat("0\n", in.pattern.n, " ", arcs, "\n0 000\n");
  for (std::uint64_t v = 0; v < in.pattern.n; ++v) {
    std::string line;
    std::uint64_t degree = 0;
    for (auto k = in.xadj[v]; k < in.xadj[v + 1]; ++k) {
      const std::int32_t u = in.adjncy[static_cast<std::size_t>(k)];
      if (u == static_cast<std::int32_t>(v)) continue;
      line += base::cat(" ", u);
      ++degree;
    }
    text += base::cat(degree, line, "\n");
  }
  std::ofstream(file) << text;
}

// One gord run: its "T Order" seconds and the permutation from its ordering file.
void run_gord(const Input& in, const fs::path& grf, const fs::path& ord, Run& out) {
  const std::string cmd =
      base::cat("gord ", grf.string(), " ", ord.string(), " -Cd -vt 2>/dev/null");
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return;
  std::string log;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) log += buf;
  if (pclose(pipe) != 0) return;
  std::istringstream lines(log);
  std::string tag, what;
  double seconds = -1.0;
  while (lines >> tag >> what) {
    double s = 0.0;
    if (lines >> s && tag == "T" && what == "Order") seconds = s;
  }
  std::ifstream f(ord);
  std::uint64_t count = 0;
  if (!(f >> count) || count != in.pattern.n || seconds < 0.0) return;
  Perm perm(count, -1);
  for (std::uint64_t k = 0; k < count; ++k) {
    std::int64_t vertex = 0, position = 0;
    if (!(f >> vertex >> position) || position < 0 || static_cast<std::uint64_t>(position) >= count)
      return;
    perm[static_cast<std::size_t>(position)] = static_cast<std::int32_t>(vertex);
  }
  if (!is_permutation(perm, count)) return;
  out.ok = true;
  out.seconds = std::min(out.seconds, seconds);
  out.perm = std::move(perm);
}

std::string ratio_text(double r) { return r > 0.0 ? base::fixed(r, 3) : std::string("n/a"); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<Input> inputs;
  if (argc > 1 && argv[1][0] != '\0' && fs::is_directory(argv[1])) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(argv[1]))
      if (entry.path().extension() == ".mtx") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      if (auto in = load_matrix(f))
        inputs.push_back(std::move(*in));
      else
        print(base::cat("skip ", f.filename().string(), "\n"));
    }
  }
  inputs.push_back(grid(300, 300, 1, 1));
  inputs.push_back(grid(40, 40, 40, 1));
  inputs.push_back(geometric(100000, 0.006));
  inputs.push_back(grid(25, 25, 25, 3));

  const fs::path dir = fs::temp_directory_path() / base::cat("kelvo-nd-scotch-", getpid());
  fs::create_directories(dir);
  const scotch::ScotchOptions options = dispatch_scotch_options();

  print(base::cat(pad("graph", 22), pad("n", 9), pad("nnzL-scotch", 13), pad("nnzL-gord", 13),
                  pad("nnzL-metis", 13), pad("ms-scotch", 11), pad("ms-gord", 11), pad("fill", 8),
                  pad("time", 8), "vs-metis\n"));
  std::vector<double> fill_ratios, time_ratios, metis_ratios;
  for (const Input& in : inputs) {
    if (in.pattern.n == 0) continue;
    const fs::path grf = dir / "graph.grf", ord = dir / "graph.ord";
    write_grf(in, grf);
    Run ours, gord, nd;
    for (int round = 0; round < kRounds; ++round) {
      run_scotch(in, options, ours);
      run_gord(in, grf, ord, gord);
    }
    run_metis(in, nd);
    const std::size_t n = in.pattern.n;
    const std::uint64_t fo = ours.ok && is_permutation(ours.perm, n) ? nnz_l(in, ours.perm) : 0;
    const std::uint64_t fg = gord.ok ? nnz_l(in, gord.perm) : 0;
    const std::uint64_t fm = nd.ok && is_permutation(nd.perm, n) ? nnz_l(in, nd.perm) : 0;
    double fill = 0.0, time = 0.0, vs = 0.0;
    if (fo > 0 && fg > 0) {
      fill = static_cast<double>(fo) / static_cast<double>(fg);
      fill_ratios.push_back(fill);
      if (gord.seconds > 0.0 && ours.seconds > 0.0) {
        time = ours.seconds / gord.seconds;
        time_ratios.push_back(time);
      }
    }
    if (fo > 0 && fm > 0) {
      vs = static_cast<double>(fo) / static_cast<double>(fm);
      metis_ratios.push_back(vs);
    }
    print(base::cat(pad(in.name, 22), pad(base::cat(n), 9), pad(base::cat(fo), 13),
                    pad(base::cat(fg), 13), pad(base::cat(fm), 13),
                    pad(ours.ok ? base::fixed(ours.seconds * 1e3, 1) : "n/a", 11),
                    pad(gord.ok ? base::fixed(gord.seconds * 1e3, 1) : "n/a", 11),
                    pad(ratio_text(fill), 8), pad(ratio_text(time), 8), ratio_text(vs), "\n"));
  }
  fs::remove_all(dir);
  print(base::cat("scotch-vs-reference: fill-ratio-geomean=", ratio_text(geomean(fill_ratios)),
                  " time-ratio-geomean=", ratio_text(geomean(time_ratios)),
                  " vs-metis-nd=", ratio_text(geomean(metis_ratios)), "\n"));

  // Compression on and off on the grid with three unknowns per node, rounds alternating.
  const Input& three = inputs.back();
  scotch::ScotchOptions off = options;
  off.compress = false;
  Run on_run, off_run;
  for (int round = 0; round < kRounds; ++round) {
    run_scotch(three, options, on_run);
    run_scotch(three, off, off_run);
  }
  double u = 0.0, v = 0.0;
  if (on_run.ok && off_run.ok) {
    u = static_cast<double>(nnz_l(three, on_run.perm)) /
        static_cast<double>(nnz_l(three, off_run.perm));
    v = on_run.seconds / off_run.seconds;
  }
  print(base::cat("scotch-compress-gain: fill-ratio=", ratio_text(u), " time-ratio=", ratio_text(v),
                  "\n"));
  return 0;
}
