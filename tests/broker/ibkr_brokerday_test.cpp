// The direct feeds through what a real broker sends during a day, against the in-process
// gateway simulator: depth resets and halts, connectivity lost and restored, data farms,
// delayed data, and refusals shown in the session's status; and the status's own rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "broker/broker_test_helpers.hpp"
#include "broker/direct_status.hpp"
#include "broker/ibkr.hpp"
#include "broker/ibkr_client.hpp"
#include "core/book.hpp"
#include "runtime/watch.hpp"

namespace depthscope {
namespace {

using namespace depthscope::testing;
using gateway_sim::GatewaySim;
using gateway_sim::Options;
using gateway_sim::RecordedRequest;

// Every text the status handed to its sink, in order.
class StatusTexts {
 public:
  // The closure keeps a pointer to this object, so the collector has to outlive the status that
  // holds the sink. The lock is there because the session hands over texts from runtime threads
  // while the test thread reads them.
  ibkr::DirectStatus::Sink sink() {
    return [this](std::string text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(std::move(text));
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // An empty result means either that nothing was handed over yet or that the latest text was a
  // clear. A test that has to tell these apart compares all() or first waits for a non-empty text.
  std::string last() const {
    std::lock_guard lock(mutex_);
    return texts_.empty() ? std::string() : texts_.back();
  }
  // Searches the copy that all() returns and takes no lock itself, because all() locks the mutex
  // and std::mutex is not recursive.
  bool saw(const std::string& text) const {
    const auto texts = all();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// The rows of a side as (price, size, participant), in list order, size-0 rows skipped: what a
// book shows of it.
using Row = std::tuple<double, std::int64_t, std::string>;
// The final sort orders rows by price, then size, then participant, so two sides compare equal
// when they hold the same rows, whatever order the book lists them in.
std::vector<Row> shown_rows(const book::Side& side, bool descending) {
  std::vector<Row> out;
  for (const auto& level : book::L2Book::aggregate(side, 1000, descending)) {
    for (const auto& [name, size] : level.participants) out.emplace_back(level.price, size, name);
  }
  std::sort(out.begin(), out.end());
  return out;
}
// Brings the simulator's rows into the same form as shown_rows. The zero test comes after the
// conversion to a whole size, so a row whose size converts to 0 is left out too.
std::vector<Row> sim_rows(const std::vector<gateway_sim::DepthRow>& rows) {
  std::vector<Row> out;
  for (const auto& r : rows) {
    const std::int64_t size = core::size_from_double(r.size);
    if (size != 0) out.emplace_back(r.price, size, r.market_maker);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<RecordedRequest> named(const GatewaySim& sim, const std::string& name) {
  return requests_named(sim, name);
}

// The request id of a recorded request or cancel (its field after the version, or the first
// field for tick-by-tick, which has no version).
std::string request_id(const RecordedRequest& r) {
  const bool unversioned = r.name == "reqTickByTickData" || r.name == "cancelTickByTickData";
  const std::size_t at = unversioned ? 0 : 1;
  // A request with too few fields gives an empty id instead of an out-of-range read.
  return r.fields.size() > at ? r.fields[at] : std::string();
}

// Runs one direct session for ABAT against its own simulator. A test calls start(), reads the
// channels or feeds them into the book through apply_until(), and leaves the ending to TearDown().
// Tests that loop over cases end each session themselves and empty the feed before they call
// start() again.
class BrokerDayTest : public ::testing::Test {
 protected:
  // Replaces the simulator, the shutdown sender, the status and the feed, so an earlier session
  // must have ended before a second call. The collected texts, the book and the counters are not
  // reset: texts.last() can still show the previous case until the new session hands over
  // something.
  void start(const std::function<void(Options&)>& change = {}) {
    sim = start_gateway(change);
    auto [tx, rx] = runtime::make_watch(false);
    shutdown.emplace(std::move(tx));
    status = std::make_shared<ibkr::DirectStatus>(texts.sink());
    ibkr_client::BrokerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = sim->port();
    settings.client_id = 1100;
    settings.ibkr_rows = 5;
    // The status is shared with the session: its tasks write to it while the test reads it, and
    // its sink fills texts.
    feed = value_or_throw(run(rt, ibkr_client::subscribe("ABAT", settings, std::move(rx), status)));
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : capture.lines()) std::fprintf(stderr, "LOG %s\n", l.c_str());
    }
    // The order matters: closing the sender makes the session end, the wait lets its tasks log
    // their end, and only then is the runtime shut down.
    if (shutdown) shutdown->close();
    // The pointer is null when start() did not complete or when the test has already ended its
    // session and emptied the feed, so there is nothing left to wait for.
    if (feed.connected) {
      EXPECT_TRUE(wait_session_ended(capture, "ABAT"));
    }
    rt.shutdown(kDeadline);
  }

  // Applies depth records to `book` as the direct session's forwarder does until `done` holds
  // (checked after each record) or the deadline passes; every book passed through is checked
  // against `each`.
  bool apply_until(const std::function<bool()>& done,
                   const std::function<void(const book::L2Book&)>& each = {}) {
    // The deadline is checked before each receive, so a call can overrun it by up to one 200 ms
    // receive.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      auto r = recv_for(rt, feed.depth, 200ms);
      // No further record can arrive on a closed channel, so the condition gets one last check, in
      // case it depends on something other than the book.
      if (r.status == RecvStatus::Closed) return done();
      // A receive that timed out is not a failure: the loop goes round again, which rechecks the
      // condition and the deadline.
      if (r.status != RecvStatus::Value) continue;
      // Counted before the update is applied, because the next line moves the record away.
      if (r.value->operation == core::DepthOperation::Reset) ++resets;
      book.apply_list_update(std::move(*r.value));
      ++applied;
      if (each) each(book);
    }
    return true;
  }

  std::size_t requests(const std::string& name) const { return named(*sim, name).size(); }

  // Declared before the runtime and therefore destroyed after it, so lines logged while the
  // runtime goes down still find the capture in place.
  log::Capture capture;
  runtime::IoRuntime rt{2};
  std::unique_ptr<GatewaySim> sim;
  std::optional<runtime::WatchSender> shutdown;
  StatusTexts texts;
  ibkr::SharedStatus status;
  ibkr_client::DirectSubscription feed;
  book::L2Book book{"ABAT"};
  // Counts the records applied to the book, resets included: 60 rows and one reset make 61.
  std::uint64_t applied = 0;
  std::size_t resets = 0;
};

// ---- Depth reset and halt ----

TEST_F(BrokerDayTest, DepthResetLeavesExactlyTheRowsSentAfterIt) {
  // A finite number of rows lets the book come to rest, so that it can be compared row by row with
  // the simulator's own book at the end.
  constexpr std::uint64_t kLimit = 60;
  start([](Options& o) {
    o.depth_reset_after_rows = 25;
    o.depth_rows_limit = kLimit;
  });
  bool crossed = false;
  // Every row the gateway sent, and the reset, have been applied.
  ASSERT_TRUE(apply_until([&] { return applied == kLimit + 1; },
                          [&](const book::L2Book& b) {
                            // Checked after each record, because a crossing caused by rows left
                            // over from before the reset could be gone again by the last one. A
                            // book without a spread is skipped, and a spread of exactly 0 does not
                            // count as crossed.
                            if (const auto spread = b.spread(); spread && *spread < 0)
                              crossed = true;
                          }));
  EXPECT_EQ(resets, 1u);
  EXPECT_FALSE(crossed) << "a crossed book after the reset";
  // Read only after all 61 records were applied. Any row that survived the reset in the book but
  // not at the gateway would show up as a difference in the two comparisons below.
  const auto sent = sim->last_depth_book();
  ASSERT_TRUE(sent);
  EXPECT_EQ(shown_rows(book.bids(), true), sim_rows(sent->bids));
  EXPECT_EQ(shown_rows(book.asks(), false), sim_rows(sent->asks));
  // The update count keeps counting through the reset.
  EXPECT_EQ(book.update_count(), kLimit + 1);
  EXPECT_EQ(capture.count(std::string(" WARN depthscope::ibkr: Depth reset by the broker for "
                                      "ABAT: ") +
                          gateway_sim::kDepthResetText),
            1u);
  // The stream goes on: no new request, the feed still connected.
  EXPECT_EQ(requests("reqMktDepth"), 1u);
  EXPECT_TRUE(feed.connected->load());
}

// One halt is recovered from by a new request and stays off the status line. A second halt is not
// retried: the total stays at two requests, the feed turns disconnected and the broker's text
// becomes the status.
TEST_F(BrokerDayTest, DepthHaltRequestsDepthAgainOnceAndASecondHaltEndsTheStream) {
  struct Case {
    const char* label;
    int halts;
  };
  for (const Case& c : {Case{"one halt", 1}, Case{"two halts in a row", 2}}) {
    SCOPED_TRACE(c.label);
    // A capture of its own per case lets the counts below start from zero, while the fixture's
    // capture also holds the lines of the earlier case.
    log::Capture seen;
    start([&](Options& o) {
      o.depth_halt_after_rows = 15;
      o.depth_halts = c.halts;
    });
    const std::string halted = std::string("TWS error 316: ") + gateway_sim::kDepthHaltedText;
    if (c.halts == 1) {
      // Re-requested with a new id, the old one cancelled, and the new stream fills the book.
      ASSERT_TRUE(sim->wait_for(
          [](const auto& all) {
            return std::count_if(all.begin(), all.end(),
                                 [](const auto& r) { return r.name == "reqMktDepth"; }) == 2;
          },
          kDeadline));
      // Requests are listed in the order they arrived, so asked[0] is the halted one and asked[1]
      // its replacement.
      const auto asked = named(*sim, "reqMktDepth");
      EXPECT_NE(request_id(asked[0]), request_id(asked[1]));
      EXPECT_TRUE(sim->wait_for(
          [&](const auto& all) {
            return std::any_of(all.begin(), all.end(), [&](const auto& r) {
              return r.name == "cancelMktDepth" && request_id(r) == request_id(asked[0]);
            });
          },
          kDeadline));
      // That is 31 records: the 15 rows before the halt, the reset itself, and 15 more that can
      // only come from the new request.
      ASSERT_TRUE(apply_until([&] { return resets == 1 && applied >= 15 + 1 + 10 + 5; }));
      EXPECT_TRUE(feed.connected->load());
      EXPECT_TRUE(seen.wait_for("Market depth requested again for ABAT", kDeadline));
      EXPECT_FALSE(texts.saw("Depth: " + halted));
    } else {
      // The second halt comes within the window: the stream ends, and says why.
      EXPECT_TRUE(
          seen.wait_for(" WARN depthscope::ibkr: Market depth stream ended for ABAT", kDeadline));
      // Polled rather than read once, because the flag may change a moment after the log line
      // appears.
      EXPECT_TRUE(eventually([&] { return !feed.connected->load(); }));
      EXPECT_EQ(requests("reqMktDepth"), 2u);
      EXPECT_EQ(texts.last(), "Depth: " + halted);
    }
    EXPECT_EQ(seen.count(std::string("Depth reset by the broker for ABAT: ") +
                         gateway_sim::kDepthHaltedText),
              static_cast<std::size_t>(c.halts));
    shutdown->close();
    // Waits on this case's own capture. The fixture's capture still holds the end lines of an
    // earlier case and would satisfy the wait too soon.
    EXPECT_TRUE(wait_session_ended(seen, "ABAT"));
    // The next case starts from scratch.
    feed = {};
    // apply_until() adds to the counters, so without the resets here the next case would start
    // with this one's rows and counts.
    book = book::L2Book("ABAT");
    applied = 0;
    resets = 0;
  }
}

// ---- Connectivity ----

TEST_F(BrokerDayTest, OfflineThenRestoredWithDataKeptSetsAndClearsTheStatus) {
  start();
  // Ten records show that the stream is running before the outage is announced.
  ASSERT_EQ(take(rt, feed.depth, 10).size(), 10u);
  // The id -1 ties the message to no request, so it concerns the connection as a whole and not one
  // stream.
  sim->broadcast_error(-1, 1100, "Connectivity between IB and Trader Workstation has been lost.");
  const std::string offline = "Broker offline: TWS has lost its connection to IB (1100)";
  ASSERT_TRUE(eventually([&] { return texts.last() == offline; }));
  EXPECT_TRUE(capture.wait_for(" WARN depthscope::ibkr: TWS has lost its connection to IB (1100)",
                               kDeadline));
  // Data keeps flowing while the status says so.
  EXPECT_EQ(take(rt, feed.depth, 10).size(), 10u);
  EXPECT_EQ(take(rt, feed.trades, 2).size(), 2u);
  sim->broadcast_error(-1, 1102,
                       "Connectivity between IB and Trader Workstation has been restored - data "
                       "maintained.");
  EXPECT_TRUE(eventually([&] { return texts.last().empty(); }));
  EXPECT_TRUE(
      capture.wait_for(" INFO depthscope::ibkr: TWS connection to IB restored, data kept "
                       "(1102)",
                       kDeadline));
  // The complete history is compared, so a repeated offline text or an additional clear would fail
  // here.
  EXPECT_EQ(texts.all(), (std::vector<std::string>{offline, ""}));
  // Nothing was asked again.
  EXPECT_EQ(requests("reqMktDepth"), 1u);
  EXPECT_EQ(take(rt, feed.depth, 5).size(), 5u);
}

TEST_F(BrokerDayTest, RestoredWithDataLostRequestsEveryStreamAgain) {
  // With four levels a full book has exactly four rows on each side, which gives the refill after
  // the reset a definite state to wait for.
  start([](Options& o) { o.depth_levels = 4; });
  ASSERT_TRUE(apply_until([&] { return applied >= 12; }));
  // The volume request must have reached the gateway before the loss; otherwise the count of two
  // expected later would not prove that it was sent again.
  ASSERT_TRUE(eventually([&] { return requests("reqMktData") == 1; }));
  sim->broadcast_error(-1, 1100, "Connectivity between IB and Trader Workstation has been lost.");
  // Waits for the offline text first. Without this, the later check for an empty status could pass
  // before the outage was even noticed.
  ASSERT_TRUE(eventually([&] { return !texts.last().empty(); }));
  sim->broadcast_error(-1, 1101,
                       "Connectivity between IB and Trader Workstation has been restored - data "
                       "lost.");

  // The book is emptied in order with the rows, then filled by the new request.
  ASSERT_TRUE(apply_until([&] { return resets == 1; }));
  EXPECT_TRUE(book.bids().size() == 0 && book.asks().size() == 0);
  ASSERT_TRUE(apply_until([&] { return book.bids().size() == 4 && book.asks().size() == 4; }));

  // Three new requests with new ids; the old ones cancelled.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"reqMktDepth", "cancelMktDepth"},
      {"reqTickByTickData", "cancelTickByTickData"},
      {"reqMktData", "cancelMktData"},
  };
  for (const auto& [request, cancel] : kinds) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(eventually([&] { return requests(request) == 2 && requests(cancel) >= 1; }));
    const auto asked = named(*sim, request);
    EXPECT_NE(request_id(asked[0]), request_id(asked[1]));
    const auto cancelled = named(*sim, cancel);
    // The first cancel must carry the first request's id; cancelling the new id instead would stop
    // the stream that has just been started.
    EXPECT_EQ(request_id(cancelled.front()), request_id(asked[0]));
  }
  EXPECT_TRUE(eventually([&] { return texts.last().empty(); }));
  EXPECT_TRUE(
      capture.contains(" WARN depthscope::ibkr: TWS connection to IB restored, data lost "
                       "(1101)"));
  // Trades and volume flow again on the new requests.
  EXPECT_EQ(take(rt, feed.trades, 3).size(), 3u);
  EXPECT_TRUE(feed.connected->load());
}

// Calls the message handler directly, without a gateway. One status lives through all the steps,
// so each expected text builds on the steps before it and the order of the table matters.
TEST(BrokerConnectionMessages, FarmsAndConnectivitySetAndClearTheirNotes) {
  struct Step {
    int code;
    const char* message;
    const char* log_line;  // expected, at its level
    const char* status;    // the composed status afterwards
  };
  // The trace: 2103 and 2157 each add a note, 1100 puts the offline text in front of both, and the
  // second 2104 removes only the usfarm note. 2106 and 2105 are logged but leave the status alone,
  // 2158 removes the secdefnj note, and 1102 clears the rest. Where the log line is nullptr, only
  // the number of lines is checked.
  const std::vector<Step> steps = {
      {2104, "Market data farm connection is OK:usfarm",
       " INFO depthscope::ibkr: Broker data farm connection OK (2104): Market data farm "
       "connection is OK:usfarm",
       ""},
      {2103, "Market data farm connection is broken:usfarm",
       " WARN depthscope::ibkr: Broker data farm connection broken (2103): Market data farm "
       "connection is broken:usfarm",
       "Market data farm connection is broken:usfarm (2103)"},
      {2157, "Sec-def data farm connection is broken:secdefnj",
       " WARN depthscope::ibkr: Broker data farm connection broken (2157): Sec-def data farm "
       "connection is broken:secdefnj",
       "Market data farm connection is broken:usfarm (2103) | Sec-def data farm connection is "
       "broken:secdefnj (2157)"},
      {1100, "Connectivity between IB and Trader Workstation has been lost.",
       " WARN depthscope::ibkr: TWS has lost its connection to IB (1100): Connectivity between "
       "IB and Trader Workstation has been lost.",
       "Broker offline: TWS has lost its connection to IB (1100) | Market data farm connection "
       "is broken:usfarm (2103) | Sec-def data farm connection is broken:secdefnj (2157)"},
      {2104, "Market data farm connection is OK:usfarm", nullptr,
       "Broker offline: TWS has lost its connection to IB (1100) | Sec-def data farm "
       "connection is broken:secdefnj (2157)"},
      {2106, "HMDS data farm connection is OK:ushmds",
       " INFO depthscope::ibkr: Broker data farm state (2106): HMDS data farm connection is "
       "OK:ushmds",
       "Broker offline: TWS has lost its connection to IB (1100) | Sec-def data farm "
       "connection is broken:secdefnj (2157)"},
      {2105, "HMDS data farm connection is broken:ushmds",
       " INFO depthscope::ibkr: Broker data farm state (2105): HMDS data farm connection is "
       "broken:ushmds",
       "Broker offline: TWS has lost its connection to IB (1100) | Sec-def data farm "
       "connection is broken:secdefnj (2157)"},
      {2158, "Sec-def data farm connection is OK:secdefnj", nullptr,
       "Broker offline: TWS has lost its connection to IB (1100)"},
      {1102, "Connectivity between IB and Trader Workstation has been restored - data maintained.",
       " INFO depthscope::ibkr: TWS connection to IB restored, data kept (1102): Connectivity "
       "between IB and Trader Workstation has been restored - data maintained.",
       ""},
  };
  ibkr::DirectStatus status;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.code);
    // Created anew for each step, so the count of one line below covers this message alone.
    log::Capture capture;
    ibkr::handle_connection_message(step.code, step.message, "ABAT", &status);
    if (step.log_line) {
      EXPECT_EQ(capture.count(step.log_line), 1u);
    }
    EXPECT_EQ(capture.count("depthscope::ibkr: "), 1u) << "one line per message";
    EXPECT_EQ(capture.count("DEBUG"), 0u);
    EXPECT_EQ(status.text(), step.status);
  }
}

// ---- Delayed data ----

TEST_F(BrokerDayTest, DelayedDataMarksTheSessionOnceWhateverStreamSaysIt) {
  struct Case {
    const char* label;
    std::function<void(Options&)> change;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"10167 on the trade stream",
       [](Options& o) {
         o.stream_errors["reqTickByTickData"] = {10167, gateway_sim::kDelayedDataText};
       },
       " WARN depthscope::ibkr: Delayed market data on the trade stream for ABAT: Requested "
       "market data is not subscribed. Displaying delayed market data."},
      {"market data type 3", [](Options& o) { o.market_data_type = 3; },
       " WARN depthscope::ibkr: Delayed market data on the RT Volume stream for ABAT: market "
       "data type 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log::Capture seen;
    start(c.change);
    EXPECT_TRUE(seen.wait_for(c.warning, kDeadline));
    // Read once without polling, so the session has to set the delay before it logs the warning.
    EXPECT_EQ(status->delay()->load(), core::DataDelay::Delayed);
    // Data keeps flowing, and the warning is not repeated.
    EXPECT_EQ(take(rt, feed.trades, 5).size(), 5u);
    EXPECT_EQ(seen.count("Delayed market data on the"), 1u);
    // Delay is not an error: the status line stays clear.
    EXPECT_EQ(texts.last(), "");
    shutdown->close();
    EXPECT_TRUE(wait_session_ended(seen, "ABAT"));
    feed = {};
  }
}

// Each stream has its own delay and the session shows the worst, in the order Live, Frozen,
// Delayed. A market data type outside the known ones, such as -7, counts as Live.
TEST(DirectStatusDelay, TheWorstStreamShowsAndRealTimeClearsIt) {
  ibkr::DirectStatus status;
  using core::DataDelay;
  EXPECT_EQ(ibkr::delay_of_market_data_type(1), DataDelay::Live);
  EXPECT_EQ(ibkr::delay_of_market_data_type(2), DataDelay::Frozen);
  EXPECT_EQ(ibkr::delay_of_market_data_type(3), DataDelay::Delayed);
  EXPECT_EQ(ibkr::delay_of_market_data_type(4), DataDelay::Delayed);
  EXPECT_EQ(ibkr::delay_of_market_data_type(-7), DataDelay::Live);

  // The result tells whether the call changed anything: a new stream set to Live and a repeated
  // Delayed both give false.
  EXPECT_FALSE(status.set_delay(ibkr::FeedStream::Volume, DataDelay::Live));
  EXPECT_TRUE(status.set_delay(ibkr::FeedStream::Volume, DataDelay::Frozen));
  EXPECT_EQ(status.delay()->load(), DataDelay::Frozen);
  EXPECT_TRUE(status.set_delay(ibkr::FeedStream::Trades, DataDelay::Delayed));
  EXPECT_FALSE(status.set_delay(ibkr::FeedStream::Trades, DataDelay::Delayed));
  EXPECT_EQ(status.delay()->load(), DataDelay::Delayed);
  // With trades back to Live, the worst one left is the volume stream's Frozen, so the session
  // does not jump straight to Live.
  EXPECT_TRUE(status.set_delay(ibkr::FeedStream::Trades, DataDelay::Live));
  EXPECT_EQ(status.delay()->load(), DataDelay::Frozen);
  EXPECT_TRUE(status.set_delay(ibkr::FeedStream::Volume, DataDelay::Live));
  EXPECT_EQ(status.delay()->load(), DataDelay::Live);
}

// ---- Refusals on screen ----

TEST_F(BrokerDayTest, RefusedRequestsShowTheBrokersCodeAndText) {
  const std::string depth =
      "Depth: TWS error 10092: Deep market data is not supported for this combination of "
      "security/exchange";
  const std::string trades =
      "Trades: TWS error 200: No security definition has been found for the request";
  struct Case {
    const char* label;
    bool refuse_depth;
    bool refuse_trades;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"depth refused", true, false, depth},
      {"trades refused", false, true, trades},
      {"both: depth first", true, true, depth + " | " + trades},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log::Capture seen;
    start([&](Options& o) {
      if (c.refuse_depth) o.request_errors["reqMktDepth"] = {10092, gateway_sim::kNoDeepDataText};
      if (c.refuse_trades) {
        o.request_errors["reqTickByTickData"] = {200, gateway_sim::kNoSecurityText};
      }
    });
    // Polled because the refusals arrive one by one: with both refused, the status may first show
    // one text alone. The three cases expect different texts, so a text left over from the
    // previous case cannot satisfy the check.
    EXPECT_TRUE(eventually([&] { return texts.last() == c.shown; })) << texts.last();
    // The error texts still reach the log.
    if (c.refuse_depth) {
      // Not waited for, so this relies on the error being logged before its text reaches the
      // status.
      EXPECT_TRUE(seen.contains("Depth error for ABAT: TWS error 10092: "));
    }
    if (c.refuse_trades) {
      EXPECT_TRUE(seen.contains("Trade tick error for ABAT: TWS error 200: "));
    }
    shutdown->close();
    EXPECT_TRUE(wait_session_ended(seen, "ABAT"));
    feed = {};
  }
}

