// Numeric factorization benchmark: our sequential supernodal driver against MUMPS, both on the
// same AMD permutation (ours, handed to MUMPS through ICNTL(7) = 1), MUMPS on one BLAS thread.
// Only the numeric phase is timed on both sides (scaling included); the analysis runs before.
// Matrices: every .mtx of a folder (expected inertia from its index.csv when there is one) and
// generated 2D/3D Laplacians and a KKT system. Per matrix: n, nnz(L), both times and their ratio,
// our inertia against the expected one (or MUMPS's negative count), and our backward error.
//   bench_numeric [MATRIX_DIR]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "io/matrix_market.hpp"
#include "numeric/factorize.hpp"
#include "symbolic/pipeline.hpp"

#ifdef KELVO_BENCH_HAVE_MUMPS
#include <dmumps_c.h>
#endif

namespace {

using kelvo::base::cat;
using kelvo::base::fixed;
namespace fs = std::filesystem;

/// Matrices with fewer stored entries are timed as the best of kRepeats runs.
constexpr std::uint64_t kRepeatBelowNnz = 200'000;
constexpr int kRepeats = 3;

void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Case {
  std::string name;
  kelvo::CscMatrix a;
  std::optional<kelvo::Inertia> expected;
};

// ---- generated matrices ----------------------------------------------------------------------

struct Builder {
  std::vector<std::uint64_t> r, c;
  std::vector<double> v;
  void add(std::uint64_t i, std::uint64_t j, double x) {
    r.push_back(std::max(i, j));
    c.push_back(std::min(i, j));
    v.push_back(x);
  }
  kelvo::CscMatrix build(std::uint64_t n) const { return *kelvo::CscMatrix::from_triplet(n, r, c, v); }
};

/// 5-point (2D) or 7-point (3D) Laplacian of a k^d grid, added into `b` at offset 0.
void laplacian(Builder& b, std::uint64_t k, int dims) {
  const std::uint64_t k2 = k * k;
  const std::uint64_t n = dims == 2 ? k2 : k2 * k;
  for (std::uint64_t i = 0; i < n; ++i) {
    b.add(i, i, dims == 2 ? 4.0 : 6.0);
    if (i % k + 1 < k) b.add(i + 1, i, -1.0);
    if ((i / k) % k + 1 < k) b.add(i + k, i, -1.0);
    if (dims == 3 && i + k2 < n) b.add(i + k2, i, -1.0);
  }
}

Case laplacian_case(std::uint64_t k, int dims) {
  Builder b;
  laplacian(b, k, dims);
  const std::uint64_t n = dims == 2 ? k * k : k * k * k;
  return {cat("gen-laplace", dims, "d-", k), b.build(n), kelvo::Inertia{n, 0, 0}};
}

/// [[L, Bᵀ], [B, 0]] with L the 2D Laplacian of a k×k grid and B (m = k²/4 rows) coupling each
/// constraint to two neighbouring grid points: full row rank, inertia (k², m, 0).
Case kkt_case(std::uint64_t k) {
  Builder b;
  laplacian(b, k, 2);
  const std::uint64_t np = k * k;
  const std::uint64_t m = np / 4;
  for (std::uint64_t r = 0; r < m; ++r) {
    b.add(np + r, 4 * r, 1.0);
    b.add(np + r, 4 * r + 1, -0.5);
  }
  return {cat("gen-kkt-", k), b.build(np + m), kelvo::Inertia{np, m, 0}};
}

// ---- matrix folder ---------------------------------------------------------------------------

std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char ch : line) {
    if (ch == '"') {
      quoted = !quoted;
    } else if (ch == ',' && !quoted) {
      out.emplace_back();
    } else if (ch != '\r') {
      out.back().push_back(ch);
    }
  }
  return out;
}

/// file name → expected inertia, from index.csv's columns file, expected_pos/neg/zero.
std::map<std::string, kelvo::Inertia> read_index(const fs::path& dir) {
  std::map<std::string, kelvo::Inertia> out;
  std::ifstream in(dir / "index.csv");
  std::string line;
  if (!in || !std::getline(in, line)) return out;
  const auto header = split_csv(line);
  const auto col = [&](const char* name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) return i;
    }
    return std::nullopt;
  };
  const auto file = col("file"), pos = col("expected_pos"), neg = col("expected_neg"),
             zero = col("expected_zero");
  if (!file || !pos || !neg || !zero) return out;
  while (std::getline(in, line)) {
    const auto f = split_csv(line);
    if (f.size() <= std::max({*file, *pos, *neg, *zero})) continue;
    try {
      out[f[*file]] = kelvo::Inertia{std::stoull(f[*pos]), std::stoull(f[*neg]), std::stoull(f[*zero])};
    } catch (const std::exception&) {
      // A row without numbers in the inertia columns has no expected inertia.
    }
  }
  return out;
}

