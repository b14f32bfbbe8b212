// The direct feeds' pure conversions: depth rows, trade times, the RT Volume VWAP text, client id
// arithmetic and the refusal test of the connection fallback.
#include "broker/broker_test_helpers.hpp"
#include "broker/ibkr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace depthscope {
namespace {

using testing::kI32Max;
using testing::kI32Min;
using core::BookSide;
using core::DepthOperation;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(ConvertDepth, Level2RowsFollowTheRecordConversions) {
  struct Case {
    const char* label;
    std::int32_t operation;
    std::int32_t side;
    double size;
    DepthOperation want_operation;
    BookSide want_side;
    std::int64_t want_size;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"update ask 300", 1, 0, 300.0, DepthOperation::Update, BookSide::Ask, 300},
      {"insert bid", 0, 1, 100.0, DepthOperation::Insert, BookSide::Bid, 100},
      {"delete", 2, 1, 0.0, DepthOperation::Delete, BookSide::Bid, 0},
      {"side 2 is an ask", 1, 2, 5.0, DepthOperation::Update, BookSide::Ask, 5},
      {"side -1 is an ask", 1, -1, 5.0, DepthOperation::Update, BookSide::Ask, 5},
      {"operation 7 is an update", 7, 0, 5.0, DepthOperation::Update, BookSide::Ask, 5},
      {"operation -2 is an update", -2, 0, 5.0, DepthOperation::Update, BookSide::Ask, 5},
      {"size 0.9 truncates to 0", 1, 0, 0.9, DepthOperation::Update, BookSide::Ask, 0},
      {"negative size truncates toward zero", 1, 0, -3.7, DepthOperation::Update, BookSide::Ask,
       -3},
      {"NaN size is 0", 1, 0, nan, DepthOperation::Update, BookSide::Ask, 0},
      {"1e30 saturates", 1, 0, 1e30, DepthOperation::Update, BookSide::Ask, kI64Max},
      {"-1e30 saturates", 1, 0, -1e30, DepthOperation::Update, BookSide::Ask, kI64Min},
      {"infinity saturates", 1, 1, std::numeric_limits<double>::infinity(), DepthOperation::Update,
       BookSide::Bid, kI64Max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tws::MarketDepthL2 row;
    row.position = 3;
    row.market_maker = "ARCA";
    row.operation = c.operation;
    row.side = c.side;
    row.price = 12.345;
    row.size = c.size;
    row.smart_depth = true;
    const core::DepthUpdate u = ibkr::convert_depth_l2(row);
    EXPECT_EQ(u.position, 3);
    EXPECT_EQ(u.operation, c.want_operation);
    EXPECT_EQ(u.side, c.want_side);
    EXPECT_EQ(u.price, 12.345);
    EXPECT_EQ(u.size, c.want_size);
    EXPECT_EQ(u.market_maker, "ARCA");
  }
}

TEST(ConvertDepth, PlainRowsHaveNoMarketMakerAndOddValuesPassUnfiltered) {
  tws::MarketDepth row{-5, 0, 1, -1.5, 250.7};
  const core::DepthUpdate u = ibkr::convert_depth(row);
  EXPECT_EQ(u, (core::DepthUpdate{-5, DepthOperation::Insert, BookSide::Bid, -1.5, 250, ""}));
}

// The trade tape shows UTC whatever the machine's zone; the zone is switched for the test.
class TradeTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
    // UTC+05:30 as a POSIX rule (no zone database needed): hours and minutes both differ.
    ::setenv("TZ", "IST-05:30", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TradeTimeTest, UtcClockTextForAnyTime) {
  // The zone really is in effect for local-time functions.
  const std::time_t epoch = 0;
  std::tm local{};
  ASSERT_NE(::localtime_r(&epoch, &local), nullptr);
  ASSERT_EQ(local.tm_hour * 60 + local.tm_min, 5 * 60 + 30);

  struct Case {
    std::int64_t time;
    const char* want;
  };
  const std::vector<Case> cases = {
      {1700000000, "22:13:20"},  // 2023-11-14 22:13:20 UTC
      {1700006407, "00:00:07"},  // 2023-11-15, just after midnight UTC
      {0, "00:00:00"},           // the epoch
      {86399, "23:59:59"},       // the last second of its day
      {-1, "23:59:59"},          // one second before the epoch
      {-86400, "00:00:00"},      // a whole day before it
      {kI64Max, "15:30:07"},     // the extremes: no overflow, no undefined behaviour
      {kI64Min, "08:29:52"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(ibkr::trade_time_text(c.time), c.want);
  }
}

TEST_F(TradeTimeTest, TradeConversion) {
  struct Case {
    double size;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {100.0, 100}, {0.5, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}, {1e300, kI64Max}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    tws::TickByTickTrade t;
    t.tick_type = 2;
    t.time = 1700000000;
    t.price = 0.1234;
    t.size = c.size;
    // Moved in rather than assigned from literals: GCC 12's -Wrestrict misfires on those here.
    t.exchange = std::string("NYSE");
    t.special_conditions = std::string("T");
    EXPECT_EQ(ibkr::convert_trade(std::move(t)),
              (core::TradeUpdate{"22:13:20", 0.1234, c.want, "NYSE"}));
  }
}

TEST(ParseRtVolumeVwap, OnlyAWholeDecimalFifthFieldCounts) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"10.20;100;1700000000000;5000;10.25;false", 10.25},
      {"10.20;100;1700000000000;5000;10.25", 10.25},   // five fields are enough
      {"10.20;100;1700000000000;5000;10.25;", 10.25},  // trailing empty field
      {";;;;7;", 7.0},                                 // other fields may be empty
      {"a;b;c;d;-1.5e2;z", -150.0},
      {"a;b;c;d;+3;z", 3.0},
      {"a;b;c;d;5.;z", 5.0},
      {"a;b;c;d;.5;z", 0.5},
      {"a;b;c;d;1E-2;z", 0.01},
      {"a;b;c;d;0;z", 0.0},
      {"10.20;100;1700000000000;5000", std::nullopt},  // four fields
      {"", std::nullopt},
      {"10.20;100;;5000;;true", std::nullopt},  // empty fifth field
      {"a;b;c;d; 10.25;z", std::nullopt},
      {"a;b;c;d;10.25 ;z", std::nullopt},
      {"a;b;c;d;10.25x;z", std::nullopt},
      {"a;b;c;d;inf;z", std::nullopt},
      {"a;b;c;d;-infinity;z", std::nullopt},
      {"a;b;c;d;nan;z", std::nullopt},
      {"a;b;c;d;0x1p3;z", std::nullopt},
      {"a;b;c;d;.;z", std::nullopt},
      {"a;b;c;d;+;z", std::nullopt},
      {"a;b;c;d;1e;z", std::nullopt},
      {"a;b;c;d;1e+;z", std::nullopt},
      {"a;b;c;d;--1;z", std::nullopt},
      {"a;b;c;d;1,5;z", std::nullopt},
      {"a;b;c;d;1e999;z", std::nullopt},   // beyond a double
      {"a;b;c;d;1e-999;z", std::nullopt},  // below the smallest subnormal
      {"a;b;c;d;2e-320;z", 2e-320},        // a subnormal is a number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ibkr::parse_rtvolume_vwap(c.text), c.want);
  }
}

