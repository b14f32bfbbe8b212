#include "core/book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace depthscope::book {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

DepthUpdate row(BookSide side, std::int32_t position, double price, std::int64_t size,
                std::string mm = "", DepthOperation op = DepthOperation::Insert) {
  DepthUpdate u;
  u.position = position;
  u.operation = op;
  u.side = side;
  u.price = price;
  u.size = size;
  u.market_maker = std::move(mm);
  return u;
}

using Participants = std::vector<std::pair<std::string, std::int64_t>>;

TEST(L2Book, NewBookIsEmpty) {
  L2Book book("ABAT");
  EXPECT_EQ(book.symbol(), "ABAT");
  EXPECT_TRUE(book.bids().empty());
  EXPECT_TRUE(book.asks().empty());
  EXPECT_EQ(book.update_count(), 0u);
  EXPECT_FALSE(book.spread());
  EXPECT_FALSE(book.best_bid());
}

TEST(L2Book, InsertAndUpdateReplaceTheRowAtTheirPositionOnly) {
  for (auto op : {DepthOperation::Insert, DepthOperation::Update}) {
    L2Book book("X");
    for (int p = 0; p < 6; ++p) book.apply_update(row(BookSide::Bid, p, 10.0 - p * 0.01, 100 + p));
    book.apply_update(row(BookSide::Bid, 3, 9.50, 777, "ARCA", op));
    ASSERT_EQ(book.bids().size(), 6u);
    const BookRow& r3 = book.bids().at(3);
    EXPECT_EQ(r3.market_maker, "ARCA");
    EXPECT_DOUBLE_EQ(r3.price, 9.50);
    EXPECT_EQ(r3.size, 777);
    // No shifting: rows below keep their position and content.
    EXPECT_EQ(book.bids().at(4).size, 104);
    EXPECT_EQ(book.bids().at(5).size, 105);
    EXPECT_TRUE(book.asks().empty());
    EXPECT_EQ(book.update_count(), 7u);
  }
}

TEST(L2Book, RemovalsAlwaysCountTheUpdate) {
  const struct {
    const char* label;
    DepthUpdate update;
    std::size_t rows_left;
  } cases[] = {
      {"update with size 0", row(BookSide::Ask, 1, 10.0, 0, "", DepthOperation::Update), 1},
      {"insert with size 0", row(BookSide::Ask, 1, 10.0, 0, "", DepthOperation::Insert), 1},
      {"delete present row", row(BookSide::Ask, 1, 10.0, 50, "", DepthOperation::Delete), 1},
      {"delete absent row", row(BookSide::Ask, 9, 10.0, 50, "", DepthOperation::Delete), 2},
      {"delete on the other side", row(BookSide::Bid, 1, 10.0, 50, "", DepthOperation::Delete), 2},
  };
  for (const auto& c : cases) {
    L2Book book("X");
    book.apply_update(row(BookSide::Ask, 0, 10.0, 100));
    book.apply_update(row(BookSide::Ask, 1, 10.1, 200));
    book.apply_update(c.update);
    EXPECT_EQ(book.asks().size(), c.rows_left) << c.label;
    EXPECT_EQ(book.update_count(), 3u) << c.label;
    for (const auto& [pos, r] : book.asks()) EXPECT_NE(r.size, 0) << c.label;
  }
}

TEST(L2Book, AggregatesLevelsAndOrdersParticipantsBySize) {
  L2Book book("X");
  book.apply_update(row(BookSide::Bid, 0, 10.00, 300, "ARCA"));
  book.apply_update(row(BookSide::Bid, 1, 10.00, 500, "NSDQ"));
  book.apply_update(row(BookSide::Bid, 2, 9.99, 100, "EDGX"));
  const auto levels = L2Book::aggregate(book.bids(), 10, true);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_DOUBLE_EQ(levels[0].price, 10.00);
  EXPECT_EQ(levels[0].total_size, 800);
  EXPECT_EQ(levels[0].participants, (Participants{{"NSDQ", 500}, {"ARCA", 300}}));
  EXPECT_DOUBLE_EQ(levels[1].price, 9.99);
  EXPECT_EQ(levels[1].total_size, 100);
  EXPECT_EQ(levels[1].participants, (Participants{{"EDGX", 100}}));
}

