// Counts declared by the network must not size allocations: a snapshot that declares four
// billion entries may only cost what its bytes can hold.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "relay/wire/l2_codec.hpp"
#include "support/observed_new.hpp"
#include "wire/wire_test_helpers.hpp"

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
    depthscope::testing::observe_new();
    const auto r = decode_envelope(bytes);
    depthscope::testing::stop_observing_new();
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(depthscope::testing::g_largest_new.load(), c.limit);
    // The input buffer itself is the yardstick: decoding never asks for more than it.
    EXPECT_LT(depthscope::testing::g_largest_new.load(), bytes.size() + 4096);
  }
}

}  // namespace
}  // namespace depthscope::l2_types
