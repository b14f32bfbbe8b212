// Sessions end to end against the in-process relay simulator on loopback, with a scripted UI in
// place of the terminal: symbol switches, settings reloads, and that an ended session leaves no
// connection or thread behind.
#include "app/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "log/log.hpp"
#include "relay-sim/relay_sim.hpp"
#include "runtime/io_runtime.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

using namespace depthscope;
using namespace std::chrono_literals;
using relay_sim::Endpoint;
using tui::TuiAction;

namespace {

using depthscope::testing::eventually;
using depthscope::testing::kDeadline;

// How often the tests look at the session's shared state while they wait.
constexpr auto kPoll = 5ms;

// Threads of this process, from /proc.
int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      int n = 0;
      in >> n;
      return n;
    }
    std::getline(in, key);
  }
  return -1;
}

struct PriceRange {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void add(double p) {
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  }
  bool contains(double p) const { return p >= lo && p <= hi; }
};

PriceRange book_range(const tui::TuiState& s) {
  PriceRange r;
  auto book = s.book->lock();
  for (const auto& [pos, row] : book->bids()) r.add(row.price);
  for (const auto& [pos, row] : book->asks()) r.add(row.price);
  return r;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_sim::Options opt;
    opt.rate = 500;
    opt.luld_interval = 50ms;
    sim_ = std::make_unique<relay_sim::RelaySim>(opt);
    args_.symbol = "ABAT";
    args_.host = "127.0.0.1";
    args_.remote = sim_->url(Endpoint::L2);
    args_.luld_ws_url = sim_->url(Endpoint::Luld);
    args_.luld_enabled = true;
  }
  void TearDown() override { sim_.reset(); }

  void run_loop(const app::UiRunner& ui) {
    app::run_session_loop(args_, *args_.symbol, "ws", args_.remote, args_.quic_url, rt_, ui);
  }

  depthscope::testing::TempDir tmp_;
  const std::filesystem::path home_ = tmp_.path();
  depthscope::testing::ScopedHome scoped_home_{home_};
  std::unique_ptr<relay_sim::RelaySim> sim_;
  config::Args args_;
  runtime::IoRuntime rt_{2};
};

TEST_F(SessionTest, SymbolSwitchStartsEmptyAndNeverShowsTheOldSymbol) {
  log::Capture capture;
  PriceRange abat;
  int session = 0;
  bool checked_new_session = false;
  run_loop([&](tui::TuiState s) -> TuiAction {
    ++session;
    if (session == 1) {
      EXPECT_EQ(s.book->lock()->symbol(), "ABAT");
      EXPECT_TRUE(
          eventually([&] { return s.book->lock()->update_count() > 50; }, kDeadline, kPoll));
      EXPECT_TRUE(eventually([&] { return s.connected->load(); }, kDeadline, kPoll));
      EXPECT_TRUE(eventually([&] { return !s.trades->lock()->empty(); }, kDeadline, kPoll));
      abat = book_range(s);
      s.chart_enabled->store(true);  // must not carry over into the next session
      s.map_enabled->store(true);    // nor may the depth map
      return TuiAction::ChangeSymbol{"XYZ"};
    }
    // The new session starts from scratch.
    EXPECT_EQ(s.book->lock()->symbol(), "XYZ");
    EXPECT_FALSE(s.chart_enabled->load());
    EXPECT_FALSE(s.map_enabled->load());
    EXPECT_TRUE(eventually([&] { return s.book->lock()->update_count() > 200; }, kDeadline, kPoll));
    PriceRange xyz = book_range(s);
    // The simulator gives every symbol its own price range, so a stray ABAT row would show.
    EXPECT_FALSE(abat.contains(xyz.lo) || abat.contains(xyz.hi) || xyz.contains(abat.lo));
    for (const auto& t : *s.trades->lock()) EXPECT_FALSE(abat.contains(t.price)) << t.price;
    checked_new_session = true;
    return TuiAction::Quit{};
  });
  EXPECT_TRUE(checked_new_session);
  EXPECT_EQ(capture.count("depthscope_tui: Switching symbol: ABAT -> XYZ"), 1u);
  auto symbols = sim_->stats().l2.symbols;
  ASSERT_GE(symbols.size(), 2u);
  EXPECT_EQ(symbols[0], "ABAT");
  EXPECT_EQ(symbols.back(), "XYZ");
}

