// The relay simulator's QUIC endpoint on its own, without a QUIC client: the fault forms of its
// command line, its address and certificate choices, and raw UDP that is not a connection of
// ours (garbage, an unknown QUIC version, an Initial that does not decrypt) on IPv4 and IPv6.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "relay-sim/test_pki.hpp"
#include "relay/relay_test_helpers.hpp"

namespace depthscope {
namespace {

using namespace depthscope::testing;
using relay_sim::QuicFault;
using relay_sim::RelaySim;
using Kind = QuicFault::Kind;
namespace asio = boost::asio;
using udp = asio::ip::udp;

TEST(QuicSimFault, ReadsTheCommandLineForm) {
  struct Case {
    const char* form;
    std::optional<Kind> kind;  // nullopt: refused
    std::uint64_t after = 0;
    std::uint64_t every = 0;
    std::uint64_t amount = 0;
    const char* payload = "";
  };
  const Case cases[] = {
      {"bad-datagram", Kind::BadDatagram},
      {"bad-datagram@10/50", Kind::BadDatagram, 10, 50},
      {"bad-stream@3", Kind::BadStream, 3},
      {"big-stream", Kind::OversizedStream},
      {"big-stream@5:1000001", Kind::OversizedStream, 5, 0, 1000001},
      {"truncated-stream@7", Kind::TruncatedStream, 7},
      {"skip@5", Kind::SkipSeq, 5, 0, 1},
      {"skip@5:3", Kind::SkipSeq, 5, 0, 3},
      {"close@100", Kind::Close, 100},
      {"close@100:7", Kind::Close, 100, 0, 7},
      {"auth", Kind::AuthRefused},
      {"auth:{\"status\":\"denied\"}", Kind::AuthRefused, 0, 0, 0, "{\"status\":\"denied\"}"},
      {"stall", Kind::Stall},
      {"loss:10", Kind::Loss, 0, 0, 10},
      {"loss:100", Kind::Loss, 0, 0, 100},
      {"loss", std::nullopt},  // the percentage is required
      {"loss:101", std::nullopt},
      {"control-flood:3000000", Kind::ControlFlood, 0, 0, 3000000},
      {"concurrent-streams@4:3", Kind::ConcurrentStreams, 4, 0, 3},
      {"held-tail@4:2500", Kind::HeldStreamTail, 4, 0, 2500},
      {"big-stream:4294967296", std::nullopt},  // more than a 4-byte length can declare
      {"skip@5:x", std::nullopt},
      {"close@", std::nullopt},
      {"stall:1", std::nullopt},
      {"bad-datagram@1x", std::nullopt},
      {"bad", std::nullopt},  // the WebSocket kinds are not QUIC kinds
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const auto f = relay_sim::parse_quic_fault(c.form);
    ASSERT_EQ(f.has_value(), c.kind.has_value());
    if (!f) continue;
    EXPECT_EQ(f->kind, *c.kind);
    EXPECT_EQ(f->after, c.after);
    EXPECT_EQ(f->every, c.every);
    EXPECT_EQ(f->amount, c.amount);
    EXPECT_EQ(f->payload, c.payload);
  }
}

relay_sim::Options quic_options(const std::string& host) {
  relay_sim::Options o;
  o.host = host;
  o.quic_port = 0;
  return o;
}

// A long-header packet: first byte, version, DCID, SCID, then filler up to `size` bytes.
std::vector<std::uint8_t> long_header(std::uint8_t first, std::uint32_t version, std::size_t size) {
  std::vector<std::uint8_t> p = {first};
  for (int shift = 24; shift >= 0; shift -= 8)
    p.push_back(static_cast<std::uint8_t>(version >> shift));
  p.push_back(8);
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(0xd0 + i));  // DCID
  p.push_back(4);
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(0x50 + i));  // SCID
  p.push_back(0);  // token length (Initial)
  std::uint8_t fill = 0x5a;
  while (p.size() < size) p.push_back(fill = static_cast<std::uint8_t>(fill * 31 + 7));
  return p;
}

class QuicSimEndpoint : public ::testing::TestWithParam<const char*> {};

