// Symbolic analysis benchmark: the whole analysis with AMD (no pairing preprocessing, so that both
// sides order the same graph), per stage on a 3D 7-point 100^3 grid, and against CHOLMOD's
// cholmod_analyze restricted to AMD on the grid and on every matrix of a folder: analysis time and
// nnz(L) (ours: the sum of the column counts; CHOLMOD's: Common.lnz), as ratios ours / CHOLMOD.
// Each matrix row also shows the ordering stage and all other stages of one profiled analysis.
//   bench_analysis [MATRIX_DIR]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "io/matrix_market.hpp"
#include "symbolic/pipeline.hpp"

#ifdef KELVO_BENCH_HAVE_CHOLMOD
#include <cholmod.h>
#endif

namespace {

using kelvo::base::cat;
using kelvo::base::fixed;
namespace fs = std::filesystem;

constexpr std::uint64_t kGrid = 100;
/// Matrices smaller than this are timed as the best of several runs on each side: at least
/// kRepeats, and for the small ones as many as fill about kRepeatBudgetMs of our time (at most
/// kMaxRepeats). A handful of runs of an analysis of a few microseconds leaves its best at the
/// mercy of one timer tick or interrupt, which swung the geometric mean by ±0.02.
constexpr std::uint64_t kRepeatBelowNnz = 1'000'000;
constexpr int kRepeats = 5;
constexpr double kRepeatBudgetMs = 50.0;
constexpr int kMaxRepeats = 2000;

void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

/// The lower triangle of the 7-point Laplacian on a k x k x k grid.
kelvo::CscMatrix laplacian_3d(std::uint64_t k) {
  kelvo::CscMatrix m;
  m.n = k * k * k;
  m.col_ptr.reserve(m.n + 1);
  m.col_ptr.push_back(0);
  for (std::uint64_t z = 0; z < k; ++z) {
    for (std::uint64_t y = 0; y < k; ++y) {
      for (std::uint64_t x = 0; x < k; ++x) {
        const std::uint64_t c = (z * k + y) * k + x;
        m.row_idx.push_back(c), m.values.push_back(6.0);
        if (x + 1 < k) m.row_idx.push_back(c + 1), m.values.push_back(-1.0);
        if (y + 1 < k) m.row_idx.push_back(c + k), m.values.push_back(-1.0);
        if (z + 1 < k) m.row_idx.push_back(c + k * k), m.values.push_back(-1.0);
        m.col_ptr.push_back(m.row_idx.size());
      }
    }
  }
  return m;
}

kelvo::SymbolicOptions amd_options() {
  kelvo::SymbolicOptions o;
  o.preprocess = kelvo::OrderingPreprocess::None;
  return o;
}

struct Measured {
  double ms = 0.0;
  double lnz = 0.0;
  bool ok = false;
};

/// Our analysis, once: its time and predicted nnz(L), or not ok (the error printed).
Measured ours_once(const kelvo::CscMatrix& m) {
  Measured out;
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = kelvo::symbolic_factorize_with_method(m, amd_options(), kelvo::OrderingKind::Amd);
  out.ms = ms_since(t0);
  if (!a) {
    print(cat("  analysis failed: ", a.error().display(), "\n"));
    return out;
  }
  out.lnz = static_cast<double>(
      std::accumulate(a->col_counts.begin(), a->col_counts.end(), std::uint64_t{0}));
  out.ok = true;
  return out;
}

/// Keeps the better of two measurements of one side.
void keep_best(Measured& best, const Measured& m) {
  if (!m.ok) return;
  if (!best.ok || m.ms < best.ms) best = m;
}

#ifdef KELVO_BENCH_HAVE_CHOLMOD
/// cholmod_analyze restricted to AMD (postordered) on the pattern of m, set up once.
class Cholmod {
 public:
  explicit Cholmod(const kelvo::CscMatrix& m) {
    cholmod_start(&c_);
    c_.nmethods = 1;
    c_.method[0].ordering = CHOLMOD_AMD;
    c_.postorder = 1;
    a_ = cholmod_allocate_sparse(m.n, m.n, m.nnz(), 1, 1, -1, CHOLMOD_PATTERN, &c_);
    if (a_ == nullptr) return;
    auto* p = static_cast<int*>(a_->p);
    auto* i = static_cast<int*>(a_->i);
    for (std::uint64_t j = 0; j <= m.n; ++j) p[j] = static_cast<int>(m.col_ptr[j]);
    for (std::uint64_t k = 0; k < m.nnz(); ++k) i[k] = static_cast<int>(m.row_idx[k]);
  }
  ~Cholmod() {
    if (a_ != nullptr) cholmod_free_sparse(&a_, &c_);
    cholmod_finish(&c_);
  }
  Cholmod(const Cholmod&) = delete;
  Cholmod& operator=(const Cholmod&) = delete;

  Measured once() {
    Measured out;
    if (a_ == nullptr) return out;
    const auto t0 = std::chrono::steady_clock::now();
    cholmod_factor* l = cholmod_analyze(a_, &c_);
    out.ms = ms_since(t0);
    if (l == nullptr) return out;
    out.lnz = c_.lnz;
    out.ok = true;
    cholmod_free_factor(&l, &c_);
    return out;
  }

