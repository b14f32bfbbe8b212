// Counts declared by the network must not size allocations: a snapshot that declares four
// billion entries may only cost what its bytes can hold.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "relay/wire/l2_types.hpp"
#include "wire/wire_test_helpers.hpp"

namespace {
// Largest single operator-new request while `g_watching` is set. Replacing new and delete
// together (both on malloc/free) keeps sanitizer builds consistent.
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

void* allocate(std::size_t size) {
  if (g_watching.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too (std::stable_sort's buffer uses them): every form must come from the
// same malloc that the replaced deletes free into, or a sanitizer build reports a mismatch.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace depthscope::l2_types {
namespace {

using namespace wire::testing;

TEST(DecodeAllocationBound, DeclaredEntryCountsDoNotSizeTheReservation) {
  const std::vector<std::uint8_t> huge_count = {0xdd, 0xff, 0xff, 0xff, 0xff};  // array32 2^32-1
  const struct {
    const char* label;
    std::size_t padding;  // bytes of junk after the array header
    std::size_t limit;    // largest single allocation allowed while decoding
  } cases[] = {
      {"a few bytes left", 16, 4096},
      // 1 MB left: at least 5 bytes per entry would allow 200k entries; far fewer are reserved.
      {"a megabyte left", 1'000'000, 1'500'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::uint8_t> bids = huge_count;
    bids.insert(bids.end(), c.padding, 0xc0);  // nil: not an entry, so decoding fails early
    const auto bytes = encode(map({{"seq", u64(5)},
                                   {"type", str("snapshot")},
                                   {"symbol", str("ABAT")},
                                   {"asks", array({})},
                                   {"bids", raw(bids)}}));
    g_largest = 0;
    g_watching = true;
    const auto r = decode_envelope(bytes);
    g_watching = false;
    EXPECT_EQ(r.index(), 1u);
    EXPECT_LT(g_largest.load(), c.limit);
    // The input buffer itself is the yardstick: decoding never asks for more than it.
    EXPECT_LT(g_largest.load(), bytes.size() + 4096);
  }
}

}  // namespace
}  // namespace depthscope::l2_types
