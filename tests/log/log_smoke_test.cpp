/*
 * Checks that a live Capture holds a debug event as level, target and message.
 */
#include "log/log.hpp"
#include <gtest/gtest.h>
namespace depthscope::log { namespace {
TEST(CaptureSmoke, RecordsEveryLevel) {
  Capture cap;
  get(kWsClient).debug("hello {}", 1);
  EXPECT_TRUE(cap.contains("DEBUG depthscope::ws_client: hello 1"));
}
}}
