// The WebSocket transport against a relay played byte by byte by a raw TCP server: frames that
// arrive with the upgrade reply, pings answered in order, both directions of the close
// handshake, protocol errors answered with their close codes, and upgrade replies that must be
// refused. The server side frames and unmasks by hand, independently of the client's code.
#include "relay/ws/ws_transport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "relay/raw_tcp_server.hpp"
#include "runtime/io_runtime.hpp"
#include "runtime/task.hpp"

namespace depthscope {
namespace {

using namespace depthscope::testing;
namespace asio = boost::asio;
using ws_transport::Connection;
using ws_transport::Received;
using ws_transport::ReceiveKind;

constexpr auto kLimit = 5s;  // bound on every wait of a test

// An unmasked server frame with FIN set.
std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  const std::uint64_t n = payload.size();
  const int length_bytes = n < 126 ? 0 : n <= 0xFFFF ? 2 : 8;
  f += static_cast<char>(length_bytes == 0 ? n : length_bytes == 2 ? 126 : 127);
  for (int i = length_bytes - 1; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  f += payload;
  return f;
}

std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  p += reason;
  return p;
}

// What the server read of one client frame.
struct ClientFrame {
  std::uint8_t first = 0;  // FIN, RSV and opcode
  bool masked = false;
  std::string payload;  // unmasked
};

std::optional<ClientFrame> read_client_frame(RawTcpServer::Conn& c) {
  std::string h;
  if (!c.read_exact(h, 2)) return std::nullopt;
  ClientFrame f;
  f.first = static_cast<std::uint8_t>(h[0]);
  f.masked = (static_cast<std::uint8_t>(h[1]) & 0x80) != 0;
  std::size_t len = static_cast<std::uint8_t>(h[1]) & 0x7F;
  if (len >= 126) {
    std::string ext;
    if (!c.read_exact(ext, len == 126 ? 2 : 8)) return std::nullopt;
    len = 0;
    for (const char b : ext) len = (len << 8) | static_cast<std::uint8_t>(b);
  }
  std::string key;
  if (f.masked && !c.read_exact(key, 4)) return std::nullopt;
  if (!c.read_exact(f.payload, len)) return std::nullopt;
  for (std::size_t i = 0; f.masked && i < f.payload.size(); ++i) f.payload[i] ^= key[i % 4];
  return f;
}

std::string header_value(const std::string& request, std::string_view name) {
  const auto at = request.find(std::string(name) + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return request.substr(start, request.find("\r\n", start) - start);
}

std::string accept_for(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      digest, static_cast<int>(len))));
  return out;
}

std::string upgrade_reply(const RawTcpServer::Conn& c) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept_for(header_value(c.request(), "Sec-WebSocket-Key")) + "\r\n\r\n";
}

// What the server saw of the client, handed to the test thread.
struct Seen {
  std::promise<std::vector<ClientFrame>> frames;
};

// Reads `count` client frames into `seen`, then holds the connection.
void collect(RawTcpServer::Conn& c, Seen& seen, std::size_t count) {
  std::vector<ClientFrame> frames;
  while (frames.size() < count) {
    auto f = read_client_frame(c);
    if (!f) break;
    frames.push_back(std::move(*f));
  }
  seen.frames.set_value(std::move(frames));
  c.hold();
}

// A relay that upgrades, sends `frames` at once (in the same write as the upgrade reply) and
// collects `count` client frames into `seen`.
RawTcpServer::Behaviour upgrade_then_send(std::string frames, Seen& seen, std::size_t count) {
  return [frames = std::move(frames), &seen, count](RawTcpServer::Conn& c) {
    if (!c.read_request()) return;
    c.send(upgrade_reply(c) + frames);
    collect(c, seen, count);
  };
}

std::vector<ClientFrame> frames_of(Seen& seen) {
  auto future = seen.frames.get_future();
  if (future.wait_for(kLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the server did not see the expected frames";
    return {};
  }
  return future.get();
}

// Connects to the server and returns the connection (or fails the test).
std::optional<Connection> open(runtime::IoRuntime& rt, const RawTcpServer& server) {
  auto attempt = [&]() -> asio::awaitable<std::optional<Connection>> {
    auto result = co_await ws_transport::connect(server.url("/api/ws/l2"), kLimit);
    if (!result) {
      ADD_FAILURE() << result.error();
      co_return std::nullopt;
    }
    co_return std::move(*result);
  };
  return asio::co_spawn(asio::make_strand(rt.executor()), attempt, asio::use_future).get();
}

// Reads `n` messages (stopping early at anything but Text/Binary) as "T:payload" / "B:payload" /
// "closed" / "eof" / "error: message".
std::vector<std::string> read_n(runtime::IoRuntime& rt, Connection& conn, std::size_t n) {
  auto reads = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (out.size() < n) {
      const Received r = co_await conn.read();
      switch (r.kind) {
        case ReceiveKind::Text:
          out.push_back("T:" + std::string(r.text()));
          continue;
        case ReceiveKind::Binary:
          out.push_back("B:" + std::string(r.text()));
          continue;
        case ReceiveKind::Closed:
          out.push_back("closed");
          break;
        case ReceiveKind::EndOfStream:
          out.push_back("eof");
          break;
        case ReceiveKind::Error:
          out.push_back("error: " + r.error.message());
          break;
      }
      break;
    }
    co_return out;
  };
  auto future = asio::co_spawn(asio::make_strand(rt.executor()), reads(), asio::use_future);
  if (future.wait_for(kLimit) != std::future_status::ready) {
    ADD_FAILURE() << "read did not finish";
    conn.abort();
  }
  return future.get();
}

