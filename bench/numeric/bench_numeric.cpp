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
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "bench_common.hpp"
#include "numeric/factorize.hpp"
#include "symbolic/pipeline.hpp"

namespace {

using kelvo::base::cat;
using kelvo::base::fixed;
using namespace kelvo::bench;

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<Case> cases = folder_cases(argc > 1 ? argv[1] : "");
  cases.push_back(laplacian_case(300, 2));
  cases.push_back(laplacian_case(30, 3));
  cases.push_back(kkt_case(120));

  print(
      "matrix                     n     nnz(L)    ours_s   mumps_s  ratio  inertia            "
      "agree  residual\n");
  double log_sum = 0.0, worst = 0.0;
  std::uint64_t n_ratios = 0, mismatches = 0;
  for (const Case& c : cases) {
    auto analysis = kelvo::symbolic_factorize_with_method(
        c.a, kelvo::SymbolicOptions{}, kelvo::OrderingMethod(kelvo::OrderingKind::Amd));
    if (!analysis) {
      print(cat(c.name, ": analysis failed: ", analysis.error().display(), "\n"));
      ++mismatches;
      continue;
    }
    const Ours ours = run_ours(c, *analysis);
    const Peer peer = run_mumps(c, std::span<const std::uint64_t>(analysis->perm_inv));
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
    if (peer.ok && c.expected && peer.negative != c.expected->negative)
      line += "  (mumps neg differs)";
    if (!peer.note.empty()) line += cat("  mumps: ", peer.note);
    print(line + "\n");
  }
  const double geomean = n_ratios > 0 ? std::exp(log_sum / static_cast<double>(n_ratios)) : 0.0;
  print(cat("factor-vs-mumps: time-ratio-geomean=", fixed(geomean, 3), " worst=", fixed(worst, 3),
            " inertia-mismatches=", mismatches, "\n"));
  return 0;
}