TEST_F(SessionTest, FiftySwitchesLeaveOneConnectionPerFeedAndNoExtraThreads) {
  // The first connection starts the resolver's helper thread once; growth after that would be
  // a leak per session.
  int threads_before = -1;
  int session = 0;
  run_loop([&](tui::TuiState s) -> TuiAction {
    ++session;
    // Let each session connect both feeds before switching away from it.
    EXPECT_TRUE(
        eventually([&] { return s.connected->load() && s.luld_live->load(); }, kDeadline, kPoll));
    if (session == 2) threads_before = thread_count();
    if (session <= 50) return TuiAction::ChangeSymbol{"SYM" + std::to_string(session % 7)};
    // The last session: every older connection is gone.
    EXPECT_TRUE(sim_->wait_until(
        [](const relay_sim::Stats& st) { return st.l2.open == 1 && st.luld.open == 1; }, kDeadline))
        << sim_->stats_json();
    return TuiAction::Quit{};
  });
  EXPECT_EQ(session, 51);
  // After quitting, the last session's feeds end too.
  EXPECT_TRUE(sim_->wait_until(
      [](const relay_sim::Stats& st) { return st.l2.open == 0 && st.luld.open == 0; }, kDeadline))
      << sim_->stats_json();
  EXPECT_EQ(sim_->stats().l2.sessions, 51u);
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }, kDeadline, kPoll))
      << thread_count() << " threads, " << threads_before << " before";
}

