// The quotient-graph workspace shared by the two minimum-degree orderings.
//
// One workspace per ordering call holds the whole symbolic elimination: supervariables (groups of
// variables with identical adjacency, eliminated together) and elements (former pivots standing
// for the cliques their elimination created). Every list lives back to back in one preallocated
// integer array `storage`; new elements are built in its free tail and the array is compacted in
// place when the tail runs out, so the elimination allocates nothing. All vertex-indexed fields are
// signed 32-bit, which bounds the storage at 2147483647 entries.
//
// At any time a vertex is exactly one of: a principal variable (waiting in a bucket list), a
// non-principal variable (merged into a supervariable or mass-eliminated into an element), an
// element, an absorbed element, a dense variable or an empty variable.
//
// Negative links encode a parent with `flip`(x) = -x - 2, so one array holds an index, a flipped
// index or the marker -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ordering-core/graph_view.hpp"
#include "ordering-core/ordering.hpp"

namespace kelvo::ordering_core {

constexpr std::int32_t flip(std::int32_t x) noexcept { return -x - 2; }

/// The largest value of a signed 32-bit workspace entry.
inline constexpr std::int64_t max_index = 2147483647;

/// The per-vertex fields of the workspace, kept together so that the elimination, which reads
/// and writes several fields of the same vertex at once in a scattered order, touches one cache
/// line per vertex instead of one per field.
struct VertexState {
  /// Start of its list; -1 for none; `flip`(parent) for a merged variable, a mass-eliminated
  /// variable or an absorbed element.
  std::int32_t list_start;
  /// Length of its list.
  std::int32_t list_len;
  /// Variables the supervariable stands for; negated while in the current pivot's pattern; 0 for
  /// non-principal and dense variables; the pivot size for an element.
  std::int32_t sv_size;
  /// For a variable the number of elements heading its list; for an element `flip`(front size);
  /// -1 for a merged, mass-eliminated or dense variable; -3 for an empty one.
  std::int32_t elem_count;
  /// Approximate external degree of a variable, external degree of an element.
  std::int32_t degree;
  /// Mark relative to `mark_epoch`; 0 for an absorbed or dead vertex.
  std::int32_t mark;
  /// Next variable of its bucket list or hash chain.
  std::int32_t bucket_next;
  /// Previous variable of its bucket list; its hash key while in a hash chain.
  std::int32_t bucket_prev;
};
static_assert(sizeof(VertexState) == 32, "two vertices per 64-byte cache line");

struct QuotientGraph {
  /// One allocation holding the vertex records, then `storage`, the bucket heads, the pivot order
  /// and the hash heads (one allocation fewer per ordering, which small graphs feel); the spans
  /// below view it.
  WorkspaceStorage arena;
  /// Length `storage_len`: a variable's list holds its `elem_count` elements, then its variables;
  /// an element's list holds its variables.
  std::span<std::int32_t> storage;
  /// Length n: the per-vertex fields.
  std::span<VertexState> vertex;
  /// Per bucket (n for AMD, 2n+2 for AMF): first variable of the bucket list.
  std::span<std::int32_t> bucket_head;
  /// Length n: the pivots in the order they were eliminated, `n_pivots` of them so far.
  std::span<std::int32_t> pivots;
  /// Length n: first variable of each hash chain of the supervariable detection, -1 for none.
  /// Every chain is emptied by the update that fills it; an update uses only the first entries
  /// (see `hash_bits`).
  std::span<std::int32_t> hash_head;
  /// Per vertex, AMF only (empty for AMD): fill score of a waiting variable, partial sums during
  /// an update and cached weights of elements. Initially the degree of each bucketed variable.
  std::vector<std::int64_t> score;

