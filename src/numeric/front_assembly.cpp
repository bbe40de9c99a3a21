#include "numeric/front_assembly.hpp"

#include <emmintrin.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>

#include "base/require.hpp"
#include "base/saturate.hpp"
#include "dense/front/parallel_chunks.hpp"

namespace kelvo {

namespace {

/// Chunks per pool thread: enough for the threads that finish early to take over the rest.
constexpr std::uint64_t kChunksPerThread = 4;

/// m·(m+1)/2, saturating.
std::uint64_t triangle_entries(std::uint64_t m) {
  return m % 2 == 0 ? base::saturating_mul(m / 2, m + 1) : base::saturating_mul(m, m / 2 + 1);
}

/// First column of chunk k of K over a triangle of order m whose column c holds m − c entries:
/// the columns from it to the end hold about (1 − k/K) of the area, so the chunks have about equal
/// area. Boundaries only balance the work; they never change a result.
std::uint64_t chunk_start(std::uint64_t m, std::uint64_t k, std::uint64_t chunks) {
  if (k >= chunks) return m;
  const double rest = static_cast<double>(m) *
                      std::sqrt(1.0 - static_cast<double>(k) / static_cast<double>(chunks));
  const std::uint64_t tail = std::min(m, static_cast<std::uint64_t>(rest + 0.5));
  return m - tail;
}

/// Runs body(c0, c1) over chunks of equal triangle area covering columns 0 … m−1, in parallel on
/// the current arena. Isolated: a thread waiting for its chunks never picks up a factor task that
/// would want the workspace its own front already holds.
template <typename Body>
void for_triangle_chunks(std::uint64_t m, const Body& body) {
  const int concurrency = tbb::this_task_arena::max_concurrency();
  const std::uint64_t threads = concurrency > 0 ? static_cast<std::uint64_t>(concurrency) : 1;
  const std::uint64_t chunks = std::min(m, kChunksPerThread * threads);
  for_each_chunk(chunks, [&](std::uint64_t k) {
    const std::uint64_t c0 = chunk_start(m, k, chunks);
    const std::uint64_t c1 = chunk_start(m, k + 1, chunks);
    if (c0 < c1) body(c0, c1);
  });
}

/// dst[t] += src[t] for t < len, a zero src[t] leaving dst[t] untouched: it adds −0.0, the exact
/// identity of IEEE addition (+0 + −0 = +0, −0 + −0 = −0), where adding +0.0 would turn −0 into +0.
/// Written without a branch, two entries per SSE2 instruction (baseline x86-64); each lane adds
/// as the scalar addition does. NaN is not equal to 0 and is added.
void add_run(double* __restrict dst, const double* __restrict src, std::uint64_t len) {
  const __m128d zero = _mm_setzero_pd();
  const __m128d sign = _mm_set1_pd(-0.0);
  std::uint64_t t = 0;
  for (; t + 2 <= len; t += 2) {
    const __m128d v = _mm_loadu_pd(src + t);
    const __m128d w = _mm_or_pd(v, _mm_and_pd(_mm_cmpeq_pd(v, zero), sign));
    _mm_storeu_pd(dst + t, _mm_add_pd(_mm_loadu_pd(dst + t), w));
  }
  if (t < len && src[t] != 0.0) dst[t] += src[t];
}

/// Block columns i0 … i1−1 of `b` into the front. Block rows mostly land on runs of consecutive
/// front rows: such a run of a block column is one contiguous piece of a front column. Each front
/// entry receives at most one value of a block, so adding a run at once gives the same sums as
/// entry by entry, and block columns never write the same front entry.
void add_block_columns(DenseMatrix& front, const ContributionBlock& b,
                       std::span<const std::uint64_t> local, std::span<const std::uint64_t> run_end,
                       std::uint64_t i0, std::uint64_t i1) {
  const std::uint64_t m = b.size;
  for (std::uint64_t i = i0; i < i1; ++i) {
    const double* col = b.values.data() + i * m;
    const std::uint64_t li = local[i];
    std::uint64_t j = i;
    while (j < m) {
      const std::uint64_t lj = local[j];
      if (lj >= li) {
        // Consecutive front rows from lj on are all at or below li.
        const std::uint64_t end = run_end[j];
        add_run(&front.at(lj, li), col + j, end - j);
        j = end;
      } else {
        const double v = col[j];
        if (v != 0.0) front.at(li, lj) += v;  // NaN is not equal to 0 and is added
        ++j;
      }
    }
  }
}

}  // namespace

std::uint64_t assembly_split_threshold(bool intra_front) {
  if (!intra_front || tbb::this_task_arena::max_concurrency() <= 1) return kNeverSplit;
  return kParallelAssemblyMinEntries;
}

DenseMatrix zeroed_front(std::vector<double> buffer, std::uint64_t n,
                         std::uint64_t split_min_entries, bool all_zero) {
  const auto nn = base::checked_mul<std::uint64_t>(n, n);
  KELVO_REQUIRE(nn.has_value(), "zeroed_front: n*n overflows");
  if (buffer.capacity() < *nn) {
    // The old content need not survive: dropping it first spares the copy a reallocation would
    // make, and the fresh storage comes out all zero. The allocation grows to twice the old size
    // when that is more, as the vector's own growth would, so that a run of ever larger fronts
    // reallocates rarely.
    const std::uint64_t grown =
        std::max(*nn, base::saturating_mul<std::uint64_t>(buffer.size(), 2));
    buffer = std::vector<double>();
    buffer.reserve(std::min<std::uint64_t>(grown, buffer.max_size()));
    buffer.resize(*nn, 0.0);
    return DenseMatrix{std::move(buffer), n};
  }
  const std::uint64_t old_size = buffer.size();
  buffer.resize(*nn, 0.0);  // every entry from old_size on is zero now
  if (all_zero) return DenseMatrix{std::move(buffer), n};
  double* data = buffer.data();
  auto zero_columns = [&](std::uint64_t c0, std::uint64_t c1) {
    for (std::uint64_t j = c0; j < c1; ++j) {
      const std::uint64_t begin = j * n + j;
      const std::uint64_t end = std::min(j * n + n, old_size);
      if (begin < end) std::fill(data + begin, data + end, 0.0);
    }
  };
  if (triangle_entries(n) >= split_min_entries) {
    for_triangle_chunks(n, zero_columns);
  } else {
    zero_columns(0, n);
  }
  return DenseMatrix{std::move(buffer), n};
}

void add_block(DenseMatrix& front, const ContributionBlock& b, std::span<const std::uint64_t> local,
               std::span<const std::uint64_t> run_end, std::uint64_t split_min_entries) {
  const std::uint64_t m = b.size;
  if (triangle_entries(m) >= split_min_entries) {
    for_triangle_chunks(m, [&](std::uint64_t i0, std::uint64_t i1) {
      add_block_columns(front, b, local, run_end, i0, i1);
    });
  } else {
    add_block_columns(front, b, local, run_end, 0, m);
  }
}

}  // namespace kelvo
