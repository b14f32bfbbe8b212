// Counts every heap allocation of the process (malloc, calloc, realloc, aligned allocations,
// and operator new, which goes through malloc), so a benchmark can report allocations per
// operation. Include in exactly one translation unit of a benchmark executable: it interposes
// the C allocation functions and forwards them to glibc's own.
#pragma once

#include <atomic>
#include <cstddef>

namespace depthscope::bench {

inline std::atomic<std::size_t> g_allocations{0};

inline std::size_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace depthscope::bench

// AddressSanitizer brings its own allocator; there the counter stays at 0.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
  depthscope::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  depthscope::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  depthscope::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
void* memalign(std::size_t align, std::size_t size) {
  depthscope::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, size);
}
void* aligned_alloc(std::size_t align, std::size_t size) {
  depthscope::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, size);
}
int posix_memalign(void** out, std::size_t align, std::size_t size) {
  depthscope::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(align, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
#endif
