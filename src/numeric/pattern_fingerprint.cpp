#include "numeric/pattern_fingerprint.hpp"

#include <bit>

namespace kelvo {

namespace {

// SipHash-1-3: one compression round per 8-byte word, three finalisation rounds. Every word the
// pattern hash takes in is a whole 64-bit integer, so the stream never holds a partial word until
// the final length block.
class SipHash13 {
 public:
  void word(std::uint64_t m) noexcept {
    v3_ ^= m;
    round();
    v0_ ^= m;
    bytes_ += sizeof m;
  }

  std::uint64_t finish() noexcept {
    // The last block carries the stream length (mod 256) in its top byte; no tail bytes remain.
    const std::uint64_t b = bytes_ << 56;
    v3_ ^= b;
    round();
    v0_ ^= b;
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() noexcept {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  // The initial state with both keys zero: the constants "somepseudorandomlygeneratedbytes".
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t bytes_ = 0;
};

// The words are taken as values: on this little-endian target a value is its own little-endian
// byte sequence, so no byte swapping is needed.
static_assert(std::endian::native == std::endian::little);

}  // namespace

std::uint64_t pattern_hash(std::span<const std::uint64_t> col_ptr,
                           std::span<const std::uint64_t> row_idx) noexcept {
  SipHash13 h;
  h.word(col_ptr.size());
  for (const std::uint64_t c : col_ptr) h.word(c);
  h.word(row_idx.size());
  for (const std::uint64_t r : row_idx) h.word(r);
  return h.finish();
}

PatternKey pattern_fingerprint(const CscMatrix& a) noexcept {
  return PatternKey{a.n, a.nnz(), pattern_hash(a.col_ptr, a.row_idx)};
}

}  // namespace kelvo
