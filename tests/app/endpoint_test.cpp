/*
 * Checks the short endpoint texts for relay, direct and replay sessions: a transport word followed
 * by a host and port or a file name, with paths, queries and user data left out.
 */
#include "app/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace depthscope::app {
namespace {

TEST(EndpointText, NamesTransportAndHostButNeverThePathOrQuery) {
  struct Case {
    const char* transport;
    const char* url;
    const char* shown;
  };
  // Text that is not a URL leaves the transport alone, a wss scheme replaces the "ws" passed in,
  // and control characters come out as question marks.
  const Case cases[] = {
      {"ws", "ws://127.0.0.1:30083/api/ws/l2", "ws 127.0.0.1:30083"},
      {"ws", "WSS://relay.example:443/api/ws/l2?api_key=s3cret", "wss relay.example:443"},
      {"ws", "wss://user:pw@relay.example/l2?x=1#f", "wss relay.example"},
      {"quic", "quic://[::1]:4433", "quic [::1]:4433"},
      {"quic", "quic://relay.example:4433?api_key=s3cret", "quic relay.example:4433"},
      {"ws", "not a url", "ws"},
      {"ws", "ws://ho\x1bst\n:1/", "ws ho?st?:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_endpoint_text(c.transport, c.url), c.shown) << c.url;
  }
  EXPECT_EQ(direct_endpoint_text("127.0.0.1", 7497), "direct 127.0.0.1:7497");
  EXPECT_EQ(direct_endpoint_text("::1", 7497), "direct [::1]:7497");
  EXPECT_EQ(replay_endpoint_text("/tmp/rec/abat.dsrec"), "replay abat.dsrec");
  EXPECT_EQ(replay_endpoint_text("abat.dsrec"), "replay abat.dsrec");

  // A hostile length is bounded.
  const std::string shown = relay_endpoint_text("ws", "ws://" + std::string(500, 'h') + "/");
  // The three characters of "ws " count towards the limit; the closing ellipsis comes on top of
  // it.
  EXPECT_EQ(shown, "ws " + std::string(kMaxEndpointChars - 3, 'h') + "…");
}

}  // namespace
}  // namespace depthscope::app
