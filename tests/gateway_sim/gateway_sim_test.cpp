// The gateway simulator seen from a raw socket: handshake bytes, client id refusal, the request
// record, answers to bad requests and bad frames, and the list consistency of its depth stream.

#include "gateway-sim/gateway_sim.hpp"
#include "gateway-sim/sim_wire.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using depthscope::gateway_sim::DepthBook;
using depthscope::gateway_sim::DepthRow;
using depthscope::gateway_sim::GatewaySim;
using depthscope::gateway_sim::Options;
using depthscope::gateway_sim::RecordedRequest;
using depthscope::gateway_sim::Stats;
using namespace std::chrono_literals;

using Fields = std::vector<std::string>;

// An upper bound, not a pause: reads and stats waits return as soon as their condition is met.
// `read` applies it to the header and the body separately, so a stalled frame can take up to twice
// this long.
constexpr auto kWait = 5s;

// A blocking TCP client with deadlines, speaking raw TWS API frames.
class RawClient {
 public:
  // Connects to the loopback address and keeps the outcome instead of asserting, since a
  // constructor cannot use gtest's ASSERT macros. If `socket` fails, `connect` fails on the -1
  // descriptor too and `connected_` ends up false.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void close() {
    ::close(fd_);
    // The destructor closes any descriptor that is not negative. Without this reset it would close
    // the same number a second time, which by then may belong to another socket in the process.
    fd_ = -1;
  }

  // Loops because `send` may accept only part of the buffer. A failure ends the loop silently, so
  // a test notices it through a later read. MSG_NOSIGNAL turns a write to a closed peer into an
  // error return; otherwise SIGPIPE would end the test process.
  void send_raw(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Prefixes the body with its length as four big-endian bytes, not counting the prefix itself.
  // The 9 characters of "v100..176" give 00 00 00 09 and then the text.
  static std::string frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + body;
  }
  // Each field is followed by a NUL, the last one included, and an empty field is a lone NUL.
  // {"49", "1"} becomes the 5 bytes "49", NUL, "1", NUL.
  void send(const Fields& fields) {
    std::string body;
    for (const auto& f : fields) body += f + '\0';
    send_raw(frame(body));
  }

  // The next message's fields; nothing at end of file, on error or when `timeout` passes.
  std::optional<Fields> read(std::chrono::milliseconds timeout = kWait) {
    std::string header;
    if (!read_exact(4, header, timeout)) return std::nullopt;
    // Plain `char` may be signed; reading the length through `unsigned char` keeps a byte of 0x80
    // or more from turning into a negative value.
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    const std::size_t n =
        (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
    std::string body;
    if (!read_exact(n, body, timeout)) return std::nullopt;
    Fields fields;
    std::size_t start = 0;
    // Reverses what `send` builds. Bytes after the last NUL are dropped, and an empty body gives
    // an empty vector, so callers that index a field rely on the simulator sending at least that
    // many.
    while (start < body.size()) {
      const std::size_t end = body.find('\0', start);
      if (end == std::string::npos) break;
      fields.push_back(body.substr(start, end - start));
      start = end + 1;
    }
    return fields;
  }

  // True when the peer closes the connection within `timeout` (messages before that are
  // skipped).
  bool closed_by_peer(std::chrono::milliseconds timeout = kWait) {
    // The deadline is fixed once, so a peer that keeps streaming cannot extend the wait by sending
    // more data.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close; a negative result, such as a connection reset, counts as closed
      // as well.
      if (n <= 0) return true;
    }
  }

 private:
  // Collects exactly `n` bytes however TCP splits them, and never asks for more, so the start of
  // the next frame stays in the socket. On failure the bytes already taken are gone from the
  // stream: after a timeout in mid-frame the connection can no longer be read in step. With `n` of
  // 0 it succeeds at once.
  bool read_exact(std::size_t n, std::string& out, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    out.clear();
    char buf[65536];
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// The contract block of every request: a SMART-routed US stock.
Fields contract(const std::string& symbol) {
  // Twelve positional fields, with blanks sent as empty strings. Removing one would shift
  // everything after it in the three request builders below.
  return {"0", symbol, "STK", "", "0.0", "", "", "SMART", "", "USD", "", ""};
}
Fields join(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Fields req_mkt_depth(int req_id, const std::string& symbol, int rows) {
  // Message id 10, version 5 and the request id go before the contract; the row count, the smart
  // depth flag "1" and empty options follow. That makes 3 + 12 + 3 = 18 fields.
  return join(join({"10", "5", std::to_string(req_id)}, contract(symbol)),
              {std::to_string(rows), "1", ""});
}
Fields req_contract_details(int req_id, const std::string& symbol) {
  // 3 + 12 + 4 = 19 fields, the count that a server at 176 expects. The refusal test below drops
  // the last one to get a request that no longer fits.
  return join(join({"9", "8", std::to_string(req_id)}, contract(symbol)), {"0", "", "", ""});
}
Fields req_tick_by_tick(int req_id, const std::string& symbol) {
  // This message has no version field: the request id comes directly after the message id 97.
  return join(join({"97", std::to_string(req_id)}, contract(symbol)), {"AllLast", "0", "0"});
}

// "API\0" and the version range; returns the server's version reply.
std::optional<Fields> open_api(RawClient& c, const std::string& range = "v100..176") {
  // The explicit length 4 keeps the NUL, which a string built from the bare literal would lose.
  // The prefix goes out unframed; just the version range carries a length header.
  c.send_raw(std::string("API\0", 4) + RawClient::frame(range));
  return c.read();
}

// The whole handshake with a client id; returns the greeting (the messages up to and including
// the last farm notice), or nothing when the connection ends first.
std::optional<std::vector<Fields>> connect_as(RawClient& c, int client_id) {
  if (!open_api(c)) return std::nullopt;
  c.send({"71", "2", std::to_string(client_id), ""});
  std::vector<Fields> greeting;
  // A full greeting is five messages: accounts, next valid id and three farm notices. Reading a
  // sixth would block until the timeout on a healthy connection.
  while (greeting.size() < 5) {
    auto m = c.read();
    if (!m) return std::nullopt;
    greeting.push_back(*m);
    // A 326 error is the last message before the simulator closes, so reading on would lose the
    // refusal and return nothing. The id is tested first because other greeting messages, with
    // three fields, have no index 3.
    if ((*m)[0] == "4" && (*m)[3] == "326") return greeting;
  }
  return greeting;
}

// Returns a simulator that is already started, with counters and request records of its own. The
// tests compare exact totals, which holds because none of them inherits counts from another test.
std::unique_ptr<GatewaySim> start_sim(Options o = {}) {
  auto sim = std::make_unique<GatewaySim>(std::move(o));
  sim->start();
  return sim;
}

// ---------------------------------------------------------------------------------------------

TEST(GatewaySimHandshake, AnswersTheLowerVersionOrCloses) {
  // The expected answer is the lower of the client's maximum and the server's version: 176 against
  // 150 gives 150, and 160 against 176 gives 160. Ranges that are malformed or do not overlap the
  // server's expect a close.
  struct Case {
    const char* label;
    std::string range;
    int server_version;
    bool close_during_handshake;
    std::optional<std::string> answer;  // nothing: the connection is closed instead
  };
  const Case cases[] = {
      {"same max", "v100..176", 176, false, "176"},
      {"older server", "v100..176", 150, false, "150"},
      {"older client", "v100..160", 176, false, "160"},
      {"connect options after a space", "v100..176 +PACEAPI", 176, false, "176"},
      {"client max below 100", "v90..99", 176, false, std::nullopt},
      {"client min above the server", "v177..180", 176, false, std::nullopt},
      {"malformed range", "x100..176", 176, false, std::nullopt},
      {"range backwards", "v176..100", 176, false, std::nullopt},
      {"close during handshake", "v100..176", 176, true, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    Options o;
    o.server_version = tc.server_version;
    o.close_during_handshake = tc.close_during_handshake;
    auto sim = start_sim(o);
    RawClient c(sim->port());
    ASSERT_TRUE(c.connected());
    const auto reply = open_api(c, tc.range);
    if (tc.answer) {
      ASSERT_TRUE(reply);
      // The version, then the server time. The time text is 8 digits, a space, 8 characters of
      // clock, a space and "UTC": 8 + 1 + 8 + 1 + 3 = 21.
      ASSERT_EQ(reply->size(), 2u);
      EXPECT_EQ((*reply)[0], *tc.answer);
      // "20261215 14:30:05 UTC"
      EXPECT_EQ((*reply)[1].size(), 21u) << (*reply)[1];
      EXPECT_TRUE((*reply)[1].ends_with(" UTC")) << (*reply)[1];
    } else {
      EXPECT_FALSE(reply);
      // Bad ranges and the forced close land in the same counter. It is exactly 1 because each
      // case starts a new simulator.
      EXPECT_EQ(sim->stats().handshakes_aborted, 1u);
    }
  }
}

TEST(GatewaySimHandshake, GreetingFollowsTheVersion) {
  // The two versions lie on either side of 166, where the error message gains its last field.
  for (int version : {176, 165}) {
    SCOPED_TRACE(version);
    Options o;
    o.server_version = version;
    auto sim = start_sim(o);
    RawClient c(sim->port());
    const auto greeting = connect_as(c, 42);
    ASSERT_TRUE(greeting);
    ASSERT_EQ(greeting->size(), 5u);
    EXPECT_EQ((*greeting)[0], (Fields{"15", "1", "DU1234567"}));
    EXPECT_EQ((*greeting)[1], (Fields{"9", "1", "1"}));
    // ERR_MSG carries advancedOrderRejectJson only from 166.
    Fields notice{"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm"};
    if (version >= 166) notice.push_back("");
    EXPECT_EQ((*greeting)[2], notice);
    EXPECT_EQ((*greeting)[3][3], "2106");
    EXPECT_EQ((*greeting)[4][3], "2158");
    const auto recs = sim->requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, "startApi");
    EXPECT_EQ(recs[0].client_id, 42);
    // The recorded fields leave out the leading message id 71, which the record holds separately
    // as `message_id`.
    EXPECT_EQ(recs[0].fields, (std::vector<std::string>{"2", "42", ""}));
  }
}

TEST(GatewaySimHandshake, RefusesConfiguredAndInUseClientIds) {
  Options o;
  o.refused_client_ids = {7};
  auto sim = start_sim(o);
  // Six fields, the error layout from version 166 on, so this comparison depends on the default
  // server version being at least that.
  const Fields refusal{"4", "2", "-1", "326", depthscope::gateway_sim::kClientIdInUseText, ""};

  RawClient refused(sim->port());
  auto g = connect_as(refused, 7);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->back(), refusal);
  EXPECT_TRUE(refused.closed_by_peer());

  // 8 is accepted once; a second connection with 8 is refused while the first is open.
  auto first = std::make_unique<RawClient>(sim->port());
  ASSERT_TRUE(connect_as(*first, 8));
  RawClient second(sim->port());
  g = connect_as(second, 8);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->back(), refusal);
  EXPECT_TRUE(second.closed_by_peer());

  // Once the first has gone the id is free again.
  first.reset();
  // The simulator notices a closed socket in its own time. Connecting again without this wait
  // could still find id 8 in use.
  ASSERT_TRUE(sim->wait_for_stats([](const Stats& s) { return s.connections_open == 0; }, kWait));
  RawClient third(sim->port());
  g = connect_as(third, 8);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size(), 5u);

  // A silent refusal: the connection ends before NEXT_VALID_ID.
  sim->update_options([](Options& opt) { opt.silently_refused_client_ids = {10}; });
  RawClient silent(sim->port());
  EXPECT_FALSE(connect_as(silent, 10));

  // Refusing every id at run time applies to the next connection.
  sim->update_options([](Options& opt) { opt.refuse_all_client_ids = true; });
  RawClient fourth(sim->port());
  g = connect_as(fourth, 9);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->back(), refusal);
  // The four are id 7, the second connection with 8, the silent refusal of 10 and id 9. The silent
  // one counts even though no error was sent for it.
  EXPECT_EQ(sim->stats().client_ids_refused, 4u);
}

