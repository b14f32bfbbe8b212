/*
 * Simulates a market data gateway over TCP: it accepts clients, negotiates a protocol version,
 * answers requests and streams generated depth, trades and ticks, with faults switched on through
 * Options. One io thread runs an accept loop and, for each connection, a reader and a writer
 * coroutine. The reader parses frames and dispatches requests, which queue replies or open
 * streams; the writer empties the queue and steps the streams that are due. Streams of one
 * connection share a tape, on which a live depth market leaves its prints for the trade and tick
 * streams of the same symbol. What tests look at, such as records, statistics and books, sits
 * behind one mutex, and a condition variable announces changes. start() must come before the calls
 * that post work to the io thread, which otherwise return without effect.
 */
#include "gateway_sim.hpp"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "log/log.hpp"
#include "sim_market.hpp"
#include "sim_wire.hpp"

namespace depthscope::gateway_sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so each call
// site has to check ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "depthscope::gateway_sim";
// Limits the stored requests only; later ones still raise requests_received, so the counter can
// exceed the size of the list.
constexpr std::size_t kMaxRecords = 100000;
constexpr std::size_t kMaxTrades = 100000;
// Depth rows generated per batch while flooding; the batch is written before the next one.
constexpr std::uint64_t kFloodBatch = 256;

// Version thresholds of the layouts the simulator speaks.
constexpr int kMinClientVersion = 100;
// Each threshold is the first version that uses the layout, so the tests below are written as
// version >= threshold.
constexpr int kVerTickByTick = 137;
constexpr int kVerTickByTickIgnoreSize = 140;
constexpr int kVerSmartDepth = 146;
constexpr int kVerDepthPrimaryExchange = 149;
constexpr int kVerStockType = 152;
constexpr int kVerFractionalSizes = 163;
constexpr int kVerSizeRules = 164;
constexpr int kVerAdvancedReject = 166;
constexpr int kVerBondIssuerId = 176;

// Incoming message ids.
constexpr int kReqMktData = 1;
constexpr int kCancelMktData = 2;
constexpr int kReqContractDetails = 9;
constexpr int kReqMktDepth = 10;
constexpr int kCancelMktDepth = 11;
constexpr int kStartApi = 71;
constexpr int kReqTickByTick = 97;
constexpr int kCancelTickByTick = 98;
constexpr int kReqCurrentTime = 49;
constexpr int kVerEncodeAscii7 = 153;

std::string message_name(int id) {
  switch (id) {
    case kReqMktData:
      return "reqMktData";
    case kCancelMktData:
      return "cancelMktData";
    case kReqContractDetails:
      return "reqContractDetails";
    case kReqMktDepth:
      return "reqMktDepth";
    case kCancelMktDepth:
      return "cancelMktDepth";
    case kStartApi:
      return "startApi";
    case kReqTickByTick:
      return "reqTickByTickData";
    case kCancelTickByTick:
      return "cancelTickByTickData";
    case kReqCurrentTime:
      return "reqCurrentTime";
    default:
      return "unknown";
  }
}

std::string utc_text(std::time_t t, const char* format) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // strftime returns 0 when the text does not fit, which makes the result an empty string instead
  // of a cut-off one.
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Runs a detached coroutine; an exception that escapes it is logged, never lost.
template <typename Awaitable>
void spawn(asio::any_io_executor ex, Awaitable task) {
  asio::co_spawn(ex, std::move(task), [](const std::exception_ptr& e) {
    // A null pointer means that the coroutine ended normally.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::get(kLogTarget).error("gateway-sim task failed: {}", ex.what());
    } catch (...) {
      log::get(kLogTarget).error("gateway-sim task failed");
    }
  });
}

}  // namespace

// What readers may see of one stream; guarded by Impl::mu.
struct StreamRecord {
  StreamInfo info;
  DepthBook book;
  std::deque<Trade> trades;
};

// One served request; lives on the io thread.
struct Stream {
  // Kind decides which cancel message ends the stream and which branch of stream_step() feeds it.
  enum class Kind { Depth, Trades, MktData };
  Kind kind = Kind::Depth;
  std::int32_t req_id = 0;
  std::string name;
  StreamRecord* record = nullptr;  // owned by Impl::records, never removed
  // Cleared when the stream ends for whatever reason. An inactive stream may stay in Conn::streams
  // for a while, so loops over that list test this flag.
  bool active = true;
  // Earliest time of the next paced step; the writer sleeps until the smallest of these.
  Clock::time_point next_due{};
  std::optional<std::pair<int, std::string>> stream_error;  // sent after the first data message
  std::uint64_t data_sent = 0;
  // Depth
  std::unique_ptr<DepthMarket> depth;
  bool smart = false;
  bool plain = false;
  // Rows still owed to a flood. While it is above 0, the writer sends batches without waiting and
  // stream_step() leaves the stream alone.
  std::uint64_t flood_left = 0;
  // Kept because the market consumes its own copy: a depth reset builds a new market from this one
  // with another seed.
  DepthMarket::Config depth_config;
  bool reset_done = false;  // depth_reset_after_rows has been served
  // Trades and market data
  Rng rng{1};
  // Price of the last trade in cents; integer steps keep the random walk free of rounding drift.
  std::int64_t last_cents = 0;
  int tick_type = 2;  // 2 AllLast, 1 Last
  // Time of the next trade, raised by 1 with each; 0 means that the wall clock is used.
  std::int64_t next_time = 0;
  double volume = 0;
  double turnover = 0;
  bool rt_volume = false;
  std::uint64_t tape_next = 0;  // number of the next print of the connection's tape to send
};

// The prints of the live market of one symbol on one connection: made by its depth stream,
// sent by its tick-by-tick and market-data streams. Holds the latest kMaxTapePrints.
struct Tape {
  std::deque<DepthMarket::Print> prints;
  // Prints are numbered from 0 in the order of arrival, so print n sits at index n - first.
  // Dropping old ones raises this number, and the position a stream keeps in tape_next still
  // holds.
  std::uint64_t first = 0;  // number of the oldest print held
  // The totals also cover prints that have been dropped from the deque, so a day volume does not
  // shrink when the tape is trimmed.
  double volume = 0;
  double turnover = 0;
  DepthMarket::Print last;
};
constexpr std::size_t kMaxTapePrints = 1000;
constexpr std::size_t kMaxTapes = 64;  // symbols with a tape on one connection
// Bounds one step of a trade stream; prints beyond it wait on the tape for the next step.
constexpr std::size_t kPrintsPerStep = 20;

struct Conn {
  std::uint64_t id = 0;
  // Must be declared before wake: the constructor moves the socket in first and then takes the
  // executor from this member.
  tcp::socket socket;
  // Serves as both clock and signal. The writer waits on it for the next due stream, and cancel()
  // wakes it early when there is something to send or the connection closes.
  asio::steady_timer wake;
  int version = 0;
  std::int32_t client_id = kNoClientId;
  bool started = false;  // START_API seen
  bool greeted = false;  // START_API accepted
  bool closed = false;
  bool closing = false;  // close once the queue is written
  // True while ids_in_use has an entry for this connection. A refused connection has a client_id
  // too but must not free it for the connection that owns it.
  bool holds_id = false;
  std::uint64_t sent = 0;
  // Complete frames in sending order. Requests and streams only append here, so nothing but the
  // writer writes to the socket.
  std::deque<std::string> outq;
  std::vector<std::shared_ptr<Stream>> streams;
  // The transparent comparator allows lookups by string_view without building a string.
  std::map<std::string, Tape, std::less<>> tapes;  // by symbol

