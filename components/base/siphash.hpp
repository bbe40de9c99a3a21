// SipHash-1-3 with two zero keys, as a byte stream: one compression round per 8-byte block and
// three finalisation rounds. The library hashes patterns, compressed-graph candidates and Python
// values with it; the result must be the same in every process, so the keys are fixed at zero.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace kelvo::base {

/// Feeds bytes in little-endian order; `finish` may be called once.
class SipHash13 {
 public:
  /// Appends the 8 little-endian bytes of `x`.
  void push_u64(std::uint64_t x) noexcept {
    if ((bytes_ & 7) == 0) {  // on a block boundary the value is the block itself
      compress(x);
      bytes_ += 8;
      return;
    }
    push_u32(static_cast<std::uint32_t>(x));
    push_u32(static_cast<std::uint32_t>(x >> 32));
  }

  /// Appends the 4 little-endian bytes of `x`.
  void push_u32(std::uint32_t x) noexcept {
    if ((bytes_ & 3) != 0) {
      for (int b = 0; b < 4; ++b) push_byte(static_cast<unsigned char>(x >> (8 * b)));
      return;
    }
    pending_ |= std::uint64_t{x} << (8 * (bytes_ & 7));
    bytes_ += 4;
    if ((bytes_ & 7) == 0) {
      compress(pending_);
      pending_ = 0;
    }
  }

  /// Appends one byte.
  void push_byte(unsigned char c) noexcept {
    pending_ |= std::uint64_t{c} << (8 * (bytes_ & 7));
    ++bytes_;
    if ((bytes_ & 7) == 0) {
      compress(pending_);
      pending_ = 0;
    }
  }

  void push_bytes(std::span<const unsigned char> bytes) noexcept {
    for (const unsigned char c : bytes) push_byte(c);
  }

  /// The hash of everything appended: the last block carries the length (mod 256) in its top
  /// byte above the bytes that did not fill a block.
  std::uint64_t finish() noexcept {
    compress(pending_ | ((bytes_ & 0xff) << 56));
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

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

  // The initial state of a zero key: the constants "somepseudorandomlygeneratedbytes".
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t pending_ = 0;  ///< bytes of the block being filled, little-endian
  std::uint64_t bytes_ = 0;    ///< bytes appended so far
};

}  // namespace kelvo::base