 private:
  cholmod_common c_{};
  cholmod_sparse* a_ = nullptr;
};
#else
class Cholmod {
 public:
  explicit Cholmod(const kelvo::CscMatrix&) {}
  Measured once() { return {}; }
};
#endif

/// The best of `repeats` runs of each side, ours and CHOLMOD's in alternation: on a shared host a
/// slow spell then falls on both sides of the ratio instead of on whichever side was running.
std::pair<Measured, Measured> measure_both(const kelvo::CscMatrix& m, int repeats) {
  Cholmod reference(m);
  Measured a, b;
  for (int r = 0; r < repeats; ++r) {
    const Measured x = ours_once(m);
    if (!x.ok) return {x, b};
    keep_best(a, x);
    keep_best(b, reference.once());
  }
  return {a, b};
}

struct Geomean {
  double log_sum = 0.0;
  int count = 0;
  void add(double ratio) {
    log_sum += std::log(ratio);
    ++count;
  }
  double value() const { return count == 0 ? NAN : std::exp(log_sum / count); }
};

std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

// One profiled analysis: its stage list, or an empty list when it fails.
kelvo::StageList profiled_stages(const kelvo::CscMatrix& m) {
  kelvo::SymbolicOptions o = amd_options();
  o.profile = std::make_shared<kelvo::StageTimings>();
  if (!kelvo::symbolic_factorize_with_method(m, o, kelvo::OrderingKind::Amd)) return {};
  return o.profile->snapshot();
}

// (ordering ms, all other stages ms) of a stage list.
std::pair<double, double> split_ordering(const kelvo::StageList& list) {
  double ordering = 0.0, other = 0.0;
  for (const kelvo::StageTime& s : list.stages) {
    (s.label == "ordering" ? ordering : other) += static_cast<double>(s.us) / 1000.0;
  }
  return {ordering, other};
}

// Prints the per-stage times of one profiled analysis; returns (ordering ms, other ms).
std::pair<double, double> stage_table(const kelvo::CscMatrix& m) {
  const kelvo::StageList list = profiled_stages(m);
  print(cat(pad("stage", 20), pad("ms", 10), "\n"));
  for (const kelvo::StageTime& s : list.stages) {
    print(cat(pad(std::string(s.label), 20), pad(fixed(static_cast<double>(s.us) / 1000.0, 1), 10),
              "\n"));
  }
  print(cat(pad("total", 20), pad(fixed(static_cast<double>(list.total_us) / 1000.0, 1), 10),
            "\n\n"));
  return split_ordering(list);
}

void compare(const std::string& name, const kelvo::CscMatrix& m, Geomean& time, Geomean& fill) {
  int repeats = 1;
  if (m.nnz() < kRepeatBelowNnz) {
    const double once = ours_once(m).ms;
    repeats =
        once > 0.0
            ? static_cast<int>(std::clamp(kRepeatBudgetMs / once, static_cast<double>(kRepeats),
                                          static_cast<double>(kMaxRepeats)))
            : kMaxRepeats;
  }
  const auto [a, b] = measure_both(m, repeats);
  const auto [ordering_ms, other_ms] = split_ordering(profiled_stages(m));
  std::string line = cat(pad(name, 22), pad(cat(m.n), 9), pad(cat(m.nnz()), 10),
                         pad(fixed(ordering_ms, 2), 9), pad(fixed(other_ms, 2), 9));
  if (a.ok && b.ok) {
    const double tr = a.ms / b.ms, fr = a.lnz / b.lnz;
    time.add(tr);
    fill.add(fr);
    line += cat(pad(fixed(a.ms, 2), 10), pad(fixed(b.ms, 2), 10), pad(fixed(tr, 3), 8),
                pad(fixed(a.lnz, 0), 12), pad(fixed(b.lnz, 0), 12), pad(fixed(fr, 4), 8));
  } else {
    line += a.ok ? cat(pad(fixed(a.ms, 2), 10), "  (no reference)") : "  (failed)";
  }
  print(line + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  const kelvo::CscMatrix grid = laplacian_3d(kGrid);
  print("3D 7-point grid 100^3, symbolic analysis with Amd, per stage:\n");
  const auto [ordering_ms, other_ms] = stage_table(grid);

  print(cat(pad("matrix", 22), pad("n", 9), pad("nnz", 10), pad("ord-ms", 9), pad("other-ms", 9),
            pad("ours-ms", 10), pad("ref-ms", 10), pad("t-ratio", 8), pad("ours-nnzL", 12),
            pad("ref-nnzL", 12), pad("f-ratio", 8), "\n"));
  Geomean time, fill;
  compare("grid3d-100", grid, time, fill);
  if (argc > 1 && argv[1][0] != '\0' && fs::is_directory(argv[1])) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(argv[1])) {
      if (e.path().extension() == ".mtx") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      auto data = kelvo::read_mtx(f);
      if (!data) continue;
      auto m = kelvo::mtx_entries_to_csc(data->entries, data->n);
      if (!m) continue;
      compare(f.stem().string(), *m, time, fill);
      // KELVO_BENCH_STAGES=1 also shows each matrix's stages (for profiling one stage at a time).
      if (const char* v = std::getenv("KELVO_BENCH_STAGES"); v != nullptr && v[0] == '1') {
        stage_table(*m);
      }
    }
  }
  print(cat("analysis-stages-100cube: ordering-ms=", fixed(ordering_ms, 1),
            " other-ms=", fixed(other_ms, 1), "\n"));
  print(cat("analysis-vs-reference: time-ratio-geomean=", fixed(time.value(), 3),
            " fill-ratio-geomean=", fixed(fill.value(), 4), "\n"));
  return 0;
}