// ---------------------------------------------------------------------------------------------

TEST(GatewaySimRequests, RecordsFieldsAndAnswersContractDetails) {
  Options o;
  o.unknown_symbols = {"NOPE"};
  auto sim = start_sim(o);
  RawClient c(sim->port());
  ASSERT_TRUE(connect_as(c, 3));
  c.send(req_contract_details(4, "ABAT"));
  const auto data = c.read();
  ASSERT_TRUE(data);
  // The layout at 176: no version field, 41 fields after the message id.
  ASSERT_EQ(data->size(), 42u);
  EXPECT_EQ((*data)[0], "10");
  EXPECT_EQ((*data)[1], "4");
  EXPECT_EQ((*data)[2], "ABAT");
  EXPECT_EQ((*data)[19], "ABAT HOLDINGS INC");  // longName
  EXPECT_EQ((*data)[22], "Technology");         // industry
  EXPECT_EQ((*data)[23], "Computers");          // category
  EXPECT_EQ(c.read(), (Fields{"52", "1", "4"}));

  c.send(req_contract_details(5, "NOPE"));
  // The error carries the id of its own request, and the connection stays usable: the requests
  // below go over the same socket.
  EXPECT_EQ(c.read(), (Fields{"4", "2", "5", "200", depthscope::gateway_sim::kNoSecurityText, ""}));

  // A request whose field count does not fit the version is refused, not guessed at.
  auto short_request = req_contract_details(6, "ABAT");
  short_request.pop_back();
  c.send(short_request);
  const auto err = c.read();
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)[3], "320");

  c.send({"49", "1"});  // reqCurrentTime: answered with the Unix time
  const auto now = c.read();
  ASSERT_TRUE(now);
  ASSERT_EQ(now->size(), 3u);
  EXPECT_EQ((*now)[0], "49");
  EXPECT_GT(std::stoll((*now)[2]), 1700000000);
  c.send({"6", "1", "0", ""});  // a request the simulator does not serve: recorded only
  // The unserved request gets no reply to read, so its record is what can be waited for. The six
  // are startApi, three contract requests including the refused short one, the time request and
  // this one. The size test comes first so that `r[5]` exists.
  ASSERT_TRUE(sim->wait_for(
      [](const std::vector<RecordedRequest>& r) { return r.size() == 6 && r[5].name == "unknown"; },
      kWait));
  const auto recs = sim->requests();
  EXPECT_EQ(recs[1].name, "reqContractDetails");
  EXPECT_EQ(recs[1].message_id, 9);
  EXPECT_EQ(recs[1].client_id, 3);
  const Fields sent = req_contract_details(4, "ABAT");
  EXPECT_EQ(recs[1].fields, Fields(sent.begin() + 1, sent.end()));
  EXPECT_EQ(recs[4].name, "reqCurrentTime");
  EXPECT_EQ(recs[5].message_id, 6);
}