  Conn(std::uint64_t id_, tcp::socket s)
      : id(id_), socket(std::move(s)), wake(socket.get_executor()) {}
};

// State shared by the io thread and the callers' threads. Fields read by the public accessors are
// guarded by mu; connections, streams and id tables belong to the io thread and are changed there,
// or by stop() after that thread has been joined. Code that holds mu must not call send(),
// update() or options(), which lock it again.
struct GatewaySim::Impl : std::enable_shared_from_this<GatewaySim::Impl> {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::shared_ptr<const Options> opts;  // guarded by mu; replaced whole
  std::vector<RecordedRequest> records;
  Stats stats;
  // Held by pointer so that Stream::record stays valid when the vector grows. Records outlive
  // their streams, which lets a test look at a book after the connection has gone.
  std::vector<std::unique_ptr<StreamRecord>> stream_records;
  std::uint16_t bound_port = 0;

  std::unique_ptr<asio::io_context> ctx;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  // io thread only
  std::uint64_t next_conn = 0;
  std::uint64_t stream_ordinal = 0;
  // Weak, because the reader and writer coroutines own the connection; an entry here must not keep
  // a socket open.
  std::map<std::uint64_t, std::weak_ptr<Conn>> live;
  // Maps a client id to the connection that holds it; an id can be held by one connection at a
  // time.
  std::map<std::int32_t, std::uint64_t> ids_in_use;
  // Counted across all connections, so with depth_halts at 1 a client that subscribes again after
  // the halt is not halted a second time.
  int depth_halts_sent = 0;

  // Hands out a snapshot. A later change swaps the pointer, so whoever holds this one sees the
  // same settings until it asks again.
  std::shared_ptr<const Options> options() const {
    std::lock_guard lock(mu);
    return opts;
  }
  // Changes the statistics under the lock and then wakes the waiters. The callback runs with mu
  // held, so it must stay short and must not lock it again.
  template <typename F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu);
      f(stats);
    }
    cv.notify_all();
  }

  void start();
  void stop();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> reader(std::shared_ptr<Conn> conn);
  asio::awaitable<void> writer(std::shared_ptr<Conn> conn);
  asio::awaitable<std::optional<std::string>> read_frame(Conn& conn);
  void finish(Conn& conn);
  void close(Conn& conn);

  // Sending: every message after the version reply goes through send(), which counts it and
  // applies drop_after_messages.
  void send(Conn& conn, const wire::Message& msg);
  void send_error(Conn& conn, int id, int code, std::string_view text);
  void greet(Conn& conn);

  void record(const Conn& conn, std::int32_t client_id, int message_id,
              const std::vector<std::string_view>& fields);
  void dispatch(Conn& conn, int message_id, const std::vector<std::string_view>& fields);
  bool refuse_request(Conn& conn, const Options& o, const std::string& name, std::int32_t req_id,
                      std::string_view symbol);
  std::shared_ptr<Stream> open_stream(Conn& conn, const Options& o, Stream::Kind kind,
                                      std::string name, std::int32_t req_id,
                                      std::string_view symbol);
  void cancel_stream(Conn& conn, std::int32_t req_id, Stream::Kind kind);

  void req_mkt_depth(Conn& conn, const Options& o, const std::vector<std::string_view>& f);
  void req_tick_by_tick(Conn& conn, const Options& o, const std::vector<std::string_view>& f);
  void req_mkt_data(Conn& conn, const Options& o, const std::vector<std::string_view>& f);
  void req_contract_details(Conn& conn, const Options& o, const std::vector<std::string_view>& f);

  // Market generation (io thread).
  void send_depth(Conn& conn, Stream& s, const DepthOp& op);
  // Sends up to `budget` depth rows of a stream's next steps; returns how many were sent.
  std::uint64_t depth_rows(Conn& conn, Stream& s, const Options& o, std::uint64_t budget);
  void stream_step(Conn& conn, Stream& s, const Options& o);
  // One tick-by-tick trade of a Trades stream, sent and recorded.
  void send_trade(Conn& conn, Stream& s, std::int64_t cents, double size,
                  std::string_view exchange);
  void after_data(Conn& conn, Stream& s);
  // The reset and halt faults of a depth stream once they are due; true when the stream stops.
  bool depth_fault(Conn& conn, Stream& s, const Options& o);
  void stop_stream(Stream& s);
};

// ---------------------------------------------------------------------------------------------
// Lifecycle

void GatewaySim::Impl::start() {
  const auto o = options();
  ctx = std::make_unique<asio::io_context>();
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(o->host, ec);
  if (ec) throw std::runtime_error("invalid listen address " + o->host + ": " + ec.message());
  acceptor = std::make_unique<tcp::acceptor>(*ctx);
  const tcp::endpoint endpoint(address, o->port);
  acceptor->open(endpoint.protocol(), ec);
  // Not inherited by programs a test starts afterwards (a tmux server would keep the port
  // bound after the simulator has gone, and a restart on it would fail).
  if (!ec && ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
  // Must be set before bind() to have an effect; it lets a restart take the same port while old
  // connections linger in TIME_WAIT.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // The acceptor refers to the io_context and so has to go first. Clearing ctx also lets start()
    // be tried again, since a non-null ctx counts as running.
    acceptor.reset();
    ctx.reset();
    throw std::runtime_error("cannot listen on " + o->host + ":" + std::to_string(o->port) + ": " +
                             ec.message());
  }
  {
    std::lock_guard lock(mu);
    // With port 0 the system picks a free port, so the number comes from the bound socket and not
    // from the options.
    bound_port = acceptor->local_endpoint().port();
  }
  // Queued before the thread starts, so run() finds work and does not return at once; the pending
  // accept then keeps it busy.
  spawn(ctx->get_executor(), accept_loop());
  thread = std::thread([this] { ctx->run(); });
}

void GatewaySim::Impl::stop() {
  // Makes a second call, or one without a start(), harmless; the destructor relies on this.
  if (!ctx) return;
  // The order matters: stop the loop, join the thread, and only then touch what belongs to the io
  // thread. The acceptor has to go before the context it was made from.
  ctx->stop();
  if (thread.joinable()) thread.join();
  acceptor.reset();
  live.clear();
  // Destroys the suspended connections (their sockets close) while this object is still whole.
  ctx.reset();
  // Set directly because the reader's guard skips finish() during the teardown, so nothing else
  // lowers this count.
  update([](Stats& s) { s.connections_open = 0; });
  std::lock_guard lock(mu);
  for (auto& r : stream_records) r->info.active = false;
}

asio::awaitable<void> GatewaySim::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec) {
      // A closed acceptor ends the loop; another error concerns one incoming connection, and
      // accepting goes on.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      continue;
    }
    boost::system::error_code ignored;
    // Small messages leave at once instead of waiting to be merged by the TCP stack.
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>(++next_conn, std::move(socket));
    live[conn->id] = conn;
    update([](Stats& s) {
      ++s.connections_accepted;
      ++s.connections_open;
    });
    // Both coroutines share ownership, so the Conn lives until the later of the two has ended.
    spawn(conn->socket.get_executor(), reader(conn));
    spawn(conn->socket.get_executor(), writer(conn));
  }
}

