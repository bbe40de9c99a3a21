// The metis ordering against METIS's ndmetis program.
//
// Each graph (generated, or the full pattern of a Matrix Market file) is ordered by our
// `order_metis_with` and by ndmetis, which reads a graph file written here (1-based, header
// "n m", no self loops) and writes `<file>.iperm` (vertex → position), inverted here. Both
// permutations are measured the same way, by the column counts of the library's symbolic
// analysis: nnz(L) = Σ c_j and flops = Σ c_j² (c_j counts the diagonal). Times alternate between
// the two, round by round; ours is the ordering's own elapsed time, ndmetis's the time it reports
// on its "METIS time" line (reading and writing files excluded on both sides). Prints a table,
// then
//   nd-vs-metis: fill-ratio-geomean=X flops-ratio-geomean=Y worst-fill=Z time-ratio-geomean=W
//   nd-vs-amd-3d: fill-ratio=U flops-ratio=V   (40^3 7-point grid, ND over AMD)
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "bench_fill.hpp"
#include "io/matrix_market.hpp"
#include "metis/metis.hpp"
#include "metis/random.hpp"
#include "ordering-core/amd.hpp"
#include "sparse/csc_matrix.hpp"

namespace {

using namespace kelvo;
namespace fs = std::filesystem;

struct Input {
  std::string name;
  /// Full pattern, both triangles and the diagonal, rows ascending.
  SymmetricPattern pattern;
};

void print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// The full pattern of undirected edges (each pair once or more, no loops) with the diagonal.
SymmetricPattern pattern_of(std::uint64_t n,
                            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
  std::vector<std::uint64_t> deg(n + 1, 1);
  for (auto [a, b] : edges) {
    ++deg[a + 1];
    ++deg[b + 1];
  }
  SymmetricPattern p;
  p.n = n;
  p.col_ptr.assign(n + 1, 0);
  for (std::uint64_t v = 0; v < n; ++v) p.col_ptr[v + 1] = p.col_ptr[v] + deg[v + 1];
  std::vector<std::uint64_t> fill(p.col_ptr.begin(), p.col_ptr.end() - 1);
  p.row_idx.resize(p.col_ptr[n]);
  for (std::uint64_t v = 0; v < n; ++v) p.row_idx[fill[v]++] = v;
  for (auto [a, b] : edges) {
    p.row_idx[fill[a]++] = b;
    p.row_idx[fill[b]++] = a;
  }
  // Sort and deduplicate each column.
  std::uint64_t out = 0;
  std::uint64_t begin = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::uint64_t end = p.col_ptr[v + 1];
    std::sort(p.row_idx.begin() + static_cast<std::ptrdiff_t>(begin),
              p.row_idx.begin() + static_cast<std::ptrdiff_t>(end));
    const std::uint64_t start = out;
    for (std::uint64_t q = begin; q < end; ++q) {
      if (out > start && p.row_idx[out - 1] == p.row_idx[q]) continue;
      p.row_idx[out++] = p.row_idx[q];
    }
    begin = end;
    p.col_ptr[v + 1] = out;
  }
  p.row_idx.resize(out);
  return p;
}

using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A k-point stencil on an m^dims grid: 5/7-point (axis neighbours), or with `triangles` the 2D
// grid plus one diagonal per square (a structured triangle mesh).
Input grid(int dims, int m, bool triangles) {
  Edges e;
  const std::uint64_t plane = static_cast<std::uint64_t>(m) * m;
  const std::uint64_t n = dims == 2 ? plane : plane * m;
  auto id = [&](int x, int y, int z) {
    return static_cast<std::uint32_t>(x + static_cast<std::uint64_t>(y) * m + z * plane);
  };
  const int depth = dims == 2 ? 1 : m;
  for (int z = 0; z < depth; ++z) {
    for (int y = 0; y < m; ++y) {
      for (int x = 0; x < m; ++x) {
        if (x + 1 < m) e.emplace_back(id(x, y, z), id(x + 1, y, z));
        if (y + 1 < m) e.emplace_back(id(x, y, z), id(x, y + 1, z));
        if (z + 1 < depth) e.emplace_back(id(x, y, z), id(x, y, z + 1));
        if (triangles && x + 1 < m && y + 1 < m) e.emplace_back(id(x, y, z), id(x + 1, y + 1, z));
      }
    }
  }
  std::string name = dims == 2 ? base::cat(triangles ? "trimesh-" : "grid2d-", m, "^2")
                               : base::cat("grid3d-", m, "^3");
  return {name, pattern_of(n, e)};
}

