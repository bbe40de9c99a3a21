// Minimum-degree orderings against SuiteSparse's AMD.
//
// For every Matrix Market file of the folder given as the first argument, and for a 2D 5-point
// 1000x1000 and a 3D 7-point 100x100x100 grid, orders the full symmetric pattern (diagonal
// included) with our AMD, with SuiteSparse's amd_order (default controls: dense 10·√n,
// aggressive absorption) and with our AMF. Each permutation's nnz(L) is counted here by one
// symbolic factorization, the same for all three, and each ordering is timed as the best of
// interleaved runs. Prints a table, then
//   amd-vs-reference: fill-ratio-geomean=X time-ratio-geomean=Y worst-fill-ratio=Z
//   amf-vs-amd: fill-ratio-median=X time-ratio-median=Y   (over the two grids)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "io/matrix_market.hpp"
#include "ordering-core/amd.hpp"
#include "sparse/csc_matrix.hpp"

#ifdef KELVO_BENCH_HAVE_AMD
#include <amd.h>
#endif

namespace {

using namespace kelvo;
using ordering_core::GraphView;

struct Adjacency {
  std::string name;
  std::uint64_t n = 0;
  std::vector<std::int32_t> xadj{0};
  std::vector<std::int32_t> adjncy;
  bool grid = false;
};

void print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

/// The full pattern of a Matrix Market file, or an empty name when it cannot be read.
Adjacency load_matrix(const std::filesystem::path& path) {
  Adjacency a;
  auto data = read_mtx(path);
  if (!data) {
    print(base::cat("skip ", path.filename().string(), ": ", data.error().display(), "\n"));
    return a;
  }
  auto m = mtx_entries_to_csc(data->entries, data->n);
  if (!m) {
    print(base::cat("skip ", path.filename().string(), ": ", m.error().display(), "\n"));
    return a;
  }
  const SymmetricPattern p = symmetric_pattern(*m);
  a.name = path.stem().string();
  a.n = p.n;
  a.xadj.clear();
  for (auto c : p.col_ptr) a.xadj.push_back(static_cast<std::int32_t>(c));
  for (auto r : p.row_idx) a.adjncy.push_back(static_cast<std::int32_t>(r));
  return a;
}

/// A k-dimensional grid of side m (k = 2 or 3) with the 2k+1-point stencil, diagonal included.
Adjacency grid(int dims, int m) {
  Adjacency a;
  a.name = dims == 2 ? base::cat("grid2d-", m, "x", m) : base::cat("grid3d-", m, "x", m, "x", m);
  a.grid = true;
  const std::int64_t plane = static_cast<std::int64_t>(m) * m;
  const std::int64_t n = dims == 2 ? plane : plane * m;
  a.n = static_cast<std::uint64_t>(n);
  const std::int64_t strides[3] = {1, m, plane};
  for (std::int64_t v = 0; v < n; ++v) {
    const std::int64_t coord[3] = {v % m, (v / m) % m, v / plane};
    std::vector<std::int64_t> nb;
    for (int d = dims - 1; d >= 0; --d) {
      if (coord[d] > 0) nb.push_back(v - strides[d]);
    }
    nb.push_back(v);
    for (int d = 0; d < dims; ++d) {
      if (coord[d] + 1 < m) nb.push_back(v + strides[d]);
    }
    for (auto w : nb) a.adjncy.push_back(static_cast<std::int32_t>(w));
    a.xadj.push_back(static_cast<std::int32_t>(a.adjncy.size()));
  }
  return a;
}

/// Off-diagonal nonzeros of L for the pattern in the order `perm` (position -> vertex): the
/// elimination tree, then each row's subtree walked up from its entries.
std::uint64_t count_nnz_l(const Adjacency& a, const std::vector<std::int32_t>& perm) {
  const auto n = static_cast<std::int64_t>(a.n);
  std::vector<std::int32_t> pos(a.n), parent(a.n, -1), ancestor(a.n, -1), mark(a.n, -1);
  for (std::int64_t k = 0; k < n; ++k) {
    pos[static_cast<std::size_t>(perm[k])] = static_cast<std::int32_t>(k);
  }
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int32_t v = perm[k];
    for (auto p = a.xadj[v]; p < a.xadj[v + 1]; ++p) {
      for (std::int32_t i = pos[a.adjncy[p]]; i != -1 && i < k;) {
        const std::int32_t next = ancestor[i];
        ancestor[i] = static_cast<std::int32_t>(k);
        if (next == -1) parent[i] = static_cast<std::int32_t>(k);
        i = next;
      }
    }
  }
  std::uint64_t count = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    mark[k] = static_cast<std::int32_t>(k);
    const std::int32_t v = perm[k];
    for (auto p = a.xadj[v]; p < a.xadj[v + 1]; ++p) {
      for (std::int32_t j = pos[a.adjncy[p]]; j < k && mark[j] != k; j = parent[j]) {
        mark[j] = static_cast<std::int32_t>(k);
        ++count;
      }
    }
  }
  return count;
}

struct Outcome {
  std::uint64_t nnz_l = 0;
  double seconds = 1e300;  ///< best of the runs
  bool ok = false;
  std::vector<std::int32_t> perm;
};