void GatewaySim::Impl::close(Conn& conn) {
  // Reader, writer and drop_connections() may each get here, so repeated calls do nothing. Closing
  // the socket fails pending reads and writes, and cancelling the timer wakes a sleeping writer;
  // both coroutines then notice closed and end.
  if (conn.closed) return;
  conn.closed = true;
  boost::system::error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn.socket.close(ignored);
  conn.wake.cancel();
}

// The connection has ended: its client id is free again and its streams are over.
void GatewaySim::Impl::finish(Conn& conn) {
  close(conn);
  live.erase(conn.id);
  if (conn.holds_id) {
    auto it = ids_in_use.find(conn.client_id);
    // Frees the id only if the table still names this connection as its holder.
    if (it != ids_in_use.end() && it->second == conn.id) ids_in_use.erase(it);
    conn.holds_id = false;
  }
  {
    std::lock_guard lock(mu);
    for (auto& s : conn.streams) {
      s->active = false;
      s->record->info.active = false;
    }
    // Lowered once per connection, because the reader's guard is the only caller of finish().
    --stats.connections_open;
  }
  conn.streams.clear();
  cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Reading

asio::awaitable<std::optional<std::string>> GatewaySim::Impl::read_frame(Conn& conn) {
  unsigned char header[4];
  auto [ec, n] = co_await asio::async_read(conn.socket, asio::buffer(header), kTuple);
  // A client that hangs up is not a bad frame; nullopt ends the reader in both cases, but only the
  // length check below counts.
  if (ec) co_return std::nullopt;
  const std::uint32_t len = wire::read_length(header);
  // Checked before the body is allocated, so the announced length cannot ask for more than
  // kMaxFrame bytes.
  if (len == 0 || len > wire::kMaxFrame) {
    update([](Stats& s) { ++s.bad_frames; });
    co_return std::nullopt;
  }
  std::string body(len, '\0');
  auto [ec2, n2] = co_await asio::async_read(conn.socket, asio::buffer(body), kTuple);
  if (ec2) co_return std::nullopt;
  co_return body;
}

asio::awaitable<void> GatewaySim::Impl::reader(std::shared_ptr<Conn> conn) {
  // Runs finish() on each way out of the reader, be it a co_return, an error or an exception, so
  // the exits below need no cleanup of their own.
  struct Finish {
    Impl* self;
    Conn* conn;
    bool armed = true;
    ~Finish() {
      // Not while the io_context is being torn down: then nothing may be touched.
      if (armed && self->ctx && !self->ctx->stopped()) self->finish(*conn);
    }
  } finish_guard{this, conn.get()};

  auto abort_handshake = [this, &conn] {
    update([](Stats& s) { ++s.handshakes_aborted; });
    close(*conn);
  };

  // "API\0", then the version range.
  char prefix[4];
  auto [ec, n] = co_await asio::async_read(conn->socket, asio::buffer(prefix), kTuple);
  if (ec) co_return;
  // The explicit length 4 matters: built from the literal alone, the view would stop at the zero
  // byte and hold three characters.
  if (std::string_view(prefix, 4) != std::string_view("API\0", 4)) {
    abort_handshake();
    co_return;
  }
  auto range_text = co_await read_frame(*conn);
  if (!range_text) {
    abort_handshake();
    co_return;
  }
  const auto range = wire::parse_version_range(*range_text);
  auto o = options();
  // The ranges have to overlap: the client's highest version must reach kMinClientVersion, and its
  // lowest must not exceed the server's.
  if (!range || o->close_during_handshake || range->max < kMinClientVersion ||
      range->min > o->server_version) {
    abort_handshake();
    co_return;
  }
  if (o->stall_before_handshake.count() > 0) {
    // Uses a timer of its own, because the writer is already waiting on wake. The connection can
    // be dropped during the stall, hence the check afterwards.
    asio::steady_timer stall(conn->socket.get_executor(), o->stall_before_handshake);
    co_await stall.async_wait(kTuple);
    if (conn->closed) co_return;
  }
  // The highest version both sides know: a server at 176 and a client offering 100 to 157 settle
  // on 157. The layouts below follow this number.
  conn->version = std::min(o->server_version, range->max);
  {
    wire::Message reply;
    reply.add(conn->version).add(utc_text(std::time(nullptr), "%Y%m%d %H:%M:%S UTC"));
    // Queued directly and not through send(), so it also goes out when the silent option is set.
    conn->outq.push_back(reply.frame());  // the version reply is not counted as a message
    conn->wake.cancel();
  }

  for (;;) {
    auto body = co_await read_frame(*conn);
    if (!body || conn->closed) co_return;
    const auto fields = wire::split_fields(*body);
    if (!fields) {
      update([](Stats& s) { ++s.bad_frames; });
      co_return;
    }
    const auto id = wire::parse_int32((*fields)[0]);
    // An id that is not a number becomes -1, which is recorded under the name "unknown" and not
    // served.
    const int message_id = id ? *id : -1;
    // These views point into body, which lives for this round of the loop only. Whatever is to be
    // kept longer, such as a recorded field or a symbol, has to be copied.
    std::vector<std::string_view> rest(fields->begin() + 1, fields->end());
    try {
      dispatch(*conn, message_id, rest);
    } catch (const std::exception& e) {
      // A request the simulator cannot serve must not end the simulator.
      log::get(kLogTarget).warn("gateway-sim: message {} failed: {}", message_id, e.what());
    }
    if (conn->closed) co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

void GatewaySim::Impl::send(Conn& conn, const wire::Message& msg) {
  if (conn.closed || conn.closing) return;
  // A silenced message is dropped before the counters, so it does not bring drop_after_messages
  // any closer.
  if (options()->silent) return;
  conn.outq.push_back(msg.frame());
  ++conn.sent;
  update([](Stats& s) { ++s.messages_sent; });
  const auto o = options();
  // The message that reaches the limit is still delivered: with a limit of 3 the third is queued,
  // closing makes later calls return at the top, and the writer closes the socket once the queue
  // is empty.
  if (o->drop_after_messages > 0 && conn.sent >= o->drop_after_messages) {
    conn.closing = true;
    update([](Stats& s) { ++s.drops; });
  }
  conn.wake.cancel();
}

void GatewaySim::Impl::send_error(Conn& conn, int id, int code, std::string_view text) {
  wire::Message m;
  m.add(4).add(2).add(id).add(code);
  // The encoding and the extra field depend on the agreed version; a client that expects another
  // number of fields could not read the message.
  m.add(conn.version >= kVerEncodeAscii7 ? wire::ascii7(text) : std::string(text));
  if (conn.version >= kVerAdvancedReject) m.add("");
  send(conn, m);
  update([](Stats& s) { ++s.errors_sent; });
}

asio::awaitable<void> GatewaySim::Impl::writer(std::shared_ptr<Conn> conn) {
  std::string buffer;
  while (!conn->closed) {
    if (!conn->outq.empty()) {
      buffer.clear();
      // Joins queued frames into one write. The size is tested before each append, so a buffer can
      // pass 1 MiB by part of its last frame. Frames queued during the write wait in outq, as the
      // buffer is separate.
      while (!conn->outq.empty() && buffer.size() < (1u << 20)) {
        buffer += conn->outq.front();
        conn->outq.pop_front();
      }
      auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(buffer), kTuple);
      if (ec) {
        close(*conn);
        co_return;
      }
      continue;
    }
    // Reached only with an empty queue, so the last message, for example the refusal of a client
    // id, is written before the socket closes.
    if (conn->closing) {
      close(*conn);
      co_return;
    }
    const auto o = options();
    // Floods first: one batch per stream, then write it.
    bool flooding = false;
    for (auto& s : conn->streams) {
      if (!s->active || s->kind != Stream::Kind::Depth || s->flood_left == 0) continue;
      // The batch size limits how much is generated before control returns to the top of the loop,
      // where the rows are written; a slow client thus holds the flood back instead of filling
      // memory.
      const std::uint64_t sent = depth_rows(*conn, *s, *o, std::min(kFloodBatch, s->flood_left));
      // No rows sent means that a limit, a halt or a closing connection ended the stream's output,
      // so the flood is given up; otherwise this loop would spin. A market step can overshoot the
      // budget, and min() keeps the unsigned difference from wrapping: 3 left and 5 sent gives 0.
      s->flood_left = sent == 0 ? 0 : s->flood_left - std::min(sent, s->flood_left);
      flooding = true;
    }
    if (flooding) continue;
    // The paced streams that are due.
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (std::size_t i = 0; i < conn->streams.size(); ++i) {
      auto s = conn->streams[i];  // stream_step may add to the list: keep the stream alive
      if (!s->active) continue;
      if (s->next_due <= now) {
        stream_step(*conn, *s, *o);
        // Keeps the rhythm when slightly late and drops missed steps when far behind. With a 100
        // ms interval, a stream due at 1000 and served at 1050 is next due at 1100; served at
        // 1350, it is next due at 1350 and not at 1100.
        s->next_due = std::max(s->next_due + o->tick_interval, now);
      }
      if (!next || s->next_due < *next) next = s->next_due;
    }
    // Nothing suspends between this check and the wait below, and requests run on the same thread,
    // so no message can slip into the queue unnoticed before the writer sleeps.
    if (!conn->outq.empty() || conn->closed) continue;
    if (next) {
      conn->wake.expires_at(*next);
    } else {
      // With no active stream the writer sleeps until somebody cancels the timer.
      conn->wake.expires_at(Clock::time_point::max());
    }
    co_await conn->wake.async_wait(kTuple);
  }
}

// ---------------------------------------------------------------------------------------------
// Handshake and requests

void GatewaySim::Impl::record(const Conn& conn, std::int32_t client_id, int message_id,
                              const std::vector<std::string_view>& fields) {
  RecordedRequest r;
  r.connection = conn.id;
  r.client_id = client_id;
  r.message_id = message_id;
  r.name = message_name(message_id);
  const std::size_t keep = std::min(fields.size(), wire::kMaxRecordedFields);
  r.fields.reserve(keep);
  // Copies the text, since the views die with the frame they point into.
  for (std::size_t i = 0; i < keep; ++i) r.fields.emplace_back(fields[i]);
  {
    std::lock_guard lock(mu);
    ++stats.requests_received;
    if (records.size() < kMaxRecords) records.push_back(std::move(r));
  }
  cv.notify_all();
}

void GatewaySim::Impl::greet(Conn& conn) {
  // These five messages pass through send() and count towards drop_after_messages: a limit of 3
  // cuts the greeting after the third. The notices carry the id -1 because they belong to no
  // request.
  send(conn, wire::Message().add(15).add(1).add("DU1234567"));
  send(conn, wire::Message().add(9).add(1).add(1));
  send_error(conn, -1, 2104, "Market data farm connection is OK:usfarm");
  send_error(conn, -1, 2106, "HMDS data farm connection is OK:ushmds");
  send_error(conn, -1, 2158, "Sec-def data farm connection is OK:secdefnj");
}

void GatewaySim::Impl::dispatch(Conn& conn, int message_id,
                                const std::vector<std::string_view>& f) {
  const auto o = options();
  // Only the first START_API counts. A repeated one falls through to the switch, where it is
  // recorded and ignored.
  if (message_id == kStartApi && !conn.started) {
    const auto parsed = f.size() >= 2 ? wire::parse_int32(f[1]) : std::nullopt;
    const std::int32_t id = parsed.value_or(kNoClientId);
    // Recorded before the id is judged, so a test also sees the attempts that are refused.
    record(conn, id, message_id, f);
    conn.started = true;
    if (!parsed) {  // a START_API without a usable client id ends the connection
      update([](Stats& s) { ++s.handshakes_aborted; });
      close(conn);
      return;
    }
    conn.client_id = id;
    // Closes at once without a word, unlike the refusal below, which sends an error first and lets
    // the writer flush it.
    if (o->silently_refused_client_ids.count(id) > 0) {
      update([](Stats& s) { ++s.client_ids_refused; });
      close(conn);
      return;
    }
    const bool in_use = ids_in_use.count(id) > 0;
    if (o->refuse_all_client_ids || o->refused_client_ids.count(id) > 0 || in_use) {
      // Has to precede closing = true, because send() discards everything once that flag is set.
      send_error(conn, -1, 326, kClientIdInUseText);
      conn.closing = true;
      conn.wake.cancel();
      update([](Stats& s) { ++s.client_ids_refused; });
      return;
    }
    // The id is taken before the greeting goes out and is returned by finish().
    ids_in_use[id] = conn.id;
    conn.holds_id = true;
    conn.greeted = true;
    greet(conn);
    update([](Stats& s) { ++s.handshakes_completed; });
    return;
  }
  record(conn, conn.started ? conn.client_id : kNoClientId, message_id, f);
  // Requests that arrive before the greeting or during a close are recorded but get no answer.
  if (!conn.greeted || conn.closing) return;
  switch (message_id) {
    case kReqMktDepth:
      req_mkt_depth(conn, *o, f);
      break;
    case kCancelMktDepth:
      if (f.size() >= 2) {
        // The field index follows each message's layout: this one has the request id second, the
        // tick-by-tick cancel has it first.
        if (auto id = wire::parse_int32(f[1])) cancel_stream(conn, *id, Stream::Kind::Depth);
      }
      break;
    case kReqTickByTick:
      req_tick_by_tick(conn, *o, f);
      break;
    case kCancelTickByTick:
      if (!f.empty()) {
        if (auto id = wire::parse_int32(f[0])) cancel_stream(conn, *id, Stream::Kind::Trades);
      }
      break;
    case kReqMktData:
      req_mkt_data(conn, *o, f);
      break;
    case kCancelMktData:
      if (f.size() >= 2) {
        if (auto id = wire::parse_int32(f[1])) cancel_stream(conn, *id, Stream::Kind::MktData);
      }
      break;
    case kReqContractDetails:
      req_contract_details(conn, *o, f);
      break;
    case kReqCurrentTime:
      // Tested here as well as in send(), so that the counter rises only with a reply.
      if (!o->silent) {
        send(conn, wire::Message().add(49).add(1).add(static_cast<std::int64_t>(std::time(nullptr))));
        update([](Stats& s) { ++s.current_times_sent; });
      }
      break;
    default:
      break;  // recorded, otherwise ignored
  }
}

// Unknown symbols, forced errors and duplicate ids: answers the request with an error and
// returns true when it is not to be served.
bool GatewaySim::Impl::refuse_request(Conn& conn, const Options& o, const std::string& name,
                                      std::int32_t req_id, std::string_view symbol) {
  // The order sets the priority: an unknown symbol wins over a forced error, and that one over a
  // duplicate id.
  if (o.unknown_symbols.count(std::string(symbol)) > 0) {
    send_error(conn, req_id, 200, kNoSecurityText);
    return true;
  }
  if (auto it = o.request_errors.find(name); it != o.request_errors.end()) {
    send_error(conn, req_id, it->second.first, it->second.second);
    return true;
  }
  for (const auto& s : conn.streams) {
    // Ids are shared by all kinds of stream on a connection. A halted or stopped stream no longer
    // blocks its id, so the client can ask again with the same one.
    if (s->active && s->req_id == req_id) {
      send_error(conn, req_id, 322, "Error processing request: Duplicate ticker id");
      return true;
    }
  }
  return false;
}

std::shared_ptr<Stream> GatewaySim::Impl::open_stream(Conn& conn, const Options& o,
                                                      Stream::Kind kind, std::string name,
                                                      std::int32_t req_id,
                                                      std::string_view symbol) {
  auto s = std::make_shared<Stream>();
  s->kind = kind;
  s->req_id = req_id;
  s->name = name;
  s->next_due = Clock::now() + o.tick_interval;
  if (auto it = o.stream_errors.find(name); it != o.stream_errors.end())
    s->stream_error = it->second;
  const std::uint64_t ordinal = ++stream_ordinal;
  // The ordinal gives two streams of one symbol different sequences, while the same seed and the
  // same order of requests repeat a run exactly.
  s->rng = Rng(o.seed ^ symbol_hash(symbol) ^ (ordinal * 0x9e3779b97f4a7c15ULL));
  s->last_cents = mid_cents(symbol);
  auto rec = std::make_unique<StreamRecord>();
  rec->info.connection = conn.id;
  rec->info.req_id = req_id;
  rec->info.name = std::move(name);
  rec->info.symbol = std::string(symbol);
  // Must be set before the move below leaves rec empty; the object itself stays where it is.
  s->record = rec.get();
  {
    std::lock_guard lock(mu);
    stream_records.push_back(std::move(rec));
  }
  cv.notify_all();
  conn.streams.push_back(s);
  // The writer may be sleeping without a deadline and has to learn about the new stream's due
  // time.
  conn.wake.cancel();
  return s;
}

void GatewaySim::Impl::cancel_stream(Conn& conn, std::int32_t req_id, Stream::Kind kind) {
  for (auto it = conn.streams.begin(); it != conn.streams.end(); ++it) {
    auto& s = *it;
    // The kind must match as well, so a market data cancel that carries a depth stream's id
    // changes nothing. An unknown id is ignored without an error.
    if (s->active && s->req_id == req_id && s->kind == kind) {
      s->active = false;
      {
        std::lock_guard lock(mu);
        s->record->info.active = false;
      }
      cv.notify_all();
      conn.streams.erase(it);
      return;
    }
  }
}

void GatewaySim::Impl::req_mkt_depth(Conn& conn, const Options& o,
                                     const std::vector<std::string_view>& f) {
  const std::int32_t req_id = f.size() >= 2 ? wire::parse_int32(f[1]).value_or(-1) : -1;
  const std::size_t contract = conn.version >= kVerDepthPrimaryExchange ? 12 : 11;
  const bool has_smart = conn.version >= kVerSmartDepth;
  // Version, request id, contract, row count, the smart flag from version 146 and a final field:
  // 17 fields from version 149, 16 for 146 to 148 and 15 before that.
  const std::size_t expected = 2 + contract + 1 + (has_smart ? 1 : 0) + 1;
  // One field too many from an old client is answered as an unsupported smart request, ahead of
  // the general count error.
  if (!has_smart && f.size() > expected) {
    send_error(conn, req_id, 503,
               "The TWS is out of date and must be upgraded. It does not support SMART depth "
               "request.");
    return;
  }
  if (f.size() != expected) {
    send_error(conn, req_id, 320,
               "Error reading request: reqMktDepth has " + std::to_string(f.size()) +
                   " fields, expected " + std::to_string(expected));
    return;
  }
  const std::string_view symbol = f[3];
  const auto num_rows = wire::parse_int32(f[2 + contract]);
  const bool smart = has_smart && f[3 + contract] == "1";
  if (!num_rows) {
    send_error(conn, req_id, 320, "Error reading request: bad numRows");
    return;
  }
  if (refuse_request(conn, o, "reqMktDepth", req_id, symbol)) return;
  auto s = open_stream(conn, o, Stream::Kind::Depth, "reqMktDepth", req_id, symbol);
  int levels = o.depth_levels;
  // The request can only lower the configured depth: with 10 levels set, asking for 5 gives 5 and
  // asking for 20 gives 10. Zero or a negative number takes the configured depth.
  if (*num_rows > 0) levels = std::min(levels, *num_rows);
  DepthMarket::Config config;
  config.seed = o.seed;
  config.symbol = std::string(symbol);
  config.levels = levels;
  config.market_makers = !o.plain_depth;
  config.fractional = o.fractional_sizes && conn.version >= kVerFractionalSizes;
  config.stable = o.stable_positions;
  config.live = o.market == MarketKind::Live;
  // Copied before the move on the next line, because depth_fault() needs it later.
  s->depth_config = config;
  s->depth = std::make_unique<DepthMarket>(std::move(config));
  s->smart = smart;
  s->plain = o.plain_depth;
  {
    // open_stream() has already made the record visible to other threads, so even these first
    // values need the lock.
    std::lock_guard lock(mu);
    s->record->info.num_rows = *num_rows;
    s->record->info.smart = smart;
  }
  // The whole fill goes out (a flood counts it): later rows refer to its positions. Only the
  // row limit cuts it short, and then nothing follows.
  const auto fill = s->depth->fill();
  for (const auto& op : fill) {
    if (o.depth_rows_limit > 0 && s->data_sent >= o.depth_rows_limit) break;
    send_depth(conn, *s, op);
  }
  // The rows of the fill count towards the flood: 1000 wanted and 20 filled leaves 980. The
  // comparison guards the unsigned subtraction when the fill alone is enough.
  if (o.flood_depth_rows > fill.size()) s->flood_left = o.flood_depth_rows - fill.size();
}

void GatewaySim::Impl::req_tick_by_tick(Conn& conn, const Options& o,
                                        const std::vector<std::string_view>& f) {
  const std::int32_t req_id = !f.empty() ? wire::parse_int32(f[0]).value_or(-1) : -1;
  if (conn.version < kVerTickByTick) {
    send_error(conn, req_id, 503,
               "The TWS is out of date and must be upgraded. It does not support tick-by-tick "
               "data requests.");
    return;
  }
  // Request id, 12 contract fields and the tick type make 14, which puts the type at index 13;
  // from version 140 two more fields follow.
  const std::size_t expected = 1 + 12 + 1 + (conn.version >= kVerTickByTickIgnoreSize ? 2 : 0);
  if (f.size() != expected) {
    send_error(conn, req_id, 320,
               "Error reading request: reqTickByTickData has " + std::to_string(f.size()) +
                   " fields, expected " + std::to_string(expected));
    return;
  }
  const std::string_view symbol = f[2];
  const std::string_view type = f[13];
  if (type != "AllLast" && type != "Last") {
    send_error(conn, req_id, 321,
               "Error validating request: unsupported tick type " + std::string(type));
    return;
  }
  if (refuse_request(conn, o, "reqTickByTickData", req_id, symbol)) return;
  auto s = open_stream(conn, o, Stream::Kind::Trades, "reqTickByTickData", req_id, symbol);
  s->tick_type = type == "AllLast" ? 2 : 1;
  s->next_time = o.trade_time;
}

void GatewaySim::Impl::req_mkt_data(Conn& conn, const Options& o,
                                    const std::vector<std::string_view>& f) {
  const std::int32_t req_id = f.size() >= 2 ? wire::parse_int32(f[1]).value_or(-1) : -1;
  // version, reqId, contract, deltaNeutral flag (+3 fields when set), generic ticks, snapshot...
  std::size_t generic = 15;
  // A delta-neutral contract inserts three fields after the flag at index 14, which moves the tick
  // list from 15 to 18.
  if (f.size() > 14 && f[14] == "1") generic = 18;
  if (f.size() < generic + 2) {
    send_error(conn, req_id, 320,
               "Error reading request: reqMktData has " + std::to_string(f.size()) + " fields");
    return;
  }
  const std::string_view symbol = f[3];
  if (refuse_request(conn, o, "reqMktData", req_id, symbol)) return;
  auto s = open_stream(conn, o, Stream::Kind::MktData, "reqMktData", req_id, symbol);
  const std::string_view ticks = f[generic];
  std::size_t start = 0;
  // Splits the list at commas and compares whole entries, so "2330" does not match. For "233,236"
  // start goes 0, 4 and 8, and 8 is past the size of 7; an empty list gives one empty entry.
  while (start <= ticks.size()) {
    const std::size_t comma = std::min(ticks.find(',', start), ticks.size());
    if (ticks.substr(start, comma - start) == "233") s->rt_volume = true;
    start = comma + 1;
  }
  // What a gateway sends first; a client keeps only size and string ticks of its types.
  if (conn.version >= 124) {
    send(conn, wire::Message().add(81).add(req_id).add("0.01").add("9c0001").add("3"));
  }
  send(conn, wire::Message().add(58).add(1).add(req_id).add(o.market_data_type));
}

void GatewaySim::Impl::req_contract_details(Conn& conn, const Options& o,
                                            const std::vector<std::string_view>& f) {
  const std::int32_t req_id = f.size() >= 2 ? wire::parse_int32(f[1]).value_or(-1) : -1;
  // Version, request id, 12 contract fields and 3 more make 17, and 18 from version 176.
  const std::size_t expected = 2 + 12 + 3 + (conn.version >= kVerBondIssuerId ? 1 : 0);
  if (f.size() != expected) {
    send_error(conn, req_id, 320,
               "Error reading request: reqContractDetails has " + std::to_string(f.size()) +
                   " fields, expected " + std::to_string(expected));
    return;
  }
  const std::string symbol(f[3]);
  if (refuse_request(conn, o, "reqContractDetails", req_id, symbol)) return;
  // Derives the numbers below from the symbol, so a symbol gets the same contract id on each
  // request and in each run.
  const std::uint64_t h = symbol_hash(symbol);
  const int v = conn.version;
  wire::Message m;
  m.add(10);
  // Fields are read by position, so each conditional one has to stay exactly where it is in this
  // sequence; moving one shifts all that follow.
  if (v < kVerSizeRules) m.add(8);
  m.add(req_id).add(symbol).add("STK").add("").add("0").add("").add("SMART").add("USD");
  // The modulo keeps the id between 100000 and 900099999.
  m.add(symbol).add("NMS").add("NMS").add(static_cast<std::int64_t>(100000 + h % 900000000));
  m.add("0.01");
  if (v >= 110 && v < kVerSizeRules) m.add(1);  // mdSizeMultiplier
  m.add("").add("ACTIVETIM,AD,ALERT,ALGO,ALLOC,LMT,MKT,STP,TRAIL");
  m.add("SMART,AMEX,NYSE,ARCA,BATS,EDGX,IEX,MEMX,NASDAQ").add(1).add(0);
  const std::string long_name = o.long_name.empty() ? symbol + " HOLDINGS INC" : o.long_name;
  m.add(v >= kVerEncodeAscii7 ? wire::ascii7(long_name) : long_name).add("NASDAQ").add("");
  m.add("Technology").add("Computers").add("Computers").add("US/Eastern");
  m.add("20261215:0400-20261215:2000;20261216:0400-20261216:2000");
  m.add("20261215:0930-20261215:1600;20261216:0930-20261216:1600");
  m.add("").add("");  // evRule, evMultiplier
  m.add(1).add("ISIN").add("US" + std::to_string(1000000000 + h % 9000000000) + "0");
  m.add(1);           // aggGroup
  m.add("").add("");  // underSymbol, underSecType
  m.add("26,26,26,26,26,26,26,26,26");
  m.add("");  // realExpirationDate
  if (v >= kVerStockType) m.add("COMMON");
  if (v >= kVerFractionalSizes && v < kVerSizeRules) m.add("0.0001");  // sizeMinTick
  if (v >= kVerSizeRules) m.add("0.0001").add("0.0001").add("100");
  send(conn, m);
  update([](Stats& s) { ++s.contract_details_sent; });
  // This request opens no stream and so does not pass through after_data(); the configured error
  // is sent here, between the details and the end marker.
  if (auto it = o.stream_errors.find("reqContractDetails"); it != o.stream_errors.end()) {
    send_error(conn, req_id, it->second.first, it->second.second);
  }
  send(conn, wire::Message().add(52).add(1).add(req_id));
}

// ---------------------------------------------------------------------------------------------
// Streams

void GatewaySim::Impl::after_data(Conn& conn, Stream& s) {
  // Counts steps and not wire messages: a depth row or a trade adds 1, and so does a market data
  // step, although that one sends four or five messages.
  ++s.data_sent;
  if (s.stream_error) {
    // Taken out and cleared before it is sent, so the error follows the first data message and
    // does not come back.
    const auto e = std::move(*s.stream_error);
    s.stream_error.reset();
    send_error(conn, s.req_id, e.first, e.second);
  }
}

bool GatewaySim::Impl::depth_fault(Conn& conn, Stream& s, const Options& o) {
  if (o.depth_reset_after_rows > 0 && !s.reset_done && s.data_sent >= o.depth_reset_after_rows) {
    // Set first, because data_sent stays above the threshold and the next call would reset the
    // book again.
    s.reset_done = true;
    send_error(conn, s.req_id, 317, kDepthResetText);
    // Another book altogether, so that rows of the old one left in a client's book show.
    DepthMarket::Config config = s.depth_config;
    // A fixed formula rather than a random seed, so the second book is the same in each run.
    config.seed = config.seed * 0x9e3779b97f4a7c15ULL + 0x7f4a7c15ULL;
    s.depth = std::make_unique<DepthMarket>(std::move(config));
    {
      // The recorded book is emptied as the client's is expected to be. The lock ends before the
      // new fill, since send_depth() takes it for each row.
      std::lock_guard lock(mu);
      s.record->book.bids.clear();
      s.record->book.asks.clear();
    }
    for (const auto& op : s.depth->fill()) send_depth(conn, s, op);
    return false;
  }
  if (o.depth_halt_after_rows > 0 && depth_halts_sent < o.depth_halts &&
      s.data_sent >= o.depth_halt_after_rows) {
    ++depth_halts_sent;
    send_error(conn, s.req_id, 316, kDepthHaltedText);
    // Stops the stream but leaves it in Conn::streams, because the writer is iterating over that
    // list when it gets here.
    stop_stream(s);
    return true;
  }
  return false;
}

void GatewaySim::Impl::stop_stream(Stream& s) {
  s.active = false;
  {
    std::lock_guard lock(mu);
    s.record->info.active = false;
  }
  cv.notify_all();
}

void GatewaySim::Impl::send_depth(Conn& conn, Stream& s, const DepthOp& op) {
  wire::Message m;
  if (s.plain) {
    m.add(12).add(1).add(s.req_id).add(op.position).add(op.operation).add(op.side);
  } else {
    m.add(13).add(1).add(s.req_id).add(op.position).add(op.row.market_maker).add(op.operation);
    m.add(op.side);
  }
  // Rounding matters: 0.29 * 100 is 28.999999999999996 in a double, and cutting it off would send
  // 28 cents instead of 29.
  m.add_cents(std::llround(op.row.price * 100.0)).add_double(op.row.size);
  if (!s.plain && conn.version >= kVerSmartDepth) m.add(s.smart ? 1 : 0);
  send(conn, m);
  {
    std::lock_guard lock(mu);
    // The book and its counters change under one lock, so a reader does not see a row counted that
    // is missing from the book.
    apply_depth(s.record->book, op);
    ++s.record->book.rows_sent;
    ++s.record->info.messages_sent;
    ++stats.depth_rows_sent;
  }
  cv.notify_all();
  after_data(conn, s);
}

std::uint64_t GatewaySim::Impl::depth_rows(Conn& conn, Stream& s, const Options& o,
                                           std::uint64_t budget) {
  std::vector<DepthOp> ops;
  std::uint64_t sent = 0;
  // The budget is tested between market steps, and a step's rows go out together, so the result
  // can exceed it. Cutting a step short would leave the client's positions out of line with the
  // market.
  while (sent < budget && !conn.closed && !conn.closing) {
    if (o.depth_rows_limit > 0 && s.data_sent >= o.depth_rows_limit) break;
    if (depth_fault(conn, s, o)) break;
    ops.clear();
    s.depth->step(ops);
    if (!s.depth->prints().empty()) {
      const std::string& symbol = s.record->info.symbol;
      // A new symbol on a full connection evicts the tape that comes first in symbol order, not
      // the oldest one.
      if (!conn.tapes.contains(symbol) && conn.tapes.size() >= kMaxTapes) {
        conn.tapes.erase(conn.tapes.begin());  // a client that asks for symbol after symbol
      }
      Tape& tape = conn.tapes[symbol];
      for (const auto& p : s.depth->prints()) {
        tape.prints.push_back(p);
        tape.volume += p.size;
        // Prices are in cents, hence the division: 200 at 1050 cents adds 2100 to the turnover.
        tape.turnover += p.size * static_cast<double>(p.cents) / 100.0;
        tape.last = p;
      }
      while (tape.prints.size() > kMaxTapePrints) {
        tape.prints.pop_front();
        ++tape.first;
      }
      // The market keeps its prints until told otherwise; without this the next step would put
      // them on the tape again.
      s.depth->clear_prints();
    }
    // A market with nothing more to say would otherwise keep this loop running for ever.
    if (ops.empty()) break;
    for (const auto& op : ops) {
      if (o.depth_rows_limit > 0 && s.data_sent >= o.depth_rows_limit) break;
      send_depth(conn, s, op);
      ++sent;
    }
  }
  return sent;
}

void GatewaySim::Impl::stream_step(Conn& conn, Stream& s, const Options& o) {
  switch (s.kind) {
    case Stream::Kind::Depth:
      if (s.flood_left == 0) depth_rows(conn, s, o, 1);
      break;
    case Stream::Kind::Trades: {
      if (o.trades_limit > 0 && s.data_sent >= o.trades_limit) break;
      if (const auto tape = conn.tapes.find(s.record->info.symbol); tape != conn.tapes.end()) {
        // The live market's fills since the last step.
        s.tape_next = std::max(s.tape_next, tape->second.first);
        const std::uint64_t end = tape->second.first + tape->second.prints.size();
        for (std::size_t n = 0; s.tape_next < end && n < kPrintsPerStep; ++n) {
          if (o.trades_limit > 0 && s.data_sent >= o.trades_limit) break;
          const auto& p = tape->second.prints[s.tape_next++ - tape->second.first];
          send_trade(conn, s, p.cents, p.size, kTradeExchanges[p.exchange]);
        }
        break;
      }
      const std::int64_t mid = mid_cents(s.record->info.symbol);
      // Without a tape the price wanders by up to 2 cents a step and is held within 50 cents of
      // the symbol's middle price.
      s.last_cents =
          std::clamp<std::int64_t>(s.last_cents + s.rng.between(-2, 2), mid - 50, mid + 50);
      const auto size = static_cast<double>(s.rng.between(1, 50) * 10);
      send_trade(
          conn, s, s.last_cents, size,
          kTradeExchanges[static_cast<std::size_t>(s.rng.between(0, kTradeExchanges.size() - 1))]);
      break;
    }
    case Stream::Kind::MktData: {
      const auto tape = conn.tapes.find(s.record->info.symbol);
      double size = 0;
      if (tape != conn.tapes.end()) {
        // The live market's last print and the volume of its prints so far.
        s.last_cents = tape->second.last.cents;
        size = tape->second.last.size;
        // Taken over and not added: the tape already holds running totals, and adding them on each
        // step would count earlier prints again.
        s.volume = tape->second.volume;
        s.turnover = tape->second.turnover;
      } else {
        const std::int64_t mid = mid_cents(s.record->info.symbol);
        s.last_cents =
            std::clamp<std::int64_t>(s.last_cents + s.rng.between(-2, 2), mid - 50, mid + 50);
        size = static_cast<double>(s.rng.between(1, 50) * 10);
        s.volume += size;
        s.turnover += size * static_cast<double>(s.last_cents) / 100.0;
      }
      // Rounded to four decimals: 100 at 10.00 and 200 at 10.01 give 3002 / 300, which becomes
      // 10.0067. In the random walk the size has been added before this division, so the first
      // step does not divide by zero.
      const double vwap = std::round(s.turnover / s.volume * 10000.0) / 10000.0;
      const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      // Last price and size, then the day volume, then the string ticks.
      send(conn, wire::Message()
                     .add(1)
                     .add(6)
                     .add(s.req_id)
                     .add(4)
                     .add_cents(s.last_cents)
                     .add_double(size)
                     .add(0));
      send(conn, wire::Message().add(2).add(6).add(s.req_id).add(5).add_double(size));
      send(conn, wire::Message().add(2).add(6).add(s.req_id).add(8).add_double(s.volume));
      send(conn, wire::Message().add(46).add(6).add(s.req_id).add(45).add(now_ms / 1000));
      // Has to equal the number of send() calls above, because the statistics are raised by it.
      int ticks = 4;
      if (s.rt_volume) {
        wire::Message rt;
        std::string value = wire::cents_text(s.last_cents);
        char vw[64];
        // to_chars writes the shortest text that reads back as the same double and adds no
        // terminating zero, so the string below is built from an explicit length.
        const auto res = std::to_chars(vw, vw + sizeof vw, vwap);
        // The fields are price, size, time in milliseconds, day volume, average price and a flag,
        // joined by semicolons; size and volume lose any fraction here.
        value += ";" + std::to_string(static_cast<std::int64_t>(size)) + ";" +
                 std::to_string(now_ms) + ";" +
                 std::to_string(static_cast<std::int64_t>(s.volume)) + ";" +
                 std::string(vw, static_cast<std::size_t>(res.ptr - vw)) + ";false";
        send(conn, rt.add(46).add(6).add(s.req_id).add(48).add(value));
        ++ticks;
      }
      {
        std::lock_guard lock(mu);
        s.record->info.messages_sent += static_cast<std::uint64_t>(ticks);
        s.record->info.last_volume = s.volume;
        if (s.rt_volume) s.record->info.last_vwap = vwap;
        stats.ticks_sent += static_cast<std::uint64_t>(ticks);
      }
      cv.notify_all();
      after_data(conn, s);
      break;
    }
  }
}

void GatewaySim::Impl::send_trade(Conn& conn, Stream& s, std::int64_t cents, double size,
                                  std::string_view exchange) {
  Trade t;
  // With a configured start of 1000 the trades carry 1000, 1001, 1002 and so on, which makes them
  // repeatable; otherwise they carry the current time in seconds.
  t.time = s.next_time != 0 ? s.next_time++ : static_cast<std::int64_t>(std::time(nullptr));
  t.price = static_cast<double>(cents) / 100.0;
  t.size = size;
  t.exchange = std::string(exchange);
  wire::Message m;
  m.add(99).add(s.req_id).add(s.tick_type).add(t.time).add_cents(cents);
  m.add_double(t.size).add(0).add(t.exchange).add("");
  send(conn, m);
  {
    std::lock_guard lock(mu);
    ++s.record->info.messages_sent;
    ++stats.trades_sent;
    // The trade is moved away here, so the message has to be built from it beforehand.
    s.record->trades.push_back(std::move(t));
    // Keeps the newest kMaxTrades trades, while messages_sent goes on counting all of them.
    if (s.record->trades.size() > kMaxTrades) s.record->trades.pop_front();
  }
  cv.notify_all();
  after_data(conn, s);
}

// ---------------------------------------------------------------------------------------------
// Public interface

GatewaySim::GatewaySim(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::make_shared<const Options>(std::move(options));
}

GatewaySim::~GatewaySim() { impl_->stop(); }

void GatewaySim::start() {
  // A non-null context means that the simulator is running, so a second start() does nothing.
  if (impl_->ctx) return;
  impl_->start();
}

void GatewaySim::stop() { impl_->stop(); }

std::uint16_t GatewaySim::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_port;
}

std::vector<RecordedRequest> GatewaySim::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

bool GatewaySim::wait_for(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The predicate runs with mu held, at once and after each notification, so it must not call the
  // simulator's accessors, which would lock it again. The result is the predicate's last value,
  // false after a timeout.
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->records); });
}

