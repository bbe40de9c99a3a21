// The entry points of the front factorization: their checks, the column-by-column path and the
// blocked path's driver loop over panels and pivot steps (the run state and its invariants are
// described in dense/front/run_state.hpp).
#include "dense/front/factor_front.hpp"

#include "dense/front/run_state.hpp"

namespace kelvo::front_run {

namespace {

void start_run(FrontRun& s) {
  s.perm.resize(s.n);
  for (std::uint64_t i = 0; i < s.n; ++i) s.perm[i] = i;
  s.last = s.ncol;
  s.ws.subdiag.clear();
  s.ws.subdiag.resize(s.n, 0.0);
}

/// One `pivot_step` on column k with its immediate update: a delayed column moves behind the
/// eligible range.
Result<void> column_step(FrontRun& s) {
  auto out = pivot_step(s.a, s.n, s.last, s.k, s.may_delay, s.params, s.perm, s.ws.subdiag,
                        s.counts, s.deferred);
  if (!out) return fail(out.error());
  if (out->kind == PivotOutcome::Kind::Delayed) {
    sym_swap(s.a, s.n, s.k, s.last - 1, s.perm, s.deferred);
    s.last -= 1;
  } else {
    s.k += out->width;
  }
  return {};
}

Result<void> blocked_path(FrontRun& s, PackBuffers& pack, DeferredRowSwaps& deferred) {
  const std::uint64_t pw = std::min(s.ncol, s.params.panel_width);
  s.ws.panel_d.clear();
  s.ws.panel_d.resize(pw, 0.0);
  const bool lazy = s.max_pending > 0;
  if (lazy) {
    // The pending updates run on the calling thread's scratch; it borrows the workspace's
    // packing buffers.
    s.main.pack = std::move(pack);
    s.pend.resize(s.n);
    s.back.resize(s.n);
    s.main.row_buf.assign(s.n, 0.0);
    s.main.row_h.assign(s.n, 0);
    s.buf_row = s.n;
  }
  // Row interchanges in the finished L columns wait for the copy of L. The columns the loop still
  // reads (the pending pivots', the panel's and everything after) are never deferred.
  while (s.k < s.last) {
    // Whatever follows starts on this thread alone.
    start_helpers(s);
    deferred.extend_to(s.pend.count > 0 ? s.pend.k0 : s.k);
    if (s.last - s.k < kMinPanelColumns) {
      // The last few columns go one pivot step at a time. Their updates join the pending ones:
      // taken at once, each would be a pass over the whole trailing matrix on this thread alone,
      // which on a front with a large contribution block is most of its time.
      if (auto r = lazy ? deferred_column_step(s) : column_step(s); !r) return r;
      continue;
    }
    const std::uint64_t w = std::min(s.last - s.k, pw);
    if (s.pend.count >= s.max_pending || s.pend.count + w > MAX_N_ELIM) {
      start_pending_behind_panel(s, w);
    }
    auto panel = factor_panel(s, w);
    // The older pending pivots' chunks go on behind the next panels; the other threads, once
    // they have none left, help the calling thread.
    start_helpers(s);
    if (!panel) return fail(panel.error());
    if (lazy) {
      absorb_panel(s, *panel);
    } else {
      trailing_update(s, panel->npiv, panel->trail, pack);
      s.k += panel->npiv;
    }
    if (panel->end == PanelEnd::StopForPivotStep) {
      if (s.k < s.last) {
        auto r = lazy ? deferred_column_step(s) : column_step(s);
        if (!r) return r;
      }
    } else if (panel->end == PanelEnd::StopWithDelay) {
      swap_pending(s, s.k, s.last - 1);
      s.last -= 1;
    }
  }
  flush_pending(s, s.k);
  if (lazy) pack = std::move(s.main.pack);
  return {};
}

/// The params a front runs with: a copy with `fused_kernels` set when `fused_min_rows` turns the
/// fused family on for this front's order.
std::optional<FrontParams> effective_params(const FrontParams& params, std::uint64_t nrow) {
  if (params.fused_kernels || !params.fused_min_rows || nrow < *params.fused_min_rows) {
    return std::nullopt;
  }
  FrontParams copy = params;
  copy.fused_kernels = true;
  return copy;
}

Result<FrontFactor> run_unblocked(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                  const FrontParams& params, FrontWorkspace& ws) {
  FrontRun s(front, ncol, may_delay, params, ws);
  start_run(s);
  while (s.k < s.last) {
    if (auto r = column_step(s); !r) return fail(r.error());
  }
  return copy_out_factor(s);
}

Result<void> check_entry(const DenseMatrix& front, std::uint64_t ncol, const FrontParams& params,
                         const char* op) {
  require_square_front(front, op);
  KELVO_REQUIRE(
      params.panel_width <= MAX_N_ELIM,
      base::cat(op, ": panel_width ", params.panel_width, " exceeds MAX_N_ELIM ", MAX_N_ELIM));
  if (ncol > front.n) {
    return fail(CoreError::invalid_input(base::cat("ncol ", ncol, " > nrow ", front.n)));
  }
  return {};
}

}  // namespace

}  // namespace kelvo::front_run

