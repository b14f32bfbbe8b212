// The QUIC relay client: URL parsing, the control stream's lines, and (further down) whole
// sessions against the in-process relay simulator's QUIC endpoint on loopback.
#include "relay/quic/quic_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "relay-sim/market.hpp"
#include "relay-sim/test_pki.hpp"
#include "relay/relay_test_helpers.hpp"
#include "support/relay_records.hpp"

namespace depthscope {
namespace {

namespace asio = boost::asio;
using quic_client::RelayAddress;

// Runs one coroutine to its end on a private io_context.
template <typename T>
T run_coro(asio::awaitable<T> coro) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(coro), asio::use_future);
  io.run();
  return future.get();
}

TEST(ParseQuicUrl, AcceptsLiteralsAndResolvesNamesAndNamesEachFault) {
  struct Case {
    std::string url;
    std::string address;  // expected endpoint text, or "loopback" for any loopback address
    std::uint16_t port = 0;
    std::string server_name;
    std::string error;  // expected error text (or its start, when it ends in "...")
  };
  const std::vector<Case> cases = {
      {"quic://127.0.0.1:4433", "127.0.0.1", 4433, "127.0.0.1", ""},
      {"quic://[::1]:4433", "::1", 4433, "::1", ""},
      {"quic://[0:0::1]:1", "::1", 1, "::1", ""},  // the server name is the address as text
      {"quic://127.0.0.1:0", "127.0.0.1", 0, "127.0.0.1", ""},
      {"quic://localhost:4433", "loopback", 4433, "localhost", ""},
      {"quic://localhost:+4433", "loopback", 4433, "localhost", ""},  // one plus sign allowed
      {"ws://127.0.0.1:4433", "", 0, "", "QUIC URL must start with quic://"},
      {"QUIC://127.0.0.1:4433", "", 0, "", "QUIC URL must start with quic://"},
      {"quic://relay.example", "", 0, "", "QUIC URL must include port: relay.example"},
      {"quic://127.0.0.1:4433/", "", 0, "", "Invalid port '4433/': invalid digit found in string"},
      {"quic://127.0.0.1:99999", "", 0, "",
       "Invalid port '99999': number too large to fit in target type"},
      {"quic://127.0.0.1:", "", 0, "", "Invalid port '': cannot parse integer from empty string"},
      {"quic://127.0.0.1:++1", "", 0, "", "Invalid port '++1': invalid digit found in string"},
      {"quic://127.0.0.1:-1", "", 0, "", "Invalid port '-1': invalid digit found in string"},
      {"quic://no-such-host.invalid:4433", "", 0, "",
       "DNS resolution failed for 'no-such-host.invalid': ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = run_coro(quic_client::parse_quic_url(c.url));
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      const std::string& error = result.error();
      if (c.error.ends_with("...")) {
        EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    const RelayAddress& a = *result;
    if (c.address == "loopback") {
      EXPECT_TRUE(a.endpoint.address().is_loopback()) << a.endpoint.address().to_string();
    } else {
      EXPECT_EQ(a.endpoint.address().to_string(), c.address);
    }
    EXPECT_EQ(a.endpoint.port(), c.port);
    EXPECT_EQ(a.server_name, c.server_name);
  }
}

TEST(ParseQuicUrl, EndpointTextBracketsIpv6) {
  using asio::ip::make_address;
  EXPECT_EQ(quic_client::endpoint_text({make_address("127.0.0.1"), 4433}), "127.0.0.1:4433");
  EXPECT_EQ(quic_client::endpoint_text({make_address("::1"), 4433}), "[::1]:4433");
}

TEST(ControlLines, OrdinaryKeyAndSymbolGoOutByteForByte) {
  EXPECT_EQ(quic_client::auth_line(std::string("k3y-ABC_1.2")),
            "{\"action\":\"auth\",\"api_key\":\"k3y-ABC_1.2\"}\n");
  EXPECT_EQ(quic_client::auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
  EXPECT_EQ(quic_client::subscribe_line("ABAT"),
            "{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n");
  EXPECT_EQ(quic_client::subscribe_line("BRK.B"),
            "{\"action\":\"subscribe\",\"symbol\":\"BRK.B\"}\n");
}

TEST(ControlLines, HostileKeyOrSymbolCannotRewriteTheRequest) {
  // Each value must come back unchanged as the one member it was put in, and the line must stay
  // one line.
  const std::vector<std::string> values = {
      R"(k","action":"admin)",  R"(back\slash\)", "new\nline\r\t",
      std::string("nul\0x", 5), "\x1b[31m",       "ключ ✓",  // UTF-8 goes out unchanged
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    const std::string auth = quic_client::auth_line(v);
    ASSERT_TRUE(auth.ends_with("\n"));
    EXPECT_EQ(auth.find('\n'), auth.size() - 1);
    const auto a = nlohmann::json::parse(auth);
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(a.at("action"), "auth");
    EXPECT_EQ(a.at("api_key").get<std::string>(), v);

    const std::string sub = quic_client::subscribe_line(v);
    EXPECT_EQ(sub.find('\n'), sub.size() - 1);
    const auto s = nlohmann::json::parse(sub);
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s.at("action"), "subscribe");
    EXPECT_EQ(s.at("symbol").get<std::string>(), v);
  }
  EXPECT_NE(quic_client::auth_line(std::string("ключ")).find("ключ"), std::string::npos);
}

TEST(ControlLines, AuthIsAcceptedOnlyForQuotedLowerCaseOk) {
  EXPECT_TRUE(quic_client::auth_accepted(R"({"status":"ok"})"));
  EXPECT_TRUE(quic_client::auth_accepted(R"(["ok"])"));
  EXPECT_TRUE(quic_client::auth_accepted(R"("ok")"));
  EXPECT_FALSE(quic_client::auth_accepted(R"({"status":"OK"})"));
  EXPECT_FALSE(quic_client::auth_accepted("ok"));
  EXPECT_FALSE(quic_client::auth_accepted(R"({"status":"okay"})"));
  EXPECT_FALSE(quic_client::auth_accepted(""));
}

// A stream that hands out scripted bytes and then fails like a stream that ended.
struct ScriptedStream {
  std::string bytes;
  std::size_t pos = 0;

  asio::awaitable<core::Result<void>> read_exact(std::span<std::uint8_t> out) {
    const std::size_t have = bytes.size() - pos;
    if (have < out.size()) {
      pos = bytes.size();
      co_return core::fail("stream ended after " + std::to_string(have) + " of " +
                           std::to_string(out.size()) + " bytes");
    }
    std::memcpy(out.data(), bytes.data() + pos, out.size());
    pos += out.size();
    co_return core::ok();
  }
};
static_assert(quic_client::ExactReader<ScriptedStream>);

TEST(ReadLine, ReadsUpToTheFirstLineFeedWithinLimits) {
  struct Case {
    const char* label;
    std::string bytes;
    std::optional<std::string> line;
    std::string error;
    std::size_t consumed = 0;  // bytes taken from the stream (for lines)
  };
  const std::string max(4096, 'a');
  const std::vector<Case> cases = {
      {"json answer", "{\"status\":\"ok\"}\nmore", "{\"status\":\"ok\"}", "", 16},
      {"carriage return stays", "ok\r\n", "ok\r", "", 4},
      {"empty line", "\n", "", "", 1},
      {"4096 bytes then LF", max + "\n", max, "", 4097},
      {"4097 bytes before LF", max + "a\n", std::nullopt, "Response too large"},
      {"ends before LF", "{\"status\":\"ok\"}", std::nullopt,
       "read_line failed: stream ended after 0 of 1 bytes"},
      {"nothing at all", "", std::nullopt, "read_line failed: stream ended after 0 of 1 bytes"},
      {"invalid UTF-8", "ok \xff\n", std::nullopt, "read_line failed: response is not valid UTF-8"},
      {"overlong slash", "\xc0\xaf\n", std::nullopt,
       "read_line failed: response is not valid UTF-8"},
      {"surrogate", "\xed\xa0\x80\n", std::nullopt,
       "read_line failed: response is not valid UTF-8"},
      {"truncated sequence", "\xe2\x9c\n", std::nullopt,
       "read_line failed: response is not valid UTF-8"},
      {"four-byte character", "\xf0\x9f\x98\x80\n", "\xf0\x9f\x98\x80", "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedStream stream{c.bytes};
    const core::Result<std::string> r = run_coro(quic_client::read_line(stream));
    EXPECT_EQ(r ? std::optional<std::string>(*r) : std::nullopt, c.line);
    if (c.line) {
      EXPECT_EQ(stream.pos, c.consumed);
    } else if (!r) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// ---- Whole sessions against the simulator's QUIC endpoint ----

using namespace depthscope::testing;
using relay_sim::QuicClose;
using relay_sim::QuicFault;
using relay_sim::QuicScript;
using relay_sim::RelaySim;
using relay_sim::Stats;

QuicFault quic_fault(QuicFault::Kind kind, std::uint64_t after, std::uint64_t amount = 0,
                     std::string payload = {}) {
  QuicFault f;
  f.kind = kind;
  f.after = after;
  f.amount = amount;
  f.payload = std::move(payload);
  return f;
}

QuicScript quic_script(std::vector<QuicFault> faults, std::optional<std::uint64_t> stop_after,
                       std::uint64_t stream_every = 5) {
  QuicScript s;
  s.faults = std::move(faults);
  s.stop_after = stop_after;
  s.stream_every = stream_every;
  return s;
}

// The client against the simulator's QUIC endpoint on the loopback address of the test's
// parameter (IPv4 or IPv6). The client trusts the simulator's throwaway CA through the
// configuration's extra bundle unless a test says otherwise.
class QuicClientTest : public SimFeedTest<::testing::TestWithParam<std::string>> {
 protected:
  QuicClientTest() { host_ = GetParam(); }

  relay_sim::Options options(QuicScript script = {}) const {
    relay_sim::Options o;
    o.host = host_;
    o.rate = 0;
    o.ping_interval = 0ms;
    o.quic_port = 0;
    o.quic_script = std::move(script);
    return o;
  }

  void start_sim(relay_sim::Options o) {
    sim = std::make_unique<RelaySim>(std::move(o));
    ca_file = dir.path() / "sim-ca.pem";
    write_file(ca_file, sim->quic_ca_pem());
  }

  quic_transport::ClientConfig trusting_config() const {
    quic_transport::ClientConfig config;
    config.ca_file = ca_file.string();
    return config;
  }

  void start_feed(std::optional<std::string> key = std::nullopt,
                  std::chrono::milliseconds pause = kShortPause,
                  std::optional<quic_transport::ClientConfig> config = std::nullopt,
                  std::string url = {}) {
    auto [tx, rx] = runtime::make_watch(false);
    shutdown.emplace(std::move(tx));
    if (url.empty()) url = sim->quic_url();
    feed = quic_client::subscribe(url, "ABAT", std::move(key), std::move(rx), rt.executor(), pause,
                                  config ? *config : trusting_config());
  }

  bool feed_ended() override { return feed_closed(rt, feed.receivers); }

  void TearDown() override {
    SimFeedTest::TearDown();
    if (HasFailure()) {
      for (const auto& l : client_lines()) std::cerr << l << "\n";
      if (sim) std::cerr << sim->stats_json() << "\n";
    }
  }

  std::vector<std::string> client_lines() const { return lines_of(capture, log::kQuicClient); }

  // The simulator's address as the "connected to" line writes it.
  std::string peer() const {
    return (host_ == "::1" ? "[::1]:" : "127.0.0.1:") + std::to_string(sim->quic_port());
  }

  // Takes the records of `e` from the feed and checks that they are the same (any order across
  // the two paths: the relay's datagrams and streams may overtake each other).
  // All channels are drained together: the client waits for room in a full one, so taking one
  // channel's records before the others could stall it.
  void expect_records(const ExpectedRecords& e) {
    ExpectedRecords got;
    eventually([&] {
      drain(feed.receivers, got);
      return got.depth.size() >= e.depth.size() && got.trades.size() >= e.trades.size() &&
             got.volumes.size() >= e.volumes.size() && got.company.size() >= e.company.size();
    });
    EXPECT_EQ(got.depth.size(), e.depth.size());
    EXPECT_TRUE(
        std::is_permutation(got.depth.begin(), got.depth.end(), e.depth.begin(), e.depth.end()));
    EXPECT_TRUE(std::is_permutation(got.trades.begin(), got.trades.end(), e.trades.begin(),
                                    e.trades.end()));
    EXPECT_TRUE(std::is_permutation(got.volumes.begin(), got.volumes.end(), e.volumes.begin(),
                                    e.volumes.end()));
    EXPECT_EQ(got.company, e.company);
  }

  std::string host_;
  TempDir dir;
  std::filesystem::path ca_file;
  quic_client::Subscription feed;
};

INSTANTIATE_TEST_SUITE_P(Loopback, QuicClientTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.param == "::1" ? "IPv6" : "IPv4"; });

TEST_P(QuicClientTest, DatagramAndStreamEnvelopesArriveOnTheirChannels) {
  constexpr std::size_t kMessages = 200;
  start_sim(options(quic_script({}, kMessages)));
  start_feed();

  const ExpectedRecords e = expected_records(rt, "ABAT", kMessages);
  ASSERT_GT(e.depth.size(), 60u);  // the snapshot's rows and then changes
  ASSERT_FALSE(e.trades.empty());
  ASSERT_FALSE(e.volumes.empty());
  ASSERT_EQ(e.company.size(), 1u);
  expect_records(e);

  EXPECT_TRUE(feed.connected->load());
  EXPECT_TRUE(capture.contains(" INFO depthscope::quic_client: L2 QUIC: connected to " + peer()));
  EXPECT_TRUE(capture.contains(
      " INFO depthscope::quic_client: L2 QUIC: authenticated and subscribed to ABAT"));
  const Stats s = sim->stats();
  EXPECT_EQ(s.quic.lines, (std::vector<std::string>{R"({"action":"auth","api_key":""})",
                                                    R"({"action":"subscribe","symbol":"ABAT"})"}));
  EXPECT_EQ(s.quic.symbols, std::vector<std::string>{"ABAT"});
  EXPECT_EQ(s.quic.connections, 1u);
  // Both paths carried envelopes.
  EXPECT_GT(s.quic.sent.count("datagram") ? s.quic.sent.at("datagram") : 0, 100u);
  EXPECT_GT(s.quic.sent.count("stream") ? s.quic.sent.at("stream") : 0, 30u);
}

TEST_P(QuicClientTest, ShutdownWhileStreamingClosesWithCodeZeroAndReasonShutdown) {
  start_sim(options(quic_script({}, 20)));
  start_feed();
  expect_records(expected_records(rt, "ABAT", 20));
  ASSERT_TRUE(feed.connected->load());

  // A change that leaves the signal false does not disturb the connection.
  shutdown->send(false);
  shutdown->send(false);
  EXPECT_TRUE(feed.connected->load());
  EXPECT_TRUE(sim->stats().quic.closes.empty());

  ASSERT_TRUE(stop_feed());
  shutdown.reset();
  EXPECT_FALSE(feed.connected->load());
  ASSERT_TRUE(sim_until([](const Stats& s) { return !s.quic.closes.empty() && s.quic.open == 0; }))
      << sim->stats_json();
  const Stats s = sim->stats();
  EXPECT_EQ(s.quic.closes, (std::vector<QuicClose>{{true, 0, "shutdown"}}));
  EXPECT_EQ(s.quic.connections, 1u);
  const auto lines = client_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            " INFO depthscope::quic_client: L2 QUIC: shutdown signal for ABAT");
  EXPECT_EQ(lines.back(), " INFO depthscope::quic_client: L2 QUIC: clean disconnect for ABAT");
  EXPECT_FALSE(capture.contains("reconnecting"));
}

// The remaining cases do not depend on the address family.
class QuicClientV4Test : public QuicClientTest {};
INSTANTIATE_TEST_SUITE_P(Loopback, QuicClientV4Test, ::testing::Values("127.0.0.1"),
                         [](const auto&) { return "IPv4"; });

TEST_P(QuicClientV4Test, SequenceGapWarnsWithTheQuicText) {
  // Only the first two messages (company, snapshot) travel on streams; the gap is among
  // datagrams, whose order loopback keeps. (A datagram that overtakes the snapshot's stream
  // makes small gaps of its own at the start.)
  start_sim(options(quic_script({quic_fault(QuicFault::Kind::SkipSeq, 5, 3)}, 8, 0)));
  start_feed();
  const std::string line =
      " WARN depthscope::quic_client: L2 QUIC seq gap: 3 messages missed (last=5, got=9)";
  ASSERT_TRUE(capture.wait_for(line, kDeadline));
  EXPECT_EQ(capture.count(line), 1u);
}

TEST_P(QuicClientV4Test, BadPayloadsAreDroppedWithTheirLinesAndTheConnectionStays) {
  using K = QuicFault::Kind;
  start_sim(options(
      quic_script({quic_fault(K::BadDatagram, 3), quic_fault(K::BadStream, 6),
                   quic_fault(K::TruncatedStream, 9), quic_fault(K::OversizedStream, 12, 1'000'001),
                   quic_fault(K::OversizedStream, 14, 0xFFFFFFFF)},
                  30)));
  start_feed();
  // Every envelope around the bad items still arrives.
  expect_records(expected_records(rt, "ABAT", 30));
  ASSERT_TRUE(sim_until([](const Stats& s) {
    return s.quic.sent.count("oversized_stream") && s.quic.sent.at("oversized_stream") == 2;
  }));
  ASSERT_TRUE(capture.wait_for("4294967295 bytes", kDeadline));
  EXPECT_EQ(capture.count("DEBUG depthscope::quic_client: Failed to decode QUIC datagram: "), 1u);
  EXPECT_EQ(capture.count("DEBUG depthscope::quic_client: Failed to decode QUIC stream payload: "),
            1u);
  EXPECT_EQ(capture.count(" WARN depthscope::quic_client: QUIC reliable stream payload too large: "
                          "1000001 bytes"),
            1u);
  EXPECT_EQ(capture.count(" WARN depthscope::quic_client: QUIC reliable stream payload too large: "
                          "4294967295 bytes"),
            1u);
  EXPECT_TRUE(feed.connected->load());
  const Stats s = sim->stats();
  EXPECT_EQ(s.quic.connections, 1u);
  EXPECT_TRUE(s.quic.closes.empty());
  EXPECT_FALSE(capture.contains("connection error"));
}

TEST_P(QuicClientV4Test, RefusedAuthIsAnAttemptErrorAndRetriesAfterThePause) {
  start_sim(options(quic_script(
      {quic_fault(QuicFault::Kind::AuthRefused, 0, 0, R"({"status":"denied","error":"bad key"})")},
      std::nullopt)));
  start_feed(std::string("secret-key"));
  ASSERT_TRUE(sim_until([](const Stats& s) { return s.quic.refused >= 2; })) << sim->stats_json();
  ASSERT_TRUE(eventually([&] { return capture.count("connection error") >= 2; }));
  EXPECT_FALSE(feed.connected->load());
  const auto lines = client_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], " INFO depthscope::quic_client: L2 QUIC: connected to " + peer());
  EXPECT_EQ(lines[1],
            " WARN depthscope::quic_client: L2 QUIC connection error for ABAT: QUIC auth failed: "
            R"({"status":"denied","error":"bad key"})");
  EXPECT_EQ(lines[2],
            " INFO depthscope::quic_client: L2 QUIC disconnected for ABAT, reconnecting in 3s...");
  EXPECT_EQ(lines[3], lines[0]);
  // Nothing follows a refused auth line: no subscribe line was ever sent.
  for (const auto& l : sim->stats().quic.lines) EXPECT_TRUE(l.starts_with(R"({"action":"auth")"));
  // Each refused connection was closed by the client, not left to the relay's idle timeout.
  ASSERT_TRUE(sim_until([](const Stats& s) { return s.quic.closes.size() >= 2; }));
  EXPECT_EQ(sim->stats().quic.closes[0],
            (QuicClose{true, quic_client::kFailureCode, "auth failed"}));
  EXPECT_EQ(sim->stats().quic.closes[1], sim->stats().quic.closes[0]);
}

TEST_P(QuicClientV4Test, KeyGoesOutAsAJsonStringAndNeverIntoTheLog) {
  const std::string key = R"(Zq7"s3c\r)";
  auto o = options(quic_script({}, 5));
  o.api_key = key;
  start_sim(std::move(o));
  start_feed(key);
  ASSERT_TRUE(sim_until([](const Stats& s) { return !s.quic.symbols.empty(); }))
      << sim->stats_json();
  const Stats s = sim->stats();
  ASSERT_EQ(s.quic.keys_seen.size(), 1u);
  EXPECT_EQ(s.quic.keys_seen[0], key);
  EXPECT_EQ(s.quic.lines[0], R"({"action":"auth","api_key":"Zq7\"s3c\\r"})");
  EXPECT_EQ(s.quic.refused, 0u);

  // A relay that echoes the key in its refusal does not get it into the log either.
  sim->set_quic_script(quic_script(
      {quic_fault(QuicFault::Kind::AuthRefused, 0, 0, "unknown key " + key)}, std::nullopt));
  sim->close_quic_connections();
  ASSERT_TRUE(capture.wait_for("QUIC auth failed: unknown key ***", kDeadline));
  for (const auto& l : capture.lines()) EXPECT_EQ(l.find("Zq7"), std::string::npos) << l;
}