TEST(L2Book, EqualSizedParticipantsKeepTheOrderTheyWereMet) {
  L2Book book("X");
  const char* names[] = {"A", "B", "C", "D", "E", "F"};
  for (int p = 0; p < 6; ++p)
    book.apply_update(row(BookSide::Ask, p, 5.0, p == 4 ? 900 : 100, names[p]));
  Participants met;
  for (const auto& [pos, r] : book.asks()) {
    if (r.size == 100) met.emplace_back(r.market_maker, r.size);
  }
  met.insert(met.begin(), {"E", 900});
  const auto levels = L2Book::aggregate(book.asks(), 1, false);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].participants, met);
}

TEST(L2Book, PriceKeyRoundsToFourDecimalsAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double price;
    std::int64_t key;
  } cases[] = {
      {10.00001, 100000},   {10.00004, 100000}, {10.00006, 100001}, {-10.00004, -100000},
      {-10.00006, -100001}, {0.0, 0},           {0.00004, 0},       {0.00006, 1},
      {1e300, kMax},        {-1e300, kMin},     {inf, kMax},        {-inf, kMin},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(price_key(c.price), c.key) << c.price;
}

TEST(L2Book, PriceKeyRoundsTheProductsHalvesAwayFromZero) {
  // The key rounds the double product price x 10000. 10.00005 x 10000 is exactly 100000.5 as a
  // double and rounds up; 0.00015 x 10000 is 1.4999999999999998 and rounds down.
  const struct {
    double price;
    std::int64_t key;
  } cases[] = {
      {10.00005, 100001},
      {-10.00005, -100001},
      {0.00015, 1},
      {-0.00015, -1},
      {0.00005, 1},
      {-0.00005, -1},
      {2.00005, 20001},
      {1.00005, 10001},
      {100.00005, 1000001},
      {0.5 / 10000, 1},
      {4503599627370495.5 / 10000, 4503599627370496},
  };
  for (const auto& c : cases) EXPECT_EQ(price_key(c.price), c.key) << std::hexfloat << c.price;
}

TEST(L2Book, AFullSideDropsNewPositionsOnlyAndSaysSoOnce) {
  L2Book book("X");
  const auto full = static_cast<std::int32_t>(kMaxPositionsPerSide);
  for (std::int32_t p = 0; p < full; ++p) {
    ASSERT_EQ(book.apply_update(row(BookSide::Bid, p, 10.0, 100, "A")), ApplyResult::Applied);
  }
  const struct {
    const char* label;
    DepthUpdate update;
    ApplyResult result;
    std::size_t bids_after;
  } steps[] = {
      {"new position", row(BookSide::Bid, full, 11.0, 5, "NEW"), ApplyResult::FirstDrop,
       kMaxPositionsPerSide},
      {"another new one", row(BookSide::Bid, -1, 11.0, 5, "NEW", DepthOperation::Update),
       ApplyResult::Dropped, kMaxPositionsPerSide},
      {"existing position", row(BookSide::Bid, 7, 9.5, 777, "UPD", DepthOperation::Update),
       ApplyResult::Applied, kMaxPositionsPerSide},
      {"delete of an absent position",
       row(BookSide::Bid, full + 5, 1.0, 1, "", DepthOperation::Delete), ApplyResult::Applied,
       kMaxPositionsPerSide},
      {"the other side", row(BookSide::Ask, full, 12.0, 5, "ASK"), ApplyResult::Applied,
       kMaxPositionsPerSide},
      {"delete frees a place", row(BookSide::Bid, 3, 1.0, 0, "", DepthOperation::Update),
       ApplyResult::Applied, kMaxPositionsPerSide - 1},
      {"which a new position takes", row(BookSide::Bid, full, 11.0, 5, "NEW"), ApplyResult::Applied,
       kMaxPositionsPerSide},
      {"full again", row(BookSide::Bid, full + 1, 11.0, 5, "NEW"), ApplyResult::Dropped,
       kMaxPositionsPerSide},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(book.apply_update(s.update), s.result) << s.label;
    EXPECT_EQ(book.bids().size(), s.bids_after) << s.label;
  }
  EXPECT_EQ(book.bids().at(7).market_maker, "UPD");
  EXPECT_EQ(book.bids().at(full).market_maker, "NEW");
  EXPECT_FALSE(book.bids().contains(-1));
  EXPECT_EQ(book.asks().size(), 1u);
  EXPECT_EQ(book.dropped_count(), 3u);
  EXPECT_EQ(book.update_count(), kMaxPositionsPerSide + std::size(steps));
}

