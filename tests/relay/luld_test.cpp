// The LULD band feed against the in-process relay simulator on loopback.
#include "relay/luld.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay-sim/market.hpp"
#include "relay/relay_test_helpers.hpp"

namespace depthscope {
namespace {

using namespace depthscope::testing;
using relay_sim::Endpoint;
using relay_sim::Fault;
using relay_sim::RelaySim;
using relay_sim::Script;
using relay_sim::Stats;

// The on/off switch is a plain atomic whose store wakes nobody, so the feed has to look at it
// again and again; a short interval keeps the switching test quick.
constexpr std::chrono::milliseconds kPoll = 20ms;

// Fixture for the band feed: a test calls start_sim() first, because start_feed() takes the URL
// from the running simulator. The task shares the `live` and `enabled` flags with the test and
// delivers its records through `bands`.
class LuldTest : public SimFeedTest<> {
 protected:
  static relay_sim::Options options(Script script = {}) {
    relay_sim::Options o;
    o.luld_interval = 10ms;
    // The relay must add no pings of its own, because the first test expects exactly one pong, the
    // answer to its scripted Ping.
    o.ping_interval = 0ms;
    o.luld_script = std::move(script);
    return o;
  }

  void start_sim(relay_sim::Options o = options()) { sim = std::make_unique<RelaySim>(o); }

  void start_feed(bool enabled_at_start, std::optional<std::string> key = std::nullopt) {
    auto [tx, rx] = runtime::make_watch(false);
    shutdown.emplace(std::move(tx));
    // Set before subscribing, so the task finds the intended value the first time it looks.
    enabled->store(enabled_at_start);
    bands = luld::subscribe(sim->url(Endpoint::Luld), "ABAT", live, enabled, std::move(key),
                            std::move(rx), rt.executor(), kShortPause, kPoll);
  }