using Strings = std::vector<std::string>;

TEST(WsTransport, FramesThatArriveWithTheUpgradeReplyAreDelivered) {
  // The reply, a binary frame, a text frame split over two fragments and a large frame, all in
  // one write.
  Seen seen;
  RawTcpServer server(upgrade_then_send(frame(2, "first") + frame(1, "he", false) +
                                            frame(0, "llo") + frame(2, std::string(70000, 'x')),
                                        seen, 0));
  runtime::IoRuntime rt{1};
  auto conn = open(rt, server);
  ASSERT_TRUE(conn);
  const auto got = read_n(rt, *conn, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "B:first");
  EXPECT_EQ(got[1], "T:hello");
  EXPECT_TRUE(got[2] == "B:" + std::string(70000, 'x')) << got[2].size();
  conn->abort();
}

TEST(WsTransport, PingsAreAnsweredInOrderWithTheirPayloadsAndMaskedFrames) {
  Seen seen;
  RawTcpServer server(upgrade_then_send(frame(9, "one") + frame(1, "a", false) + frame(9, "two") +
                                            frame(0, "b") + frame(10, "unsolicited pong") +
                                            frame(9, "") + frame(2, "data"),
                                        seen, 3));
  runtime::IoRuntime rt{1};
  auto conn = open(rt, server);
  ASSERT_TRUE(conn);
  EXPECT_EQ(read_n(rt, *conn, 2), (Strings{"T:ab", "B:data"}));
  const auto frames = frames_of(seen);
  ASSERT_EQ(frames.size(), 3u);
  const char* payloads[] = {"one", "two", ""};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].first, 0x8A) << i;  // FIN + pong
    EXPECT_TRUE(frames[i].masked) << i;
    EXPECT_EQ(frames[i].payload, payloads[i]) << i;
  }
  conn->abort();
}

// poll() hands out frames already buffered without suspending; a control frame it meets is
// left to the next read(), which answers it and goes on.
TEST(WsTransport, PollTakesBufferedFramesAndLeavesControlFramesToRead) {
  Seen seen;
  RawTcpServer server(
      upgrade_then_send(frame(2, "a") + frame(1, "b") + frame(9, "p") + frame(2, "c"), seen, 1));
  runtime::IoRuntime rt{1};
  auto conn = open(rt, server);
  ASSERT_TRUE(conn);
  // Nothing is buffered before the first read: the bytes that came with the upgrade reply are
  // fed by read().
  EXPECT_FALSE(conn->poll());
  EXPECT_EQ(read_n(rt, *conn, 1), (Strings{"B:a"}));
  const auto polled = conn->poll();
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->kind, ReceiveKind::Text);
  EXPECT_EQ(polled->text(), "b");
  EXPECT_FALSE(conn->poll());  // the ping
  EXPECT_FALSE(conn->poll());  // still waiting for read() to answer it
  EXPECT_EQ(read_n(rt, *conn, 1), (Strings{"B:c"}));
  const auto frames = frames_of(seen);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0x8A);
  EXPECT_EQ(frames[0].payload, "p");
  conn->abort();
}

TEST(WsTransport, ServerCloseIsRepliedWithItsCodeAndEndsTheStream) {
  Seen seen;
  RawTcpServer server(
      upgrade_then_send(frame(2, "last") + frame(8, close_payload(1001, "going away")), seen, 1));
  runtime::IoRuntime rt{1};
  auto conn = open(rt, server);
  ASSERT_TRUE(conn);
  EXPECT_EQ(read_n(rt, *conn, 3), (Strings{"B:last", "closed"}));
  const auto frames = frames_of(seen);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0x88);
  EXPECT_EQ(frames[0].payload, close_payload(1001));
  // Nothing more is read after the close.
  EXPECT_EQ(read_n(rt, *conn, 1), (Strings{"eof"}));
  conn->abort();
}

