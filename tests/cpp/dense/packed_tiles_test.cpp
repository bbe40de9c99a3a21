// Packed Schur tiles and the panel Schur update: the tile computation against its per-entry
// definition in both rounding families and both variants, masking at the diagonal and at the end
// of the data (a guard page after the block), the layout checks, and the panel update's packing.
#include "dense/kernels/packed_tiles.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/require.hpp"
#include "dense/kernels/panel_update.hpp"
#include "front_fixtures.hpp"
#include "processor/cpu_probe.hpp"

namespace kelvo {
namespace {

/// A panel of `ne` pivots with 1×1, 2×2 and zero pivots, packed as the layout prescribes.
struct Panel {
  std::uint64_t nrow, row0, ncols, ne;
  std::vector<double> apack, bpack0, bpack1, d, sub;
};

/// A panel with pairs and zero pivots mixed in, or with `plain` only nonzero 1×1 pivots (the
/// kernels' fast path).
Panel make_panel(std::uint64_t nrow, std::uint64_t row0, std::uint64_t ncols, std::uint64_t ne,
                 std::uint64_t seed, bool plain = false, std::uint64_t pair_phase = 0) {
  test::Draws g(seed);
  Panel p{nrow, row0, ncols, ne, {}, {}, {}, {}, {}};
  const std::uint64_t tiles = (nrow - row0 + 7) / 8;
  const std::uint64_t panels = (ncols + 3) / 4;
  p.d.resize(ne);
  p.sub.assign(ne + 1, 0.0);
  for (std::uint64_t k = 0; k < ne; ++k) {
    p.d[k] = (k % 5 == 3 && !plain) ? 0.0 : g.uniform();
  }
  if (!plain) {
    // Pairs at 0, 3, 6 … (or 1, 4, 7 … with the phase 1).
    for (std::uint64_t k = pair_phase; k + 1 < ne; k += 3) p.sub[k] = g.uniform();
  }
  if (ne > 0) p.sub[ne - 1] = 7.0;  // ignored: the last pivot is always 1×1
  p.apack.resize(ne * 8 * tiles);
  for (std::uint64_t t = 0; t < tiles; ++t) {
    for (std::uint64_t k = 0; k < ne; ++k) {
      for (std::uint64_t i = 0; i < 8; ++i) {
        p.apack[(t * ne + k) * 8 + i] = row0 + 8 * t + i < nrow ? g.uniform() : 0.0;
      }
    }
  }
  p.bpack0.resize(ne * 4 * panels);
  p.bpack1.resize(ne * 4 * panels);
  for (auto& x : p.bpack0) x = g.uniform();
  for (auto& x : p.bpack1) x = g.uniform();
  return p;
}

/// The per-entry definition: pivots in increasing order, a pair as one combined difference, zero
/// 1×1 pivots skipped.
void reference(const Panel& p, std::span<double> block, bool fused) {
  for (std::uint64_t c = 0; c < p.ncols; ++c) {
    for (std::uint64_t r = p.row0 + c; r < p.nrow; ++r) {
      const std::uint64_t t = (r - p.row0) / 8, i = (r - p.row0) % 8, pp = c / 4, j = c % 4;
      double v = block[c * p.nrow + r];
      std::uint64_t k = 0;
      while (k < p.ne) {
        const double a0 = p.apack[(t * p.ne + k) * 8 + i];
        const double b0 = p.bpack0[(pp * p.ne + k) * 4 + j];
        if (k + 1 < p.ne && p.sub[k] != 0.0) {
          const double a1 = p.apack[(t * p.ne + k + 1) * 8 + i];
          const double b1 = p.bpack1[(pp * p.ne + k) * 4 + j];
          v = fused ? std::fma(-b1, a1, std::fma(-b0, a0, v)) : v - (b1 * a1 + b0 * a0);
          k += 2;
        } else {
          if (p.d[k] != 0.0) v = fused ? std::fma(-b0, a0, v) : v - b0 * a0;
          k += 1;
        }
      }
      block[c * p.nrow + r] = v;
    }
  }
}

/// Block memory ending exactly at a page that may not be touched.
class GuardedBlock {
 public:
  explicit GuardedBlock(std::size_t len) : len_(len) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    bytes_ = (len * sizeof(double) + page_ - 1) / page_ * page_ + page_;
    base_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect(static_cast<char*>(base_) + bytes_ - page_, page_, PROT_NONE);
  }
  ~GuardedBlock() { munmap(base_, bytes_); }
  std::span<double> span() {
    return {reinterpret_cast<double*>(static_cast<char*>(base_) + bytes_ - page_) - len_, len_};
  }