TEST(GatewaySimWire, TextsOfNewServersEscapeEveryNonAsciiCharacter) {
  using depthscope::gateway_sim::wire::ascii7;
  EXPECT_EQ(ascii7("ABAT HOLDINGS INC"), "ABAT HOLDINGS INC");
  EXPECT_EQ(ascii7("Soci\xc3\xa9t\xc3\xa9"), "Soci\\u00e9t\\u00e9");
  EXPECT_EQ(ascii7("\xe2\x82\xac"), "\\u20ac");
  // U+1F600 lies above the 16-bit range: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
  // d83d and lower ten bits 0x200 give de00.
  EXPECT_EQ(ascii7("\xf0\x9f\x98\x80"), "\\ud83d\\ude00");  // a surrogate pair
  // 0xff cannot occur in UTF-8, so there is no character to escape and the byte passes through
  // unchanged.
  EXPECT_EQ(ascii7("bad \xff byte"), "bad \xff byte");
}

TEST(GatewaySimRequests, ErrorsForcedOrForOldServers) {
  Options o;
  // Below 146, which makes the smart depth request fail with 503 without a forced error, and below
  // 166, which makes the errors five fields long.
  o.server_version = 140;
  o.request_errors["reqTickByTickData"] = {10089,
                                           "Requested market data requires additional "
                                           "subscription for API."};
  auto sim = start_sim(o);
  RawClient c(sim->port());
  ASSERT_TRUE(connect_as(c, 1));
  // A SMART depth request (the 176 layout) to a server below 146.
  c.send(req_mkt_depth(1, "ABAT", 5));
  auto m = c.read();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0], "4");
  EXPECT_EQ((*m)[2], "1");
  EXPECT_EQ((*m)[3], "503");
  c.send(req_tick_by_tick(2, "ABAT"));
  m = c.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Fields{"4", "2", "2", "10089",
                        "Requested market data requires additional subscription for API."}));
}