Stats GatewaySim::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

bool GatewaySim::wait_for_stats(const std::function<bool(const Stats&)>& pred,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->stats); });
}

std::vector<StreamInfo> GatewaySim::streams() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StreamInfo> out;
  out.reserve(impl_->stream_records.size());
  for (const auto& r : impl_->stream_records) out.push_back(r->info);
  return out;
}

std::optional<DepthBook> GatewaySim::depth_book(std::uint64_t connection,
                                                std::int32_t req_id) const {
  std::lock_guard lock(impl_->mu);
  const auto& recs = impl_->stream_records;
  // Searches from the newest record, because a client may cancel and reuse an id; the older stream
  // with that id stays in the list.
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    const auto& info = (*it)->info;
    if (info.connection == connection && info.req_id == req_id && info.name == "reqMktDepth") {
      return (*it)->book;
    }
  }
  return std::nullopt;
}

std::optional<DepthBook> GatewaySim::last_depth_book() const {
  std::lock_guard lock(impl_->mu);
  const auto& recs = impl_->stream_records;
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    if ((*it)->info.name == "reqMktDepth") return (*it)->book;
  }
  return std::nullopt;
}

std::vector<Trade> GatewaySim::trades(std::uint64_t connection, std::int32_t req_id) const {
  std::lock_guard lock(impl_->mu);
  const auto& recs = impl_->stream_records;
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    const auto& info = (*it)->info;
    if (info.connection == connection && info.req_id == req_id &&
        info.name == "reqTickByTickData") {
      // Copies the deque under the lock. An unknown stream and one without trades both give an
      // empty vector.
      return {(*it)->trades.begin(), (*it)->trades.end()};
    }
  }
  return {};
}

