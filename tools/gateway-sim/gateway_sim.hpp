// The gateway simulator: a stand-in for TWS / IB Gateway that speaks the server side of the TWS
// API socket protocol (versions 100 and up, text fields), for the demo, the tests (embedded
// in-process on an ephemeral loopback port) and load measurements.
//
// It has its own wire code (framing, field reading and writing), written from the protocol
// documentation and independent of the program's client, so that tests check one reading of the
// protocol against another.
//
// A connection goes through the handshake ("API\0", the client's version range, the server
// version and connection time, START_API), then the gateway's greeting (MANAGED_ACCTS,
// NEXT_VALID_ID, the farm notices 2104/2106/2158) and then serves these requests with a
// deterministic synthetic market per symbol:
//   reqMktDepth (10)        MARKET_DEPTH_L2 rows (or MARKET_DEPTH rows, Options::plain_depth):
//                           the initial fill (inserts at positions 0..N-1, bids then asks), then
//                           updates, inserts and deletes that keep each side a positional list
//   reqTickByTickData (97)  TICK_BY_TICK "AllLast" trades
//   reqMktData (1)          TICK_REQ_PARAMS and MARKET_DATA_TYPE first, then per interval a
//                           TICK_PRICE (last), a TICK_SIZE with tick 8 (day volume) and a
//                           TICK_STRING with tick 48 (RT Volume)
//   reqContractDetails (9)  one CONTRACT_DATA, then CONTRACT_DATA_END
//   reqCurrentTime (49)     CURRENT_TIME with the Unix time
//   cancelMktDepth (11), cancelTickByTickData (98), cancelMktData (2): stop that stream
// Every other message is recorded and ignored. Message layouts follow the negotiated version
// (for example isSmartDepth from 146, decimal sizes from 163, no version field in CONTRACT_DATA
// from 164, advancedOrderRejectJson in ERR_MSG from 166, issuerId in reqContractDetails at 176;
// from 153 error texts and contract-detail texts escape non-ASCII characters as \uXXXX).
// A request whose field count does not match the layout of the negotiated version is answered
// with ERR_MSG reqId/320 "Error reading request: ..." and not served.
//
// Hostile clients: frames longer than 1 MiB, empty frames, frames whose last field lacks its
// terminating NUL and a malformed handshake close the connection; nothing a client sends can
// crash the simulator.
//
// Thread rules: every public member function is thread-safe. The server runs on its own thread;
// the destructor stops it and closes every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace depthscope::gateway_sim {

// Client ids of messages recorded before the connection's START_API.
inline constexpr std::int32_t kNoClientId = std::numeric_limits<std::int32_t>::min();

// Exact texts of the gateway's answers that tests look for.
inline constexpr const char* kClientIdInUseText =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";
inline constexpr const char* kNoSecurityText =
    "No security definition has been found for the request";
inline constexpr const char* kDepthResetText =
    "Market depth data has been RESET. Please empty deep book contents before applying any new "
    "entries.";
inline constexpr const char* kDepthHaltedText =
    "Market depth data has been HALTED. Please re-subscribe.";
inline constexpr const char* kNoDeepDataText =
    "Deep market data is not supported for this combination of security/exchange";
inline constexpr const char* kDelayedDataText =
    "Requested market data is not subscribed. Displaying delayed market data.";

