// The WebSocket relay client against the in-process relay simulator on loopback.
#include "relay/ws/ws_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay-sim/market.hpp"
#include "relay/relay_test_helpers.hpp"
#include "support/relay_records.hpp"

namespace depthscope {
namespace {

using namespace depthscope::testing;
using relay_sim::Endpoint;
using relay_sim::Fault;
using relay_sim::RelaySim;
using relay_sim::Script;
using relay_sim::Stats;

// Fixture for the client tests. A test calls start_sim, then start_feed, which subscribes to ABAT,
// and then checks three views of the run: the receivers in feed, the captured log lines and the
// simulator's stats. The sending end of the shutdown signal sits in shutdown, and its receiving
// end belongs to the client task. Client and relay run concurrently with the test, so state that
// may lag is polled with sim_until, eventually or capture.wait_for before it is compared.
class WsClientTest : public SimFeedTest<> {
 protected:
  // Unthrottled, no application pings, the given script.
  static relay_sim::Options options(Script script = {}) {
    relay_sim::Options o;
    o.rate = 0;
    o.ping_interval = 0ms;
    o.l2_script = std::move(script);
    return o;
  }

  // Must run before start_feed, which reads the default url from sim. A second call replaces the
  // simulator held so far.
  void start_sim(relay_sim::Options o = options()) { sim = std::make_unique<RelaySim>(o); }

  // Makes a new watch channel on each call and overwrites both shutdown and feed. A test that
  // calls it twice therefore has to stop the first feed before the second call, as the api key
  // test does.
  void start_feed(std::optional<std::string> key = std::nullopt,
                  std::chrono::milliseconds pause = kShortPause, std::string url = {}) {
    auto [tx, rx] = runtime::make_watch(false);
    shutdown.emplace(std::move(tx));
    // An empty url stands for the simulator's L2 endpoint. Only a test that needs a different one,
    // such as a url with a query, passes its own.
    if (url.empty()) url = sim->url(Endpoint::L2);
    feed = ws_client::subscribe(url, "ABAT", std::move(key), std::move(rx), rt.executor(), pause);
  }

  // The end of the task is judged by its receivers, not by a log line or the connected flag, so it
  // holds for every way the task can end.
  bool feed_ended() override { return feed_closed(rt, feed.receivers); }

  // Keeps to the lines logged under the client's own target, so output from other parts of the
  // process can't shift counts or indexes.
  std::vector<std::string> client_lines() const { return lines_of(capture, log::kWsClient); }