 private:
  std::size_t len_, page_, bytes_;
  void* base_;
};

enum class Variant { portable, avx2, avx512 };

void reset_probes() {
  disable_x86_v3_for_testing(false);
  disable_x86_avx512_for_testing(false);
}

/// Whether the processor runs `v`, and if so sets the probe hooks so that the dispatch takes it.
bool select_variant(Variant v) {
  reset_probes();
  if (v == Variant::avx2 && !has_x86_v3()) return false;
  if (v == Variant::avx512 && !has_x86_avx512()) return false;
  disable_x86_v3_for_testing(v == Variant::portable);
  disable_x86_avx512_for_testing(v == Variant::avx2);
  return true;
}

TEST(PackedSchurTiles, EveryVariantMatchesTheDefinitionBitForBit) {
  for (std::uint64_t nrow : {1ul, 5ul, 8ul, 13ul, 29ul, 47ul}) {
    for (std::uint64_t row0 = 0; row0 < nrow; row0 += 3) {
      for (std::uint64_t ncols : {1ul, 3ul, 4ul, 6ul, 9ul, 12ul, 14ul, 25ul}) {
        if (row0 + ncols > nrow) continue;
        for (std::uint64_t ne : {0ul, 1ul, 2ul, 7ul, 131ul}) {
          for (bool plain : {false, true}) {
            const Panel p = make_panel(nrow, row0, ncols, ne, nrow * 100 + row0 * 10 + ne, plain);
            for (bool fused : {false, true}) {
              for (Variant variant : {Variant::portable, Variant::avx2, Variant::avx512}) {
                if (!select_variant(variant)) continue;
                GuardedBlock guarded(ncols * nrow);
                std::span<double> block = guarded.span();
                test::Draws g(ncols);
                for (auto& x : block) x = g.uniform();
                std::vector<double> want(block.begin(), block.end());
                reference(p, want, fused);
                auto kernel = fused ? packed_schur_tiles_fma : packed_schur_tiles_nofma;
                kernel(block, p.apack, p.bpack0, p.bpack1, p.d, p.sub, nrow, row0);
                reset_probes();
                EXPECT_EQ(std::memcmp(block.data(), want.data(), want.size() * sizeof(double)), 0)
                    << "nrow=" << nrow << " row0=" << row0 << " ncols=" << ncols << " ne=" << ne
                    << " fused=" << fused << " variant=" << static_cast<int>(variant)
                    << " plain=" << plain;
              }
            }
          }
        }
      }
    }
  }
}

/// The processor's default NaN (sign set). The arithmetic makes no other NaN from finite values and
/// infinities, so with this one as the only NaN in the input every NaN of a result has these bits,
/// whichever operand an instruction takes its NaN from.
const double kDefaultNaN = -std::numeric_limits<double>::quiet_NaN();

/// Every `stride`-th value from `first` on set to `x`.
void scatter(std::span<double> v, std::size_t first, std::size_t stride, double x) {
  for (std::size_t i = first; i < v.size(); i += stride) v[i] = x;
}

// The 512-bit kernel holds groups of up to 3 row tiles × 2 column panels (or, unfused on some
// processors, 2 row tiles × 1 panel as 256-bit halves: both shapes run here) and masks only the
// tiles that cross the diagonal or the block's edges: rows and columns ending off the tile grid, an
// odd number of column panels, row blocks that end inside a group, panels of up to 300 pivots
// (walks of at most 128, a pair straddling a walk's end), and infinities and NaN, against the AVX2
// and portable kernels bit for bit.
TEST(PackedSchurTiles, Avx512MatchesAvx2AndPortableBitForBit) {
  if (!has_x86_avx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  const struct {
    std::uint64_t nrow, row0, ncols, ne;
    bool plain;
    std::uint64_t pair_phase;
    bool non_finite;
  } cases[] = {
      {203, 5, 198, 64, false, 0, false},  {203, 5, 198, 64, true, 0, false},
      {160, 0, 160, 1, true, 0, false},    {97, 17, 61, 129, false, 1, false},
      {97, 17, 61, 129, false, 0, true},   {300, 44, 250, 300, false, 1, true},
      {300, 44, 13, 300, true, 0, true},   {40, 39, 1, 2, false, 0, false},
      {700, 9, 691, 128, false, 0, false}, {700, 9, 587, 128, true, 0, false},
      {63, 2, 30, 33, false, 1, true},     {26, 3, 22, 5, false, 0, false},
  };
  for (const auto& c : cases) {
    Panel p = make_panel(c.nrow, c.row0, c.ncols, c.ne, c.nrow + c.ne, c.plain, c.pair_phase);
    if (c.non_finite) {
      scatter(p.apack, 5, 997, std::numeric_limits<double>::infinity());
      scatter(p.bpack0, 11, 1009, kDefaultNaN);
      scatter(p.bpack1, 3, 1013, -std::numeric_limits<double>::infinity());
    }
    const PackedTileGeometry geo =
        packed_schur_tiles(c.ncols * c.nrow, p.apack.size(), p.bpack0.size(), p.bpack1.size(), c.ne,
                           p.sub.size(), c.nrow, c.row0);
    for (const bool fused : {false, true}) {
      // Portable, AVX2, then 512-bit with whole 512-bit groups and with groups of 256-bit halves.
      std::vector<double> results[4];
      for (int v = 0; v < 4; ++v) {
        GuardedBlock guarded(c.ncols * c.nrow);
        std::span<double> block = guarded.span();
        test::Draws g(c.ncols);
        for (auto& x : block) x = g.uniform();
        if (c.non_finite) scatter(block, 7, 71, kDefaultNaN);
        auto kernel = v == 0   ? packed_schur_tiles_portable
                      : v == 1 ? packed_schur_tiles_avx2
                               : packed_schur_tiles_avx512;
        if (v >= 2) force_unfused_halves_for_testing(v == 3);
        kernel(block, p.apack, p.bpack0, p.bpack1, p.d, p.sub, c.nrow, c.row0, geo, fused);
        force_unfused_halves_for_testing(std::nullopt);
        results[v].assign(block.begin(), block.end());
      }
      const std::vector<double>& portable = results[0];
      const std::vector<double>& avx2 = results[1];
      const std::vector<double>& avx512 = results[2];
      const std::string shown = "nrow=" + std::to_string(c.nrow) +
                                " row0=" + std::to_string(c.row0) +
                                " ncols=" + std::to_string(c.ncols) +
                                " ne=" + std::to_string(c.ne) + " fused=" + std::to_string(fused);
      EXPECT_EQ(std::memcmp(avx512.data(), avx2.data(), avx2.size() * sizeof(double)), 0) << shown;
      EXPECT_EQ(std::memcmp(results[3].data(), avx2.data(), avx2.size() * sizeof(double)), 0)
          << shown << " (halves)";
      // The portable fused step negates the weight before its multiply-add, the vector ones
      // negate the product: a NaN weight comes out with the other sign. Elsewhere, the same bits.
      std::size_t differ = 0;
      for (std::size_t i = 0; i < portable.size(); ++i) {
        const bool both_nan = std::isnan(portable[i]) && std::isnan(avx512[i]);
        differ += !both_nan && std::memcmp(&portable[i], &avx512[i], sizeof(double)) != 0;
      }
      EXPECT_EQ(differ, 0u) << shown;
    }
  }
}

TEST(PackedSchurTiles, ZeroPivotIgnoresNonFiniteWeightsAndBpack1MayBeEmpty) {
  Panel p = make_panel(6, 0, 2, 1, 1);
  p.d = {0.0};
  p.bpack0.assign(p.bpack0.size(), std::numeric_limits<double>::infinity());
  p.bpack1.clear();
  std::vector<double> block(12, 1.5);
  packed_schur_tiles_nofma(block, p.apack, p.bpack0, p.bpack1, p.d, p.sub, 6, 0);
  EXPECT_EQ(block, std::vector<double>(12, 1.5));
}

TEST(PackedSchurTiles, LayoutChecks) {
  auto stop_text = [](auto&& call) {
    try {
      call();
    } catch (const Stop& s) {
      return std::string(s.what());
    }
    return std::string("no stop");
  };
  EXPECT_EQ(stop_text([] { packed_schur_tiles(4, 0, 0, 0, 0, 0, 0, 0); }),
            "packed_schur_tiles: nrow must be positive");
  EXPECT_NE(stop_text([] {
              packed_schur_tiles(10, 0, 0, 0, 0, 0, 4, 0);
            }).find("packed_schur_tiles: block length must be a multiple of nrow"),
            std::string::npos);
  EXPECT_EQ(stop_text([] { packed_schur_tiles(8, 0, 0, 0, 0, 0, 4, 3); }),
            "packed_schur_tiles: columns exceed nrow");
  EXPECT_NE(stop_text([] {
              packed_schur_tiles(8, 7, 4, 0, 1, 1, 4, 0);
            }).find("packed_schur_tiles: apack length mismatch"),
            std::string::npos);
  EXPECT_NE(stop_text([] {
              packed_schur_tiles(8, 8, 3, 0, 1, 1, 4, 0);
            }).find("packed_schur_tiles: bpack0 length mismatch"),
            std::string::npos);
  EXPECT_EQ(stop_text([] { packed_schur_tiles(8, 8, 4, 2, 1, 1, 4, 0); }),
            "packed_schur_tiles: bpack1 must be empty or match bpack0");
  EXPECT_EQ(stop_text([] { packed_schur_tiles(8, 16, 8, 0, 2, 1, 4, 0); }),
            "packed_schur_tiles: subdiag_k shorter than d_panel");
  const auto geo = packed_schur_tiles(8, 8, 4, 4, 1, 1, 4, 0);
  EXPECT_EQ(geo.ncols, 2u);
  EXPECT_EQ(geo.row_tiles, 1u);
  EXPECT_EQ(geo.col_panels, 1u);
}

/// A front whose first `ne` columns are a factored panel (L below the diagonal, 2×2 pairs
/// marked in subdiag), and the dense expected update of its trailing columns.
struct PanelFront {
  std::uint64_t n, ne;
  std::vector<double> a, d, sub;
};

PanelFront panel_front(std::uint64_t n, std::uint64_t ne, bool pairs, std::uint64_t seed) {
  test::Draws g(seed);
  PanelFront f{n, ne, std::vector<double>(n * n), std::vector<double>(ne),
               std::vector<double>(n, 0.0)};
  for (auto& x : f.a) x = g.uniform();
  for (auto& x : f.d) x = 1.0 + g.uniform();
  for (std::uint64_t t = 0; pairs && t + 1 < ne; t += 4) f.sub[t] = 0.5;
  return f;
}

TEST(ApplySchurPanelRange, UpdatesTheTrailingLowerTriangleOnly) {
  for (bool pairs : {false, true}) {
    const std::uint64_t n = 40, ne = 9, row0 = 12;
    PanelFront f = panel_front(n, ne, pairs, 3);
    std::vector<double> want = f.a;
    for (std::uint64_t c = row0; c < n; ++c) {
      for (std::uint64_t r = c; r < n; ++r) {
        double s = 0.0;
        for (std::uint64_t t = 0; t < ne; ++t) {
          if (t + 1 < ne && f.sub[t] != 0.0) {
            const double l1c = f.a[c + n * t], l2c = f.a[c + n * (t + 1)];
            const double w0 = f.d[t] * l1c + f.sub[t] * l2c;
            const double w1 = f.sub[t] * l1c + f.d[t + 1] * l2c;
            s += f.a[r + n * t] * w0 + f.a[r + n * (t + 1)] * w1;
            ++t;
          } else {
            s += f.a[r + n * t] * f.d[t] * f.a[c + n * t];
          }
        }
        want[r + n * c] -= s;
      }
    }
    std::vector<double> a = f.a;
    PackBuffers pack;
    apply_schur_panel_range(std::span<const double>(a).first(row0 * n),
                            std::span<double>(a).subspan(row0 * n), row0, n, 0, ne, f.d, f.sub,
                            false, &pack);
    for (std::uint64_t c = 0; c < n; ++c) {
      for (std::uint64_t r = 0; r < n; ++r) {
        if (c >= row0 && r >= c) {
          EXPECT_NEAR(a[r + n * c], want[r + n * c], 1e-13);
        } else {
          EXPECT_EQ(a[r + n * c], f.a[r + n * c]);
        }
      }
    }
    EXPECT_EQ(pack.apack.size(), ne * 8 * ((n - row0 + 7) / 8));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pack.apack.data()) % 64, 0u);
    EXPECT_EQ(pack.bpack0.size(), ne * 4 * ((n - row0 + 3) / 4));
    EXPECT_EQ(pack.bpack1.size(), pairs ? pack.bpack0.size() : 0u);
  }
}