TEST_P(QuicClientV4Test, RelayCloseIsAnErrorThenANewAttemptWithAFreshSequence) {
  // First connection: closed by the relay after 5 messages. The next one starts at seq 101,
  // which must not count as a gap after the first connection's last number.
  start_sim(options(quic_script({quic_fault(QuicFault::Kind::Close, 5, 7)}, std::nullopt, 0)));
  start_feed(std::nullopt, 200ms);
  ASSERT_TRUE(sim_until([](const Stats& s) { return s.quic.symbols.size() == 1; }));
  sim->set_quic_script(quic_script({quic_fault(QuicFault::Kind::SkipSeq, 0, 100)}, 10, 0));

  ASSERT_TRUE(capture.wait_for("L2 QUIC disconnected for ABAT, reconnecting in 3s...", kDeadline));
  ASSERT_TRUE(
      eventually([&] { return capture.count("L2 QUIC: authenticated and subscribed") == 2; }));
  // The receive loop's one ERROR line, then the attempt's WARN line with the same text, then
  // the pause.
  std::vector<std::string> lines;
  for (const auto& l : client_lines()) {
    if (l.find("seq gap") == std::string::npos) lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 7u);
  EXPECT_TRUE(lines[2].starts_with("ERROR depthscope::quic_client: QUIC datagram read error: ") ||
              lines[2].starts_with("ERROR depthscope::quic_client: QUIC uni stream accept error: "))
      << lines[2];
  const std::string error_text = lines[2].substr(lines[2].find(": QUIC ") + 2);
  EXPECT_EQ(lines[3],
            " WARN depthscope::quic_client: L2 QUIC connection error for ABAT: " + error_text);
  EXPECT_EQ(lines[4],
            " INFO depthscope::quic_client: L2 QUIC disconnected for ABAT, reconnecting in 3s...");
  EXPECT_EQ(lines[6],
            " INFO depthscope::quic_client: L2 QUIC: authenticated and subscribed to ABAT");
  EXPECT_EQ(capture.count("ERROR depthscope::quic_client"), 1u);

  // The second connection's records all arrive (the first's may be cut short by the close).
  const ExpectedRecords second = expected_records(rt, "ABAT", 10);
  EXPECT_EQ(take(rt, feed.receivers.depth, second.depth.size()).size(), second.depth.size());
  // A gap across the two connections (from the first's numbers to 101 and up) would show that
  // last_seq was not reset. A datagram overtaking a stream makes small gaps of its own.
  for (const auto& l : client_lines()) {
    const auto at = l.find("(last=");
    if (at == std::string::npos) continue;
    unsigned long last = 0, got = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + at, "(last=%lu, got=%lu)", &last, &got), 2) << l;
    EXPECT_FALSE(last < 100 && got > 100) << l;
  }

  // The relay goes away again; while the next handshake hangs, the flag stays false.
  sim->set_quic_script(quic_script({quic_fault(QuicFault::Kind::Stall, 0)}, std::nullopt));
  sim->close_quic_connections();
  ASSERT_TRUE(eventually(
      [&] { return capture.count("L2 QUIC disconnected for ABAT, reconnecting") == 2; }));
  ASSERT_TRUE(sim_until([](const Stats& s) { return s.quic.stalled_packets > 0; }));
  EXPECT_FALSE(feed.connected->load());
  EXPECT_EQ(capture.count("connection error"), 2u);
}