  ws_client::Subscription feed;
};

TEST_F(WsClientTest, SubscribesAndDeliversEveryRecordInOrderOnItsChannel) {
  constexpr std::size_t kMessages = 200;
  // The script is a fault list followed by the number of messages to send. With no faults and a
  // fixed count of 200, the expected records can be worked out exactly.
  start_sim(options(Script{{}, kMessages}));
  start_feed();

  const ExpectedRecords e = expected_records(rt, "ABAT", kMessages);
  // These three checks guard the comparisons below: with an empty expected list, take would be
  // asked for nothing and the test would pass without proving anything.
  ASSERT_GT(e.depth.size(), 60u);  // the snapshot's rows and then changes
  ASSERT_FALSE(e.trades.empty());
  ASSERT_FALSE(e.volumes.empty());
  // Depth, trade, volume and company records travel on separate channels, so order is checked
  // within each kind and not between kinds.
  EXPECT_EQ(take(rt, feed.receivers.depth, e.depth.size()), e.depth);
  EXPECT_EQ(take(rt, feed.receivers.trade, e.trades.size()), e.trades);
  EXPECT_EQ(take(rt, feed.receivers.volume, e.volumes.size()), e.volumes);
  EXPECT_EQ(take(rt, feed.receivers.company, 1), e.company);

  // The relay has stopped sending by now but has not closed the connection, so the flag must still
  // be true.
  EXPECT_TRUE(feed.connected->load());
  EXPECT_TRUE(capture.contains(" INFO depthscope::ws_client: L2 WS connected, subscribed to ABAT"));
  const Stats s = sim->stats();
  ASSERT_EQ(s.l2.texts.size(), 1u);
  EXPECT_EQ(s.l2.texts[0], R"({"action":"subscribe","symbol":"ABAT"})");
  EXPECT_EQ(s.l2.symbols, std::vector<std::string>{"ABAT"});
  EXPECT_TRUE(s.keys_seen.size() == 1 && !s.keys_seen[0]);  // no key, no api_key parameter
  EXPECT_FALSE(capture.contains("seq gap"));
}

TEST_F(WsClientTest, RelayCloseClearsFlagLogsAndReconnectsWithFreshSequence) {
  // First connection: closed by the relay after 5 messages. Later ones start at seq 101,
  // which must not count as a gap after the first connection's last number 5.
  start_sim(options(Script{{fault_at(Fault::Kind::Close, 5)}, std::nullopt}));
  start_feed();
  // The script is swapped only once the first subscription has reached the relay. Swapped earlier,
  // the first connection could get the new script and never see the close after message 5.
  ASSERT_TRUE(sim_until([](const Stats& s) { return s.l2.symbols.size() == 1; }));
  sim->set_script(Endpoint::L2, Script{{skip_at(0, 100)}, 10});

  ASSERT_TRUE(capture.wait_for(
      " INFO depthscope::ws_client: L2 WS disconnected for ABAT, reconnecting in 5s...",
      kDeadline));
  ASSERT_TRUE(sim_until([](const Stats& s) { return s.l2.sessions == 2; }));
  // The relay can count the second session before the client has logged it, so the log is polled
  // as well.
  ASSERT_TRUE(
      eventually([&] { return capture.count("L2 WS connected, subscribed to ABAT") == 2; }));
  EXPECT_EQ(sim->stats().l2.close_frames, 1u);  // the client answered the relay's close

  // The second connection's records arrive after the first's: 5 messages, then 10 again from
  // the start of the market.
  const ExpectedRecords first = expected_records(rt, "ABAT", 5);
  const ExpectedRecords second = expected_records(rt, "ABAT", 10);
  // The same receivers serve both connections, so a reconnect must neither close the channels nor
  // discard what is still queued. The expected list is simply one run after the other.
  std::vector<core::DepthUpdate> all = first.depth;
  all.insert(all.end(), second.depth.begin(), second.depth.end());
  EXPECT_EQ(take(rt, feed.receivers.depth, all.size()), all);
  EXPECT_FALSE(capture.contains("seq gap"));

  // The relay drops the second connection; while the next attempt hangs in its handshake, the
  // flag stays false.
  sim->set_stall(true);
  // The stall has to be set before the drop. The client retries by itself, and without the stall
  // it could be connected again, with the flag raised, before the checks below run.
  sim->drop_connections(Endpoint::L2);
  // Once an attempt is stalled the client has finished with the lost connection, so the flag and
  // the log line can be checked without further waiting.
  ASSERT_TRUE(eventually([&] { return sim->stats().stalled == 1; }));
  EXPECT_FALSE(feed.connected->load());
  EXPECT_EQ(capture.count("L2 WS disconnected for ABAT"), 2u);
}

TEST_F(WsClientTest, ShutdownWhileConnectHangsEndsTheTaskAtOnce) {
  auto o = options();
  o.stall = true;  // TCP accepted, handshake never answered
  start_sim(o);
  start_feed();
  // Waiting for the stalled handshake makes sure the shutdown lands during the connect. Raised
  // sooner, it could be caught by the check before connecting, which logs a different line.
  ASSERT_TRUE(sim_until([](const Stats& s) { return s.stalled == 1; }));
  ASSERT_TRUE(stop_feed());
  shutdown.reset();
  EXPECT_TRUE(capture.contains(
      " INFO depthscope::ws_client: L2 WS task: shutdown during connect for ABAT"));
  EXPECT_FALSE(feed.connected->load());
  // The TCP connection was accepted, but a session counts only after the handshake.
  EXPECT_EQ(sim->stats().l2.sessions, 0u);
}

TEST_F(WsClientTest, ShutdownWhileStreamingSendsCloseAndClearsFlag) {
  // Unthrottled and nobody reads: the client is held up by its full depth channel.
  start_sim();
  start_feed();
  // A full depth channel shows that the client is waiting to deliver a record. Nobody drains the
  // channel, so stop_feed can succeed only if the shutdown also interrupts that wait.
  ASSERT_TRUE(eventually([&] { return feed.receivers.depth.size() == l2_types::kDepthCapacity; }));
  EXPECT_TRUE(feed.connected->load());

  ASSERT_TRUE(stop_feed());
  shutdown.reset();
  EXPECT_TRUE(capture.contains(
      " INFO depthscope::ws_client: L2 WS task: shutdown signal for ABAT, closing"));
  EXPECT_FALSE(feed.connected->load());
  // The relay may handle the close frame after the client task has already ended, so its counters
  // are polled.
  EXPECT_TRUE(sim_until([](const Stats& s) { return s.l2.close_frames == 1 && s.l2.open == 0; }));
  // A requested shutdown must not be reported as a lost connection.
  EXPECT_FALSE(capture.contains("disconnected"));
}

TEST_F(WsClientTest, ShutdownDuringThePauseEndsWithoutAnotherLine) {
  start_sim(options(Script{{fault_at(Fault::Kind::Close, 3)}, std::nullopt}));
  // With a pause of one hour the task can end in time only if the shutdown wakes it from the
  // pause.
  start_feed(std::nullopt, std::chrono::hours(1));
  ASSERT_TRUE(capture.wait_for("L2 WS disconnected for ABAT", kDeadline));
  // Counted after the disconnect line has appeared, so any line added by the shutdown would change
  // the number.
  const std::size_t lines = client_lines().size();
  ASSERT_TRUE(stop_feed());
  shutdown.reset();
  EXPECT_EQ(client_lines().size(), lines);
  EXPECT_EQ(sim->stats().l2.sessions, 1u);
}

TEST_F(WsClientTest, ShutdownRaisedBeforeStartNeverConnects) {
  start_sim();
  auto [tx, rx] = runtime::make_watch(false);
  // The signal is true before the task exists. The task has to look at the current value when it
  // starts, since no later change will come to wake it.
  tx.send(true);
  shutdown.emplace(std::move(tx));
  feed = ws_client::subscribe(sim->url(Endpoint::L2), "ABAT", "k", std::move(rx), rt.executor());
  ASSERT_TRUE(stop_feed());
  shutdown.reset();
  EXPECT_EQ(client_lines(),
            std::vector<std::string>{
                " INFO depthscope::ws_client: L2 WS task: shutdown before connect for ABAT"});
  // The relay records one entry per connection request, with or without a key. An empty list
  // therefore shows that no request was made, although the key "k" was given.
  EXPECT_TRUE(sim->stats().keys_seen.empty());
}

TEST_F(WsClientTest, ShutdownSignalThatStaysFalseDoesNotDisturbTheConnection) {
  start_sim(options(Script{{}, 20}));
  start_feed();
  // Taking ten records first proves that the stream is running before the signal is touched.
  ASSERT_EQ(take(rt, feed.receivers.depth, 10).size(), 10u);
  // Sending false again must not count as a shutdown: the task has to go by the value, not by the
  // fact that something was sent.
  shutdown->send(false);
  shutdown->send(false);
  // The connection goes on: the rest of the records still arrive on the same session.
  const ExpectedRecords e = expected_records(rt, "ABAT", 20);
  // Ten records were already taken, so the rest is the total minus ten. The assertion above has
  // shown that there are at least ten, which keeps the unsigned subtraction from wrapping.
  EXPECT_EQ(take(rt, feed.receivers.depth, e.depth.size() - 10).size(), e.depth.size() - 10);
  EXPECT_TRUE(feed.connected->load());
  const Stats s = sim->stats();
  EXPECT_EQ(s.l2.sessions, 1u);
  EXPECT_EQ(s.l2.open, 1u);
  EXPECT_EQ(s.l2.close_frames, 0u);
  EXPECT_FALSE(capture.contains("shutdown"));
}

TEST_F(WsClientTest, UndecodableFrameIsLoggedAndTheNextFrameIsProcessed) {
  // The bad frame is sent in addition to the six messages and uses no sequence number. The
  // expected records are therefore those of six clean messages, and no gap may be logged.
  start_sim(options(Script{{fault_at(Fault::Kind::BadFrame, 3)}, 6}));
  start_feed();
  const ExpectedRecords e = expected_records(rt, "ABAT", 6);
  EXPECT_EQ(take(rt, feed.receivers.depth, e.depth.size()), e.depth);
  EXPECT_EQ(take(rt, feed.receivers.trade, e.trades.size()), e.trades);
  EXPECT_EQ(capture.count("DEBUG depthscope::ws_client: Failed to decode msgpack L2 message: "),
            1u);
  EXPECT_FALSE(capture.contains("seq gap"));
  EXPECT_TRUE(feed.connected->load());
  EXPECT_EQ(sim->stats().l2.sessions, 1u);
}

TEST_F(WsClientTest, SequenceGapIsLoggedWithItsNumbers) {
  // After message 5 the relay skips three numbers, so the eight messages carry 1 to 5 and then 9
  // to 11. The client reports 9 - 5 - 1 = 3 missed.
  start_sim(options(Script{{skip_at(5, 3)}, 8}));
  start_feed();
  const ExpectedRecords e = expected_records(rt, "ABAT", 8);
  // The gap is only reported: the message that reveals it and those after it are still delivered.
  EXPECT_EQ(take(rt, feed.receivers.depth, e.depth.size()).size(), e.depth.size());
  ASSERT_TRUE(capture.wait_for("seq gap", kDeadline));
  EXPECT_EQ(
      capture.count(" WARN depthscope::ws_client: L2 seq gap: 3 messages missed (last=5, got=9)"),
      1u);
  // The looser pattern would also catch a second report. There is none, because 10 is compared
  // with 9 and no longer with 5.
  EXPECT_EQ(capture.count("seq gap"), 1u);
}

TEST_F(WsClientTest, TextAndControlFramesGetTheirAnswers) {
  const std::string status = R"({"type":"Status","message":"relay restarting"})";
  const std::string lower_ping = R"({"type":"ping"})";
  Script script;
  // Each text follows the message with the given number. The type is case-sensitive: "Ping" asks
  // for an answer, while "ping" is an unknown type. The bare word ping is not JSON at all.
  script.faults = {text_at(1, R"({"type":"Ping"})"), text_at(2, lower_ping), text_at(3, status),
                   text_at(4, "ping"), fault_at(Fault::Kind::WsPing, 4, "hb-1")};
  script.stop_after = 6;
  start_sim(options(script));
  start_feed();
  const ExpectedRecords e = expected_records(rt, "ABAT", 6);
  ASSERT_EQ(take(rt, feed.receivers.depth, e.depth.size()).size(), e.depth.size());

  // One pong text for "Ping" only, and the WebSocket pong with the ping's payload.
  ASSERT_TRUE(
      sim_until([](const Stats& s) { return s.l2.pongs.size() == 1 && s.l2.texts.size() >= 2; }));
  // The WebSocket ping comes last in the script, so its pong shows that the texts before it were
  // handled. The wait accepts two or more texts, so that a wrong extra answer fails the comparison
  // here and not by timeout.
  const Stats s = sim->stats();
  EXPECT_EQ(s.l2.texts, (std::vector<std::string>{R"({"action":"subscribe","symbol":"ABAT"})",
                                                  R"({"action":"pong"})"}));
  EXPECT_EQ(s.l2.pongs, std::vector<std::string>{"hb-1"});
  EXPECT_EQ(capture.count("DEBUG depthscope::ws_client: L2 WS status message: " + status), 1u);
  EXPECT_EQ(capture.count("DEBUG depthscope::ws_client: L2 WS unknown text message: " + lower_ping),
            1u);
  EXPECT_EQ(capture.count("text message"), 1u);  // "ping" (not JSON) is dropped silently
}

TEST_F(WsClientTest, ApiKeyIsPercentEncodedOnTheWireAndMaskedInTheLog) {
  // The key holds characters with a meaning in a url. Sent raw, the & would end the parameter and
  // the relay would see only "s3cr".
  const std::string key = "s3cr&t #k=y";
  auto o = options(Script{{}, 1});
  o.api_key = key;
  start_sim(o);

  // The right key: accepted, and the relay sees it intact.
  start_feed(key);
  ASSERT_TRUE(capture.wait_for("L2 WS connected, subscribed to ABAT", kDeadline));
  EXPECT_EQ(sim->stats().keys_seen, (std::vector<std::optional<std::string>>{key}));
  ASSERT_TRUE(stop_feed());

  // A wrong key on a url that already has a query: refused, retried, masked in every line.
  start_feed("wrong&key", kShortPause, sim->url(Endpoint::L2) + "?x=1");
  ASSERT_TRUE(eventually([&] { return capture.count("L2 WS connect failed") >= 2; }));
  ASSERT_TRUE(stop_feed());
  shutdown.reset();
  const std::string expected = " WARN depthscope::ws_client: L2 WS connect failed (" +
                               sim->url(Endpoint::L2) +
                               "?x=1&api_key=***): WebSocket handshake declined: HTTP 401";
  EXPECT_GE(capture.count(expected), 2u);
  EXPECT_GE(capture.count(
                " INFO depthscope::ws_client: L2 WS disconnected for ABAT, reconnecting in 5s..."),
            2u);
  // The search is for the plain start of each key, so a percent-encoded copy is found too:
  // encoding changes nothing before the first special character.
  for (const std::string& line : capture.lines()) {
    EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
  }
  // Entry 0 is the accepted key and entry 1 the first refused attempt. Retries keep adding
  // entries, so the list can't be compared as a whole.
  EXPECT_EQ(sim->stats().keys_seen.at(1), std::optional<std::string>("wrong&key"));
}

TEST_F(WsClientTest, GoneReceiverEndsTheTaskWithACloseFrame) {
  // Unthrottled: the client waits on the full depth channel when its receiver goes.
  start_sim();
  start_feed();
  ASSERT_EQ(take(rt, feed.receivers.depth, 1).size(), 1u);
  // Only the depth receiver is closed. The trade channel closing after it shows that the whole
  // task ended, not just the delivery of depth records.
  feed.receivers.depth.close();
  EXPECT_TRUE(wait_closed(rt, feed.receivers.trade));
  EXPECT_TRUE(capture.contains("DEBUG depthscope::ws_client: Receiver dropped, closing WS"));
  EXPECT_TRUE(sim_until([](const Stats& s) { return s.l2.close_frames == 1 && s.l2.open == 0; }));
  EXPECT_FALSE(capture.contains("disconnected"));
}

TEST_F(WsClientTest, HugeAndDeepTextFramesAreDroppedWithTheirSizeAndTheFeedGoesOn) {
  // 15,000,000 bytes stays below the frame parser's default limit of 16 MiB, or 16,777,216 bytes.
  // The message is thus dropped by the limit for texts, and the connection survives.
  const std::string huge(15'000'000, '[');
  // Forty levels in just 80 bytes: only the nesting check can reject this one, not the size check.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  start_sim(options(Script{{text_at(1, huge), text_at(2, deep)}, 4}));
  start_feed();
  const ExpectedRecords e = expected_records(rt, "ABAT", 4);
  EXPECT_EQ(take(rt, feed.receivers.depth, e.depth.size()), e.depth);
  EXPECT_EQ(capture.count("DEBUG depthscope::ws_client: L2 WS text message of 15000000 bytes "
                          "dropped: too large"),
            1u);
  EXPECT_EQ(capture.count("DEBUG depthscope::ws_client: L2 WS text message of 80 bytes dropped: "
                          "nested too deeply"),
            1u);
  // Both texts must be turned away before the branch for unknown messages, which would write their
  // content to the log.
  EXPECT_FALSE(capture.contains("unknown text message"));
  EXPECT_TRUE(feed.connected->load());
  EXPECT_EQ(sim->stats().l2.sessions, 1u);
}

TEST_F(WsClientTest, NetworkTextsInLogLinesAreEscapedAndCut) {
  // JSON allows raw line breaks and tabs between tokens: such a Status text must not forge a
  // second log line. A long unknown text is cut to the network-text limit.
  const std::string status = "{\"type\":\"Status\",\n\"message\":\"x\"}\r\n\t";
  // Well-formed JSON with a type the client does not know, 23 + 5000 + 2 = 5025 bytes long.
  const std::string long_text = "{\"type\":\"Other\",\"pad\":\"" + std::string(5000, 'p') + "\"}";
  start_sim(options(Script{{text_at(1, status), text_at(1, long_text)}, 3}));
  start_feed();
  // Both texts follow message 1, the status first. Once the line for the second is there, the line
  // for the first has been logged too.
  ASSERT_TRUE(capture.wait_for("L2 WS unknown text message", kDeadline));

  const std::string status_message = "L2 WS status message: " + status;
  // The same message is also formatted directly. The raw status holds two line feeds, so a count
  // of one means that both were escaped and only the line's own ending is left.
  const std::string line = log::format_line(std::chrono::system_clock::now(), log::Level::debug,
                                            log::kWsClient, status_message);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_NE(line.find(R"(L2 WS status message: {"type":"Status",\n"message":"x"}\r\n\t)"),
            std::string::npos)
      << line;
  EXPECT_EQ(capture.count(R"(L2 WS status message: {"type":"Status",\n"message":"x"}\r\n\t)"), 1u);

  const auto unknown = capture.lines();
  const auto it = std::find_if(unknown.begin(), unknown.end(), [](const std::string& l) {
    return l.find("L2 WS unknown text message") != std::string::npos;
  });
  ASSERT_NE(it, unknown.end());
  // The allowance of 100 bytes covers what surrounds the cut text: level, target, the words before
  // it and the note with the full size.
  EXPECT_LT(it->size(), log::kNetTextLimit + 100);
  EXPECT_NE(it->find(" ... (" + std::to_string(long_text.size()) + " bytes)"), std::string::npos);
  for (const std::string& l : capture.lines()) {
    // Captured lines are held without their line ending, so not a single raw break or tab may be
    // found.
    EXPECT_EQ(l.find_first_of("\n\r\t"), std::string::npos) << l;
  }
}

TEST_F(WsClientTest, ExceptionInTheTaskIsLoggedAndTheTaskReconnects) {
  // A symbol that is not valid UTF-8 makes building the subscribe text throw.
  start_sim();
  // The channel is set up by hand because start_feed fixes the symbol to ABAT.
  auto [tx, rx] = runtime::make_watch(false);
  shutdown.emplace(std::move(tx));
  feed = ws_client::subscribe(sim->url(Endpoint::L2), "AB\xff", std::nullopt, std::move(rx),
                              rt.executor(), kShortPause);
  // One failure could also be the last thing the task does. A second one proves that it survived
  // the exception and tried again.
  ASSERT_TRUE(eventually([&] { return capture.count("L2 WS task failed: ") >= 2; }));
  // The exception comes after the handshake, when the subscribe text is built, so each failed
  // attempt still counts as a session at the relay.
  EXPECT_TRUE(sim_until([](const Stats& s) { return s.l2.sessions >= 2; }));
  const auto lines = client_lines();
  ASSERT_GE(lines.size(), 2u);
  // rfind with position 0 tests for a prefix. The rest of the line is the exception's own text and
  // is left open.
  EXPECT_EQ(lines[0].rfind("ERROR depthscope::ws_client: L2 WS task failed: ", 0), 0u) << lines[0];
  // The prefix stops before the invalid byte, so the test does not depend on how the log writes
  // it.
  EXPECT_EQ(lines[1].rfind(" INFO depthscope::ws_client: L2 WS disconnected for AB", 0), 0u)
      << lines[1];
  EXPECT_FALSE(feed.connected->load());
}

}  // namespace
}  // namespace depthscope
