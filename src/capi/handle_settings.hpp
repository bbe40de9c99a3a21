// The settings of a C handle, taken from the environment.
//
// A C host configures the solver only through environment variables: seven are read once, when a
// handle is created, in a fixed order (so that their warnings appear in that order), and two are
// read again at every factorization or solve. Every reader here is total: an unset variable gives
// the built-in default silently, a rejected value gives the default with the warning its reader
// prints, and nothing fails toward the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "numeric/solver_options.hpp"

namespace kelvo::capi {

/// What the environment asks of a new handle.
struct HandleSettings {
  /// The handle's numeric options: the C handle's defaults with scaling, pivot threshold, relative
  /// static pivot and the partial-singular warning from the environment.
  SolverOptions options = SolverOptions::c_handle_defaults();
  /// KELVO_CASCADE_BREAK is on: the fixed cascade break is configured again after construction.
  bool cascade_break_on = false;
  /// β of the automatic cascade break; none when the fixed cascade break is on or β is 0.
  std::optional<double> auto_cascade_break;
  /// KELVO_PARALLEL when it holds a recognised value; none keeps the Solver's own default.
  std::optional<bool> parallel;
};

/// Reads the seven creation-time variables in their fixed order and builds the settings.
HandleSettings read_handle_settings();

/// KELVO_FACTOR_TRACE is exactly "1" or "on"; read at each call.
bool factor_trace_on();

/// KELVO_REFINE does not turn refinement off ("0", "no", "off", "false" do); read at each call.
bool refinement_on();

/// The trace line of one factorization, line feed included. `millis` is the elapsed wall time,
/// printed with one decimal; `status` is the status's debugging text.
std::string factor_trace_line(std::uint64_t n, std::uint64_t nnz, double millis,
                              std::uint64_t supernodes, std::uint64_t sum_delayed,
                              std::uint64_t max_delayed, std::string_view status);

}  // namespace kelvo::capi