// ---------------------------------------------------------------------------------------------

// Applies rows the way the TWS API means them: a positional list per side.
struct ListBook {
  // The list moves rows on insert and delete; the maps below just overwrite or erase one key.
  // Inserting C at 0 into A, B gives C, A, B in the list but C, B in the map, so the two agree
  // only while a stream never shifts rows.
  DepthBook book;
  std::map<int, DepthRow> bids_by_position;  // a book that only replaces and removes by key
  std::map<int, DepthRow> asks_by_position;
  int shifting_ops = 0;  // inserts and deletes that move rows below them

  // False when a row names a position outside the list.
  bool apply(const Fields& m) {
    // 13, 1, reqId, position, marketMaker, operation, side, price, size, isSmartDepth
    const int pos = std::stoi(m[3]);
    // 0 inserts and 1 replaces; any other value is handled as a delete.
    const int op = std::stoi(m[5]);
    const int side = std::stoi(m[6]);
    const DepthRow row{std::stod(m[7]), std::stod(m[8]), m[4]};
    auto& rows = side == 1 ? book.bids : book.asks;
    auto& keyed = side == 1 ? bids_by_position : asks_by_position;
    const auto n = static_cast<int>(rows.size());
    if (op == 0) {
      // An insert may name position `n`, which appends. Replace and delete need an existing row,
      // so for them `n` is already outside.
      if (pos < 0 || pos > n) return false;
      if (pos < n) ++shifting_ops;
      rows.insert(rows.begin() + pos, row);
      keyed[pos] = row;
    } else if (op == 1) {
      if (pos < 0 || pos >= n) return false;
      rows[static_cast<std::size_t>(pos)] = row;
      keyed[pos] = row;
    } else {
      if (pos < 0 || pos >= n) return false;
      // Deleting the last row moves nothing and is not counted, just as an insert at the end is
      // not.
      if (pos < n - 1) ++shifting_ops;
      rows.erase(rows.begin() + pos);
      keyed.erase(pos);
    }
    ++book.rows_sent;
    return true;
  }
  // Equal prices may follow each other within a side, but the best bid must be strictly below the
  // best ask. A side that is still empty, as at the start of the fill, cannot fail the comparison.
  bool ordered() const {
    for (std::size_t i = 1; i < book.bids.size(); ++i)
      if (book.bids[i].price > book.bids[i - 1].price) return false;
    for (std::size_t i = 1; i < book.asks.size(); ++i)
      if (book.asks[i].price < book.asks[i - 1].price) return false;
    return book.bids.empty() || book.asks.empty() ||
           book.bids.front().price < book.asks.front().price;
  }
};

