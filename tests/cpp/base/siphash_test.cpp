// The streaming hash must not depend on how its input is cut into pieces: the word shortcuts
// (whole 8-byte blocks, aligned halves) give the same result as feeding the same bytes one by one.
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kelvo::base {
namespace {

std::uint64_t hash_bytes(const std::vector<unsigned char>& bytes) {
  SipHash13 h;
  h.push_bytes(bytes);
  return h.finish();
}

void append_le(std::vector<unsigned char>& out, std::uint64_t x, int width) {
  for (int b = 0; b < width; ++b) out.push_back(static_cast<unsigned char>(x >> (8 * b)));
}

TEST(SipHash13, WordShortcutsEqualTheByteStream) {
  // Widths in an order that puts every kind of piece on and off a block boundary.
  const int widths[] = {8, 4, 8, 1, 4, 8, 4, 4, 1, 1, 1, 8, 4, 1, 8};
  for (std::size_t count = 0; count <= std::size(widths); ++count) {
    SipHash13 h;
    std::vector<unsigned char> bytes;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t x = 0x0123456789abcdefULL * (k + 1);
      append_le(bytes, x, widths[k]);
      if (widths[k] == 8) h.push_u64(x);
      if (widths[k] == 4) h.push_u32(static_cast<std::uint32_t>(x));
      if (widths[k] == 1) h.push_byte(static_cast<unsigned char>(x));
    }
    EXPECT_EQ(h.finish(), hash_bytes(bytes)) << count << " pieces";
  }
}

}  // namespace
}  // namespace kelvo::base