TEST(L2Book, AFullSideAtOnePriceListsItsLargestParticipantsAndCountsEveryRow) {
  // One large row per 100, met in position order; the rest of size 1.
  L2Book book("X");
  std::int64_t total = 0;
  for (std::int32_t p = 0; p < static_cast<std::int32_t>(kMaxPositionsPerSide); ++p) {
    const std::int64_t size = p % 100 == 0 ? 1000 + p : 1;
    book.apply_update(
        row(BookSide::Ask, p, 10.0, size, std::string("P").append(std::to_string(p))));
    total += size;
  }
  const auto levels = L2Book::aggregate(book.asks(), 10, false);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].total_size, total);
  const auto& list = levels[0].participants;
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kMaxParticipantsPerLevel));
  const std::size_t large = (kMaxPositionsPerSide + 99) / 100;
  for (std::size_t i = 0; i < large; ++i) {
    const std::int32_t p = static_cast<std::int32_t>((large - 1 - i) * 100);
    EXPECT_EQ(list[i], (std::pair<std::string, std::int64_t>{
                           std::string("P").append(std::to_string(p)), 1000 + p}));
  }
  // Then rows of size 1 in the order they were met.
  Participants met;
  for (const auto& [pos, r] : book.asks()) {
    if (r.size == 1) met.emplace_back(r.market_maker, r.size);
  }
  met.resize(list.size() - large);
  EXPECT_EQ(Participants(list.begin() + static_cast<std::ptrdiff_t>(large), list.end()), met);
}

TEST(L2Book, RowsAgreeingToFourDecimalsShareALevel) {
  L2Book book("X");
  book.apply_update(row(BookSide::Bid, 0, 10.00001, 10, "A"));
  book.apply_update(row(BookSide::Bid, 1, 10.00004, 20, "B"));
  book.apply_update(row(BookSide::Bid, 2, 10.00006, 40, "C"));
  const auto levels = L2Book::aggregate(book.bids(), 10, true);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_DOUBLE_EQ(levels[0].price, 10.00006);
  EXPECT_EQ(levels[0].total_size, 40);
  EXPECT_EQ(levels[1].total_size, 30);
  // The level's price is the price of whichever of its rows was met first.
  double first_met = 0.0;
  for (const auto& [pos, r] : book.bids()) {
    if (price_key(r.price) == 100000) {
      first_met = r.price;
      break;
    }
  }
  EXPECT_EQ(levels[1].price, first_met);
}

TEST(L2Book, DepthCutKeepsTheBestLevelsOfEachSide) {
  L2Book book("X");
  const double prices[] = {10.03, 10.01, 10.05, 10.02, 10.04};
  for (int p = 0; p < 5; ++p) {
    book.apply_update(row(BookSide::Bid, p, prices[p], 100));
    book.apply_update(row(BookSide::Ask, p, prices[p], 100));
  }
  const struct {
    const char* label;
    const Side& side;
    std::size_t depth;
    bool descending;
    std::vector<double> want;
  } cases[] = {
      {"bids depth 2", book.bids(), 2, true, {10.05, 10.04}},
      {"asks depth 2", book.asks(), 2, false, {10.01, 10.02}},
      {"asks all", book.asks(), 5, false, {10.01, 10.02, 10.03, 10.04, 10.05}},
      {"bids deeper than the book", book.bids(), 50, true, {10.05, 10.04, 10.03, 10.02, 10.01}},
      {"depth 0", book.bids(), 0, true, {}},
  };
  for (const auto& c : cases) {
    std::vector<double> got;
    for (const auto& level : L2Book::aggregate(c.side, c.depth, c.descending)) {
      got.push_back(level.price);
    }
    EXPECT_EQ(got, c.want) << c.label;
  }
  EXPECT_TRUE(L2Book::aggregate(Side{}, 10, true).empty());
}

