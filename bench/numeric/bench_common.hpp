// What the numeric benchmarks share: the generated matrices, the matrix folder with its index of
// expected inertias, and MUMPS as the peer (sequential build, one BLAS thread), either on the
// pivot order it is given (ICNTL(7) = 1) or on its own AMD (ICNTL(7) = 0).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/parse.hpp"
#include "base/text.hpp"
#include "io/matrix_market.hpp"
#include "numeric/inertia.hpp"
#include "sparse/csc_matrix.hpp"

#ifdef KELVO_BENCH_HAVE_MUMPS
#include <dmumps_c.h>
#endif

namespace kelvo::bench {

using kelvo::base::cat;
namespace fs = std::filesystem;

/// Matrices with fewer stored entries are timed as the best of kRepeats runs.
inline constexpr std::uint64_t kRepeatBelowNnz = 200'000;
inline constexpr int kRepeats = 3;

inline void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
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
  kelvo::CscMatrix build(std::uint64_t n) const {
    return *kelvo::CscMatrix::from_triplet(n, r, c, v);
  }
};

/// 5-point (2D) or 7-point (3D) Laplacian of a k^d grid, added into `b` at offset 0.
inline void laplacian(Builder& b, std::uint64_t k, int dims) {
  const std::uint64_t k2 = k * k;
  const std::uint64_t n = dims == 2 ? k2 : k2 * k;
  for (std::uint64_t i = 0; i < n; ++i) {
    b.add(i, i, dims == 2 ? 4.0 : 6.0);
    if (i % k + 1 < k) b.add(i + 1, i, -1.0);
    if ((i / k) % k + 1 < k) b.add(i + k, i, -1.0);
    if (dims == 3 && i + k2 < n) b.add(i + k2, i, -1.0);
  }
}

inline Case laplacian_case(std::uint64_t k, int dims) {
  Builder b;
  laplacian(b, k, dims);
  const std::uint64_t n = dims == 2 ? k * k : k * k * k;
  return {cat("gen-laplace", dims, "d-", k), b.build(n), kelvo::Inertia{n, 0, 0}};
}

/// [[L, Bᵀ], [B, 0]] with L the 2D Laplacian of a k×k grid and B (m = k²/4 rows) coupling each
/// constraint to two neighbouring grid points: full row rank, inertia (k², m, 0).
inline Case kkt_case(std::uint64_t k) {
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

inline std::vector<std::string> split_csv(const std::string& line) {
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
inline std::map<std::string, kelvo::Inertia> read_index(const fs::path& dir) {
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
    // An empty or malformed cell leaves the matrix's inertia unknown, never (0, 0, 0).
    const auto count = [&f](std::size_t i) {
      return base::parse_unsigned<std::uint64_t>(base::trim_white_space(f[i]));
    };
    const auto p = count(*pos), q = count(*neg), z = count(*zero);
    if (p && q && z) out[f[*file]] = kelvo::Inertia{*p, *q, *z};
  }
  return out;
}

inline std::vector<Case> folder_cases(const std::string& dir) {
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

// ---- MUMPS -----------------------------------------------------------------------------------

struct Peer {
  bool ok = false;
  double seconds = 0.0;
  std::uint64_t negative = 0;
  std::string note;
};

#ifdef KELVO_BENCH_HAVE_MUMPS
inline constexpr int kUseCommWorld = -987654;
inline constexpr int kWorkspaceTooSmall = -9;
inline constexpr int kMaxRetries = 6;

/// Runs MUMPS on c: with `perm_inv` (index → position) on that pivot order, without on its own
/// AMD. Times the factorization, or with `time_analysis` the analysis and the factorization.
inline Peer run_mumps(const Case& c, std::optional<std::span<const std::uint64_t>> perm_inv,
                      bool time_analysis = false) {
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
  if (perm_inv) {
    for (std::uint64_t i = 0; i < c.a.n; ++i)
      perm_in[i] = static_cast<MUMPS_INT>((*perm_inv)[i] + 1);
  }
  id.n = static_cast<MUMPS_INT>(c.a.n);
  id.nnz = static_cast<MUMPS_INT8>(c.a.nnz());
  id.irn = irn.data();
  id.jcn = jcn.data();
  id.a = vals.data();
  if (perm_inv) id.perm_in = perm_in.data();
  id.icntl[0] = -1;  // ICNTL(1..4): no output
  id.icntl[1] = -1;
  id.icntl[2] = -1;
  id.icntl[3] = 0;
  id.icntl[6] = perm_inv ? 1 : 0;  // ICNTL(7): 1 the given pivot order, 0 MUMPS's AMD
  // On INFOG(1) = -9 (working space too small) ICNTL(14) is raised and the analysis and
  // factorization are run again; only the successful factorization is timed.
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    id.job = 1;
    const auto t_analysis = std::chrono::steady_clock::now();
    dmumps_c(&id);
    const double analysis_s = seconds_since(t_analysis);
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
    out.seconds = time_analysis ? analysis_s + s : s;
    out.negative = static_cast<std::uint64_t>(id.infog[11]);  // INFOG(12): negative pivots
    break;
  }
  id.job = -2;
  dmumps_c(&id);
  return out;
}
#else
inline Peer run_mumps(const Case&, std::optional<std::span<const std::uint64_t>>, bool = false) {
  return {false, 0, 0, "no MUMPS"};
}
#endif

inline std::string inertia_text(const kelvo::Inertia& i) {
  return cat("(", i.positive, ",", i.negative, ",", i.zero, ")");
}

}  // namespace kelvo::bench