namespace kelvo {

using namespace front_run;

void require_square_front(const DenseMatrix& front, const char* op) {
  const auto size = base::checked_mul(front.n, front.n);
  KELVO_REQUIRE(size.has_value(), base::cat(op, ": front order ", front.n, " overflows"));
  KELVO_REQUIRE(front.data.size() == *size,
                base::cat(op, ": front data holds ", front.data.size(), " entries, need ", *size));
}

FrontFactor front_factor_without_pivots(const DenseMatrix& front, const FrontParams& params) {
  FrontFactor f;
  f.perm.resize(front.n);
  for (std::uint64_t i = 0; i < front.n; ++i) f.perm[i] = i;
  f.perm_inv = f.perm;
  f.contrib = copy_lower_square(front.data, front.n);
  f.nrow = front.n;
  f.ncb = front.n;
  f.zero_tol = params.zero_tol;
  f.zero_tol_sq = params.zero_tol_sq;
  return f;
}

Result<FrontFactor> factor_front_unblocked(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                           const FrontParams& params, FrontWorkspace& ws) {
  if (auto r = check_entry(front, ncol, params, "factor_front_unblocked"); !r) {
    return fail(r.error());
  }
  const std::optional<FrontParams> fused_copy = effective_params(params, front.n);
  return run_unblocked(front, ncol, may_delay, fused_copy ? *fused_copy : params, ws);
}

Result<FrontFactor> factor_front(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                 const FrontParams& params, FrontWorkspace& ws) {
  const std::uint64_t limit =
      std::clamp(front.n / kRowsPerPendingPivot, kMinPendingPivots, kMaxPendingPivots);
  return factor_front_deferral(front, ncol, may_delay, params, ws, limit);
}

Result<FrontFactor> factor_front_deferral(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                          const FrontParams& params, FrontWorkspace& ws,
                                          std::uint64_t max_pending) {
  if (auto r = check_entry(front, ncol, params, "factor_front"); !r) return fail(r.error());
  const std::optional<FrontParams> fused_copy = effective_params(params, front.n);
  const FrontParams& p = fused_copy ? *fused_copy : params;
  if (ncol == 0) {
    FrontFactor f = front_factor_without_pivots(front, p);
    f.ncol = 0;
    return f;
  }
  const std::uint64_t n = front.n;
  if ((n == kBlock32 && ncol == kBlock32) || ncol < kMinPanelColumns ||
      std::min(ncol, p.panel_width) < 2) {
    return run_unblocked(front, ncol, may_delay, p, ws);
  }
  FrontRun s(front, ncol, may_delay, p, ws);
  start_run(s);
  // Fronts of order 32 update 1×1 pivots with all-zero column groups skipped, which a merged
  // packed update would not reproduce; without packing, the updates keep their own kernels.
  s.max_pending = n != kBlock32 && packed_schur_enabled() ? max_pending : 0;
  PackBuffers pack = std::move(ws.pack);
  ws.pack = PackBuffers{};
  DeferredRowSwaps deferred(s.a, s.n);
  s.deferred = &deferred;
  // The storage of the contribution block, when no spent buffer is large enough for it (at least
  // (n − ncol)² entries; delays only add to it), needs nothing from the factorization: on a large
  // intra-front run it is a task that the threads idle during the panel work take up. Its
  // allocation has room for a few delayed columns, whose extra entries are paged in only when
  // needed. Spawned and awaited in one isolated region, so the wait runs nothing from outside it.
  // The spawn and the wait are stated to ThreadSanitizer, which cannot see them inside oneTBB.
  // L's storage is made here too (n·ncol entries without delays; a front that delays columns
  // drops it and sizes its L at the end), for the idle threads to touch its pages (`l_early`).
  const bool zero_ahead = p.intra_front && n >= kIntraFrontMinColumns;
  if (zero_ahead && tbb::this_task_arena::max_concurrency() > 1) {
    s.work.start_sharing(n * ncol);
  }
  Result<void> path;
  {
    tbb::task_group zeroing;
    tbb::this_task_arena::isolate([&] {
      if (zero_ahead) {
        base::sanitizer_release(&s);
        zeroing.run([captured = TaskCaptures{&s, (n - ncol) * (n - ncol)}] {
          const TaskCaptures c = base::closure_copy(captured);
          base::sanitizer_acquire(c.s);
          const std::uint64_t need = c.value;
          std::optional<std::vector<double>>& spare = c.s->ws.spare_contrib;
          if (!spare || spare->capacity() < need) {
            spare.emplace();
            spare->reserve(need + need / 8);
          }
          if (spare->size() < need) spare->resize(need);
          base::sanitizer_release(c.s);
        });
      }
      path = blocked_path(s, pack, deferred);
      end_helpers(s);
      zeroing.wait();
      base::sanitizer_acquire(&s);
    });
  }
  if (!path) return fail(path.error());
  FrontFactor f = copy_out_factor(s, &deferred);
  deferred.discard();
  ws.pack = std::move(pack);
  return f;
}

}  // namespace kelvo