TEST(WsTransport, ProtocolFaultsAreAnsweredWithTheirCloseCodes) {
  const struct {
    const char* label;
    std::string frames;
    std::uint16_t code;
  } cases[] = {
      {"masked server frame",
       std::string("\x82\x81"
                   "abcd"
                   "x",
                   7),
       1002},
      {"reserved bits", std::string("\xC2\x01x", 3), 1002},
      {"unknown opcode", std::string("\x83\x00", 2), 1002},
      {"continuation without a start", frame(0, "x"), 1002},
      {"fragmented control frame", frame(9, "x", false), 1002},
      {"invalid UTF-8 text", frame(1, "\xC3\x28"), 1007},
      {"message over 16 MiB", std::string("\x82\x7F\x00\x00\x00\x00\x01\x00\x00\x01", 10), 1009},
  };
  for (const auto& c : cases) {
    Seen seen;
    RawTcpServer server(upgrade_then_send(frame(2, "ok") + c.frames, seen, 1));
    runtime::IoRuntime rt{1};
    auto conn = open(rt, server);
    ASSERT_TRUE(conn) << c.label;
    const auto got = read_n(rt, *conn, 2);
    ASSERT_EQ(got.size(), 2u) << c.label;
    EXPECT_EQ(got[0], "B:ok") << c.label;
    EXPECT_TRUE(got[1].starts_with("error: ")) << c.label << ": " << got[1];
    EXPECT_NE(got[1].find(std::to_string(c.code)), std::string::npos) << c.label << ": " << got[1];
    const auto frames = frames_of(seen);
    ASSERT_EQ(frames.size(), 1u) << c.label;
    EXPECT_EQ(frames[0].first, 0x88) << c.label;
    EXPECT_EQ(frames[0].payload, close_payload(c.code)) << c.label;
    conn->abort();
  }
}

// The watcher's close while the reader waits for the next frame: the close frame carries no
// status, data that arrives before the reply is not delivered, and both end once the reply is in.
TEST(WsTransport, CloseWhileAReadWaitsCompletesTheHandshake) {
  Seen seen;
  RawTcpServer server([&](RawTcpServer::Conn& c) {
    if (!c.read_request()) return;
    c.send(upgrade_reply(c));
    std::vector<ClientFrame> frames;
    if (auto f = read_client_frame(c)) {
      frames.push_back(*f);
      c.send(frame(2, "late data") + frame(8, ""));
    }
    seen.frames.set_value(std::move(frames));
    c.hold();
  });
  runtime::IoRuntime rt{1};
  auto conn = open(rt, server);
  ASSERT_TRUE(conn);
  auto strand = runtime::task_strand(rt.executor());
  auto read = asio::co_spawn(
      strand, [&]() -> asio::awaitable<ReceiveKind> { co_return (co_await conn->read()).kind; },
      asio::use_future);
  // The close must begin after the read waits on the socket: queue it behind the read's start.
  auto close = asio::co_spawn(
      strand, [&]() -> asio::awaitable<void> { co_await conn->close(kLimit); }, asio::use_future);
  ASSERT_EQ(close.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(read.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(read.get(), ReceiveKind::Closed);
  const auto frames = frames_of(seen);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0x88);
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(frames[0].payload, "");
}

TEST(WsTransport, UpgradeRepliesThatBreakTheHandshakeAreRefused) {
  const struct {
    const char* label;
    std::function<std::string(const RawTcpServer::Conn&)> reply;
    std::string error;
  } cases[] = {
      {"wrong accept key",
       [](const RawTcpServer::Conn&) {
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
       },
       "WebSocket handshake failed: The WebSocket handshake Sec-WebSocket-Accept field is invalid"},
      {"no Upgrade header",
       [](const RawTcpServer::Conn& c) {
         std::string r = upgrade_reply(c);
         r.erase(r.find("Upgrade: websocket\r\n"), 20);
         return r;
       },
       "WebSocket handshake failed: The WebSocket handshake Upgrade field is missing the websocket "
       "token"},
      {"no Connection header",
       [](const RawTcpServer::Conn& c) {
         std::string r = upgrade_reply(c);
         r.erase(r.find("Connection: Upgrade\r\n"), 21);
         return r;
       },
       "WebSocket handshake failed: The WebSocket handshake Connection field is missing the "
       "upgrade "
       "token"},
      {"tokens in other cases and lists are accepted",
       [](const RawTcpServer::Conn& c) {
         std::string r = upgrade_reply(c);
         r.replace(r.find("Connection: Upgrade"), 19, "Connection: keep-alive, UPGRADE");
         r.replace(r.find("Upgrade: websocket"), 18, "Upgrade: WebSocket");
         return r;
       },
       "connected"},
  };
  runtime::IoRuntime rt{1};
  for (const auto& c : cases) {
    RawTcpServer server([&](RawTcpServer::Conn& conn) {
      if (conn.read_request() && conn.send(c.reply(conn))) conn.hold();
    });
    auto attempt = [&]() -> asio::awaitable<std::string> {
      auto result = co_await ws_transport::connect(server.url("/x"), kLimit);
      if (result) result->abort();
      co_return result ? std::string("connected") : result.error();
    };
    const std::string outcome =
        asio::co_spawn(asio::make_strand(rt.executor()), attempt, asio::use_future).get();
    EXPECT_EQ(outcome, c.error) << c.label;
  }
}

}  // namespace
}  // namespace depthscope