// The aggregation written the plain way: a map by key, participants stably sorted by size.
std::vector<AggregatedLevel> reference_aggregate(const Side& side, std::size_t depth,
                                                 bool descending) {
  std::map<std::int64_t, AggregatedLevel> by_key;
  for (const auto& [pos, r] : side) {
    auto [it, fresh] = by_key.try_emplace(price_key(r.price));
    if (fresh) it->second.price = r.price;
    it->second.total_size = core::saturating_add(it->second.total_size, r.size);
    it->second.participants.emplace_back(r.market_maker, r.size);
  }
  std::vector<AggregatedLevel> out;
  for (auto& [key, level] : by_key) {
    std::stable_sort(level.participants.begin(), level.participants.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    out.push_back(level);
  }
  if (descending) std::reverse(out.begin(), out.end());
  if (out.size() > depth) out.resize(depth);
  return out;
}

TEST(L2Book, AggregationMatchesAPlainReferenceOnRandomBooks) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    L2Book book("X");
    std::uniform_int_distribution<int> rows(1, 300), level(-40, 40), size(1, 9), venue(0, 3);
    const char* venues[] = {"A", "B", "C", ""};
    const int n = rows(rng);
    for (int p = 0; p < n; ++p) {
      // Few distinct sizes, so equal sizes within a level are common.
      book.apply_update(
          row(BookSide::Bid, p, 10.0 + 0.01 * level(rng), size(rng) * 100, venues[venue(rng)]));
    }
    for (std::size_t depth : {0u, 1u, 5u, 15u, 1000u}) {
      for (bool descending : {true, false}) {
        const auto got = L2Book::aggregate(book.bids(), depth, descending);
        const auto want = reference_aggregate(book.bids(), depth, descending);
        ASSERT_EQ(got.size(), want.size()) << round;
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].price, want[i].price) << round << " level " << i;
          ASSERT_EQ(got[i].total_size, want[i].total_size) << round << " level " << i;
          ASSERT_EQ(got[i].participants, want[i].participants) << round << " level " << i;
        }
      }
    }
  }
}

// The total is the exact sum clamped once: large sizes of both signs in one level give the same
// total whatever order the rows are met in (a running saturating sum would give -1 here).
TEST(L2Book, LevelTotalsSaturateAtTheI64Limits) {
  for (const bool reversed : {false, true}) {
    L2Book mixed("X");
    const std::int64_t sizes[] = {kMax, kMax, kMin};
    for (std::int32_t i = 0; i < 3; ++i) {
      mixed.apply_update(row(BookSide::Bid, i, 10.0, sizes[reversed ? 2 - i : i], "M"));
    }
    const auto levels = L2Book::aggregate(mixed.bids(), 1, true);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].total_size, kMax - 1) << (reversed ? "reversed" : "in order");
  }
  L2Book book("X");
  book.apply_update(row(BookSide::Bid, 0, 10.0, kMax - 5, "A"));
  book.apply_update(row(BookSide::Bid, 1, 10.0, 10, "B"));
  book.apply_update(row(BookSide::Bid, 2, 10.0, kMax, "C"));
  book.apply_update(row(BookSide::Ask, 0, 11.0, kMin + 5, "A"));
  book.apply_update(row(BookSide::Ask, 1, 11.0, -10, "B"));
  const auto bids = L2Book::aggregate(book.bids(), 1, true);
  ASSERT_EQ(bids.size(), 1u);
  EXPECT_EQ(bids[0].total_size, kMax);
  EXPECT_EQ(bids[0].participants.size(), 3u);
  const auto asks = L2Book::aggregate(book.asks(), 1, false);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].total_size, kMin);
}

TEST(L2Book, SpreadOverRawRows) {
  L2Book book("X");
  book.apply_update(row(BookSide::Bid, 0, 10.02, 100));
  EXPECT_FALSE(book.spread()) << "bids only";
  book.apply_update(row(BookSide::Bid, 7, 9.90, 100));
  book.apply_update(row(BookSide::Ask, 0, 10.01, 100));
  book.apply_update(row(BookSide::Ask, 4, 10.50, 100));
  ASSERT_TRUE(book.spread());
  EXPECT_NEAR(*book.spread(), -0.01, 1e-9);  // crossed book: shown as is
  EXPECT_DOUBLE_EQ(*book.best_bid(), 10.02);

  L2Book asks_only("Y");
  asks_only.apply_update(row(BookSide::Ask, 0, 10.0, 100));
  EXPECT_FALSE(asks_only.spread());
}