TEST_P(QuicClientV4Test, ShutdownDuringAHandshakeThatNeverCompletesEndsTheTaskAtOnce) {
  start_sim(options(quic_script({quic_fault(QuicFault::Kind::Stall, 0)}, std::nullopt)));
  start_feed(std::nullopt, std::chrono::hours(1));
  ASSERT_TRUE(sim_until([](const Stats& s) { return s.quic.stalled_packets > 0; }));
  ASSERT_TRUE(stop_feed());
  shutdown.reset();
  EXPECT_EQ(client_lines(),
            std::vector<std::string>{
                " INFO depthscope::quic_client: L2 QUIC: clean disconnect for ABAT"});
  EXPECT_EQ(sim->stats().quic.handshakes, 0u);
}

TEST_P(QuicClientV4Test, ShutdownBeforeStartAndDuringThePauseEndQuietly) {
  start_sim(options(quic_script({quic_fault(QuicFault::Kind::AuthRefused, 0)}, std::nullopt)));
  // Raised before the task starts: no connection at all.
  {
    auto [tx, rx] = runtime::make_watch(false);
    tx.send(true);
    shutdown.emplace(std::move(tx));
    feed =
        quic_client::subscribe(sim->quic_url(), "ABAT", std::nullopt, std::move(rx), rt.executor());
    ASSERT_TRUE(stop_feed());
    EXPECT_EQ(client_lines(),
              std::vector<std::string>{" INFO depthscope::quic_client: L2 QUIC task: shutdown "
                                       "before connect for ABAT"});
    EXPECT_EQ(sim->stats().quic.connections, 0u);
  }
  // Raised during the pause after a refused auth: the task ends without another line.
  start_feed(std::nullopt, std::chrono::hours(1));
  ASSERT_TRUE(capture.wait_for("L2 QUIC disconnected for ABAT", kDeadline));
  const std::size_t lines = client_lines().size();
  ASSERT_TRUE(stop_feed());
  shutdown.reset();
  EXPECT_EQ(client_lines().size(), lines);
  EXPECT_EQ(sim->stats().quic.connections, 1u);
}