// n points in the unit square joined within the radius that gives about `degree` neighbours.
Input geometric(std::uint64_t n, double degree, std::uint64_t seed) {
  std::uint64_t rng = metis::splitmix64::start(seed);
  auto unit = [&rng] {
    return static_cast<double>(metis::splitmix64::next(rng) >> 11) * 0x1.0p-53;
  };
  std::vector<double> x(n), y(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    x[i] = unit();
    y[i] = unit();
  }
  const double r = std::sqrt(degree / (3.141592653589793 * static_cast<double>(n)));
  const auto cells = static_cast<std::uint64_t>(std::max(1.0, std::floor(1.0 / r)));
  auto cell = [cells](double t) {
    return std::min<std::uint64_t>(cells - 1,
                                   static_cast<std::uint64_t>(t * static_cast<double>(cells)));
  };
  std::vector<std::uint64_t> start(cells * cells + 1, 0), members(n);
  for (std::uint64_t i = 0; i < n; ++i) ++start[cell(y[i]) * cells + cell(x[i]) + 1];
  for (std::uint64_t c = 0; c < cells * cells; ++c) start[c + 1] += start[c];
  std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
  for (std::uint64_t i = 0; i < n; ++i) members[fill[cell(y[i]) * cells + cell(x[i])]++] = i;
  Edges e;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t cx = cell(x[i]), cy = cell(y[i]);
    for (std::uint64_t by = cy == 0 ? 0 : cy - 1; by <= std::min(cells - 1, cy + 1); ++by) {
      for (std::uint64_t bx = cx == 0 ? 0 : cx - 1; bx <= std::min(cells - 1, cx + 1); ++bx) {
        const std::uint64_t c = by * cells + bx;
        for (std::uint64_t q = start[c]; q < start[c + 1]; ++q) {
          const std::uint64_t j = members[q];
          const double dx = x[i] - x[j], dy = y[i] - y[j];
          if (i < j && dx * dx + dy * dy < r * r) {
            e.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
          }
        }
      }
    }
  }
  return {base::cat("geometric-", n), pattern_of(n, e)};
}

struct Measure {
  bool ok = false;
  double nnz_l = 0.0;
  double flops = 0.0;
  double seconds = 1e300;  ///< best of the rounds
};

void measure_fill(const SymmetricPattern& p, const std::vector<std::int32_t>& perm32, Measure& m) {
  const std::vector<std::uint64_t> counts = bench::column_counts_in_order(p, perm32);
  m.nnz_l = 0.0;
  m.flops = 0.0;
  for (std::uint64_t c : counts) {
    m.nnz_l += static_cast<double>(c);
    m.flops += static_cast<double>(c) * static_cast<double>(c);
  }
  m.ok = true;
}

struct View32 {
  std::vector<std::int32_t> xadj, adjncy;
};

View32 view_arrays(const SymmetricPattern& p) {
  View32 v;
  v.xadj.reserve(p.n + 1);
  for (auto c : p.col_ptr) v.xadj.push_back(static_cast<std::int32_t>(c));
  v.adjncy.reserve(p.row_idx.size());
  for (auto r : p.row_idx) v.adjncy.push_back(static_cast<std::int32_t>(r));
  return v;
}