// A NaN price never fails anything: it groups and sorts like a price of 0 (its key is 0), and
// the spread and the best bid skip such rows; a side of only NaN rows has no best price.
TEST(L2Book, NanPricesGroupAsZeroAndAreSkippedByTheSpread) {
  const double nan = std::nan("");
  L2Book book("X");
  book.apply_update(row(BookSide::Bid, 0, nan, 100, "N"));
  book.apply_update(row(BookSide::Ask, 0, nan, 100, "N"));
  EXPECT_FALSE(book.spread());
  EXPECT_FALSE(book.best_bid());

  book.apply_update(row(BookSide::Bid, 1, 10.00, 200, "A"));
  book.apply_update(row(BookSide::Bid, 2, 0.0, 50, "Z"));
  book.apply_update(row(BookSide::Ask, 1, 10.05, 300, "B"));
  ASSERT_TRUE(book.spread());
  EXPECT_NEAR(*book.spread(), 0.05, 1e-9);
  EXPECT_DOUBLE_EQ(*book.best_bid(), 10.00);

  const auto bids = L2Book::aggregate(book.bids(), 10, true);
  ASSERT_EQ(bids.size(), 2u);
  EXPECT_DOUBLE_EQ(bids[0].price, 10.00);
  EXPECT_EQ(bids[1].total_size, 150);  // the NaN row shares the zero level
  EXPECT_EQ(bids[1].participants, (Participants{{"N", 100}, {"Z", 50}}));

  const auto asks = L2Book::aggregate(book.asks(), 10, false);
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_TRUE(std::isnan(asks[0].price));
  EXPECT_DOUBLE_EQ(asks[1].price, 10.05);
  EXPECT_EQ(book.update_count(), 5u);
}