std::vector<Case> folder_cases(const std::string& dir) {
  std::vector<Case> out;
  if (dir.empty() || !fs::is_directory(dir)) return out;
  const auto index = read_index(dir);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".mtx") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    auto data = kelvo::read_mtx(p);
    if (!data) {
      print(cat(p.filename().string(), ": skipped: ", data.error().display(), "\n"));
      continue;
    }
    auto m = kelvo::mtx_entries_to_csc(data->entries, data->n);
    if (!m) continue;
    const auto it = index.find(p.filename().string());
    std::optional<kelvo::Inertia> expected;
    if (it != index.end()) expected = it->second;
    out.push_back({p.stem().string(), std::move(*m), expected});
  }
  return out;
}

// ---- our side --------------------------------------------------------------------------------

/// x with A·x = b through the exported factors; returns the backward error
/// ‖A·x − b‖∞ / (‖A‖∞·‖x‖∞ + ‖b‖∞) for b = A·1.
double backward_error(const kelvo::CscMatrix& a, const kelvo::NumericFactor& f) {
  const std::uint64_t n = a.n;
  std::vector<double> ones(n, 1.0), b(n, 0.0), y(n), x(n), r(n, 0.0);
  a.symv(ones, b);
  const kelvo::FactorExport e = f.export_factors();
  for (std::uint64_t i = 0; i < n; ++i) y[i] = f.scaling[e.perm[i]] * b[e.perm[i]];
  for (std::uint64_t c = 0; c < n; ++c) {
    for (std::uint64_t k = e.l_indptr[c]; k < e.l_indptr[c + 1]; ++k) {
      if (e.l_indices[k] != c) y[e.l_indices[k]] -= e.l_data[k] * y[c];
    }
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i + 1 < n && e.d_subdiag[i] != 0.0) {
      const double p = e.d_diag[i], q = e.d_subdiag[i], s = e.d_diag[i + 1];
      const double det = p * s - q * q, y0 = y[i], y1 = y[i + 1];
      y[i] = (s * y0 - q * y1) / det;
      y[i + 1] = (p * y1 - q * y0) / det;
      ++i;
    } else {
      y[i] /= e.d_diag[i];
    }
  }
  for (std::uint64_t c = n; c-- > 0;) {
    for (std::uint64_t k = e.l_indptr[c]; k < e.l_indptr[c + 1]; ++k) {
      if (e.l_indices[k] != c) y[c] -= e.l_data[k] * y[e.l_indices[k]];
    }
  }
  for (std::uint64_t i = 0; i < n; ++i) x[e.perm[i]] = f.scaling[e.perm[i]] * y[i];
  a.symv(x, r);
  std::vector<double> rowsum(n, 0.0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      rowsum[a.row_idx[k]] += std::fabs(a.values[k]);
      if (a.row_idx[k] != j) rowsum[j] += std::fabs(a.values[k]);
    }
  }
  double rn = 0, an = 0, xn = 0, bn = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    rn = std::max(rn, std::fabs(r[i] - b[i]));
    an = std::max(an, rowsum[i]);
    xn = std::max(xn, std::fabs(x[i]));
    bn = std::max(bn, std::fabs(b[i]));
  }
  return rn / (an * xn + bn);
}

struct Ours {
  bool ok = false;
  std::string error;
  double seconds = 0.0;
  kelvo::Inertia inertia;
  std::uint64_t nnz_l = 0;
  double residual = 0.0;
};

Ours run_ours(const Case& c, const kelvo::SymbolicAnalysis& analysis) {
  Ours out;
  const kelvo::SolverOptions options = kelvo::SolverOptions::python_defaults();
  kelvo::NumericWorkspace ws;
  const int repeats = c.a.nnz() < kRepeatBelowNnz ? kRepeats : 1;
  std::optional<kelvo::NumericFactor> kept;
  for (int k = 0; k < repeats; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    auto f = kelvo::factorize_sequential(c.a, analysis, options, ws);
    const double s = seconds_since(t0);
    if (!f) {
      out.error = f.error().display();
      return out;
    }
    if (k == 0 || s < out.seconds) out.seconds = s;
    kept = std::move(*f);
  }
  out.ok = true;
  out.inertia = kept->inertia;
  out.nnz_l = kept->nnz();
  out.residual = backward_error(c.a, *kept);
  return out;
}

// ---- MUMPS -----------------------------------------------------------------------------------

struct Peer {
  bool ok = false;
  double seconds = 0.0;
  std::uint64_t negative = 0;
  std::string note;
};

#ifdef KELVO_BENCH_HAVE_MUMPS
constexpr int kUseCommWorld = -987654;
constexpr int kWorkspaceTooSmall = -9;
constexpr int kMaxRetries = 6;