/// Runs the three orderings in turn, again and again (at least three rounds and 0.5 s in all), so
/// that a change in the machine's load hits all of them alike; keeps each one's best time.
void time_interleaved(const std::vector<std::function<void(Outcome&)>>& runs,
                      std::vector<Outcome>& out) {
  using Clock = std::chrono::steady_clock;
  double total = 0.0;
  for (int round = 0; round < 3 || (total < 0.5 && round < 1000); ++round) {
    for (std::size_t m = 0; m < runs.size(); ++m) {
      const auto t0 = Clock::now();
      runs[m](out[m]);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      out[m].seconds = std::min(out[m].seconds, s);
      total += s;
    }
  }
}

void run_ours(const GraphView& view, bool amf, Outcome& o) {
  auto r = amf ? ordering_core::order_amf(view) : ordering_core::order_amd(view);
  o.ok = r.has_value();
  if (r) o.perm = std::move(*r);
}

void run_reference(const Adjacency& a, Outcome& o) {
#ifdef KELVO_BENCH_HAVE_AMD
  o.perm.resize(a.n);
  double control[AMD_CONTROL];
  double info[AMD_INFO];
  amd_defaults(control);
  const int status = amd_order(static_cast<int>(a.n), a.xadj.data(), a.adjncy.data(), o.perm.data(),
                               control, info);
  o.ok = status == AMD_OK || status == AMD_OK_BUT_JUMBLED;
#else
  (void)a;
  (void)o;
#endif
}

double geomean(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += std::log(x);
  return v.empty() ? 0.0 : std::exp(s / static_cast<double>(v.size()));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 == 1 ? v[h] : (v[h - 1] + v[h]) / 2.0;
}

std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Adjacency> inputs;
  if (argc > 1 && argv[1][0] != '\0') {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
      if (entry.path().extension() == ".mtx") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      Adjacency a = load_matrix(f);
      if (!a.name.empty()) inputs.push_back(std::move(a));
    }
  }
  inputs.push_back(grid(2, 1000));
  inputs.push_back(grid(3, 100));

  print(base::cat(pad("matrix", 24), pad("n", 10), pad("nnzL-amd", 13), pad("nnzL-ref", 13),
                  pad("nnzL-amf", 13), pad("ms-amd", 10), pad("ms-ref", 10), pad("ms-amf", 10),
                  pad("fill", 8), pad("time", 8), pad("amf-fill", 9), "amf-time\n"));
  std::vector<double> fill_ratios, time_ratios, amf_fill, amf_time;
  for (const auto& a : inputs) {
    const auto view = GraphView::create(a.n, a.xadj, a.adjncy);
    if (!view) {
      print(base::cat(pad(a.name, 24), "not a valid graph\n"));
      continue;
    }
    std::vector<Outcome> out(3);
    time_interleaved(
        {[&](Outcome& o) { run_ours(*view, false, o); }, [&](Outcome& o) { run_reference(a, o); },
         [&](Outcome& o) { run_ours(*view, true, o); }},
        out);
    for (auto& o : out) {
      if (o.ok && o.perm.size() == a.n) o.nnz_l = count_nnz_l(a, o.perm);
    }
    const Outcome& amd = out[0];
    const Outcome& ref = out[1];
    const Outcome& amf = out[2];
    if (!amd.ok || !amf.ok) {
      print(base::cat(pad(a.name, 24), "ordering failed\n"));
      continue;
    }
    const double fr = ref.ok && ref.nnz_l > 0 ? static_cast<double>(amd.nnz_l) / ref.nnz_l : 1.0;
    const double tr = ref.ok ? amd.seconds / ref.seconds : 0.0;
    const double af = amd.nnz_l > 0 ? static_cast<double>(amf.nnz_l) / amd.nnz_l : 1.0;
    const double at = amf.seconds / amd.seconds;
    if (ref.ok) {
      fill_ratios.push_back(fr);
      time_ratios.push_back(tr);
    }
    if (a.grid) {
      amf_fill.push_back(af);
      amf_time.push_back(at);
    }
    print(base::cat(
        pad(a.name, 24), pad(base::cat(a.n), 10), pad(base::cat(amd.nnz_l), 13),
        pad(base::cat(ref.nnz_l), 13), pad(base::cat(amf.nnz_l), 13),
        pad(base::fixed(amd.seconds * 1e3, 2), 10), pad(base::fixed(ref.seconds * 1e3, 2), 10),
        pad(base::fixed(amf.seconds * 1e3, 2), 10), pad(base::fixed(fr, 4), 8),
        pad(base::fixed(tr, 3), 8), pad(base::fixed(af, 4), 9), base::fixed(at, 3), "\n"));
  }
  const double worst =
      fill_ratios.empty() ? 0.0 : *std::max_element(fill_ratios.begin(), fill_ratios.end());
  print(base::cat("amd-vs-reference: fill-ratio-geomean=", base::fixed(geomean(fill_ratios), 4),
                  " time-ratio-geomean=", base::fixed(geomean(time_ratios), 3),
                  " worst-fill-ratio=", base::fixed(worst, 4), "\n"));
  print(base::cat("amf-vs-amd: fill-ratio-median=", base::fixed(median(amf_fill), 4),
                  " time-ratio-median=", base::fixed(median(amf_time), 3), "\n"));
  return 0;
}