TEST_P(QuicClientV4Test, GoneReceiverEndsTheAttemptCleanly) {
  start_sim(options(quic_script({}, std::nullopt)));
  start_feed(std::nullopt, std::chrono::hours(1));
  ASSERT_EQ(take(rt, feed.receivers.depth, 5).size(), 5u);
  { auto gone = std::move(feed.receivers.depth); }
  ASSERT_TRUE(capture.wait_for("L2 QUIC: clean disconnect for ABAT", kDeadline));
  ASSERT_TRUE(capture.wait_for("reconnecting in 3s", kDeadline));
  EXPECT_FALSE(feed.connected->load());
  EXPECT_FALSE(capture.contains("connection error"));
  ASSERT_TRUE(sim_until([](const Stats& s) { return !s.quic.closes.empty(); }));
  EXPECT_EQ(sim->stats().quic.closes[0], (QuicClose{true, 0, "receiver gone"}));
  shutdown->send(true);
  shutdown->close();
  EXPECT_TRUE(wait_closed(rt, feed.receivers.trade));
  shutdown.reset();
}

TEST_P(QuicClientV4Test, StreamEnvelopesSurviveTenPercentPacketLoss) {
  constexpr std::size_t kMessages = 150;
  start_sim(options(
      quic_script({quic_fault(QuicFault::Kind::Loss, 0, 10)}, kMessages, /*stream_every=*/1)));
  start_feed();
  expect_records(expected_records(rt, "ABAT", kMessages));
  const Stats s = sim->stats();
  EXPECT_GT(s.quic.lost_packets, 0u);
  EXPECT_EQ(s.quic.connections, 1u);
}