Peer run_mumps(const Case& c, const kelvo::SymbolicAnalysis& analysis) {
  Peer out;
  DMUMPS_STRUC_C id{};
  id.job = -1;
  id.par = 1;
  id.sym = 2;
  id.comm_fortran = kUseCommWorld;
  dmumps_c(&id);
  std::vector<MUMPS_INT> irn, jcn, perm_in(c.a.n);
  std::vector<double> vals = c.a.values;
  for (std::uint64_t j = 0; j < c.a.n; ++j) {
    for (std::uint64_t k = c.a.col_ptr[j]; k < c.a.col_ptr[j + 1]; ++k) {
      irn.push_back(static_cast<MUMPS_INT>(c.a.row_idx[k] + 1));
      jcn.push_back(static_cast<MUMPS_INT>(j + 1));
    }
  }
  for (std::uint64_t i = 0; i < c.a.n; ++i) {
    perm_in[i] = static_cast<MUMPS_INT>(analysis.perm_inv[i] + 1);
  }
  id.n = static_cast<MUMPS_INT>(c.a.n);
  id.nnz = static_cast<MUMPS_INT8>(c.a.nnz());
  id.irn = irn.data();
  id.jcn = jcn.data();
  id.a = vals.data();
  id.perm_in = perm_in.data();
  id.icntl[0] = -1;  // ICNTL(1..4): no output
  id.icntl[1] = -1;
  id.icntl[2] = -1;
  id.icntl[3] = 0;
  id.icntl[6] = 1;  // ICNTL(7) = 1: the given pivot order
  // On INFOG(1) = -9 (working space too small) ICNTL(14) is raised and the analysis and
  // factorization are run again; only the successful factorization is timed.
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    id.job = 1;
    dmumps_c(&id);
    if (id.infog[0] < 0) {
      out.note = cat("analysis INFOG(1)=", id.infog[0]);
      break;
    }
    id.job = 2;
    const auto t0 = std::chrono::steady_clock::now();
    dmumps_c(&id);
    const double s = seconds_since(t0);
    if (id.infog[0] == kWorkspaceTooSmall) {
      id.icntl[13] = id.icntl[13] * 2 + 20;  // ICNTL(14): percentage of extra working space
      out.note = cat("INFOG(1)=-9 after ", attempt + 1, " tries, ICNTL(14)=", id.icntl[13],
                     " INFO(2)=", id.info[1], " INFOG(9)=", id.infog[8]);
      continue;
    }
    if (id.infog[0] < 0) {
      out.note = cat("factor INFOG(1)=", id.infog[0]);
      break;
    }
    out.note.clear();
    out.ok = true;
    out.seconds = s;
    out.negative = static_cast<std::uint64_t>(id.infog[11]);  // INFOG(12): negative pivots
    break;
  }
  id.job = -2;
  dmumps_c(&id);
  return out;
}
#else
Peer run_mumps(const Case&, const kelvo::SymbolicAnalysis&) { return {false, 0, 0, "no MUMPS"}; }
#endif

std::string inertia_text(const kelvo::Inertia& i) {
  return cat("(", i.positive, ",", i.negative, ",", i.zero, ")");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Case> cases = folder_cases(argc > 1 ? argv[1] : "");
  cases.push_back(laplacian_case(300, 2));
  cases.push_back(laplacian_case(30, 3));
  cases.push_back(kkt_case(120));

  print("matrix                     n     nnz(L)    ours_s   mumps_s  ratio  inertia            "
        "agree  residual\n");
  double log_sum = 0.0, worst = 0.0;
  std::uint64_t n_ratios = 0, mismatches = 0;
  for (const Case& c : cases) {
    auto analysis = kelvo::symbolic_factorize_with_method(c.a, kelvo::SymbolicOptions{},
                                                          kelvo::OrderingMethod(kelvo::OrderingKind::Amd));
    if (!analysis) {
      print(cat(c.name, ": analysis failed: ", analysis.error().display(), "\n"));
      ++mismatches;
      continue;
    }
    const Ours ours = run_ours(c, *analysis);
    const Peer peer = run_mumps(c, *analysis);
    if (!ours.ok) {
      print(cat(c.name, ": factorization failed: ", ours.error, "\n"));
      ++mismatches;
      continue;
    }
    // Agreement with the expected inertia when known, else with MUMPS's negative count.
    bool agree = true;
    if (c.expected) {
      agree = ours.inertia == *c.expected;
    } else if (peer.ok) {
      agree = ours.inertia.negative == peer.negative;
    }
    if (!agree) ++mismatches;
    std::string ratio = "-";
    if (peer.ok && peer.seconds > 0.0) {
      const double r = ours.seconds / peer.seconds;
      log_sum += std::log(r);
      worst = std::max(worst, r);
      ++n_ratios;
      ratio = fixed(r, 2);
    }
    std::string line = c.name;
    line.resize(std::max<std::size_t>(line.size() + 1, 22), ' ');
    line += cat(c.a.n, "  ", ours.nnz_l, "  ", fixed(ours.seconds, 4), "  ",
                peer.ok ? fixed(peer.seconds, 4) : std::string("-"), "  ", ratio, "  ",
                inertia_text(ours.inertia), "  ", agree ? "yes" : "NO", "  ",
                kelvo::base::debug(ours.residual));
    if (peer.ok && c.expected && peer.negative != c.expected->negative) line += "  (mumps neg differs)";
    if (!peer.note.empty()) line += cat("  mumps: ", peer.note);
    print(line + "\n");
  }
  const double geomean = n_ratios > 0 ? std::exp(log_sum / static_cast<double>(n_ratios)) : 0.0;
  print(cat("factor-vs-mumps: time-ratio-geomean=", fixed(geomean, 3), " worst=", fixed(worst, 3),
            " inertia-mismatches=", mismatches, "\n"));
  return 0;
}