enum class MarketKind { Steady, Live };

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;    // 0: any free port
  int server_version = 176;  // highest version answered: min(this, the client's max); a client
                             // whose max is below 100, or whose min is above this, is closed

  // ---- Handshake faults (read when a connection reaches that step) ----
  // START_API with one of these ids: ERR_MSG -1/326 kClientIdInUseText, then close. An id held
  // by another open connection is refused the same way (the id is free again once that
  // connection has closed).
  std::set<std::int32_t> refused_client_ids;
  bool refuse_all_client_ids = false;
  // START_API with one of these ids: the connection is closed without an answer (how some
  // refusals look to a client: end of file before NEXT_VALID_ID).
  std::set<std::int32_t> silently_refused_client_ids;
  bool close_during_handshake = false;  // close right after reading the client's version range
  std::chrono::milliseconds stall_before_handshake{0};  // wait this long before the version reply

  // ---- Request faults (read when a request arrives) ----
  // Every request naming one of these symbols: ERR_MSG reqId/200 kNoSecurityText, nothing else
  // (for reqContractDetails no CONTRACT_DATA_END either).
  std::set<std::string> unknown_symbols;
  // Per request name ("reqMktDepth", "reqTickByTickData", "reqMktData", "reqContractDetails"):
  // answer every such request with ERR_MSG reqId/code/text and serve nothing for it.
  std::map<std::string, std::pair<int, std::string>> request_errors;
  // Per request name: the stream is served, and once, after its first data message, the ERR_MSG
  // reqId/code/text is sent in the middle of it (a notice or a running-stream error); the stream
  // goes on.
  std::map<std::string, std::pair<int, std::string>> stream_errors;

  // Depth streams, checked before each paced step: once a stream has sent this many rows (0:
  // never), ERR_MSG reqId/317 kDepthResetText, then a new initial fill of a different book (the
  // list restarts from empty, as the code tells the client); once per stream.
  std::uint64_t depth_reset_after_rows = 0;
  // Depth streams: once a stream has sent this many rows (0: never), ERR_MSG reqId/316
  // kDepthHaltedText and the stream stops. At most `depth_halts` halts in all (over every
  // stream and connection), so a request made again after a halt is served normally.
  std::uint64_t depth_halt_after_rows = 0;
  int depth_halts = 1;
  // The MARKET_DATA_TYPE value sent after each reqMktData (1 real-time, 2 frozen, 3 delayed, 4
  // delayed-frozen).
  int market_data_type = 1;

  // ---- Connection faults (read at every message sent) ----
  // 0: never; else each connection is closed right after its Nth message (counted from the
  // first message after the version reply: MANAGED_ACCTS is message 1).
  std::uint64_t drop_after_messages = 0;
  // true: nothing more is sent on any connection (no data, errors or CURRENT_TIME answers) and
  // nothing is closed: a gateway whose host has gone away without a word.
  bool silent = false;

  // ---- Market ----
  std::chrono::milliseconds tick_interval{100};  // pace of every stream (read at every step)
  // > 0: each depth request gets this many depth rows as fast as the client reads them (initial
  // fill included), then the normal pace.
  std::uint64_t flood_depth_rows = 0;
  // > 0: each depth stream sends this many rows in all (initial fill included) and then stays
  // silent, so that a test can compare a settled book with depth_book().
  std::uint64_t depth_rows_limit = 0;
  // > 0: each trade stream sends this many trades and then stays silent.
  std::uint64_t trades_limit = 0;
  // Rows per side: positions 0..depth_levels-1, also capped by the request's numRows when > 0.
  int depth_levels = 5;
  // true: after the initial fill only updates of existing rows, plus deletes and inserts of the
  // last row, so that a book keyed by position agrees with the positional list at every step.
  // false: inserts and deletes anywhere (rows below shift).
  bool stable_positions = false;
  // MARKET_DEPTH (12) rows without a market maker instead of MARKET_DEPTH_L2 (13).
  bool plain_depth = false;
  // From server version 163: about one size in four carries a fraction ("250.7").
  bool fractional_sizes = false;
  // 0: trades carry the current Unix time; else this time, one second later per trade.
  std::int64_t trade_time = 0;
  std::uint64_t seed = 1;  // the market is a function of (seed, symbol, request order)
  // Live: the depth stream's prices are made by order flow and its fills are the trades of the
  // tick-by-tick and market-data streams of the same symbol on the connection. Steady: rows
  // moved at random and trades on a walk of their own.
  MarketKind market = MarketKind::Steady;
  // The long name of every contract (UTF-8); empty: "<SYMBOL> HOLDINGS INC".
  std::string long_name;
};

// One message the client sent: START_API and everything after the handshake.
struct RecordedRequest {
  std::uint64_t connection = 0;          // 1, 2, ... in order of acceptance
  std::int32_t client_id = kNoClientId;  // the connection's id (kNoClientId before START_API)
  int message_id = -1;                   // 71, 10, 11, 97, 98, 1, 2, 9, ...; -1: not a number
  // "startApi", "reqMktDepth", "cancelMktDepth", "reqTickByTickData", "cancelTickByTickData",
  // "reqMktData", "cancelMktData", "reqContractDetails", "reqCurrentTime"; "unknown" for
  // anything else.
  std::string name;
  std::vector<std::string> fields;  // every field after the message id, as sent
};

// One row of a side of the simulator's positional list.
struct DepthRow {
  double price = 0;
  double size = 0;
  std::string market_maker;  // empty with Options::plain_depth
  friend bool operator==(const DepthRow&, const DepthRow&) = default;
};

// The book of one depth stream as the rows sent so far make it: index = position.
struct DepthBook {
  std::vector<DepthRow> bids;   // side 1, best (highest) first
  std::vector<DepthRow> asks;   // side 0, best (lowest) first
  std::uint64_t rows_sent = 0;  // depth rows sent for this stream so far
  friend bool operator==(const DepthBook&, const DepthBook&) = default;
};