Options GatewaySim::options() const { return *impl_->options(); }

void GatewaySim::set_options(Options options) {
  std::lock_guard lock(impl_->mu);
  // The listener is bound already, so the address stays as it was whatever the caller passes in.
  options.host = impl_->opts->host;
  options.port = impl_->opts->port;
  impl_->opts = std::make_shared<const Options>(std::move(options));
}

void GatewaySim::update_options(const std::function<void(Options&)>& change) {
  std::lock_guard lock(impl_->mu);
  Options next = *impl_->opts;
  // Works on a copy with mu held, so two concurrent updates cannot lose each other's change, and
  // an exception leaves the old options in place. The callback must not call the simulator's own
  // methods that lock.
  change(next);
  next.host = impl_->opts->host;
  next.port = impl_->opts->port;
  impl_->opts = std::make_shared<const Options>(std::move(next));
}

void GatewaySim::drop_connections() {
  auto impl = impl_;
  if (!impl->ctx) return;
  // Shared with the posted handler, so the promise still exists if the handler runs after the wait
  // below has given up.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(*impl->ctx, [impl, done] {
    for (auto& [id, weak] : impl->live) {
      if (auto conn = weak.lock(); conn && !conn->closed) {
        // close() does not remove the entry from live; the reader does that later in finish(), so
        // this loop's iterator stays valid.
        impl->close(*conn);
        impl->update([](Stats& s) { ++s.drops; });
      }
    }
    done->set_value();
  });
  // Bounded: the io thread never blocks, so the post runs promptly unless the server stopped.
  fut.wait_for(std::chrono::seconds(5));
}