// Our ordering: one run, its own elapsed time.
void run_ours(const SymmetricPattern& p, const View32& a, Measure& m, bool count) {
  const auto view = ordering_core::GraphView::create(p.n, a.xadj, a.adjncy);
  if (!view) return;
  auto r = metis::order_metis_with(*view, metis::MetisOptions{});
  if (!r) {
    print(base::cat("  our ordering failed: ", r.error().display(), "\n"));
    return;
  }
  m.seconds = std::min(m.seconds, static_cast<double>(r->elapsed_us) * 1e-6);
  if (count) measure_fill(p, r->perm, m);
  m.ok = true;
}

// The graph file ndmetis reads: 1-based, header "n m", no self loops.
void write_metis_graph(const SymmetricPattern& p, const fs::path& file) {
  std::uint64_t entries = 0;
  for (std::uint64_t v = 0; v < p.n; ++v) {
    for (std::uint64_t q = p.col_ptr[v]; q < p.col_ptr[v + 1]; ++q) entries += p.row_idx[q] != v;
  }
  std::ofstream out(file);
  std::string line;
  out << p.n << ' ' << entries / 2 << '\n';
  for (std::uint64_t v = 0; v < p.n; ++v) {
    line.clear();
    for (std::uint64_t q = p.col_ptr[v]; q < p.col_ptr[v + 1]; ++q) {
      if (p.row_idx[q] == v) continue;
      if (!line.empty()) line.push_back(' ');
      line += std::to_string(p.row_idx[q] + 1);
    }
    out << line << '\n';
  }
}

// One ndmetis run; on success its reported time, and with `count` its fill.
void run_ndmetis(const SymmetricPattern& p, const fs::path& file, Measure& m, bool count) {
  const fs::path log = file.string() + ".log";
  const std::string cmd = base::cat("ndmetis '", file.string(), "' > '", log.string(), "' 2>&1");
  if (std::system(cmd.c_str()) != 0) return;
  std::ifstream in(log);
  std::string line;
  double seconds = -1.0;
  while (std::getline(in, line)) {
    if (line.find("(METIS time)") == std::string::npos) continue;
    const auto colon = line.find(':');
    if (colon != std::string::npos) seconds = std::strtod(line.c_str() + colon + 1, nullptr);
  }
  if (seconds < 0.0) return;
  m.seconds = std::min(m.seconds, seconds);
  m.ok = true;
  if (!count) return;
  std::ifstream iperm(file.string() + ".iperm");
  std::vector<std::int32_t> perm(p.n, -1);
  for (std::uint64_t v = 0; v < p.n; ++v) {
    std::int64_t pos = -1;
    if (!(iperm >> pos) || pos < 0 || static_cast<std::uint64_t>(pos) >= p.n) {
      m.ok = false;
      return;
    }
    perm[static_cast<std::size_t>(pos)] = static_cast<std::int32_t>(v);
  }
  measure_fill(p, perm, m);
}

double geomean(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += std::log(x);
  return v.empty() ? 0.0 : std::exp(s / static_cast<double>(v.size()));
}

std::vector<Input> load_folder(const char* dir) {
  std::vector<Input> inputs;
  if (dir == nullptr || dir[0] == '\0' || !fs::is_directory(dir)) return inputs;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".mtx") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto data = read_mtx(f);
    if (!data) continue;
    auto m = mtx_entries_to_csc(data->entries, data->n);
    if (!m) continue;
    inputs.push_back({f.stem().string(), symmetric_pattern(*m)});
  }
  return inputs;
}

bool have_ndmetis() { return std::system("command -v ndmetis > /dev/null 2>&1") == 0; }

void nd_vs_amd_3d() {
  const Input g = grid(3, 40, false);
  const View32 a = view_arrays(g.pattern);
  const auto view = ordering_core::GraphView::create(g.pattern.n, a.xadj, a.adjncy);
  Measure nd, amd;
  run_ours(g.pattern, a, nd, true);
  auto perm = ordering_core::order_amd(*view);
  if (!nd.ok || !perm) {
    print("nd-vs-amd-3d: failed\n");
    return;
  }
  measure_fill(g.pattern, *perm, amd);
  print(base::cat("nd-vs-amd-3d: fill-ratio=", base::fixed(nd.nnz_l / amd.nnz_l, 4),
                  " flops-ratio=", base::fixed(nd.flops / amd.flops, 4), "\n"));
}

}  // namespace

