// Replaces the global operator new and delete of a test executable so that a test can watch
// the heap requests a piece of code makes: how many, and the largest. Include it in exactly one
// file of an executable (the replacement is program-wide). Every form, nothrow included, goes
// through malloc and free, so that what one form allocates any delete may free, also under
// AddressSanitizer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace depthscope::testing {

// While set, every operator-new request is counted and its size compared with the largest.
inline std::atomic<bool> g_observing_new{false};
inline std::atomic<std::size_t> g_new_calls{0};
inline std::atomic<std::size_t> g_largest_new{0};

// Starts observing from zero.
inline void observe_new() {
  g_new_calls = 0;
  g_largest_new = 0;
  g_observing_new = true;
}
inline void stop_observing_new() { g_observing_new = false; }

inline void* observed_allocate(std::size_t size) {
  if (g_observing_new.load(std::memory_order_relaxed)) {
    g_new_calls.fetch_add(1, std::memory_order_relaxed);
    std::size_t seen = g_largest_new.load(std::memory_order_relaxed);
    while (size > seen && !g_largest_new.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

inline void* observed_allocate_nothrow(std::size_t size) noexcept {
  try {
    return observed_allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace depthscope::testing

void* operator new(std::size_t size) { return depthscope::testing::observed_allocate(size); }
void* operator new[](std::size_t size) { return depthscope::testing::observed_allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return depthscope::testing::observed_allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return depthscope::testing::observed_allocate_nothrow(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