void GatewaySim::broadcast_error(int id, int code, const std::string& text) {
  auto impl = impl_;
  if (!impl->ctx) return;
  // Returns without waiting; the text is copied into the handler because the caller's string may
  // be gone by the time it runs.
  asio::post(*impl->ctx, [impl, id, code, text] {
    for (auto& [cid, weak] : impl->live) {
      auto conn = weak.lock();
      if (!conn || !conn->greeted) continue;
      impl->send_error(*conn, id, code, text);
      // This code also ends the connection's streams, so data flows again only after the client
      // has sent new requests, for which it may reuse the ids.
      if (code == 1101) {
        for (auto& s : conn->streams) {
          if (s->active) impl->stop_stream(*s);
        }
        conn->streams.clear();
      }
    }
  });
}

std::optional<std::pair<std::string, std::pair<int, std::string>>> parse_request_error(
    const std::string& form) {
  const std::size_t eq = form.find('=');
  // "reqMktDepth=309:too many: 3" gives the name, 309 and "too many: 3", since the first colon
  // after the sign ends the code. An empty name or code is rejected, an empty text is accepted.
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  const std::size_t colon = form.find(':', eq + 1);
  if (colon == std::string::npos) return std::nullopt;
  const auto code = wire::parse_int32(std::string_view(form).substr(eq + 1, colon - eq - 1));
  if (!code || colon == eq + 1) return std::nullopt;
  return std::pair{form.substr(0, eq), std::pair{static_cast<int>(*code), form.substr(colon + 1)}};
}

}  // namespace depthscope::gateway_sim
