// Runs a piece of test code in a forked child process and collects what it wrote.
//
// Process-wide state that lives once per process (the knob warn-once registry) can only be
// tested from a fresh process: each child starts with the parent's state at the fork and its
// changes vanish with it.
#pragma once

#include <functional>
#include <string>

namespace kelvo::test {

struct ChildOutput {
  /// What the function returned (the child's answer to the parent).
  std::string result;
  /// Everything the child wrote to standard error.
  std::string stderr_text;
  /// True when the child ran to the end and exited normally.
  bool ok = false;
};

/// Forks, runs `fn` in the child with standard error captured, and waits for it.
ChildOutput run_in_child(const std::function<std::string()>& fn);

}  // namespace kelvo::test
