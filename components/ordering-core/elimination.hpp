// One elimination step on the quotient graph, shared by AMD and AMF: turn the pivot into an
// element, then update every variable of its pattern (element absorption, mass elimination,
// supervariable detection) and put the variables back into their buckets.
//
// The two methods differ only in which bucket a variable waits in (its degree for AMD, its fill
// score for AMF) and in how the bucket is chosen after the update; `Method` selects those parts
// at compile time. The caller guarantees a workspace built by `QuotientGraph::create` (so the
// pattern is symmetric without repeated neighbours) and a pivot just taken out of its bucket.
// Nothing here allocates.
#pragma once

#include <bit>
#include <cstdint>

#include "base/require.hpp"
#include "base/saturate.hpp"
#include "ordering-core/quotient_graph.hpp"

namespace kelvo::ordering_core {

enum class Method { Amd, Amf };

/// The running predictions of one elimination, as 64-bit reals.
struct Predictions {
  double nnz_l = 0.0;
  double lu_mult_subs = 0.0;
  double ldl_mult_subs = 0.0;
};

/// The new element's list in storage and its sizes.
struct ElementSpan {
  std::int64_t start;       ///< first position of the element's list in storage
  std::int64_t end;         ///< one past its last position
  std::int32_t pivot_size;  ///< variables eliminated by this pivot (mass eliminations included)
  std::int64_t degme;       ///< the element's external degree: total size of its variables
};

/// Bucket of an AMF fill score: one bucket per score up to n, then buckets of width max(1, n/8)
/// up to the last one, 2n, which takes every higher score.
inline std::uint64_t amf_bucket(std::int64_t s, std::uint64_t n) noexcept {
  if (s < 1) return 0;
  const auto us = static_cast<std::uint64_t>(s);
  if (us <= n) return us;
  const std::uint64_t width = n / 8 > 1 ? n / 8 : 1;
  const std::uint64_t b = n + (us - n) / width;
  return b < 2 * n ? b : 2 * n;
}

/// The bucket variable i waits in.
template <Method M>
inline std::uint64_t bucket_of(const QuotientGraph& g, std::int32_t i) noexcept {
  if constexpr (M == Method::Amd) {
    return static_cast<std::uint64_t>(g.vertex[i].degree);
  } else {
    return amf_bucket(g.score[i], g.n);
  }
}

/// Gathers the principal variables of the pivot's elements and of its own list into the new
/// element, built in place when the pivot has no elements and at the free tail otherwise
/// (absorbing the elements walked). Each gathered variable leaves its bucket and has its size
/// negated to mark it as part of the pattern.
template <Method M>
ElementSpan construct_element(QuotientGraph& g, std::int32_t me) {
  const std::int32_t e0 = g.vertex[me].elem_count;
  const std::int32_t p = g.vertex[me].sv_size;
  g.eliminated += static_cast<std::uint64_t>(p);
  g.vertex[me].sv_size = -p;
  std::int64_t degme = 0;
  auto* const storage = g.storage.data();
  VertexState* const vx = g.vertex.data();

  std::int64_t start;
  std::int64_t written;
  if (e0 == 0) {
    start = g.vertex[me].list_start;
    std::int64_t w = start;
    const std::int64_t end = start + g.vertex[me].list_len;
    for (std::int64_t pos = start; pos < end; ++pos) {
      const std::int32_t i = storage[pos];
      const std::int32_t nvi = vx[i].sv_size;
      if (nvi <= 0) continue;
      degme += nvi;
      vx[i].sv_size = -nvi;
      storage[w++] = i;
      g.remove_from_bucket(i, bucket_of<M>(g, i));
    }
    written = w - start;
  } else {
    QuotientGraph::BuildCursor cur{g.vertex[me].list_start, 0,
                                   static_cast<std::int64_t>(g.free_pos)};
    const std::int32_t own_vars = g.vertex[me].list_len - e0;
    for (std::int32_t k1 = 1; k1 <= e0 + 1; ++k1) {
      std::int32_t e;
      std::int32_t len;
      if (k1 > e0) {
        e = me;
        cur.list_pos = cur.me_pos;
        len = own_vars;
      } else {
        e = storage[cur.me_pos++];
        cur.list_pos = g.vertex[e].list_start;
        len = g.vertex[e].list_len;
      }
      for (std::int32_t k2 = 1; k2 <= len; ++k2) {
        const std::int32_t i = storage[cur.list_pos++];
        const std::int32_t nvi = vx[i].sv_size;
        if (nvi <= 0) continue;
        degme += nvi;
        vx[i].sv_size = -nvi;
        if (g.free_pos >= g.storage_len) g.compact(me, e, k1, len - k2, cur);
        storage[g.free_pos++] = i;
        g.remove_from_bucket(i, bucket_of<M>(g, i));
      }
      if (e != me) {
        g.vertex[e].list_start = flip(me);
        g.vertex[e].mark = 0;
      }
    }
    start = cur.elem_start;
    written = static_cast<std::int64_t>(g.free_pos) - start;
  }
  g.vertex[me].degree = static_cast<std::int32_t>(degme);
  g.vertex[me].list_start = static_cast<std::int32_t>(start);
  g.vertex[me].list_len = static_cast<std::int32_t>(written);
  g.vertex[me].elem_count = flip(static_cast<std::int32_t>(p + degme));
  g.front_rows += static_cast<std::uint64_t>(p + degme);
  g.check_mark_epoch();
  return {start, start + written, p, degme};
}

/// First scan of the update: afterwards the mark of e minus mark_epoch is, for every element e
/// reachable from the pattern, the total size of e's variables outside the pattern. AMF also clears
/// the cached weight of each element when first met.
template <Method M>
void scan_element_overlaps(QuotientGraph& g, const ElementSpan& el) {
  const std::int32_t epoch = g.mark_epoch;
  auto* const storage = g.storage.data();
  VertexState* const vx = g.vertex.data();
  for (std::int64_t pme = el.start; pme < el.end; ++pme) {
    const std::int32_t i = storage[pme];
    const std::int32_t eln = g.vertex[i].elem_count;
    if (eln <= 0) continue;
    const std::int32_t ni = -g.vertex[i].sv_size;
    const std::int32_t* elems = storage + g.vertex[i].list_start;
    for (std::int32_t k = 0; k < eln; ++k) {
      const std::int32_t e = elems[k];
      const std::int32_t we = vx[e].mark;
      if (we >= epoch) {
        vx[e].mark = we - ni;
      } else if (we != 0) {
        vx[e].mark = g.vertex[e].degree + epoch - ni;
        if constexpr (M == Method::Amf) g.score[e] = 0;
      }
    }
  }
}

/// Adds variable i (kept with a non-empty list) at the head of the hash chain of `key`.
inline void hash_insert(QuotientGraph& g, std::int32_t i, std::uint64_t key) noexcept {
  g.vertex[i].bucket_next = g.hash_head[key];
  g.hash_head[key] = i;
  g.vertex[i].bucket_prev = static_cast<std::int32_t>(key);
}

/// Hash chains per variable of the pattern: enough that chance collisions stay rare.
inline constexpr std::uint64_t hash_chains_per_variable = 16;

/// The number of key bits for a pattern of `len` variables: the part of the table in use is the
/// smallest power of two with `hash_chains_per_variable` chains per variable, but never more
/// than the table holds. A table sized to the pattern keeps the chains of one update in cache.
/// Which variables share a chain by chance changes no outcome: indistinguishable variables
/// always share one, each chain keeps the pattern order reversed, only equal lists merge, and
/// every variable walked advances the mark epoch by one whatever its chain.
inline int hash_bits(const QuotientGraph& g, std::int64_t len) noexcept {
  const int cap = std::bit_width(g.hash_head.size()) - 1;
  const int want = std::bit_width(hash_chains_per_variable * static_cast<std::uint64_t>(len) - 1);
  return want < cap ? want : cap;
}

/// The key of list sum h in a table of 2^bits chains: the top bits of a multiplicative hash,
/// which spreads sums that differ only in their high digits.
inline std::uint64_t hash_key(std::uint64_t h, int bits) noexcept {
  constexpr std::uint64_t golden = 0x9e3779b97f4a7c15u;
  return ((h * golden) >> 1) >> (63 - bits);
}

/// Second scan for one variable i of the pattern: prune its list to the elements that still
/// reach outside the pattern (absorbing the others) and the variables outside the pattern, bound
/// its degree, and either mass-eliminate it into me (nothing left) or rewrite its list as me,
/// elements, variables and hash it. `el` is updated for a mass elimination. Always inlined: it
/// runs for every variable of every pivot's pattern, mostly on short lists, where the cost of a
/// call shows.
template <Method M>
[[gnu::always_inline]] inline void prune_variable(QuotientGraph& g, std::int32_t me, std::int32_t i,
                                                  ElementSpan& el, int key_bits) {
  const std::int32_t epoch = g.mark_epoch;
  auto* const storage = g.storage.data();
  const std::int64_t s = g.vertex[i].list_start;
  const std::int32_t eln = g.vertex[i].elem_count;
  const std::int32_t len = g.vertex[i].list_len;
  std::int64_t w = s;
  std::uint64_t h = 0;
  std::int64_t deg = 0;
  std::int64_t total = 0;    // AMF: summed element weights
  std::int64_t outside = 0;  // AMF: size of the kept variables
  for (std::int32_t k = 0; k < eln; ++k) {
    const std::int32_t e = storage[s + k];
    const std::int32_t we = g.vertex[e].mark;
    if (we == 0) continue;
    const std::int32_t dext = we - epoch;
    if (dext > 0) {
      storage[w++] = e;
      h += static_cast<std::uint64_t>(e);
      deg += dext;
      if constexpr (M == Method::Amf) {
        if (g.score[e] == 0) {
          // Below (2^32)·(2^31) = 2^63 since both degrees are below 2^31: no overflow.
          g.score[e] = (2 * static_cast<std::int64_t>(g.vertex[e].degree) - dext - 1) * dext;
        }
        total = base::saturating_add(total, g.score[e]);
      }
    } else {
      g.vertex[e].list_start = flip(me);
      g.vertex[e].mark = 0;
    }
  }
  const std::int64_t kept_elems = w - s;
  g.vertex[i].elem_count = static_cast<std::int32_t>(kept_elems + 1);
  // A variable with a long list loses one neighbour after another, each time scanning the whole
  // rest of its list here; unrolled, the scan runs at the pace of its scattered loads.
#pragma GCC unroll 4
  for (std::int32_t k = eln; k < len; ++k) {
    const std::int32_t j = storage[s + k];
    const std::int32_t nvj = g.vertex[j].sv_size;
    if (nvj <= 0) continue;
    storage[w++] = j;
    h += static_cast<std::uint64_t>(j);
    deg += nvj;
    outside += nvj;
  }
  const std::int32_t ni = -g.vertex[i].sv_size;
  if (w == s) {
    g.vertex[i].list_start = flip(me);
    el.degme -= ni;
    el.pivot_size += ni;
    g.eliminated += static_cast<std::uint64_t>(ni);
    g.vertex[i].sv_size = 0;
    g.vertex[i].elem_count = -1;
    g.n_mass_eliminations += 1;
    return;
  }
  if constexpr (M == Method::Amf) {
    if (g.vertex[i].degree < deg) {
      total = 0;
      outside = 0;
    } else {
      g.vertex[i].degree = static_cast<std::int32_t>(deg);
    }
    const std::int64_t own =
        base::saturating_mul<std::int64_t>(2 * static_cast<std::int64_t>(ni), outside);
    g.score[i] = base::saturating_add(total, own);
  } else if (deg < g.vertex[i].degree) {
    g.vertex[i].degree = static_cast<std::int32_t>(deg);
  }
  // A symmetric pattern guarantees that i's list held me or an element absorbed into me, so the
  // rewritten list, one longer than what was kept, still fits in the old one.
  KELVO_REQUIRE(w - s < len, "amd_update_degrees: rewritten list overruns its storage");
  const std::int64_t first_var = s + kept_elems;
  if (w > first_var) storage[w] = storage[first_var];
  if (kept_elems > 0) storage[first_var] = storage[s];
  storage[s] = me;
  g.vertex[i].list_len = static_cast<std::int32_t>(w - s + 1);
  hash_insert(g, i, hash_key(h, key_bits));
}

/// Takes the hash chain of `key` out of the table and returns its first variable (-1 if empty).
inline std::int32_t take_hash_chain(QuotientGraph& g, std::int32_t key) noexcept {
  const std::int32_t head = g.hash_head[key];
  g.hash_head[key] = -1;
  return head;
}

/// True when b's list (after its leading me) equals a's as a set, a's entries carrying the
/// current mark, and both head the same number of elements.
inline bool indistinguishable(const QuotientGraph& g, std::int32_t a, std::int32_t b) noexcept {
  const std::int32_t len = g.vertex[a].list_len;
  if (g.vertex[b].list_len != len || g.vertex[b].elem_count != g.vertex[a].elem_count) return false;
  const std::int32_t* list = g.storage.data() + g.vertex[b].list_start;
  for (std::int32_t k = 1; k < len; ++k) {
    if (g.vertex[list[k]].mark != g.mark_epoch) return false;
  }
  return true;
}

/// Merges the variables of the pattern that share a hash chain and an identical list into one
/// supervariable: the first of the chain absorbs the later ones.
template <Method M>
void detect_supervariables(QuotientGraph& g, const ElementSpan& el) {
  for (std::int64_t pme = el.start; pme < el.end; ++pme) {
    const std::int32_t i = g.storage[pme];
    if (g.vertex[i].sv_size >= 0) continue;
    for (std::int32_t a = take_hash_chain(g, g.vertex[i].bucket_prev); a != -1;
         a = g.vertex[a].bucket_next) {
      if (g.vertex[a].bucket_next != -1) {
        const std::int32_t* list = g.storage.data() + g.vertex[a].list_start;
        for (std::int32_t k = 1; k < g.vertex[a].list_len; ++k)
          g.vertex[list[k]].mark = g.mark_epoch;
        std::int32_t last_kept = a;
        for (std::int32_t b = g.vertex[a].bucket_next; b != -1;) {
          const std::int32_t next = g.vertex[b].bucket_next;
          if (indistinguishable(g, a, b)) {
            g.vertex[b].list_start = flip(a);
            g.vertex[a].sv_size += g.vertex[b].sv_size;
            g.vertex[b].sv_size = 0;
            g.vertex[b].elem_count = -1;
            if constexpr (M == Method::Amf) {
              if (g.score[b] > g.score[a]) g.score[a] = g.score[b];
            }
            g.vertex[last_kept].bucket_next = next;
            g.n_supervariable_merges += 1;
          } else {
            last_kept = b;
          }
          b = next;
        }
      }
      g.mark_epoch += 1;
    }
  }
}

/// AMF's bucket score of a variable of the pattern with degree bound d and accumulated weight
/// `weight` (nleft variables remain, the element has external degree degme); also sets its new
/// degree. The fill estimate is divided by ni + 1, rounded and saturated; at least 1.
inline std::int64_t amf_score(QuotientGraph& g, std::int32_t i, std::int32_t ni, std::int64_t degme,
                              std::int64_t nleft, std::int64_t weight) {
  constexpr double score_cap = 2147483646.0;
  const std::int64_t d = g.vertex[i].degree;
  const double dd = static_cast<double>(d);
  const double big_d = static_cast<double>(degme);
  const double base_fill = (dd - 1.0 + 2.0 * big_d) * dd;
  const double excess = base_fill - static_cast<double>(weight);
  double fill;
  if (d + degme <= nleft) {
    g.vertex[i].degree = static_cast<std::int32_t>(d + degme - ni);
    fill = excess;
  } else {
    const std::int64_t t = nleft - ni;
    g.vertex[i].degree = static_cast<std::int32_t>(t);
    const double td = static_cast<double>(t);
    const double rest = big_d - static_cast<double>(ni);
    const double clique = td * (td - 1.0) - rest * (rest - 1.0);
    fill = (excess != excess || clique < excess) ? clique : excess;
  }
  double q = fill / (static_cast<double>(ni) + 1.0);
  std::int32_t r;
  if (q < score_cap) {
    r = base::saturating_round<std::int32_t>(q);
  } else {
    q /= g.n == 0 ? 1.0 : static_cast<double>(g.n);
    r = q < score_cap ? base::saturating_round<std::int32_t>(q)
                      : static_cast<std::int32_t>(score_cap);
  }
  return r > 1 ? r : 1;
}

/// Puts the principal variables of the pattern back into buckets with their new degree bound
/// (AMD) or fill score (AMF) and compacts the element's list to them.
template <Method M>
std::int64_t restore_buckets(QuotientGraph& g, const ElementSpan& el) {
  const auto nleft = static_cast<std::int64_t>(g.n - g.eliminated);
  auto* const storage = g.storage.data();
  std::int64_t w = el.start;
  for (std::int64_t pme = el.start; pme < el.end; ++pme) {
    const std::int32_t i = storage[pme];
    const std::int32_t ni = -g.vertex[i].sv_size;
    if (ni <= 0) continue;
    g.vertex[i].sv_size = ni;
    std::uint64_t b;
    if constexpr (M == Method::Amd) {
      const std::int64_t grown = g.vertex[i].degree + el.degme - ni;
      const std::int64_t d = grown < nleft - ni ? grown : nleft - ni;
      g.vertex[i].degree = static_cast<std::int32_t>(d);
      b = static_cast<std::uint64_t>(d);
    } else {
      g.score[i] = amf_score(g, i, ni, el.degme, nleft, g.score[i]);
      b = amf_bucket(g.score[i], g.n);
    }
    g.push_bucket(i, b);
    if (b < g.min_bucket) g.min_bucket = b;
    storage[w++] = i;
  }
  return w;
}

/// The step's prediction terms for f pivots with r = degme + dense_count rows below them.
inline void add_step_terms(Predictions& acc, double f, double r) noexcept {
  const double nnz = f * r + (f - 1.0) * f / 2.0;
  const double lu = f * r * r + r * (f - 1.0) * f + (f - 1.0) * f * (2.0 * f - 1.0) / 6.0;
  acc.nnz_l += nnz;
  acc.lu_mult_subs += lu;
  acc.ldl_mult_subs += (nnz + lu) / 2.0;
}

/// The dense variables form one dense block ordered last.
inline void add_dense_terms(Predictions& acc, double f) noexcept {
  const double nnz = f * (f - 1.0) / 2.0;
  const double lu = (2.0 * f - 1.0) * (f - 1.0) * f / 6.0;
  acc.nnz_l += nnz;
  acc.lu_mult_subs += lu;
  acc.ldl_mult_subs += (nnz + lu) / 2.0;
}

/// Updates everything the new element touches (aggressive absorption always on) and adds the
/// step's predictions to `acc` unless it is null. `e0` is the pivot's element count before the
/// element was built; `el` follows the mass eliminations (pivot size up, external degree down).
template <Method M>
void update_after_pivot(QuotientGraph& g, std::int32_t me, ElementSpan& el, std::int32_t e0,
                        Predictions* acc) {
  scan_element_overlaps<M>(g, el);
  const int key_bits = hash_bits(g, el.end - el.start);
  for (std::int64_t pme = el.start; pme < el.end; ++pme) {
    prune_variable<M>(g, me, g.storage[pme], el, key_bits);
  }
  g.vertex[me].degree = static_cast<std::int32_t>(el.degme);
  if (el.degme > g.max_elem_degree) g.max_elem_degree = static_cast<std::int32_t>(el.degme);
  g.mark_epoch += g.max_elem_degree;
  g.check_mark_epoch();
  detect_supervariables<M>(g, el);
  const std::int64_t w = restore_buckets<M>(g, el);

  g.vertex[me].sv_size = el.pivot_size;
  g.vertex[me].list_len = static_cast<std::int32_t>(w - el.start);
  if (w == el.start) {
    g.vertex[me].list_start = -1;
    g.vertex[me].mark = 0;
  }
  if (e0 != 0) g.free_pos = static_cast<std::uint64_t>(w);
  if (acc != nullptr) {
    add_step_terms(*acc, el.pivot_size, static_cast<double>(el.degme + g.dense_count));
  }
}

/// The elimination loop: while variables remain, take the pivot `select` names (-1: none left
/// in any bucket), build its element and update around it. The dense variables form the last
/// block of the predictions. Without `predict` the predictions are left at zero: the
/// floating-point terms are a noticeable share of a step on sparse graphs, and the entry points
/// that return the permutation alone drop them.
template <Method M, typename SelectPivot>
Predictions eliminate_all(QuotientGraph& g, SelectPivot select, bool predict) {
  Predictions acc;
  Predictions* const sink = predict ? &acc : nullptr;
  while (g.eliminated < g.n) {
    const std::int32_t me = select(g);
    if (me == -1) break;
    const std::int32_t e0 = g.vertex[me].elem_count;
    g.pivots[g.n_pivots++] = me;
    ElementSpan el = construct_element<M>(g, me);
    update_after_pivot<M>(g, me, el, e0, sink);
  }
  if (predict) add_dense_terms(acc, static_cast<double>(g.dense_count));
  return acc;
}

}  // namespace kelvo::ordering_core