// The broker's reading of depth rows: each side is a list, and inserts and deletes in the middle
// move the rows below. The keyed reading of the same script loses a row and leaves others at
// stale positions, which is why direct-mode books use the list reading.
TEST(L2BookList, InsertsAndDeletesInTheMiddleMoveTheRowsBelow) {
  using Op = DepthOperation;
  struct Step {
    std::int32_t position;
    Op op;
    double price;
    std::int64_t size;
    const char* mm;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, std::int64_t>> want;  // rows 0..n-1 (mm, size)
  };
  const std::vector<Case> cases = {
      {"insert in the middle shifts down",
       {{0, Op::Insert, 10.0, 100, "A"}, {1, Op::Insert, 9.9, 200, "B"},
        {1, Op::Insert, 9.95, 300, "C"}},
       {{"A", 100}, {"C", 300}, {"B", 200}}},
      {"delete in the middle shifts up",
       {{0, Op::Insert, 10.0, 100, "A"}, {1, Op::Insert, 9.9, 200, "B"},
        {2, Op::Insert, 9.8, 300, "C"}, {0, Op::Delete, 0, 0, ""}},
       {{"B", 200}, {"C", 300}}},
      {"update replaces in place",
       {{0, Op::Insert, 10.0, 100, "A"}, {1, Op::Insert, 9.9, 200, "B"},
        {1, Op::Update, 9.9, 250, "D"}},
       {{"A", 100}, {"D", 250}}},
      {"insert and update past the end append",
       {{0, Op::Insert, 10.0, 100, "A"}, {5, Op::Insert, 9.9, 200, "B"},
        {9, Op::Update, 9.8, 300, "C"}},
       {{"A", 100}, {"B", 200}, {"C", 300}}},
      {"delete past the end and negative positions do nothing",
       {{0, Op::Insert, 10.0, 100, "A"}, {3, Op::Delete, 0, 0, ""}, {-1, Op::Insert, 9.0, 5, "Z"},
        {-1, Op::Delete, 0, 0, ""}},
       {{"A", 100}}},
      {"a zero-size row keeps its place",
       {{0, Op::Insert, 10.0, 100, "A"}, {1, Op::Insert, 9.9, 0, "B"},
        {2, Op::Insert, 9.8, 300, "C"}, {1, Op::Delete, 0, 0, ""}},
       {{"A", 100}, {"C", 300}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    L2Book book("X");
    for (const Step& s : c.steps) {
      book.apply_list_update(row(BookSide::Bid, s.position, s.price, s.size, s.mm, s.op));
    }
    EXPECT_EQ(book.update_count(), c.steps.size());
    ASSERT_EQ(book.bids().size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const BookRow& r = book.bids().at(static_cast<std::int32_t>(i));
      EXPECT_EQ(r.market_maker, c.want[i].first) << "row " << i;
      EXPECT_EQ(r.size, c.want[i].second) << "row " << i;
    }
    EXPECT_TRUE(book.asks().empty());
  }
}

// Random scripts against a plain vector per side.
TEST(L2BookList, MatchesAVectorModelOnRandomScripts) {
  std::mt19937 rng(7);
  for (int run = 0; run < 50; ++run) {
    L2Book book("X");
    std::vector<std::int64_t> model[2];
    for (int step = 0; step < 400; ++step) {
      const int s = static_cast<int>(rng() % 2);
      const auto side = s == 0 ? BookSide::Bid : BookSide::Ask;
      const auto n = static_cast<std::int32_t>(model[s].size());
      const std::int32_t p = static_cast<std::int32_t>(rng() % 14) - 1;  // -1 .. 12
      const auto op = static_cast<DepthOperation>(rng() % 3);
      const std::int64_t size = 1 + static_cast<std::int64_t>(rng() % 1000);
      book.apply_list_update(row(side, p, 10.0, size, "M", op));
      if (p < 0) continue;
      auto& m = model[s];
      if (op == DepthOperation::Delete) {
        if (p < n) m.erase(m.begin() + p);
      } else if (op == DepthOperation::Update && p < n) {
        m[static_cast<std::size_t>(p)] = size;
      } else {
        m.insert(m.begin() + std::min(p, n), size);
      }
    }
    for (int s = 0; s < 2; ++s) {
      const Side& side = s == 0 ? book.bids() : book.asks();
      ASSERT_EQ(side.size(), model[s].size());
      for (std::size_t i = 0; i < model[s].size(); ++i) {
        ASSERT_EQ(side.at(static_cast<std::int32_t>(i)).size, model[s][i]) << "run " << run;
      }
    }
  }
}

// The chunked list against a vector through long scripts: runs of inserts and deletes at the
// top, the end and random places grow it past many chunk splits and shrink it through merges
// and emptied chunks, down to nothing and up again. After every step the order is the model's,
// and n rows never take more than 4n/kChunkRows + 1 chunks.
TEST(RowList, MatchesAVectorThroughSplitsAndMerges) {
  using List = RowList<int>;
  std::mt19937 rng(11);
  List list;
  std::vector<int> model;
  int next = 0;
  const auto check = [&](int step) {
    ASSERT_EQ(list.size(), model.size()) << "step " << step;
    ASSERT_LE(list.chunk_count(), 4 * model.size() / List::kChunkRows + 1) << "step " << step;
    std::size_t p = 0;
    for (std::size_t c = 0; c < list.chunk_count(); ++c) {
      ASSERT_GT(list.chunk_size(c), 0u) << "step " << step;
      for (std::size_t i = 0; i < list.chunk_size(c); ++i, ++p) {
        ASSERT_EQ(list.chunk_rows(c)[i], model[p]) << "step " << step << " position " << p;
      }
    }
  };
  for (int step = 0; step < 120; ++step) {
    // A run of one kind: where (top, end, anywhere) and whether it grows or shrinks.
    const int where = static_cast<int>(rng() % 3);
    const bool grow = step % 20 < 12;
    const int run = 1 + static_cast<int>(rng() % 600);
    for (int k = 0; k < run; ++k) {
      const std::size_t n = model.size();
      std::size_t p = where == 0 ? 0 : where == 1 ? n : rng() % (n + 1);
      if (grow) {
        list.insert(p) = next;
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(p), next++);
      } else if (n > 0) {
        p = std::min(p, n - 1);
        list.erase(p);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(p));
      }
    }
    check(step);
    if (step == 30) {
      const List copy(list);  // a copy holds the same rows and leaves the original alone
      ASSERT_EQ(copy.size(), list.size());
      for (std::size_t p = 0; p < copy.size(); ++p) ASSERT_EQ(copy[p], model[p]);
    }
    if (step == 60) {
      list.clear();
      model.clear();
      check(step);
    }
  }
}

// A book holds one reading at a time: an update of the other reading starts it afresh (both
// sides), and the counts go on.
TEST(L2BookList, AnUpdateOfTheOtherReadingEmptiesTheBook) {
  L2Book book("X");
  book.apply_update(row(BookSide::Bid, 7, 10.0, 100, "A"));
  book.apply_update(row(BookSide::Ask, 3, 10.1, 100, "B"));
  book.apply_list_update(row(BookSide::Bid, 5, 9.9, 200, "C"));  // past the end: appended
  EXPECT_TRUE(book.bids().is_list());
  ASSERT_EQ(book.bids().size(), 1u);
  EXPECT_EQ(book.bids().at(0).market_maker, "C");
  EXPECT_TRUE(book.asks().empty());
  book.apply_update(row(BookSide::Ask, 9, 10.2, 50, "D"));
  EXPECT_FALSE(book.asks().is_list());
  EXPECT_TRUE(book.bids().empty());
  EXPECT_EQ(book.asks().at(9).market_maker, "D");
  EXPECT_EQ(book.update_count(), 4u);
}

