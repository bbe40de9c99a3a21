// Scratch memory shared by the tree stages of one analysis.
//
// The elimination tree, the postorder and the column counts each need a few node-indexed work
// arrays that die with the stage. Taking them from one buffer that the stages pass along spares an
// allocation per array and, on large matrices, the first-touch page faults of fresh memory for
// every stage: the pages faulted in by the first stage serve the later ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelvo {

class TreeWorkspace {
 public:
  TreeWorkspace() = default;

  /// A workspace large enough for every tree stage on a tree of n nodes (the column counts need
  /// the most: four arrays of n entries), so that none of them has to grow it.
  static TreeWorkspace for_order(std::uint64_t n) {
    TreeWorkspace w;
    if (n < std::uint64_t{UINT32_MAX}) {
      w.take<std::uint32_t>(4 * n + 1);
    } else {
      w.take<std::uint64_t>(4 * n + 1);
    }
    return w;
  }

  /// `count` entries of `Index`, uninitialised; the pointer stays valid until the next call. The
  /// buffer only grows, and its contents are not kept when it does.
  template <typename Index>
  Index* take(std::uint64_t count) {
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(Index);
    if (bytes > size_) {
      // Byte storage provides the entries (of any trivial type) that the stages then write.
      bytes_ = std::make_unique_for_overwrite<std::byte[]>(bytes);
      size_ = bytes;
    }
    return reinterpret_cast<Index*>(bytes_.get());
  }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace kelvo