TEST_P(QuicClientV4Test, ServerCertificateMustChainToATrustedRootAndNameTheRelay) {
  struct Case {
    const char* label;
    std::string names;      // the simulator certificate's names; empty: its throwaway one
    bool trust_sim_ca;      // the CA in the configuration's extra bundle
    bool ca_in_relay_file;  // the CA in ~/.config/brindlebay/relay-ca.pem
    bool accepted;
    const char* relay_file_special = nullptr;  // relay-ca.pem is a FIFO or a link to a device
  };
  const std::vector<Case> cases = {
      {"untrusted CA", "", false, false, false},
      {"certificate for another name", "DNS:relay.example,IP:10.9.8.7", true, false, false},
      {"CA from relay-ca.pem", "", false, true, true},
      // Never waited on or read without end: one warning, then the system store alone.
      {"relay-ca.pem a FIFO", "", false, false, false, "fifo"},
      {"relay-ca.pem a link to /dev/zero", "", false, false, false, "/dev/zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    ScopedHome scoped_home(home.path());
    log::Capture cap;
    auto o = options(quic_script({}, 3));
    relay_sim::TestPki pki;
    if (!c.names.empty()) {
      pki = relay_sim::make_test_pki(c.names);
      o.quic_cert_pem = pki.cert_pem;
      o.quic_key_pem = pki.key_pem;
    }
    start_sim(std::move(o));
    const std::string ca = c.names.empty() ? sim->quic_ca_pem() : pki.ca_pem;
    write_file(ca_file, ca);
    const auto relay_file = home.path() / ".config/brindlebay/relay-ca.pem";
    if (c.ca_in_relay_file) write_file(relay_file, ca);
    if (c.relay_file_special != nullptr) {
      std::filesystem::create_directories(relay_file.parent_path());
      if (std::string_view(c.relay_file_special) == "fifo") {
        ASSERT_EQ(::mkfifo(relay_file.c_str(), 0600), 0);
      } else {
        std::filesystem::create_symlink(c.relay_file_special, relay_file);
      }
    }
    quic_transport::ClientConfig config;
    if (c.trust_sim_ca) config.ca_file = ca_file.string();
    start_feed(std::nullopt, kShortPause, config);
    if (c.accepted) {
      EXPECT_TRUE(cap.wait_for("L2 QUIC: authenticated and subscribed to ABAT", kDeadline));
      EXPECT_FALSE(cap.contains("connection error"));
    } else {
      // Refused at every attempt, each with one WARN line naming TLS's reason.
      EXPECT_TRUE(
          eventually([&] { return cap.count("L2 QUIC connection error for ABAT: ") >= 2; }));
      EXPECT_FALSE(cap.contains("subscribed"));
      EXPECT_EQ(sim->stats().quic.symbols.size(), 0u);
      // The bundle is read once for the task, not at each attempt.
      EXPECT_EQ(cap.count("Ignoring the relay CA bundle " + relay_file.string() +
                          ": not a regular file; trusting the system store alone"),
                c.relay_file_special != nullptr ? 1u : 0u);
    }
    EXPECT_TRUE(stop_feed());
    shutdown.reset();
  }
}

}  // namespace
}  // namespace depthscope