// A zero-size row is a placeholder: it makes no level and is never the inside market.
TEST(L2BookList, ZeroSizeRowsShowNoLevelAndNoBestPrice) {
  L2Book book("X");
  book.apply_list_update(row(BookSide::Bid, 0, 10.5, 0, "A"));
  book.apply_list_update(row(BookSide::Bid, 1, 10.0, 100, "B"));
  book.apply_list_update(row(BookSide::Ask, 0, 10.1, 0, "C"));
  book.apply_list_update(row(BookSide::Ask, 1, 10.2, 50, "D"));
  EXPECT_EQ(book.best_bid(), 10.0);
  EXPECT_NEAR(*book.spread(), 0.2, 1e-9);
  const auto bids = L2Book::aggregate(book.bids(), 10, true);
  ASSERT_EQ(bids.size(), 1u);
  EXPECT_EQ(bids[0].participants, (Participants{{"B", 100}}));
  // Only placeholders: no level at all.
  book.apply_list_update(row(BookSide::Bid, 1, 0, 0, "", DepthOperation::Delete));
  EXPECT_TRUE(L2Book::aggregate(book.bids(), 10, true).empty());
  EXPECT_FALSE(book.best_bid());
}

// A full list takes no new row (insert or append) but updates and deletes still work.
TEST(L2BookList, AFullSideDropsGrowthOnly) {
  L2Book book("X");
  for (std::size_t i = 0; i < kMaxPositionsPerSide; ++i) {
    book.apply_list_update(row(BookSide::Ask, static_cast<std::int32_t>(i), 10.0, 1, "M"));
  }
  EXPECT_EQ(book.apply_list_update(row(BookSide::Ask, 0, 9.0, 5, "N")), ApplyResult::FirstDrop);
  EXPECT_EQ(book.apply_list_update(row(BookSide::Ask, 70000, 9.0, 5, "N", DepthOperation::Update)),
            ApplyResult::Dropped);
  EXPECT_EQ(book.apply_list_update(row(BookSide::Ask, 0, 9.0, 5, "N", DepthOperation::Update)),
            ApplyResult::Applied);
  EXPECT_EQ(book.asks().at(0).size, 5);
  book.apply_list_update(row(BookSide::Ask, 0, 0, 0, "", DepthOperation::Delete));
  EXPECT_EQ(book.asks().size(), kMaxPositionsPerSide - 1);
  EXPECT_EQ(book.asks().at(0).size, 1);
  EXPECT_EQ(book.dropped_count(), 2u);
}

// The side's table against std::map on random scripts: keys packed into a small range (long
// probe runs, so removals shift many slots back) plus the i32 extremes, sizes crossing several
// growth steps, and every lookup checked after every step.
TEST(PositionTable, MatchesAMapOnRandomScripts) {
  constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
  const std::int32_t extremes[] = {kMin32, kMin32 + 1, -1, 0, kMax32 - 1, kMax32};
  std::mt19937 rng(99);
  for (int run = 0; run < 40; ++run) {
    PositionTable<std::string> table;
    std::map<std::int32_t, std::string> model;
    // Small runs stay below the first growth; larger ones grow several times.
    const int span = run % 4 == 0 ? 12 : 40 + run * 5;
    for (int step = 0; step < 3000; ++step) {
      const std::int32_t key = rng() % 16 == 0 ? extremes[rng() % std::size(extremes)]
                                               : static_cast<std::int32_t>(rng() % span) - span / 2;
      std::string value = "v";  // appended: GCC 12's -Wrestrict misfires on "v" + to_string
      value += std::to_string(step);
      switch (rng() % 4) {
        case 0: {
          const auto [it, inserted] = table.try_emplace(key, value);
          const auto [mit, minserted] = model.try_emplace(key, value);
          ASSERT_EQ(inserted, minserted);
          ASSERT_EQ(it->first, key);
          ASSERT_EQ(it->second, mit->second);
          break;
        }
        case 1:
          table[key] = value;
          model[key] = value;
          break;
        default:
          ASSERT_EQ(table.erase(key), model.erase(key));
      }
      ASSERT_EQ(table.size(), model.size());
      ASSERT_EQ(table.contains(key), model.contains(key));
    }
    std::map<std::int32_t, std::string> seen;
    for (const auto& [key, value] : table) {
      ASSERT_TRUE(seen.emplace(key, value).second) << "key met twice: " << key;
      ASSERT_EQ(table.find(key)->second, value);
    }
    ASSERT_EQ(seen, model) << "run " << run;
    for (std::int32_t key = -span; key <= span; ++key) {
      ASSERT_EQ(table.find(key) != table.end(), model.contains(key)) << key;
    }
  }
}