TEST_F(BrokerDayTest, ARunningStreamsErrorShowsUntilItsDataFlowsAgain) {
  start([](Options& o) {
    o.stream_errors["reqMktData"] = {354,
                                     "Requested market data is not "
                                     "subscribed"};
  });
  const std::string shown = "Volume: TWS error 354: Requested market data is not subscribed";
  // Looks through the whole history instead of the latest text, because the next tick may clear
  // the error before the poll sees it.
  EXPECT_TRUE(eventually([&] { return texts.saw(shown); }));
  // The stream goes on: its next ticks clear the text.
  EXPECT_TRUE(eventually([&] { return texts.last().empty(); }));
  EXPECT_EQ(texts.all(), (std::vector<std::string>{shown, ""}));
}

// The parts are set in a different order from the one expected, so the composed text shows a fixed
// order: connection, notes, then depth before trades.
TEST(DirectStatusText, ConnectionFirstThenNotesThenStreamsInTheirOrder) {
  StatusTexts texts;
  ibkr::DirectStatus status(texts.sink());
  status.set_stream(ibkr::FeedStream::Trades, "TWS error 200: unknown");
  status.set_stream(ibkr::FeedStream::Depth, "TWS error 309: max");
  // The most recent per stream is kept.
  status.set_stream(ibkr::FeedStream::Depth, "TWS error 10092: no depth");
  status.set_note("1 offline", "Broker offline");
  status.set_connection("Broker connection lost; reconnecting in 5 s");
  EXPECT_EQ(status.text(),
            "Broker connection lost; reconnecting in 5 s | Broker offline | Depth: TWS error "
            "10092: no depth | Trades: TWS error 200: unknown");
  // Repeating a text, or clearing what is not there, hands nothing to the sink.
  const std::size_t handed = texts.all().size();
  status.set_connection("Broker connection lost; reconnecting in 5 s");
  status.clear_stream(ibkr::FeedStream::Company);
  status.clear_note("2 md usfarm");
  EXPECT_EQ(texts.all().size(), handed);
  status.clear_connection();
  status.clear_note("1 offline");
  status.clear_stream(ibkr::FeedStream::Depth);
  // With connection, note and depth cleared, the trades text set at the very start is still there:
  // clearing one part leaves the others alone.
  EXPECT_EQ(texts.last(), "Trades: TWS error 200: unknown");
  status.clear_stream(ibkr::FeedStream::Trades);
  EXPECT_EQ(texts.last(), "");
  // A hostile text is bounded.
  status.set_stream(ibkr::FeedStream::Depth, std::string(1 << 20, 'x'));
  // The input has 1048576 characters. The bound is twice the log's text limit, which leaves room
  // for the stream's label and for whatever marks a shortened text.
  EXPECT_LT(status.text().size(), 2u * log::kNetTextLimit);
}

}  // namespace
}  // namespace depthscope