TEST(ApplySchurPanelRange, RowsPackedOnceServeEveryChunkWithTheSameBits) {
  // Chunks starting 0, 8 and 24 rows below the packing, the last one ending in a partial tile,
  // against chunks that pack their own rows; then a chunk off the tile grid, which must stop.
  const std::uint64_t n = 45, ne = 9, packed_row0 = 12;
  struct Chunk {
    std::uint64_t first, cols;
  };
  const std::vector<Chunk> chunks = {{12, 8}, {20, 16}, {36, 9}};
  for (const bool pairs : {false, true}) {
    for (const bool fused : {false, true}) {
      const PanelFront f = panel_front(n, ne, pairs, 7);
      PackedRows rows;
      pack_schur_rows(std::span<const double>(f.a).first(packed_row0 * n), packed_row0, n, 0, ne,
                      rows);
      ASSERT_EQ(rows.size(), ne * 8 * ((n - packed_row0 + 7) / 8));
      // The same packing in two pieces of row tiles, the second ending in the partial tile.
      std::vector<double> pieces(rows.size(), -1.0);
      const std::span<const double> panel = std::span<const double>(f.a).first(packed_row0 * n);
      pack_schur_row_tiles(panel, packed_row0, n, 0, ne, pieces, 2, 5);
      pack_schur_row_tiles(panel, packed_row0, n, 0, ne, pieces, 0, 2);
      EXPECT_EQ(std::memcmp(pieces.data(), rows.data(), rows.size() * sizeof(double)), 0);
      EXPECT_THROW(pack_schur_row_tiles(panel, packed_row0, n, 0, ne, pieces, 0, 6), Stop);
      std::vector<double> own = f.a;
      std::vector<double> shared = f.a;
      PackBuffers own_pack;
      PackBuffers shared_pack;
      for (const Chunk& c : chunks) {
        apply_schur_panel_range(std::span<const double>(own).first(c.first * n),
                                std::span<double>(own).subspan(c.first * n, c.cols * n), c.first, n,
                                0, ne, f.d, f.sub, fused, &own_pack);
        apply_schur_panel_range_prepacked(
            std::span<const double>(shared).first(c.first * n),
            std::span<double>(shared).subspan(c.first * n, c.cols * n), c.first, n, 0, ne, f.d,
            f.sub, fused, rows, packed_row0, shared_pack);
      }
      EXPECT_NE(own, f.a);
      EXPECT_EQ(std::memcmp(own.data(), shared.data(), own.size() * sizeof(double)), 0)
          << pairs << fused;
      EXPECT_THROW(
          apply_schur_panel_range_prepacked(std::span<const double>(shared).first(13 * n),
                                            std::span<double>(shared).subspan(13 * n, n), 13, n, 0,
                                            ne, f.d, f.sub, fused, rows, packed_row0, shared_pack),
          Stop);
    }
  }
}

