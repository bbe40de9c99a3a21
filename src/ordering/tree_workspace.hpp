// Scratch memory shared by the tree stages of one analysis.
//
// The elimination tree, the postorder and the column counts each need a few node-indexed work
// arrays that die with the stage. Taking them from one buffer that the stages pass along spares an
// allocation per array and, on large matrices, the first-touch page faults of fresh memory for
// every stage: the pages faulted in by the first stage serve the later ones. It may also be lent
// memory whose pages an earlier step has faulted in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace kelvo {

class TreeWorkspace {
 public:
  TreeWorkspace() = default;

  /// A workspace large enough for every tree stage on a tree of n nodes (the column counts need
  /// the most: four arrays of n entries), so that none of them has to grow it.
  static TreeWorkspace for_order(std::uint64_t n) { return for_order(n, {}); }

  /// The same in `lent` where it is large enough (aligned for 64-bit entries; the caller keeps it
  /// alive and leaves it alone while the workspace is in use), in memory of its own otherwise.
  static TreeWorkspace for_order(std::uint64_t n, std::span<std::byte> lent) {
    TreeWorkspace w;
    w.data_ = lent.data();
    w.size_ = lent.size();
    if (n < std::uint64_t{UINT32_MAX}) {
      w.take<std::uint32_t>(4 * n + 1);
    } else {
      w.take<std::uint64_t>(4 * n + 1);
    }
    return w;
  }

  /// A workspace over `lent` alone (aligned for 64-bit entries), taking nothing up front: it grows
  /// into memory of its own only if a take exceeds it.
  static TreeWorkspace over(std::span<std::byte> lent) {
    TreeWorkspace w;
    w.data_ = lent.data();
    w.size_ = lent.size();
    return w;
  }

  /// The buffer as it stands, for a caller that keeps part of it past later takes (handing the
  /// rest to a workspace `over` it).
  std::span<std::byte> buffer() const noexcept { return {data_, size_}; }

  /// `count` entries of `Index`, uninitialised; the pointer stays valid until the next call. The
  /// buffer only grows, and its contents are not kept when it does.
  template <typename Index>
  Index* take(std::uint64_t count) {
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(Index);
    if (bytes > size_) {
      bytes_ = std::make_unique_for_overwrite<std::byte[]>(bytes);
      data_ = bytes_.get();
      size_ = bytes;
    }
    // The entries (of a trivial type, left uninitialised) are created in the buffer's storage.
    return ::new (static_cast<void*>(data_)) Index[count];
  }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  /// The buffer: `bytes_` or lent memory.
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kelvo