TEST(GatewaySimDepth, StreamIsAValidPositionalList) {
  struct Case {
    const char* label;
    bool stable;
    int levels;
    int num_rows;
    bool live = false;
  };
  const Case cases[] = {
      {"shifting inserts and deletes", false, 5, 10},
      {"capped by numRows", false, 8, 3},
      {"stable positions", true, 5, 10},
      {"live market", false, 10, 10, true},
  };
  constexpr std::uint64_t kRows = 3000;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    Options o;
    o.depth_levels = tc.levels;
    o.stable_positions = tc.stable;
    if (tc.live) o.market = depthscope::gateway_sim::MarketKind::Live;
    o.flood_depth_rows = kRows;
    // Ends the stream at exactly the count the loop below reads, which makes the silence check and
    // the final comparison of books possible.
    o.depth_rows_limit = kRows;
    auto sim = start_sim(o);
    RawClient c(sim->port());
    ASSERT_TRUE(connect_as(c, 1));
    c.send(req_mkt_depth(11, "ABAT", tc.num_rows));
    ListBook lb;
    // Both the simulator's depth and the requested rows limit a side: 8 levels with 3 rows give 3,
    // and 5 levels with 10 rows give 5.
    const auto cap = static_cast<std::size_t>(std::min(tc.levels, tc.num_rows));
    while (lb.book.rows_sent < kRows) {
      const auto m = c.read();
      ASSERT_TRUE(m) << "after " << lb.book.rows_sent << " rows";
      ASSERT_EQ((*m)[0], "13");
      ASSERT_EQ(m->size(), 10u);
      EXPECT_EQ((*m)[9], "1");  // isSmartDepth echoed
      // Fatal, because after one row that cannot be placed the client's list would differ and
      // later failures would mean nothing.
      ASSERT_TRUE(lb.apply(*m)) << "row " << lb.book.rows_sent << " outside the list";
      ASSERT_TRUE(lb.ordered()) << "row " << lb.book.rows_sent;
      ASSERT_LE(lb.book.bids.size(), cap);
      ASSERT_LE(lb.book.asks.size(), cap);
    }
    // Nothing follows the limit, and the simulator's list is the client's.
    EXPECT_FALSE(c.read(300ms));
    // Looked up by client id 1 and request id 11. After the silence above, each row sent has also
    // been applied here, so the lists can be compared whole.
    EXPECT_EQ(sim->depth_book(1, 11), lb.book);
    EXPECT_EQ(sim->last_depth_book(), lb.book);
    if (tc.stable) {
      EXPECT_EQ(lb.shifting_ops, 0);
      // A book keyed by position holds the same rows.
      ASSERT_EQ(lb.bids_by_position.size(), lb.book.bids.size());
      for (std::size_t i = 0; i < lb.book.bids.size(); ++i)
        EXPECT_EQ(lb.bids_by_position[static_cast<int>(i)], lb.book.bids[i]);
    } else {
      // Guards the test itself: a stream that hardly ever shifted rows would pass the checks above
      // without exercising them.
      EXPECT_GT(lb.shifting_ops, 100);
    }
  }
}