// One TICK_BY_TICK trade as sent.
struct Trade {
  std::int64_t time = 0;  // Unix seconds
  double price = 0;
  double size = 0;
  std::string exchange;
  friend bool operator==(const Trade&, const Trade&) = default;
};

// One request stream (one served request of one connection).
struct StreamInfo {
  std::uint64_t connection = 0;
  std::int32_t req_id = 0;
  std::string name;                 // request name, as in RecordedRequest
  std::string symbol;               // the contract's symbol
  int num_rows = 0;                 // reqMktDepth only: numRows as requested
  bool smart = false;               // reqMktDepth only: isSmartDepth as requested
  bool active = true;               // false once cancelled, failed or its connection has closed
  std::uint64_t messages_sent = 0;  // data messages sent for it (errors not counted)
  double last_volume = 0;           // reqMktData: the last day volume (tick 8) sent
  double last_vwap = 0;             // reqMktData: the last VWAP sent in an RT Volume text
};

struct Stats {
  std::uint64_t connections_accepted = 0;
  std::uint64_t connections_open = 0;
  std::uint64_t handshakes_completed = 0;  // START_API accepted (greeting sent)
  std::uint64_t client_ids_refused = 0;    // START_API answered with 326 or closed in silence
  std::uint64_t handshakes_aborted = 0;    // closed by close_during_handshake or a bad handshake
  std::uint64_t bad_frames = 0;            // connections closed for a bad frame
  std::uint64_t requests_received = 0;     // recorded messages
  std::uint64_t messages_sent = 0;         // every message after the version reply
  std::uint64_t errors_sent = 0;           // ERR_MSG messages (notices included)
  std::uint64_t depth_rows_sent = 0;
  std::uint64_t trades_sent = 0;
  std::uint64_t ticks_sent = 0;  // TICK_PRICE, TICK_SIZE, TICK_STRING
  std::uint64_t contract_details_sent = 0;
  std::uint64_t drops = 0;  // connections closed by drop_after_messages or drop_connections()
  std::uint64_t current_times_sent = 0;  // CURRENT_TIME answers
};

class GatewaySim {
 public:
  explicit GatewaySim(Options options);
  ~GatewaySim();  // stops
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  // Binds, listens and serves on its own thread. Throws std::runtime_error when the address
  // cannot be bound. Calling it twice does nothing.
  void start();
  // Closes every connection and the listener and joins the thread. Idempotent.
  void stop();

  std::uint16_t port() const;  // the bound port (0 before start)

  // Every recorded message, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Waits until `pred(requests())` holds (checked after each change) or `timeout` passes;
  // returns the final verdict.
  bool wait_for(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                std::chrono::milliseconds timeout) const;

  Stats stats() const;
  // Waits until `pred(stats())` holds or `timeout` passes; returns the final verdict.
  bool wait_for_stats(const std::function<bool(const Stats&)>& pred,
                      std::chrono::milliseconds timeout) const;

  // Every stream served so far, in order of the requests.
  std::vector<StreamInfo> streams() const;
  // The positional list of a depth stream; nothing when there is no such stream.
  std::optional<DepthBook> depth_book(std::uint64_t connection, std::int32_t req_id) const;
  // The list of the most recent depth stream; nothing before the first.
  std::optional<DepthBook> last_depth_book() const;
  // The trades of a trade stream, in order (the last 100000 at most).
  std::vector<Trade> trades(std::uint64_t connection, std::int32_t req_id) const;

  // The current options; host and port are those given at construction.
  Options options() const;
  // Replaces every option except host and port. Each takes effect where the Options comments
  // say it is read (new connections, new requests, the next message or step).
  void set_options(Options options);
  // Changes the options in place: update_options([](Options& o) { o.refuse_all_client_ids = 1; }).
  void update_options(const std::function<void(Options&)>& change);

  // Closes every open connection now, without a word (the gateway going away).
  void drop_connections();
  // Sends ERR_MSG id/code/text on every connection past its greeting (for example id -1, code
  // 1100 "Connectivity between IB and Trader Workstation has been lost."). Code 1101
  // (connectivity restored, data lost) also stops every stream of those connections, as the
  // gateway forgets their requests; the client must request them again.
  void broadcast_error(int id, int code, const std::string& text);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Parses a forced error of the command line, "KIND=CODE:TEXT" (KIND a request name such as
// reqMktDepth). Nothing when it does not parse.
std::optional<std::pair<std::string, std::pair<int, std::string>>> parse_request_error(
    const std::string& form);

}  // namespace depthscope::gateway_sim