namespace depthscope {
namespace {

TEST_P(QuicClientV4Test, ControlStreamFloodAfterTheAuthAnswerDoesNotHoldTheFeed) {
  // 3 MB of junk on the control stream after the "ok" line: more than the connection window and
  // than a stream may hold. Drained and dropped as it comes, it must not freeze the data.
  constexpr std::size_t kMessages = 40;
  start_sim(
      options(quic_script({quic_fault(QuicFault::Kind::ControlFlood, 0, 3'000'000)}, kMessages)));
  start_feed();
  expect_records(expected_records(rt, "ABAT", kMessages));
  EXPECT_TRUE(feed.connected->load());
  const Stats s = sim->stats();
  EXPECT_EQ(s.quic.connections, 1u);
  EXPECT_TRUE(s.quic.closes.empty());
  EXPECT_FALSE(capture.contains("connection error"));
}

TEST_P(QuicClientV4Test, ConcurrentLargeStreamsAreAllDelivered) {
  // Three streams of about 1 MB each, written side by side (3 MB against the 2.5 MB connection
  // window), between ordinary messages: every envelope arrives.
  constexpr std::size_t kMessages = 30;
  start_sim(
      options(quic_script({quic_fault(QuicFault::Kind::ConcurrentStreams, 10, 3)}, kMessages)));
  start_feed();
  expect_records(expected_records(rt, "ABAT", kMessages));
  std::vector<std::string> texts;
  while (texts.size() < 3) {
    auto status = take(rt, feed.receivers.status, 1);
    if (status.empty()) break;
    if (status[0].size() > 1000) texts.push_back(status[0]);
  }
  ASSERT_EQ(texts.size(), 3u);
  std::sort(texts.begin(), texts.end());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], std::string(999'000, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(sim->stats().quic.connections, 1u);
  EXPECT_FALSE(capture.contains("connection error"));
}

TEST_P(QuicClientV4Test, DatagramFloodWhileAStreamsTailIsHeldBackDeliversEverything) {
  // A stream whose last bytes wait until 2,500 datagrams after it (more than the client queues
  // before it pauses reading) and 300 ms more have passed: the client, waiting for that stream,
  // must read on, and every envelope arrives.
  constexpr std::size_t kMessages = 2520;
  start_sim(
      options(quic_script({quic_fault(QuicFault::Kind::HeldStreamTail, 10, 2500)}, kMessages, 0)));
  start_feed();
  expect_records(expected_records(rt, "ABAT", kMessages));
  EXPECT_EQ(sim->stats().quic.connections, 1u);
  EXPECT_FALSE(capture.contains("connection error"));
}

TEST_P(QuicClientV4Test, QuietRelayStaysConnectedAndADeadOneEndsInTheIdleTimeout) {
  // Idle timeout and keep-alive shortened from 30 s and 10 s. The relay sends a few messages and
  // then nothing for several idle periods: the client's PINGs (and the relay's answers) keep the
  // connection. Then the relay stops answering: the idle timeout still finds it.
  start_sim(options(quic_script({}, 5)));
  auto config = trusting_config();
  config.idle_timeout = 600ms;
  config.keep_alive = 150ms;
  start_feed(std::nullopt, kShortPause, config);
  ASSERT_TRUE(capture.wait_for("authenticated and subscribed to ABAT", kDeadline));
  // Staying connected over time can only be shown by letting the time pass.
  std::this_thread::sleep_for(3 * config.idle_timeout);
  EXPECT_FALSE(capture.contains("connection error"));
  EXPECT_TRUE(feed.connected->load());
  EXPECT_EQ(sim->stats().quic.connections, 1u);

  QuicScript dead;
  dead.faults.push_back(quic_fault(QuicFault::Kind::Stall, 0));
  sim->set_quic_script(dead);
  EXPECT_TRUE(capture.wait_for(
      " WARN depthscope::quic_client: L2 QUIC connection error for ABAT: QUIC datagram read error: "
      "idle timeout",
      kDeadline));
}

// A coroutine's outcome of connect_any: the address that answered, or the error.
struct ConnectOutcome {
  std::string peer;
  std::string error;
};

asio::awaitable<ConnectOutcome> try_connect(RelayAddress address,
                                            quic_transport::ClientConfig config) {
  auto opened = co_await quic_client::connect_any(address, config);
  if (!opened) co_return ConnectOutcome{"", opened.error()};
  opened->conn.close(quic_client::kShutdownCode, quic_client::kShutdownReason);
  co_return ConnectOutcome{opened->peer, ""};
}

TEST_P(QuicClientV4Test, EachResolvedAddressIsTriedInTurnWithinItsShareOfTheLimit) {
  // A name that resolves to an IPv6 address where nothing answers, then to the relay's IPv4
  // address. The silent address has its half of the handshake limit; then the relay connects.
  start_sim(options(quic_script({}, 5)));
  asio::io_context silent_io;
  asio::ip::udp::socket silent(silent_io, {asio::ip::make_address("::1"), 0});
  const asio::ip::udp::endpoint dead{asio::ip::make_address("::1"), silent.local_endpoint().port()};
  const asio::ip::udp::endpoint relay{asio::ip::make_address("127.0.0.1"), sim->quic_port()};
  auto config = trusting_config();
  config.handshake_timeout = 1000ms;
  auto run = [&](RelayAddress address) {
    return asio::co_spawn(asio::make_strand(rt.executor()), try_connect(address, config),
                          asio::use_future)
        .get();
  };

  const ConnectOutcome ok = run(RelayAddress{dead, "localhost", {relay}});
  EXPECT_EQ(ok.peer, peer());
  EXPECT_EQ(ok.error, "");
  EXPECT_TRUE(capture.contains(" WARN depthscope::quic_client: L2 QUIC: no handshake with " +
                               quic_client::endpoint_text(dead) +
                               ": QUIC handshake timed out; trying " + peer()));
  EXPECT_EQ(sim->stats().quic.connections, 1u);

  // When no address answers, the error names each with its reason.
  const ConnectOutcome none = run(RelayAddress{dead, "localhost", {dead}});
  EXPECT_EQ(none.peer, "");
  const std::string dead_text = quic_client::endpoint_text(dead);
  EXPECT_EQ(none.error,
            dead_text + ": QUIC handshake timed out; " + dead_text + ": QUIC handshake timed out");
}

}  // namespace
}  // namespace depthscope