TEST(GatewaySimDepth, CancelStopsTheStreamAndTradesAreRecorded) {
  Options o;
  o.tick_interval = 1ms;
  o.trade_time = 1700000000;  // 22:13:20 UTC
  o.trades_limit = 5;
  auto sim = start_sim(o);
  RawClient c(sim->port());
  ASSERT_TRUE(connect_as(c, 1));
  c.send(req_tick_by_tick(7, "ABAT"));
  std::vector<Fields> trades;
  while (trades.size() < 5) {
    const auto m = c.read();
    ASSERT_TRUE(m);
    trades.push_back(*m);
  }
  const auto sent = sim->trades(1, 7);
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // 99, reqId, 2 (AllLast), time, price, size, mask, exchange, specialConditions
    ASSERT_EQ(trades[i].size(), 9u);
    EXPECT_EQ(trades[i][0], "99");
    EXPECT_EQ(trades[i][2], "2");
    // The first trade has the configured time and each later one is a second further on, whatever
    // the tick interval is.
    EXPECT_EQ(trades[i][3], std::to_string(1700000000 + i));
    EXPECT_DOUBLE_EQ(std::stod(trades[i][4]), sent[i].price);
    EXPECT_EQ(trades[i][7], sent[i].exchange);
  }

  c.send(req_mkt_depth(8, "ABAT", 5));
  // Sent without reading any depth rows first, so rows from before the cancel may still be waiting
  // in the socket.
  c.send({"11", "1", "8", "1"});  // cancelMktDepth
  ASSERT_TRUE(sim->wait_for(
      [](const std::vector<RecordedRequest>& r) { return r.back().name == "cancelMktDepth"; },
      kWait));
  // The cancel is handled with its record: no row can follow once it is seen.
  const auto before = sim->stats().depth_rows_sent;
  // Five rows on each of the two sides.
  EXPECT_GE(before, 10u);  // the fill at least
  // Drains rows sent before the cancel until 100 ms pass in silence, long against the 1 ms tick,
  // so a stream still running would show in the count below.
  while (c.read(100ms)) {
  }
  EXPECT_EQ(sim->stats().depth_rows_sent, before);
  for (const auto& s : sim->streams()) {
    if (s.name == "reqMktDepth") {
      EXPECT_FALSE(s.active);
    }
  }
}