TEST_P(QuicSimEndpoint, AnswersAndSurvivesRawUdp) {
  const std::string host = GetParam();
  RelaySim sim(quic_options(host));
  ASSERT_NE(sim.quic_port(), 0);
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  EXPECT_EQ(sim.quic_url(), "quic://" + bracketed + ":" + std::to_string(sim.quic_port()));

  asio::io_context io;
  const udp::endpoint server(asio::ip::make_address(host), sim.quic_port());
  udp::socket socket(io, udp::endpoint(server.protocol(), 0));
  auto send = [&](const std::vector<std::uint8_t>& bytes) {
    socket.send_to(asio::buffer(bytes), server);
  };

  // Empty, not QUIC at all, a short header of no connection, an Initial too small to start one.
  send({});
  send({0x00});
  send(std::vector<std::uint8_t>(40, 0x41));
  send(long_header(0xc0, 1, 100));
  EXPECT_TRUE(sim.wait_until([](const auto& s) { return s.quic.garbage == 4; }, kDeadline));

  // An unknown version in a full-size datagram is answered with a Version Negotiation packet
  // that offers QUIC v1 and echoes the connection IDs swapped.
  send(long_header(0xc0, 0x1a2a3a4a, 1200));
  std::array<std::uint8_t, 1500> reply{};
  std::size_t got = 0;
  udp::endpoint from;
  socket.async_receive_from(asio::buffer(reply), from,
                            [&](const boost::system::error_code& ec, std::size_t n) {
                              if (!ec) got = n;
                            });
  io.run_for(kDeadline);
  ASSERT_GE(got, 1u + 4 + 1 + 4 + 1 + 8 + 4);
  EXPECT_NE(reply[0] & 0x80, 0);
  EXPECT_EQ((std::vector<std::uint8_t>(reply.begin() + 1, reply.begin() + 5)),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(reply[5], 4);  // DCID = the client's SCID
  EXPECT_EQ(reply[6], 0x50);
  const std::vector<std::uint8_t> tail(reply.begin() + static_cast<std::ptrdiff_t>(got) - 4,
                                       reply.begin() + static_cast<std::ptrdiff_t>(got));
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(sim.stats().quic.version_negotiations, 1u);
  // The same in a small datagram gets no answer (no amplification).
  send(long_header(0xc0, 0x1a2a3a4a, 100));
  EXPECT_TRUE(sim.wait_until([](const auto& s) { return s.quic.garbage == 5; }, kDeadline));

  // A full-size Initial whose payload does not decrypt starts a connection that goes away
  // again without a handshake.
  send(long_header(0xc0, 1, 1200));
  EXPECT_TRUE(sim.wait_until(
      [](const auto& s) { return s.quic.connections == 1 && s.quic.open == 0; }, kDeadline));

  const auto stats = nlohmann::json::parse(sim.stats_json());
  const auto& quic = stats.at("quic");
  for (const char* key : {"open", "connections", "handshakes", "handshake_failures", "refused",
                          "garbage", "lost_packets", "stalled_packets"}) {
    EXPECT_TRUE(quic.at(key).is_number_unsigned()) << key;
  }
  for (const char* key : {"lines", "keys_seen", "symbols", "closes"}) {
    EXPECT_TRUE(quic.at(key).is_array()) << key;
  }
  EXPECT_TRUE(quic.at("sent").is_object());
  EXPECT_EQ(quic.at("handshakes"), 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, QuicSimEndpoint, ::testing::Values("127.0.0.1", "::1"));

TEST(QuicSimStall, DropsEveryPacketUnread) {
  relay_sim::Options o = quic_options("127.0.0.1");
  o.quic_script.faults.push_back(*relay_sim::parse_quic_fault("stall"));
  RelaySim sim(o);
  asio::io_context io;
  const udp::endpoint server(asio::ip::make_address("127.0.0.1"), sim.quic_port());
  udp::socket socket(io, udp::endpoint(udp::v4(), 0));
  socket.send_to(asio::buffer(long_header(0xc0, 1, 1200)), server);
  EXPECT_TRUE(sim.wait_until([](const auto& s) { return s.quic.stalled_packets == 1; }, kDeadline));
  EXPECT_EQ(sim.stats().quic.connections, 0u);

  // Lifting the stall takes effect for the next packet.
  sim.set_quic_script({});
  socket.send_to(asio::buffer(std::vector<std::uint8_t>{0x00}), server);
  EXPECT_TRUE(sim.wait_until([](const auto& s) { return s.quic.garbage == 1; }, kDeadline));
  EXPECT_EQ(sim.stats().quic.stalled_packets, 1u);
}

TEST(QuicSimCertificate, ThrowawayUnlessOneIsGiven) {
  {
    RelaySim plain(relay_sim::Options{});
    EXPECT_EQ(plain.quic_port(), 0);  // no QUIC endpoint unless asked for
  }
  {
    RelaySim sim(quic_options("127.0.0.1"));
    EXPECT_NE(sim.quic_ca_pem().find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_FALSE(sim.tls());  // the WebSocket side stays plain
  }
  const relay_sim::TestPki pki = relay_sim::make_test_pki("DNS:relay.test");
  relay_sim::Options given = quic_options("127.0.0.1");
  given.quic_cert_pem = pki.cert_pem;
  given.quic_key_pem = pki.key_pem;
  {
    RelaySim sim(given);
    EXPECT_EQ(sim.quic_ca_pem(), "");
  }
  given.quic_key_pem = "not a key";
  EXPECT_THROW(RelaySim{given}, std::runtime_error);
}

}  // namespace
}  // namespace depthscope