TEST_F(SessionTest, SavedSettingsAreReloadedAndTheNewKeyReachesTheRelay) {
  log::Capture capture;
  args_.api_key = "old-key";
  int session = 0;
  run_loop([&](tui::TuiState s) -> TuiAction {
    ++session;
    EXPECT_TRUE(eventually([&] { return s.connected->load(); }, kDeadline, kPoll));
    if (session == 1) {
      EXPECT_EQ(s.api_key, "old-key");
      // What the settings pop-up does on Enter.
      config::SavedSettings saved{"127.0.0.1", 4002, "new key&x"};
      EXPECT_FALSE(saved.save());
      return TuiAction::SettingsChanged{};
    }
    EXPECT_EQ(s.api_key, "new key&x");
    EXPECT_EQ(s.port, 4002);
    return TuiAction::Quit{};
  });
  EXPECT_EQ(session, 2);
  EXPECT_EQ(capture.count("depthscope_tui: Settings reloaded"), 1u);
  EXPECT_EQ(capture.count("Switching symbol"), 0u);
  // The new key travels intact (percent-encoded on the wire) and is never logged.
  auto keys = sim_->stats().keys_seen;
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), "old-key");
  EXPECT_EQ(keys.back(), "new key&x");
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("new key"), std::string::npos);
  // The settings file is private to its owner.
  struct stat st {};
  ASSERT_EQ(::stat((home_ / ".config/brindlebay/depthscope-tui.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(SessionTest, UiErrorStillStopsTheFeedsAndReachesTheCaller) {
  log::Capture capture;
  EXPECT_THROW(run_loop([&](tui::TuiState s) -> TuiAction {
                 EXPECT_TRUE(eventually([&] { return s.connected->load(); }, kDeadline, kPoll));
                 throw std::runtime_error("terminal lost");
               }),
               std::runtime_error);
  EXPECT_TRUE(capture.wait_for("L2 WS task: shutdown signal for ABAT, closing", kDeadline));
  EXPECT_TRUE(sim_->wait_until(
      [](const relay_sim::Stats& st) { return st.l2.open == 0 && st.luld.open == 0; }, kDeadline));
}

// Every session starts from the options, whatever the previous one did; the relay here is a
// closed port, so nothing the feeds deliver can change the cells while they are checked.
TEST(SessionStart, CellsStartFromTheOptions) {
  struct Case {
    const char* label;
    std::function<void(config::Args&)> set;
    std::function<void(const tui::TuiState&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults", [](config::Args&) {},
       [](const tui::TuiState& s) {
         EXPECT_EQ(s.depth->load(), 15u);
         EXPECT_EQ(s.max_depth, 10u);
         EXPECT_FALSE(s.luld_enabled->load());
         EXPECT_FALSE(s.chart_enabled->load());
         EXPECT_EQ(s.api_key, "");  // no key: empty text
       }},
      {"depth, rows, flags and key from the options",
       [](config::Args& a) {
         a.depth = 3;
         a.ibkr_rows = 40;
         a.luld_enabled = true;
         a.chart = true;
         a.api_key = "k";
         a.host = "127.0.0.9";
         a.port = 4002;
       },
       [](const tui::TuiState& s) {
         EXPECT_EQ(s.depth->load(), 3u);
         EXPECT_EQ(s.max_depth, 40u);
         EXPECT_TRUE(s.luld_enabled->load());
         EXPECT_TRUE(s.chart_enabled->load());
         EXPECT_EQ(s.api_key, "k");
         EXPECT_EQ(s.host, "127.0.0.9");
         EXPECT_EQ(s.port, 4002);
       }},
      {"an empty key stays an empty key", [](config::Args& a) { a.api_key = ""; },
       [](const tui::TuiState& s) { EXPECT_EQ(s.api_key, ""); }},
      // A negative row count is sign-extended: a limit above any real depth.
      {"negative rows", [](config::Args& a) { a.ibkr_rows = -1; },
       [](const tui::TuiState& s) {
         EXPECT_EQ(s.max_depth, std::numeric_limits<std::size_t>::max());
       }},
      {"most negative rows",
       [](config::Args& a) { a.ibkr_rows = std::numeric_limits<std::int32_t>::min(); },
       [](const tui::TuiState& s) {
         EXPECT_EQ(s.max_depth, std::numeric_limits<std::size_t>::max() - 0x7fffffffu);
       }},
  };
  runtime::IoRuntime rt(1);
  const std::string closed = "ws://127.0.0.1:1/api/ws/l2";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    config::Args args;
    args.remote = closed;
    args.luld_ws_url = "ws://127.0.0.1:1/api/ws/luld";
    c.set(args);
    bool ran = false;
    app::run_symbol_remote(args.remote, "ABAT", args, rt, [&](tui::TuiState s) -> TuiAction {
      ran = true;
      c.check(s);
      // Whatever the options, the market cells start empty.
      EXPECT_EQ(s.book->lock()->symbol(), "ABAT");
      EXPECT_EQ(s.book->lock()->update_count(), 0u);
      EXPECT_TRUE(s.trades->lock()->empty());
      EXPECT_TRUE(s.price_history->lock()->empty());
      EXPECT_EQ(s.total_volume->get(), 0.0);
      EXPECT_EQ(s.vwap->get(), 0.0);
      EXPECT_FALSE(s.company->get().has_value());
      EXPECT_EQ(s.limit_up->get(), 0.0);
      EXPECT_EQ(s.limit_down->get(), 0.0);
      EXPECT_FALSE(s.luld_live->load());
      EXPECT_EQ(s.depth_status->get(), "");
      EXPECT_TRUE(s.depth_map != nullptr);
      EXPECT_TRUE(s.map_enabled && !s.map_enabled->load());  // off, whatever --chart says
      return TuiAction::Quit{};
    });
    EXPECT_TRUE(ran);
  }
}

}  // namespace