  std::uint64_t n = 0;               ///< number of vertices
  std::uint64_t storage_len = 0;     ///< length of `storage`
  std::uint64_t free_pos = 0;        ///< first free position of `storage`
  std::uint64_t min_bucket = 0;      ///< no bucket below it holds a variable
  std::uint64_t eliminated = 0;      ///< variables eliminated so far, dense and empty ones included
  std::uint64_t n_pivots = 0;        ///< entries of `pivots`
  std::uint64_t front_rows = 0;      ///< sum of the pivots' front sizes so far
  std::int32_t mark_epoch = 0;       ///< current mark value; marks below it are stale
  std::int32_t mark_limit = 0;       ///< the epoch at which marks are reset: 2147483647 - n
  std::int32_t max_elem_degree = 0;  ///< largest external degree of any pivot element so far
  std::uint32_t n_compressions = 0;
  std::uint32_t dense_count = 0;
  std::uint32_t n_mass_eliminations = 0;
  std::uint32_t n_supervariable_merges = 0;

  /// Builds the workspace for `graph` with `buckets` bucket lists. Fails with `IndexOverflow`
  /// when n > 2147483646 or the storage would exceed 2147483647 entries, then with
  /// `MalformedInput`/`NonSymmetric` when a list names a neighbour twice or lacks a mirror entry.
  /// `storage_len_request`, when non-zero, replaces the default elbow room (tests only); the
  /// storage never shrinks below nnz + n, the room compaction is guaranteed to need.
  static OrderingExpected<QuotientGraph> create(const GraphView& graph, double dense_alpha,
                                                std::uint64_t buckets,
                                                std::uint64_t storage_len_request = 0);

  /// Pushes v at the head of bucket b.
  void push_bucket(std::int32_t v, std::uint64_t b) noexcept {
    const std::int32_t head = bucket_head[b];
    vertex[v].bucket_next = head;
    if (head != -1) vertex[head].bucket_prev = v;
    vertex[v].bucket_prev = -1;
    bucket_head[b] = static_cast<std::int32_t>(v);
  }

  /// Unlinks v from bucket b, the bucket it waits in.
  void remove_from_bucket(std::int32_t v, std::uint64_t b) noexcept {
    const std::int32_t next = vertex[v].bucket_next;
    const std::int32_t prev = vertex[v].bucket_prev;
    if (next != -1) vertex[next].bucket_prev = prev;
    if (prev != -1) {
      vertex[prev].bucket_next = next;
    } else {
      bucket_head[b] = next;
    }
  }

  /// Resets every live mark to 1 when the epoch has reached `mark_limit`, so marks never
  /// overflow.
  void check_mark_epoch() noexcept {
    if (mark_epoch >= mark_limit) reset_marks();
  }

  void reset_marks() noexcept;

  /// Sizes the arena for the vertex records and the entries (both uninitialised) and points
  /// `vertex`, `bucket_head`, `pivots` and `hash_head` into them; returns where the storage begins,
  /// with room for `storage_room` entries.
  std::int32_t* allocate_arena(std::uint64_t buckets, std::uint64_t storage_room);

  /// Walks the vertices once in increasing order: checks that no list names a neighbour twice
  /// and that v lists w exactly when w lists v (self loops, repeated or not, ignored), copies
  /// each list without its self loops back to back from `storage_room` on (`free_pos` ends past
  /// the last), and gives each vertex its initial state. Returns the first fault
  /// met, in vertex order: a repeated neighbour, then an entry below v that no lower vertex
  /// claimed, or a higher neighbour whose list does not name v at its cursor.
  std::optional<OrderingError> load_pattern(const GraphView& graph, std::int32_t* storage_room,
                                            std::uint64_t limit);

  /// Where an element under construction is being walked when the storage runs out.
  struct BuildCursor {
    std::int64_t me_pos;      ///< next unread entry of the pivot's own list
    std::int64_t list_pos;    ///< next unread entry of the list being walked
    std::int64_t elem_start;  ///< start of the partially built element
  };

  /// Compacts `storage` in place while pivot `me` is being built at the free tail: the `k1`-th
  /// list of me (element `e`, or me itself after its e0 elements) is being walked with `e_left`
  /// entries still unread. Live lists move down in storage order, the partial element behind
  /// them; `cursor` is updated to the new positions.
  void compact(std::int32_t me, std::int32_t e, std::int32_t k1, std::int32_t e_left,
               BuildCursor& cursor);
};

}  // namespace kelvo::ordering_core