int main(int argc, char** argv) {
  const bool peer = have_ndmetis();
  if (!peer) print("ndmetis not found (Debian package metis): our side only\n");
  const fs::path dir = fs::temp_directory_path() / base::cat("kelvo-bench-nd-", ::getpid());
  fs::create_directories(dir);

  // Generated graphs are built one at a time, largest last, so that only one is in memory.
  std::vector<std::function<Input()>> generators = {
      [] { return grid(2, 300, false); },       [] { return grid(2, 1000, false); },
      [] { return grid(3, 40, false); },        [] { return grid(3, 100, false); },
      [] { return grid(2, 300, true); },        [] { return grid(2, 1000, true); },
      [] { return geometric(100000, 8.0, 7); }, [] { return geometric(1000000, 8.0, 8); },
  };
  std::vector<Input> folder = load_folder(argc > 1 ? argv[1] : nullptr);
  for (Input& in : folder) {
    generators.push_back([&in] { return std::move(in); });
  }

  print(base::cat(pad("graph", 26), pad("n", 10), pad("nnzL-ours", 13), pad("nnzL-metis", 13),
                  pad("fill", 8), pad("flops", 8), pad("ms-ours", 10), pad("ms-metis", 10),
                  "time\n"));
  std::vector<double> fills, flops, times;
  for (const auto& make : generators) {
    const Input in = make();
    const View32 a = view_arrays(in.pattern);
    const fs::path file = dir / "graph.txt";
    if (peer) write_metis_graph(in.pattern, file);
    Measure ours, theirs;
    const int rounds = in.pattern.n > 200000 ? 2 : 3;
    for (int round = 0; round < rounds; ++round) {
      run_ours(in.pattern, a, ours, round == 0);
      if (peer) run_ndmetis(in.pattern, file, theirs, round == 0);
    }
    if (!ours.ok) continue;
    std::string row = base::cat(pad(in.name, 26), pad(base::cat(in.pattern.n), 10),
                                pad(base::fixed(ours.nnz_l, 0), 13));
    if (theirs.ok && theirs.nnz_l > 0.0) {
      const double fr = ours.nnz_l / theirs.nnz_l;
      const double pr = ours.flops / theirs.flops;
      // ndmetis reports milliseconds; below its resolution the time ratio means nothing.
      const bool timed = theirs.seconds >= 0.005;
      fills.push_back(fr);
      flops.push_back(pr);
      if (timed) times.push_back(ours.seconds / theirs.seconds);
      row += base::cat(pad(base::fixed(theirs.nnz_l, 0), 13), pad(base::fixed(fr, 4), 8),
                       pad(base::fixed(pr, 4), 8), pad(base::fixed(ours.seconds * 1e3, 1), 10),
                       pad(base::fixed(theirs.seconds * 1e3, 1), 10),
                       timed ? base::fixed(ours.seconds / theirs.seconds, 3) : std::string("-"));
    } else {
      row += base::cat(pad("-", 13), pad("-", 8), pad("-", 8),
                       pad(base::fixed(ours.seconds * 1e3, 1), 10));
    }
    print(row + "\n");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  const double worst = fills.empty() ? 0.0 : *std::max_element(fills.begin(), fills.end());
  print(base::cat("nd-vs-metis: fill-ratio-geomean=", base::fixed(geomean(fills), 4),
                  " flops-ratio-geomean=", base::fixed(geomean(flops), 4),
                  " worst-fill=", base::fixed(worst, 4),
                  " time-ratio-geomean=", base::fixed(geomean(times), 3), "\n"));
  nd_vs_amd_3d();
  return 0;
}
