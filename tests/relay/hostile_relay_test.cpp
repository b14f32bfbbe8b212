// The relay clients against relays that misbehave below the WebSocket layer: replies that are
// not HTTP, handshakes that never finish. A small raw TCP server on loopback plays the relay.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>

#include "relay/luld.hpp"
#include "relay/raw_tcp_server.hpp"
#include "relay/relay_test_helpers.hpp"
#include "relay/ws/ws_client.hpp"
#include "relay/ws/ws_transport.hpp"

namespace depthscope {
namespace {

using namespace depthscope::testing;

// Sends `reply` after the request and holds the connection open.
RawTcpServer::Behaviour replies(std::string reply) {
  // The closure owns the reply text, because the server calls it after replies() has returned.
  return [reply = std::move(reply)](RawTcpServer::Conn& c) {
    // Holding the connection makes the client judge the reply itself; closing at once could
    // surface as a connection error instead.
    if (c.read_request() && c.send(reply)) c.hold();
  };
}

// Makes one connection attempt and returns its error text, or "connected" on success, so an
// unexpected success also shows up as a mismatch against the expected error.
std::string connect_error(runtime::IoRuntime& rt, const std::string& url) {
  auto attempt = [&]() -> boost::asio::awaitable<std::string> {
    auto result = co_await ws_transport::connect(url, kDeadline);
    co_return result ? std::string("connected") : result.error();
  };
  // get() blocks the test thread while the coroutine runs on the runtime's thread. It also keeps
  // `attempt` and `url`, which the coroutine uses by reference, alive until the result is in.
  return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), attempt,
                               boost::asio::use_future)
      .get();
}

TEST(HostileRelay, HandshakeRepliesThatAreNotHttpAreNamedAsSuchNeverGivenAStatus) {
  // Replies that cannot be parsed are reported as malformed with the parser's reason, even when
  // the oversized one opens with a valid 101 status line. Replies that parse but refuse are
  // reported with their status code, for HTTP/1.0 as for HTTP/1.1.
  const struct {
    const char* label;
    RawTcpServer::Behaviour behaviour;
    std::string error;
  } cases[] = {
      {"not HTTP", replies("HELLO THERE\r\n\r\n"),
       "WebSocket handshake failed: malformed HTTP reply (bad version)"},
      {"oversized header",
       replies("HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(64 * 1024, 'a') +
               "\r\n\r\n"),
       "WebSocket handshake failed: malformed HTTP reply (header limit exceeded)"},
      {"closed without a reply", [](RawTcpServer::Conn& c) { c.read_request(); },
       "WebSocket handshake failed: connection closed before a reply"},
      {"a real refusal keeps its status",
       replies("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
       "WebSocket handshake declined: HTTP 403 Forbidden"},
      {"an HTTP/1.0 refusal keeps its status too",
       replies("HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"),
       "WebSocket handshake declined: HTTP 401 Unauthorized"},
      {"a real 500 too", replies("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"),
       "WebSocket handshake declined: HTTP 500 Internal Server Error"},
  };
  runtime::IoRuntime rt{1};
  for (const auto& c : cases) {
    // A new server for each case, since the behaviour is fixed when it is built.
    RawTcpServer server(c.behaviour);
    EXPECT_EQ(connect_error(rt, server.url("/api/ws/l2")), c.error) << c.label;
  }
}

// A relay that accepts and then stays silent, or answers one byte at a time: each attempt ends
// at the handshake time limit with the usual connect-failure line, pause and retry.
TEST(HostileRelay, HandshakeThatNeverCompletesHitsTheTimeLimitAndIsRetried) {
  // The expected log lines below spell out "200 ms", so the two have to change together.
  constexpr auto kTimeout = 200ms;
  const struct {
    const char* label;
    RawTcpServer::Behaviour behaviour;
  } relays[] = {
      {"silent", [](RawTcpServer::Conn& c) { c.hold(); }},
      {"one byte at a time",
       [](RawTcpServer::Conn& c) {
         if (c.read_request()) {
           // At 10 ms a byte the padding alone would take about 100 s. The client keeps receiving
           // data all that time, so this shows that the limit covers the handshake as a whole and
           // not the gap between bytes.
           c.dribble("HTTP/1.1 101 Switching Protocols\r\nX-Slow: " + std::string(10000, 'z'),
                     10ms);
         }
       }},
  };
  for (const auto& relay : relays) {
    for (const bool luld_feed : {false, true}) {
      SCOPED_TRACE(std::string(relay.label) + (luld_feed ? ", LULD" : ", L2"));
      log::Capture capture;
      runtime::IoRuntime rt{2};
      RawTcpServer server(relay.behaviour);
      auto [tx, rx] = runtime::make_watch(false);
      // Just one of these two is filled in each run, depending on the feed under test.
      std::optional<ws_client::Subscription> feed;
      std::optional<runtime::Receiver<core::LuldUpdate>> bands;
      auto live = std::make_shared<std::atomic<bool>>(false);
      auto enabled = std::make_shared<std::atomic<bool>>(true);
      const std::string url = server.url(luld_feed ? "/api/ws/luld" : "/api/ws/l2");
      if (luld_feed) {
        // The pause before a retry is cut to 50 ms here, while the log line keeps its "5s"
        // wording.
        bands = luld::subscribe(url, "ABAT", live, enabled, std::nullopt, rx, rt.executor(), 50ms,
                                20ms, kTimeout);
      } else {
        feed = ws_client::subscribe(url, "ABAT", std::nullopt, rx, rt.executor(), 50ms, kTimeout);
      }
      const std::string failed =
          luld_feed ? " WARN depthscope::luld: LULD WS connect failed (" + url +
                          "): no WebSocket connection within 200 ms (TCP connect, TLS and "
                          "WebSocket handshake)"
                    : " WARN depthscope::ws_client: L2 WS connect failed (" + url +
                          "): no WebSocket connection within 200 ms (TCP connect, TLS and "
                          "WebSocket handshake)";
      const std::string reconnecting =
          luld_feed ? " INFO depthscope::luld: LULD WS disconnected, reconnecting in 5s..."
                    : " INFO depthscope::ws_client: L2 WS disconnected for ABAT, reconnecting in "
                      "5s...";
      // A second failure line proves the retry: it takes about 450 ms, two limits of 200 ms with a
      // pause of 50 ms between them.
      EXPECT_TRUE(eventually([&] { return capture.count(failed) >= 2; }));
      EXPECT_GE(capture.count(reconnecting), 1u);
      EXPECT_GE(server.accepted(), 2u);
      // A TCP connection that was accepted does not count as live; the flag must stay false until
      // the handshake is done.
      EXPECT_FALSE(luld_feed ? live->load() : feed->connected->load());
      tx.send(true);
      tx.close();
      // A closed receiver shows that the task has ended, so it is awaited before the server and
      // the runtime go out of scope.
      if (luld_feed) {
        EXPECT_TRUE(wait_closed(rt, *bands));
      } else {
        EXPECT_TRUE(wait_closed(rt, feed->receivers.depth));
      }
    }
  }
}

}  // namespace
}  // namespace depthscope
