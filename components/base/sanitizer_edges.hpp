// Happens-before edges stated to ThreadSanitizer by hand.
//
// oneTBB as the distribution ships it is not built with ThreadSanitizer, so TSan cannot see that a
// spawn happens before the task runs, nor that a task's or a parallel chunk's end happens before
// the wait for it returns. In TSan builds the parallel code states these edges itself: a release
// where the edge starts (before a spawn, at the end of a task or chunk) and an acquire where it
// ends (at a task's start, after the wait), both on one address that stands for the shared state.
// Elsewhere these are no-ops.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace kelvo::base {

inline void sanitizer_release(void* address) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(address);
#else
  (void)address;
#endif
}

inline void sanitizer_acquire(void* address) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(address);
#else
  (void)address;
#endif
}

/// A copy of a task's captured values, read unseen by ThreadSanitizer. oneTBB writes a closure into
/// its task object before the spawn and hands it over through synchronisation TSan cannot see, and
/// a task reads its captures before any acquire of its own could order them; the suppression of
/// closure reports needs the writer's stack, which TSan's bounded history may have lost. Capture
/// the values as one aggregate and take them through this copy first, then use only the copy.
template <typename T>
T closure_copy(const T& captured) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_begin();
  T copy = captured;
  __tsan_ignore_thread_end();
  return copy;
#else
  return captured;
#endif
}

}  // namespace kelvo::base
