// Runs a clean-up action when a scope is left, on every path: return, early error or exception.
//
// Operations that must leave an object as it was when they fail (a refused update, an allocation
// failure half-way) put their restoring step in a guard and dismiss it once the change is
// committed. The action must not throw: it runs from a destructor.
#pragma once

#include <type_traits>
#include <utility>

namespace kelvo::base {

template <typename F>
class ScopeGuard {
  static_assert(std::is_nothrow_invocable_v<F&>, "a scope guard's action must not throw");

 public:
  explicit ScopeGuard(F action) noexcept(std::is_nothrow_move_constructible_v<F>)
      : action_(std::move(action)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) action_();
  }

  /// The change is committed: the action will not run.
  void dismiss() noexcept { active_ = false; }

 private:
  F action_;
  bool active_ = true;
};

}  // namespace kelvo::base