// Removal moves the last row into the freed place; everything else keeps its order.
TEST(PositionTable, IteratesInStoredOrderWithTheLastRowFillingARemovedPlace) {
  PositionTable<int> table;
  for (std::int32_t k : {50, 10, 40, 20, 30}) table[k] = k * 2;
  table.erase(10);
  table.erase(99);
  table[60] = 120;
  table[40] = 81;  // replacing keeps the place
  std::vector<std::pair<std::int32_t, int>> order;
  for (const auto& [key, value] : table) order.emplace_back(key, value);
  EXPECT_EQ(order, (std::vector<std::pair<std::int32_t, int>>{
                       {50, 100}, {30, 60}, {40, 81}, {20, 40}, {60, 120}}));
  EXPECT_THROW(table.at(10), std::out_of_range);
}

TEST(PositionTable, CopiesAreIndependentAndAMovedFromTableIsEmptyAndUsable) {
  PositionTable<std::string> table;
  for (std::int32_t k = 0; k < 40; ++k) table[k] = std::string(20, static_cast<char>('a' + k % 26));
  PositionTable<std::string> copy(table);
  copy.erase(3);
  copy[100] = "new";
  EXPECT_EQ(table.size(), 40u);
  EXPECT_EQ(table.at(3), std::string(20, 'd'));
  EXPECT_FALSE(table.contains(100));
  copy = table;
  EXPECT_EQ(copy.size(), 40u);
  EXPECT_EQ(copy.at(39), table.at(39));

  PositionTable<std::string> moved(std::move(table));
  EXPECT_EQ(moved.size(), 40u);
  EXPECT_TRUE(table.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(table.find(3), table.end());
  table[7] = "again";
  EXPECT_EQ(table.at(7), "again");
  moved = std::move(table);
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved.at(7), "again");
}

// Once a side has reached its working size, a long stream of inserts, replacements and
// removals never reallocates it: the capacity and the row storage stay the same. In the keyed
// reading removed positions come back later; in the list reading rows move on every insert
// and delete.
TEST(L2Book, ASideOfSteadySizeKeepsItsStorage) {
  for (const bool list : {false, true}) {
    SCOPED_TRACE(list ? "list reading" : "keyed reading");
    L2Book book("X");
    const auto apply = [&](DepthUpdate u) {
      list ? book.apply_list_update(std::move(u)) : book.apply_update(std::move(u));
    };
    for (std::int32_t p = 0; p < 20; ++p) apply(row(BookSide::Ask, p, 10.0 + p * 0.01, 100, "ARCA"));
    const std::size_t capacity = book.asks().capacity();
    const BookRow* storage = &book.asks().begin()->second;
    std::mt19937 rng(5);
    std::int32_t rows = 20;
    for (int step = 0; step < 20000; ++step) {
      const auto p = static_cast<std::int32_t>(rng() % 20);
      if (list) {
        // Between 15 and 20 rows: insert while short, delete while long, else either.
        const bool grow = rows < 15 || (rows < 20 && rng() % 2 == 0);
        if (grow) {
          apply(row(BookSide::Ask, p % (rows + 1), 10.0, 200, "EDGX"));
          ++rows;
        } else {
          apply(row(BookSide::Ask, p % rows, 0, 0, "", DepthOperation::Delete));
          --rows;
        }
      } else {
        const auto op = static_cast<DepthOperation>(rng() % 3);
        apply(row(BookSide::Ask, p, 10.0, 1 + static_cast<std::int64_t>(rng() % 500), "NSDQ", op));
      }
    }
    EXPECT_EQ(book.asks().capacity(), capacity);
    EXPECT_EQ(&book.asks().begin()->second, storage);
    if (list) {
      EXPECT_EQ(book.asks().size(), static_cast<std::size_t>(rows));
    }
  }
}

}  // namespace
}  // namespace depthscope::book
