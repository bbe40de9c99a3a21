// The copy of a factored front into its result: L with its deferred row interchanges, D, the
// contribution block and the counts, in parallel column chunks on large fronts.
#include "dense/front/parallel_chunks.hpp"
#include "dense/front/run_state.hpp"

namespace kelvo::front_run {

namespace {

/// Columns per chunk of the parallel copies of L and of the contribution block.
constexpr std::uint64_t kCopyColumns = 64;

}  // namespace

/// Copies the finished front into its result. `deferred`, when given, holds the row interchanges
/// the finished L columns still lack: each column takes them as it is copied, while it is in cache,
/// and the front keeps them unapplied. With intra-front parallelism on a large front, L and the
/// contribution block are copied in parallel column chunks, L's starting at pivots (a 2×2 pair is
/// never split); the flag of large multipliers is the same whatever the split.
FrontFactor copy_out_factor(FrontRun& s, DeferredRowSwaps* deferred) {
  const std::uint64_t n = s.n;
  const std::uint64_t nelim = s.k;
  const std::span<const double> sub = s.ws.subdiag;
  FrontFactor f;
  // Sized without zeros: every column is written below (zeros above its pivot only when the
  // storage did not come zeroed), on large fronts by several threads, which then also share the
  // first touches of the pages that idle threads have not touched yet (`l_early`).
  if (s.work.l_early.size() == n * nelim) {
    f.l = std::move(s.work.l_early);
  } else {
    // Columns were delayed: the storage made for all of them goes back before L's own is made,
    // so that the two are never held at once.
    s.work.l_early = LPanelValues();
    f.l.resize(n * nelim);
  }
  const bool l_zeroed = LPanelValues::allocator_type::zeroed(f.l.size());
  f.d_diag.assign(nelim, 0.0);
  f.d_subdiag.assign(sub.begin(), sub.begin() + static_cast<std::ptrdiff_t>(nelim));
  auto pair_at = [&](std::uint64_t c) { return c + 1 < nelim && sub[c] != 0.0; };
  // Writes column c: zeros above row `from` (unless there already) but its unit diagonal, then
  // the front's rows from … n−1; returns whether an entry is large.
  auto copy_column = [&](std::uint64_t c, std::uint64_t from) {
    bool large = false;
    double* const out = f.l.data() + n * c;
    if (!l_zeroed) std::fill(out, out + from, 0.0);
    out[c] = 1.0;
    for (std::uint64_t r = from; r < n; ++r) {
      const double v = s.at(r, c);
      f.l[r + n * c] = v;
      large = large || std::fabs(v) > kLargeMultiplier;
    }
    if (deferred != nullptr) deferred->apply_to_copy(c, std::span<double>(f.l).subspan(n * c, n));
    return large;
  };
  // The columns of the pivots from c0 (a pivot's first column) up to the first pivot at or after
  // c1.
  auto copy_columns = [&](std::uint64_t c0, std::uint64_t c1) {
    bool large = false;
    std::uint64_t c = c0;
    while (c < c1) {
      if (pair_at(c)) {
        large = copy_column(c, c + 2) || large;
        large = copy_column(c + 1, c + 2) || large;
        c += 2;
      } else {
        large = copy_column(c, c + 1) || large;
        c += 1;
      }
    }
    return large;
  };
  // D, and the pivots' first columns at the chunk boundaries of a parallel copy.
  const bool large_run = s.params.intra_front && n >= kIntraFrontMinColumns;
  const bool split = large_run && nelim > kCopyColumns;
  std::vector<std::uint64_t> starts;
  std::uint64_t c = 0;
  while (c < nelim) {
    if (split && c >= starts.size() * kCopyColumns) starts.push_back(c);
    f.d_diag[c] = s.at(c, c);
    if (pair_at(c)) {
      f.d_diag[c + 1] = s.at(c + 1, c + 1);
      c += 2;
    } else {
      c += 1;
    }
  }
  bool large = false;
  if (split) {
    starts.push_back(nelim);
    std::vector<std::uint8_t> chunk_large(starts.size() - 1, 0);
    for_each_chunk(chunk_large.size(), [&](std::uint64_t i) {
      chunk_large[i] = copy_columns(starts[i], starts[i + 1]) ? 1 : 0;
    });
    large = std::find(chunk_large.begin(), chunk_large.end(), 1) != chunk_large.end();
  } else {
    large = copy_columns(0, nelim);
  }
  f.perm = std::move(s.perm);
  f.perm_inv.assign(n, 0);
  for (std::uint64_t p = 0; p < n; ++p) f.perm_inv[f.perm[p]] = p;
  const std::uint64_t ncb = n - nelim;
  std::vector<double> contrib;
  if (s.ws.spare_contrib) {
    contrib = std::move(*s.ws.spare_contrib);
    s.ws.spare_contrib.reset();
  }
  // Column cc of the block: zeros above the diagonal, then the Schur complement's rows cc … from
  // the front, where they are contiguous. Every entry is written, so a reused buffer is not
  // cleared first.
  auto schur_column = [&](std::uint64_t cc) {
    return s.a.subspan(nelim + cc + n * (nelim + cc), ncb - cc);
  };
  if (large_run && ncb > kCopyColumns) {
    // Growing a buffer zeroes only its new tail; the column chunks then fill it on the arena. A
    // buffer too small is dropped first: growing it would copy its stale entries over.
    if (contrib.capacity() < ncb * ncb) contrib = std::vector<double>();
    contrib.resize(ncb * ncb);
    const std::uint64_t chunks = (ncb + kCopyColumns - 1) / kCopyColumns;
    double* const out = contrib.data();
    for_each_chunk(chunks, [&](std::uint64_t i) {
      const std::uint64_t c1 = std::min(ncb, (i + 1) * kCopyColumns);
      for (std::uint64_t cc = i * kCopyColumns; cc < c1; ++cc) {
        double* const col = out + ncb * cc;
        std::fill(col, col + cc, 0.0);
        const std::span<const double> src = schur_column(cc);
        std::copy(src.begin(), src.end(), col + cc);
      }
    });
  } else {
    // Appending writes each entry once, also into a fresh allocation.
    contrib.clear();
    contrib.reserve(ncb * ncb);
    for (std::uint64_t cc = 0; cc < ncb; ++cc) {
      contrib.insert(contrib.end(), cc, 0.0);
      const std::span<const double> src = schur_column(cc);
      contrib.insert(contrib.end(), src.begin(), src.end());
    }
  }
  f.contrib = std::move(contrib);
  f.nrow = n;
  f.ncol = s.ncol;
  f.nelim = nelim;
  f.ncb = ncb;
  f.n_del_out = s.ncol - nelim;
  f.pos = s.counts.pos;
  f.neg = s.counts.neg;
  f.zero = s.counts.zero;
  f.rook_rescues = s.counts.rook_rescues;
  f.n_tiny = s.counts.n_tiny;
  f.n_threshold_fail_accepts = s.counts.n_threshold_fail_accepts;
  f.zero_tol = s.params.zero_tol;
  f.zero_tol_sq = s.params.zero_tol_sq;
  f.needs_refinement = s.counts.needs_refinement || large;
  return f;
}

}  // namespace kelvo::front_run