  // The band channel closes when the task lets go of its sender, so a closed receiver stands for a
  // finished task.
  bool feed_ended() override { return wait_closed(rt, bands); }

  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  runtime::Receiver<core::LuldUpdate> bands;
};

TEST_F(LuldTest, DeliversBandsAnswersPingsAndIgnoresTheRest) {
  Script script;
  // None of these may become a band or end the session: the type is matched by exact case, a
  // "Luld" without data is skipped, and text that is not JSON is ignored.
  script.faults = {text_at(1, R"({"type":"Ping"})"),
                   text_at(1, R"({"type":"luld","data":{"limit_up":9,"limit_down":8}})"),
                   text_at(2, R"({"type":"Luld"})"),
                   text_at(2, "not json"),
                   fault_at(Fault::Kind::BadFrame, 2),
                   fault_at(Fault::Kind::WsPing, 2, "p")};
  // With bands ending after three, a fourth item on the channel could only come from one of the
  // messages above, which gives the timeout check at the end its meaning.
  script.stop_after = 3;
  start_sim(options(script));
  start_feed(true);

  const auto got = take(rt, bands, 3);
  ASSERT_EQ(got.size(), 3u);
  for (std::uint64_t n = 0; n < 3; ++n) {
    EXPECT_EQ(got[n], relay_sim::luld_band("ABAT", 1, n)) << n;
  }
  EXPECT_TRUE(live->load());
  EXPECT_TRUE(capture.contains(" INFO depthscope::luld: LULD WS connected, subscribed to ABAT"));
  // The pong travels separately from the bands, so having three bands does not yet mean that the
  // relay has seen it.
  ASSERT_TRUE(sim_until([](const Stats& s) { return s.luld.texts.size() >= 2; }));
  EXPECT_EQ(sim->stats().luld.texts,
            (std::vector<std::string>{R"({"action":"subscribe","symbol":"ABAT"})",
                                      R"({"action":"pong"})"}));
  // Nothing beyond the three bands was delivered.
  EXPECT_EQ(recv_for(rt, bands, 50ms).status, RecvStatus::Timeout);
}

TEST_F(LuldTest, SwitchingTheLineOffClosesAndOnReconnects) {
  start_sim();
  start_feed(true);
  ASSERT_EQ(take(rt, bands, 1).size(), 1u);
  ASSERT_TRUE(eventually([&] { return live->load(); }));

  enabled->store(false);
  ASSERT_TRUE(sim_until([](const Stats& s) { return s.luld.open == 0; }));
  // Switching off ends the session with a proper close frame, and the task stays silent: neither a
  // reconnect line nor an error line may appear.
  EXPECT_EQ(sim->stats().luld.close_frames, 1u);
  EXPECT_TRUE(eventually([&] { return !live->load(); }));
  EXPECT_FALSE(capture.contains("reconnecting"));
  EXPECT_FALSE(capture.contains("LULD WS error"));

  enabled->store(true);
  // Two sessions with one open means that the old connection is gone and a new one took its place.
  ASSERT_TRUE(sim_until([](const Stats& s) { return s.luld.sessions == 2 && s.luld.open == 1; }));
  EXPECT_TRUE(eventually([&] { return live->load(); }));
  EXPECT_EQ(capture.count("LULD WS connected, subscribed to ABAT"), 2u);
}

TEST_F(LuldTest, StartingWithTheLineOffMakesNoConnection) {
  start_sim();
  start_feed(false);
  // Ending here also shows that a task waiting with the line off still reacts to shutdown.
  ASSERT_TRUE(stop_feed());
  shutdown.reset();
  const Stats s = sim->stats();
  EXPECT_EQ(s.luld.sessions, 0u);
  EXPECT_TRUE(s.keys_seen.empty());
  EXPECT_FALSE(live->load());
  EXPECT_TRUE(lines_of(capture, log::kLuld).empty());
}

TEST_F(LuldTest, RefusedKeyIsRetriedAndMaskedInEveryLine) {
  auto o = options();
  o.api_key = "right";
  start_sim(o);
  start_feed(true, "wrong key");
  ASSERT_TRUE(eventually([&] { return capture.count("LULD WS connect failed") >= 2; }));
  ASSERT_TRUE(stop_feed());
  shutdown.reset();
  const std::string failed = " WARN depthscope::luld: LULD WS connect failed (" +
                             sim->url(Endpoint::Luld) +
                             "?api_key=***): WebSocket handshake declined: HTTP 401";
  EXPECT_GE(capture.count(failed), 2u);
  EXPECT_GE(capture.count(" INFO depthscope::luld: LULD WS disconnected, reconnecting in 5s..."),
            2u);
  for (const std::string& line : capture.lines()) {
    // Looks for the part of the key before the space, which reads the same however the space is
    // encoded in the URL.
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
  }
  // The relay sees the key with its space intact, so masking changes the log text but not what is
  // sent.
  EXPECT_EQ(sim->stats().keys_seen.front(), std::optional<std::string>("wrong key"));
  EXPECT_FALSE(live->load());
}

TEST_F(LuldTest, RelayCloseLogsAndReconnectsAfterThePause) {
  start_sim(options(Script{{fault_at(Fault::Kind::Close, 2)}, std::nullopt}));
  start_feed(true);
  ASSERT_TRUE(sim_until([](const Stats& s) { return s.luld.sessions >= 2; }));
  EXPECT_TRUE(
      capture.contains(" INFO depthscope::luld: LULD WS disconnected, reconnecting in 5s..."));
  // The first session is closed at 2 and cannot supply four bands, so the rest must come from a
  // later one through the same receiver.
  EXPECT_EQ(take(rt, bands, 4).size(), 4u);
}

TEST_F(LuldTest, ShutdownWhileLiveClosesTheConnection) {
  start_sim();
  start_feed(true);
  ASSERT_EQ(take(rt, bands, 1).size(), 1u);
  ASSERT_TRUE(stop_feed());
  shutdown.reset();
  // The task can end before the relay has processed the close, so the relay's counters are awaited
  // rather than read once.
  EXPECT_TRUE(
      sim_until([](const Stats& s) { return s.luld.open == 0 && s.luld.close_frames == 1; }));
  EXPECT_FALSE(live->load());
  EXPECT_FALSE(capture.contains("reconnecting"));
}

TEST_F(LuldTest, GoneReceiverEndsTheTask) {
  start_sim();
  start_feed(true);
  ASSERT_EQ(take(rt, bands, 1).size(), 1u);
  bands.close();
  ASSERT_TRUE(capture.wait_for("DEBUG depthscope::luld: LULD receiver dropped", kDeadline));
  EXPECT_TRUE(sim_until([](const Stats& s) { return s.luld.open == 0; }));
  EXPECT_TRUE(eventually([&] { return !live->load(); }));
  // Still one session: without a receiver the task ends for good instead of reconnecting.
  EXPECT_EQ(sim->stats().luld.sessions, 1u);
}

TEST_F(LuldTest, HugeTextFrameIsDroppedWithItsSizeAndBandsGoOn) {
  // The 15,000,000 opening brackets would nest just as deep in a JSON parser; the frame is
  // expected to be dropped for its size while the connection stays up.
  start_sim(options(Script{{text_at(1, std::string(15'000'000, '['))}, std::nullopt}));
  start_feed(true);
  // The big frame is scripted at 1, so a third band shows that delivery carries on after it.
  EXPECT_EQ(take(rt, bands, 3).size(), 3u);
  ASSERT_TRUE(capture.wait_for("bytes dropped", kDeadline));
  EXPECT_EQ(capture.count("DEBUG depthscope::luld: LULD WS text message of 15000000 bytes "
                          "dropped: too large"),
            1u);
  EXPECT_EQ(sim->stats().luld.sessions, 1u);
}

TEST_F(LuldTest, ExceptionInTheTaskIsLoggedAndTheTaskReconnects) {
  // A symbol that is not valid UTF-8 makes building the subscribe text throw.
  start_sim();
  // Subscribes directly because start_feed() always uses the symbol ABAT.
  auto [tx, rx] = runtime::make_watch(false);
  shutdown.emplace(std::move(tx));
  bands = luld::subscribe(sim->url(Endpoint::Luld), "AB\xff", live, enabled, std::nullopt,
                          std::move(rx), rt.executor(), kShortPause, kPoll);
  ASSERT_TRUE(eventually([&] { return capture.count("LULD WS task failed: ") >= 2; }));
  // The subscribe text is built after the connection is made, so each failed try still counts as a
  // session at the relay.
  EXPECT_TRUE(sim_until([](const Stats& s) { return s.luld.sessions >= 2; }));
  const auto lines = lines_of(capture, log::kLuld);
  ASSERT_GE(lines.size(), 2u);
  // Compares just the start of the line, as the text after it comes from the exception.
  EXPECT_EQ(lines[0].rfind("ERROR depthscope::luld: LULD WS task failed: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], " INFO depthscope::luld: LULD WS disconnected, reconnecting in 5s...");
  EXPECT_FALSE(live->load());
}

}  // namespace
}  // namespace depthscope