// Each record carries the figure its tick brought and the last known value of the other, so
// that the session's cells (which store both fields of every record) never flicker back to 0.
TEST(VolumeUpdate, OnlyTheVolumeTickAndParsableRtVolumeTextsSendARecordWithBothFigures) {
  using core::RtVolumeUpdate;
  struct Step {
    const char* label;
    tws::MarketDataItem item;
    std::optional<RtVolumeUpdate> want;
  };
  // One running feed: the steps apply in order to the same state.
  const std::vector<Step> steps = {
      {"volume tick before any VWAP", tws::TickSize{8, 5000.0}, RtVolumeUpdate{5000.0, 0.0}},
      {"RT Volume text keeps the volume", tws::TickString{48, "10.20;100;1700000000000;5000;10.25;false"},
       RtVolumeUpdate{5000.0, 10.25}},
      {"volume 0 is sent and keeps the VWAP", tws::TickSize{8, 0.0}, RtVolumeUpdate{0.0, 10.25}},
      {"negative volume is sent", tws::TickSize{8, -5.0}, RtVolumeUpdate{-5.0, 10.25}},
      {"bid size", tws::TickSize{0, 300.0}, std::nullopt},
      {"last size", tws::TickSize{5, 300.0}, std::nullopt},
      {"RT Volume text without VWAP", tws::TickString{48, "10.20;100;;5000;;true"}, std::nullopt},
      {"four fields", tws::TickString{48, "10.20;100;1700000000000;5000"}, std::nullopt},
      {"another string tick", tws::TickString{45, "1;2;3;4;5;6"}, std::nullopt},
      {"price tick", tws::TickPrice{4, 10.5, 100.0, 0}, std::nullopt},
      {"generic tick", tws::TickGeneric{49, 1.0}, std::nullopt},
      {"notice", tws::Notice{2104, "Market data farm connection is OK"}, std::nullopt},
      {"error", tws::TwsError{354, "not subscribed"}, std::nullopt},
      {"other message", tws::OtherMarketData{58}, std::nullopt},
      {"the next volume keeps the VWAP", tws::TickSize{8, 7000.0}, RtVolumeUpdate{7000.0, 10.25}},
  };
  RtVolumeUpdate latest;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    EXPECT_EQ(ibkr::volume_update(s.item, latest), s.want);
  }
}

TEST(ClientIdFallback, IdsWrapAt32Bits) {
  EXPECT_EQ(ibkr::attempt_client_id(1100, 0), 1100);
  EXPECT_EQ(ibkr::attempt_client_id(1100, 9), 1109);
  EXPECT_EQ(ibkr::attempt_client_id(kI32Max, 1), kI32Min);
  EXPECT_EQ(ibkr::attempt_client_id(kI32Max - 2, 9), kI32Min + 6);
  EXPECT_EQ(ibkr::attempt_client_id(-1, 1), 0);
}

TEST(ClientIdFallback, OnlyARefusedIdOrAHandshakeCloseIsRetried) {
  using tws::ConnectFailure;
  EXPECT_TRUE(ibkr::is_client_id_refusal(ConnectFailure::ClientIdInUse));
  EXPECT_TRUE(ibkr::is_client_id_refusal(ConnectFailure::ClosedDuringHandshake));
  EXPECT_FALSE(ibkr::is_client_id_refusal(ConnectFailure::HandshakeTimeout));
  EXPECT_FALSE(ibkr::is_client_id_refusal(ConnectFailure::Other));
}

TEST(StockContract, SmartRoutedUsdStock) {
  const tws::Contract c = ibkr::stock_contract("ABAT");
  EXPECT_EQ(c.con_id, 0);
  EXPECT_EQ(c.symbol, "ABAT");
  EXPECT_EQ(c.sec_type, "STK");
  EXPECT_EQ(c.exchange, "SMART");
  EXPECT_EQ(c.currency, "USD");
  EXPECT_EQ(c.primary_exchange, "");
  EXPECT_EQ(c.trading_class, "");
  EXPECT_EQ(c.local_symbol, "");
  EXPECT_EQ(c.last_trade_date, "");
}

}  // namespace
}  // namespace depthscope
