// The read-only report classes a Solver hands out: FactorStats with its OrderingInfo and
// ScalingInfo, ProfileReport with its PrologueBreakdown and BucketStats, and
// SymbolicProfileReport with its StagePct.
//
// Each class wraps the library's own record by value: a report is a copy taken when it was asked
// for and never refers back to the Solver. Attributes that hold another report, a list or an
// Inertia build a new object from a copy on every access, so changing what one access returned
// changes nothing in the report. The microsecond views of the profile's nanosecond fields are
// computed here, on access.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "base/format.hpp"
#include "bindings.hpp"
#include "numeric/factor_stats.hpp"
#include "numeric/profile.hpp"
#include "symbolic/stage_timings.hpp"

namespace kelvo::py {

namespace {

using base::cat;

// Integer divisor for the microsecond views. With integer operands the division truncates, so a
// loop of 1999 ns reads as 1 µs and one of 999 ns as 0. Code that needs the fraction must convert
// this constant to double first, as avg_us does.
constexpr std::uint64_t kNsPerUs = 1000;

constexpr const char* kScalingInfoDoc =
    "Outcome of the scaling stage.\n\n"
    "`kind` is one of \"applied\", \"partial_singular\", \"mc64_fallback_to_infnorm\" and\n"
    "\"not_applied\". `n_unmatched` is set only for \"partial_singular\" (the variables the\n"
    "MC64 matching left unmatched) and `reason` only for the MC64 fallback to inf-norm\n"
    "scaling; both are None otherwise.";

constexpr const char* kOrderingInfoDoc =
    "Which ordering the adaptive routing actually chose.\n\n"
    "The counterpart of `ScalingInfo` for the automatic ordering: `requested` is what the\n"
    "caller configured (possibly \"Auto\"), `used` is the concrete method the analysis ran and\n"
    "never a placeholder. A change of routing is invisible in fill, time and inertia, so it is\n"
    "reported on every factorization.";

// The length is passed explicitly because a string_view need not end in a zero byte. Without it
// the conversion would read on to the next zero, wherever that lies.
nb::object str_of(std::string_view text) { return nb::str(text.data(), text.size()); }

/// A new list of new str, one per text.
nb::list str_list(const std::vector<std::string>& texts) {
  // The list and its strings are built on the spot and share no storage with `texts`, so a Python
  // caller may append to or clear the result freely. An empty vector gives an empty list, not
  // None.
  nb::list out;
  for (const std::string& t : texts) out.append(str_of(t));
  return out;
}

}  // namespace

// Registers the type in `scope` and returns a borrowed handle. `cls` gives up its own reference on
// return, and the type lives on because `scope` holds it under its name. The other bind functions
// of this family work the same way, so the handle should not be kept beyond the life of the scope.
nb::handle bind_scaling_info(nb::handle scope) {
  nb::class_<ScalingInfo> cls(scope, "ScalingInfo", nb::is_final(), kScalingInfoDoc);
  cls.def_prop_ro(
         "kind", [](const ScalingInfo& s) { return str_of(kind_text(s.kind)); },
         nb::sig("def kind(self) -> str"))
      .def_prop_ro(
          "n_unmatched",
          [](const ScalingInfo& s) -> nb::object {
            // This tests whether a count is present, not whether it is non-zero: a stored count of
            // 0 comes back as 0, and None means that no count was set. The optional is
            // dereferenced only on the branch where it holds a value.
            return s.n_unmatched ? nb::cast(*s.n_unmatched) : nb::none();
          },
          nb::sig("def n_unmatched(self) -> int | None"))
      .def_prop_ro(
          "reason",
          [](const ScalingInfo& s) -> nb::object {
            // The enum value becomes text only when a reason is set. Both branches have to yield
            // an nb::object for the conditional to compile, which is why str_of returns an object
            // and not a plain C++ string.
            return s.reason ? str_of(reason_text(*s.reason)) : nb::none();
          },
          nb::sig("def reason(self) -> str | None"))
      .def("__repr__", [](const ScalingInfo& s) {
        // The text is assembled piece by piece because two fields are optional and print as
        // Some(...) or None. A partially singular scaling with three unmatched variables gives
        // ScalingInfo(kind=partial_singular, n_unmatched=Some(3), reason=None).
        std::string out = cat("ScalingInfo(kind=", kind_text(s.kind), ", n_unmatched=");
        out += s.n_unmatched ? cat("Some(", *s.n_unmatched, ")") : std::string("None");
        out += ", reason=";
        if (s.reason) {
          out += "Some(";
          // The reason goes through the debug writer, which appends to `out` in place, whereas the
          // kind above is inserted as it stands. Scripts that compare these strings depend on that
          // difference.
          base::append_debug_text(out, reason_text(*s.reason));
          out += ")";
        } else {
          out += "None";
        }
        out += ")";
        return out;
      });
  return cls;
}

nb::handle bind_ordering_info(nb::handle scope) {
  nb::class_<OrderingInfo> cls(scope, "OrderingInfo", nb::is_final(), kOrderingInfoDoc);
  // The two orderings and the preprocess step are turned into text on access, while the remaining
  // attributes read the record's fields directly. Renaming a text in the library therefore changes
  // what Python sees without any edit here.
  cls.def_prop_ro(
         "requested", [](const OrderingInfo& o) { return o.requested.text(); },
         nb::sig("def requested(self) -> str"))
      .def_prop_ro(
          "used", [](const OrderingInfo& o) { return o.used.text(); },
          nb::sig("def used(self) -> str"))
      .def_prop_ro(
          "preprocess", [](const OrderingInfo& o) { return str_of(debug_text(o.preprocess)); },
          nb::sig("def preprocess(self) -> str"))
      .def_ro("escalated", &OrderingInfo::escalated)
      .def_ro("pattern_reused", &OrderingInfo::pattern_reused)
      .def_ro("n_supernodes", &OrderingInfo::n_supernodes)
      .def_ro("max_front_rows", &OrderingInfo::max_front_rows);
  return cls;
}

nb::handle bind_factor_stats(nb::handle scope) {
  nb::class_<FactorStats> cls(scope, "FactorStats", nb::is_final(),
                              "Summary statistics of the most recent factorization.");
  // The nested records are handed out as new objects holding copies.
  cls.def_prop_ro(
         "scaling_info", [](const FactorStats& s) { return s.scaling_info; }, nb::rv_policy::move,
         nb::sig("def scaling_info(self) -> ScalingInfo"))
      .def_prop_ro(
          "ordering_info", [](const FactorStats& s) { return s.ordering_info; },
          nb::rv_policy::move, nb::sig("def ordering_info(self) -> OrderingInfo"))
      .def_ro("nnz_a", &FactorStats::nnz_a)
      .def_ro("nnz_l", &FactorStats::nnz_l)
      .def_ro("fill_ratio", &FactorStats::fill_ratio)
      .def_prop_ro(
          "inertia", [](const FactorStats& s) { return s.inertia; }, nb::rv_policy::move,
          nb::sig("def inertia(self) -> Inertia"))
      .def_ro("min_abs_pivot", &FactorStats::min_abs_pivot)
      .def_ro("max_abs_pivot", &FactorStats::max_abs_pivot)
      .def_ro("n_tiny", &FactorStats::n_tiny)
      .def_ro("n_cascade_break_nodes", &FactorStats::n_cascade_break_nodes)
      .def_ro("n_threshold_fail_accepts", &FactorStats::n_threshold_fail_accepts)
      .def_ro("pattern_reused", &FactorStats::pattern_reused)
      .def("__repr__", [](const FactorStats& s) {
        // This is a selection of the fields, not the full record: the inertia, the pivot extremes
        // and the nested reports are left out, so two different reports can print alike. The fill
        // ratio is formatted with 3 as the digit argument.
        return cat("FactorStats(nnz_a=", s.nnz_a, ", nnz_l=", s.nnz_l,
                   ", fill_ratio=", base::fixed(s.fill_ratio, 3), ", n_tiny=", s.n_tiny,
                   ", n_cascade_break_nodes=", s.n_cascade_break_nodes,
                   ", n_threshold_fail_accepts=", s.n_threshold_fail_accepts, ")");
      });
  return cls;
}

nb::handle bind_prologue_breakdown(nb::handle scope) {
  nb::class_<PrologueBreakdown> cls(
      scope, "PrologueBreakdown", nb::is_final(),
      "Per-stage breakdown of the factorization prologue (microseconds).");
  // These fields are already stored in microseconds and are exposed without conversion, unlike the
  // nanosecond fields of BucketStats and ProfileReport.
  cls.def_ro("row_map_us", &PrologueBreakdown::row_map_us)
      .def_ro("scaling_us", &PrologueBreakdown::scaling_us)
      .def_ro("scaling_pivot_order_us", &PrologueBreakdown::scaling_pivot_order_us)
      .def_ro("permute_us", &PrologueBreakdown::permute_us)
      .def_ro("permute_from_triplets_us", &PrologueBreakdown::permute_from_triplets_us)
      .def_ro("infnorm_tol_us", &PrologueBreakdown::infnorm_tol_us)
      .def_ro("symmetric_pattern_us", &PrologueBreakdown::symmetric_pattern_us)
      .def_ro("setup_us", &PrologueBreakdown::setup_us);
  return cls;
}

nb::handle bind_bucket_stats(nb::handle scope) {
  nb::class_<BucketStats> cls(scope, "BucketStats", nb::is_final(),
                              "Timing of one supernode-size bucket.");
  // The sum and the mean are stored in nanoseconds, and their microsecond views round differently.
  // A bucket with sum_ns = 2750 reports sum_us = 2 by integer division, while avg_ns = 2750.0
  // reports avg_us = 2.75 because that division is done in double.
  cls.def_ro("range", &BucketStats::range)
      .def_ro("count", &BucketStats::count)
      .def_prop_ro(
          "sum_us", [](const BucketStats& b) { return b.sum_ns / kNsPerUs; },
          nb::sig("def sum_us(self) -> int"),
          "Bucket sum in whole microseconds (truncated). Kept for backwards\n"
          "compatibility; prefer `sum_ns`.")
      .def_ro("sum_ns", &BucketStats::sum_ns, nb::sig("def sum_ns(self) -> int"),
              "Bucket sum in nanoseconds (precise).")
      .def_ro("pct_of_total", &BucketStats::pct_of_total)
      .def_prop_ro(
          "avg_us", [](const BucketStats& b) { return b.avg_ns / static_cast<double>(kNsPerUs); },
          nb::sig("def avg_us(self) -> float"), "Bucket mean in microseconds.")
      .def_ro("avg_ns", &BucketStats::avg_ns, nb::sig("def avg_ns(self) -> float"),
              "Bucket mean in nanoseconds (precise).");
  return cls;
}

nb::handle bind_profile_report(nb::handle scope) {
  nb::class_<ProfileReport> cls(
      scope, "ProfileReport", nb::is_final(),
      "Profile of the numeric factorization (requires `profiling=True`).");
  // The units are mixed in the record itself: the prologue, epilogue and total are kept in
  // microseconds, the loop in nanoseconds. Adding prologue_us, loop_us and epilogue_us can
  // therefore fall short of a sum taken from loop_ns by the truncated part.
  cls.def_ro("n_supernodes", &ProfileReport::n_supernodes)
      .def_ro("prologue_us", &ProfileReport::prologue_us)
      .def_prop_ro(
          "prologue_breakdown", [](const ProfileReport& r) { return r.prologue_breakdown; },
          nb::rv_policy::move, nb::sig("def prologue_breakdown(self) -> PrologueBreakdown"))
      .def_ro("epilogue_us", &ProfileReport::epilogue_us)
      .def_prop_ro(
          "loop_us", [](const ProfileReport& r) { return r.loop_ns / kNsPerUs; },
          nb::sig("def loop_us(self) -> int"),
          "Inner-loop wallclock in whole microseconds. Kept for backwards\n"
          "compatibility; prefer `loop_ns`.")
      .def_ro("loop_ns", &ProfileReport::loop_ns, nb::sig("def loop_ns(self) -> int"),
              "Inner-loop wallclock in nanoseconds. Unlike `loop_us` it keeps the\n"
              "supernodes that take less than a microsecond each.")
      .def_ro("total_us", &ProfileReport::total_us)
      .def_ro("overhead_pct", &ProfileReport::overhead_pct)
      .def_prop_ro(
          "buckets",
          [](const ProfileReport& r) {
            nb::list out;
            // The explicit copy makes a temporary that nb::cast moves into a new Python object.
            // The list elements thus own their data and stay valid after the report, and with it
            // `r.buckets`, has been freed.
            for (const BucketStats& b : r.buckets) out.append(nb::cast(BucketStats(b)));
            return out;
          },
          nb::sig("def buckets(self) -> list[BucketStats]"))
      .def_prop_ro(
          "validation_warnings",
          [](const ProfileReport& r) { return str_list(r.validation_warnings); },
          nb::sig("def validation_warnings(self) -> list[str]"))
      .def("__repr__", [](const ProfileReport& r) {
        // The overhead is formatted with 1 as the digit argument, so this text is for reading; a
        // caller who needs the exact percentage takes the overhead_pct attribute.
        return cat("ProfileReport(n_supernodes=", r.n_supernodes, ", total_us=", r.total_us,
                   ", overhead_pct=", base::fixed(r.overhead_pct, 1), ")");
      });
  return cls;
}

nb::handle bind_symbolic_profile_report(nb::handle scope) {
  nb::class_<SymbolicProfileReport> cls(
      scope, "SymbolicProfileReport", nb::is_final(),
      "Profile of the symbolic-analysis phase (requires `profiling=True`).");
  cls.def_ro("total_us", &SymbolicProfileReport::total_us)
      .def_ro("accounted_us", &SymbolicProfileReport::accounted_us)
      .def_ro("overhead_pct", &SymbolicProfileReport::overhead_pct)
      .def_prop_ro(
          "stages",
          [](const SymbolicProfileReport& r) {
            nb::list out;
            // As with the buckets of ProfileReport, every element is an independent copy, in the
            // order of `r.stages`. StagePct has to be registered before this getter runs, though
            // not before this class is bound.
            for (const StagePct& s : r.stages) out.append(nb::cast(StagePct(s)));
            return out;
          },
          nb::sig("def stages(self) -> list[StagePct]"))
      .def_prop_ro(
          "validation_warnings",
          [](const SymbolicProfileReport& r) { return str_list(r.validation_warnings); },
          nb::sig("def validation_warnings(self) -> list[str]"))
      .def("__repr__", [](const SymbolicProfileReport& r) {
        return cat("SymbolicProfileReport(total_us=", r.total_us,
                   ", overhead_pct=", base::fixed(r.overhead_pct, 1), ")");
      });
  return cls;
}

nb::handle bind_stage_pct(nb::handle scope) {
  nb::class_<StagePct> cls(scope, "StagePct", nb::is_final(),
                           "One stage of the symbolic-analysis profile.");
  // Plain read-only fields suffice here because a StagePct reached from Python is itself a copy
  // made by the `stages` getter.
  cls.def_ro("name", &StagePct::name)
      .def_ro("us", &StagePct::us)
      .def_ro("pct_of_total", &StagePct::pct_of_total);
  return cls;
}

}  // namespace kelvo::py