TEST(ApplySchurPanelRange, LimitsAndEmptyUpdates) {
  const std::uint64_t n = 140;
  PanelFront f = panel_front(n, 129, false, 1);
  std::vector<double> a = f.a;
  try {
    apply_schur_panel_range(std::span<const double>(a).first(130 * n),
                            std::span<double>(a).subspan(130 * n), 130, n, 0, 129, f.d, f.sub,
                            false, nullptr);
    ADD_FAILURE() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(std::string(s.what()), "apply_schur_panel_range: n_elim 129 exceeds MAX_N_ELIM 128");
  }
  apply_schur_panel_range(std::span<const double>(a).first(130 * n),
                          std::span<double>(a).subspan(130 * n), 130, n, 0, 128, f.d, f.sub, false,
                          nullptr);
  // No pivots, or no whole column: nothing changes, the buffers included.
  std::vector<double> b = f.a;
  PackBuffers pack{{1.0}, {2.0}, {3.0}};
  apply_schur_panel_range(std::span<const double>(b).first(10 * n),
                          std::span<double>(b).subspan(10 * n), 10, n, 0, 0, f.d, f.sub, false,
                          &pack);
  apply_schur_panel_range(std::span<const double>(b).first(10 * n),
                          std::span<double>(b).subspan(10 * n, n - 1), 10, n, 0, 5, f.d, f.sub,
                          false, &pack);
  EXPECT_EQ(b, f.a);
  EXPECT_EQ(pack.apack, PackedRows{1.0});
  EXPECT_EQ(pack.bpack1, std::vector<double>{3.0});
}

}  // namespace
}  // namespace kelvo