TEST(GatewaySimDepth, LiveTradesAreTheFillsOfTheDepthStream) {
  Options o;
  o.market = depthscope::gateway_sim::MarketKind::Live;
  o.tick_interval = 1ms;
  o.trades_limit = 30;
  auto sim = start_sim(o);
  RawClient c(sim->port());
  ASSERT_TRUE(connect_as(c, 1));
  // Depth is requested before trades; otherwise a print could arrive before the row it filled and
  // fail the check.
  c.send(req_mkt_depth(11, "ABAT", 10));
  c.send(req_tick_by_tick(12, "ABAT"));
  // Every print is at the price of a row the depth stream showed before it.
  std::set<std::string> row_prices;
  std::size_t trades = 0;
  while (trades < 30) {
    const auto m = c.read();
    ASSERT_TRUE(m) << "after " << trades << " trades";
    if ((*m)[0] == "13") {
      ASSERT_EQ(m->size(), 10u);
      row_prices.insert((*m)[7]);
    } else if ((*m)[0] == "99") {
      ASSERT_EQ(m->size(), 9u);
      EXPECT_TRUE(row_prices.contains((*m)[4])) << "trade at " << (*m)[4];
      ++trades;
    }
  }
  EXPECT_EQ(sim->trades(1, 12).size(), 30u);
}

// ---------------------------------------------------------------------------------------------

TEST(GatewaySimFaults, BadFramesCloseOnlyTheirConnection) {
  auto sim = start_sim();
  struct Case {
    const char* label;
    std::string bytes;
  };
  // 00 10 00 01 is 1,048,577, one byte over 1 MiB. The third body is split into pieces because
  // "\0" directly before a digit would be read as a longer octal escape; its 6 bytes end in a "1"
  // with no NUL.
  const Case cases[] = {
      {"declared length over 1 MiB", std::string("\x00\x10\x00\x01", 4)},
      {"empty frame", std::string("\x00\x00\x00\x00", 4)},
      {"last field without NUL", RawClient::frame(std::string("10\0"
                                                              "5\0"
                                                              "1",
                                                              6))},
  };
  std::uint64_t closed = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    RawClient c(sim->port());
    ASSERT_TRUE(connect_as(c, 1));
    c.send_raw(tc.bytes);
    EXPECT_TRUE(c.closed_by_peer());
    ++closed;
    // The simulator is shared by the cases, so the count accumulates. Waiting for no open
    // connections also frees client id 1, which the next case and the final connection use again.
    EXPECT_TRUE(sim->wait_for_stats(
        [closed](const Stats& s) { return s.bad_frames == closed && s.connections_open == 0; },
        kWait));
  }
  RawClient fine(sim->port());
  EXPECT_TRUE(connect_as(fine, 1));
}

TEST(GatewaySimFaults, DropAfterMessagesAndDropConnections) {
  Options o;
  o.drop_after_messages = 8;  // the greeting is 5, then 3 depth rows
  auto sim = start_sim(o);
  RawClient c(sim->port());
  ASSERT_TRUE(connect_as(c, 1));
  c.send(req_mkt_depth(1, "ABAT", 5));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.read());
  EXPECT_FALSE(c.read());
  EXPECT_EQ(sim->stats().drops, 1u);

  // Zero must not mean an immediate drop: the next connection still has to receive its whole
  // greeting.
  sim->update_options([](Options& opt) { opt.drop_after_messages = 0; });
  RawClient d(sim->port());
  ASSERT_TRUE(connect_as(d, 1));
  // The greeting has been read in full by now, so the connection is established on the simulator's
  // side when the drop is asked for.
  sim->drop_connections();
  EXPECT_TRUE(d.closed_by_peer());
}

}  // namespace
