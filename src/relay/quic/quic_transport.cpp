/*
 * Implements the awaitable calls on a connection and its streams on top of the driver's shared
 * state. The waiting calls follow one pattern: look at the state, return a result or the reason
 * there can be none, else sleep on a Waiter and look again, since a wake only says that something
 * may have changed. Each such coroutine holds its own reference to the Impl, so the handle may go
 * away while it waits. connect makes the Impl and hands out a Connection only once the handshake
 * has reached Open; dropping that Connection closes it.
 */
#include "relay/quic/quic_transport.hpp"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "relay/quic/quic_driver.hpp"

namespace depthscope::quic_transport {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

using ConnImpl = Connection::Impl;

// An IPv6 address contains colons itself, so brackets set it apart from the port.
std::string endpoint_text(const udp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// ---- Stream ----------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves the source without an Impl. discard_input and stop allow for that; id and the read
// and write calls need a live one.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
// The stream is released when the last reference to its Impl goes, so a read or write still
// waiting puts the release off until it ends.
Stream::~Stream() = default;

std::int64_t Stream::id() const { return impl_->st->id; }

namespace {

// Why a stream's bytes can no longer be read, if so.
std::optional<std::string> receive_error(const StreamState& st) {
  const quic_buffers::StreamReceive& rx = st.rx;
  // Our own stop is tested before the reset, because a peer normally answers STOP_SENDING with
  // RESET_STREAM and the caller should see the first cause.
  if (rx.stopped() || rx.discarding()) return "the stream was stopped";
  // A refused stream is then reset by the peer too (its answer to STOP_SENDING); the refusal is
  // the reason.
  if (rx.refused()) return "stream refused: it sent more than the receive buffers hold";
  if (rx.was_reset()) {
    return "stream reset by the peer (application error " + std::to_string(rx.reset_code()) + ")";
  }
  return std::nullopt;
}

}  // namespace

// Completes when the bytes (and the FIN, if asked for) have been put into packets, not when the
// peer has acknowledged them. Giving up the wait does not take the bytes back: they are queued
// already.
asio::awaitable<core::Result<void>> Stream::write_all(std::span<const std::uint8_t> data,
                                                      bool fin) {
  // This copy lives in the coroutine frame and keeps `c` and `st` valid across the waits.
  const std::shared_ptr<Impl> impl = impl_;
  ConnImpl& c = *impl->conn;
  StreamState& st = *impl->st;
  if (!st.local && !st.bidi) co_return core::fail("cannot write to a stream the peer opened");
  if (c.state == ConnImpl::State::Closed) co_return core::fail(c.close_reason);
  if (st.write_error) co_return core::fail(*st.write_error);
  if (st.fin_requested) co_return core::fail("the stream's write side is already finished");
  if (!data.empty()) {
    // The bytes are copied because ngtcp2 may need them again for a retransmission; on_acked drops
    // the chunk later. With send_total at 300, a write of 100 bytes makes a chunk at offset 300
    // and raises send_total to 400, which becomes the target below.
    st.chunks.push_back(SendChunk{st.send_total, {data.begin(), data.end()}});
    st.send_total += data.size();
  }
  // Cannot undo an earlier FIN, since a finished write side was turned away above.
  st.fin_requested = fin;
  c.streams.queue_send(impl->st);
  // Writes at once, so when flow control and congestion allow, the loop below finishes without
  // waiting.
  c.write_pending();
  // Fixed here so that bytes queued by a later call do not lengthen this wait.
  const std::uint64_t target = st.send_total;
  for (;;) {
    if (st.write_error) co_return core::fail(*st.write_error);
    // Tested before the closed state: a write whose bytes all went out succeeds even if the
    // connection has closed since.
    if (st.send_written >= target && (!fin || st.fin_written)) co_return core::ok();
    if (c.state == ConnImpl::State::Closed) co_return core::fail(c.close_reason);
    co_await wait_on(c.ex, st.writer);
  }
}

asio::awaitable<core::Result<void>> Stream::read_exact(std::span<std::uint8_t> out) {
  const std::shared_ptr<Impl> impl = impl_;
  ConnImpl& c = *impl->conn;
  StreamState& st = *impl->st;
  const std::size_t want = out.size();
  // Up to the stream's buffer limit the bytes are taken only once all are there, so a cancelled
  // read loses nothing; a longer read has to take them as it goes (the stream could hold no
  // more).
  quic_buffers::Budget& budget = c.streams.budget();
  // Say the limit is 64 bytes and 40 have arrived. A read of 50 waits with the 40 left in the
  // buffer. A read of 100 takes the 40 now and then needs 60 more; if it is cancelled in between,
  // those 40 are lost to the next read.
  const bool whole = want <= budget.limits().stream_bytes;
  std::size_t got = 0;
  for (;;) {
    if (auto error = receive_error(st)) co_return core::fail(std::move(*error));
    const std::size_t avail = st.rx.available();
    const std::size_t need = want - got;
    // An empty `out` also passes here (0 >= 0) and returns success without waiting, unless the
    // stream already has a receive error.
    if (avail >= need || (!whole && avail > 0)) {
      got += st.rx.read(budget, out.subspan(got, std::min(avail, need)));
      if (got == want) co_return core::ok();
      continue;
    }
    // No more can come, so a short read fails. With 10 bytes buffered and 16 wanted the text says
    // "10 of 16", and the 10 stay in the buffer for another read.
    if (st.rx.fin()) {
      co_return core::fail("stream ended after " + std::to_string(got + avail) + " of " +
                           std::to_string(want) + " bytes");
    }
    // Comes after the buffer has been looked at, so bytes that arrived before the close can still
    // be read.
    if (c.state == ConnImpl::State::Closed) co_return core::fail(c.close_reason);
    if (st.quic_closed) co_return core::fail("the stream was closed");
    // Lives for one pass of the loop, so the count drops again on a wake and also when a cancelled
    // wait throws. Without it, a reader paused by a full datagram queue could leave this read
    // waiting for bytes still in the socket.
    ConnImpl::StreamWait waiting(c);
    co_await wait_on(c.ex, st.reader);
  }
}

// Returns as soon as any bytes are there. A result of 0 marks the end of the stream, unless `out`
// was empty, which gives 0 as well.
asio::awaitable<core::Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
  const std::shared_ptr<Impl> impl = impl_;
  ConnImpl& c = *impl->conn;
  StreamState& st = *impl->st;
  for (;;) {
    if (auto error = receive_error(st)) co_return core::fail(std::move(*error));
    if (st.rx.available() > 0 && !out.empty()) co_return st.rx.read(c.streams.budget(), out);
    if (st.rx.fin() || out.empty()) co_return std::size_t{0};
    if (c.state == ConnImpl::State::Closed) co_return core::fail(c.close_reason);
    if (st.quic_closed) co_return core::fail("the stream was closed");
    ConnImpl::StreamWait waiting(c);
    co_await wait_on(c.ex, st.reader);
  }
}

// Works on the receive side alone and, unlike stop, does not go through the driver. The wake lets
// a waiting read run again and fail with "the stream was stopped".
void Stream::discard_input() noexcept {
  if (!impl_) return;
  impl_->st->rx.discard(impl_->conn->streams.budget());
  impl_->st->reader.wake();
}

void Stream::stop(std::uint64_t app_error_code) noexcept {
  if (!impl_) return;
  try {
    impl_->conn->stop_reading(*impl_->st, app_error_code);
  } catch (...) {
    // Only a failed post of the flush can throw; the next read or timer writes the frame.
  }
}

// ---- Connection ------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The source is left without an Impl, which makes its destructor's close do nothing.
Connection::Connection(Connection&&) noexcept = default;
namespace {

// What a connection dropped while open tells the peer, so that the peer can let it go at once
// instead of at its idle timeout.
constexpr std::uint64_t kDroppedCode = 1;
constexpr std::string_view kDroppedReason = "connection dropped";

}  // namespace

// The old connection is closed explicitly because its read and timer loops hold references of
// their own, so replacing impl_ would not end it. The self check keeps an assignment to itself
// from closing a live connection.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close(kDroppedCode, kDroppedReason);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Connection::~Connection() { close(kDroppedCode, kDroppedReason); }

std::string Connection::peer_text() const { return endpoint_text(impl_->udp.remote()); }

// Opening takes a stream id locally and sends no data. When the peer's stream limit is used up the
// call waits instead of failing, and tries again after each wake.
asio::awaitable<core::Result<Stream>> Connection::open_bidi_stream() {
  const std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    if (impl->state == Impl::State::Closed) co_return core::fail(impl->close_reason);
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(impl->conn, &id, nullptr);
    if (rv == 0) {
      co_return Stream(std::make_shared<Stream::Impl>(impl, impl->streams.add_local(id)));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return core::fail(std::string("cannot open a stream: ") + ngtcp2_strerror(rv));
    }
    co_await wait_on(impl->ex, impl->bidi_waiter);
  }
}

// Queued datagrams are handed out before the close is reported, so those that arrived earlier are
// not lost. The bytes are copied, so the result does not depend on the queue.
asio::awaitable<core::Result<std::vector<std::uint8_t>>> Connection::next_datagram() {
  const std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    if (const auto d = impl->take_datagram()) {
      co_return std::vector<std::uint8_t>(d->begin(), d->end());
    }
    if (impl->state == Impl::State::Closed) co_return core::fail(impl->close_reason);
    co_await wait_on(impl->ex, impl->arrivals.datagram_waiter);
  }
}

// The form that does not wait, meant to be called until it returns nothing. It takes through the
// Impl so that a paused reader is woken when the queue falls below its mark.
std::optional<std::span<const std::uint8_t>> Connection::take_datagram() {
  if (!impl_) return std::nullopt;
  return impl_->take_datagram();
}

// The returned Stream now owns the release: dropping it retires the stream and, while the
// connection is up, lets the peer open another one.
std::optional<Stream> Connection::take_uni_stream() {
  if (!impl_) return std::nullopt;
  std::shared_ptr<StreamState> st = impl_->streams.take_uni();
  if (!st) return std::nullopt;
  return Stream(std::make_shared<Stream::Impl>(impl_, std::move(st)));
}

// No value means the connection has not closed, which includes the time of the handshake.
std::optional<std::string> Connection::close_reason() const {
  if (!impl_) return std::string("connection dropped");
  if (impl_->state != Impl::State::Closed) return std::nullopt;
  return impl_->close_reason;
}

// Replaces the earlier hook; an empty function turns it off. The hook rings once for a batch of
// packets and not for what was queued before it was set, so the caller should take what is there
// after setting it, and take until nothing is left on each ring.
void Connection::on_arrival(std::function<void()> notify) {
  if (impl_) impl_->arrivals.notify = std::move(notify);
}

asio::awaitable<core::Result<Stream>> Connection::accept_uni_stream() {
  const std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    if (std::shared_ptr<StreamState> st = impl->streams.take_uni()) {
      co_return Stream(std::make_shared<Stream::Impl>(impl, std::move(st)));
    }
    if (impl->state == Impl::State::Closed) co_return core::fail(impl->close_reason);
    co_await wait_on(impl->ex, impl->arrivals.uni_waiter);
  }
}

// May be called on a moved-from connection, and does not throw, as the destructor relies on it.
void Connection::close(std::uint64_t app_error_code, std::string_view reason) noexcept {
  if (!impl_) return;
  try {
    impl_->close_app(app_error_code, reason);
  } catch (...) {
    // Even when the orderly close fails, the state has to read Closed, so that later calls fail
    // and the stream table stops sending and giving credit.
    impl_->state = Impl::State::Closed;
    impl_->streams.on_connection_closed();
  }
}

// The connection runs on the executor of the coroutine that awaits this call, so that executor has
// to be the strand its other users run on.
asio::awaitable<core::Result<Connection>> connect(udp::endpoint remote, std::string server_name,
                                                  ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Connection::Impl>(ex, std::move(config));
  try {
    if (auto started = impl->start(remote, std::move(server_name)); !started) {
      // No close frame is passed, so the peer is not told; this ends what start had already set
      // going. The error is returned to the caller from `started`, which is why terminate gets it
      // first.
      impl->terminate(started.error(), nullptr);
      co_return std::move(started).failure();
    }
    // The state is read before the first wait, so a change made while start ran is not missed.
    for (;;) {
      if (impl->state == Connection::Impl::State::Open) co_return Connection(impl);
      if (impl->state == Connection::Impl::State::Closed) {
        co_return core::fail(impl->close_reason);
      }
      co_await wait_on(impl->ex, impl->handshake_waiter);
    }
  } catch (...) {
    // Cancelled (the session is shutting down) or out of memory: the relay is told with a
    // CONNECTION_CLOSE (ngtcp2 sends it in the handshake's own packets when the handshake is
    // not done), so that it does not keep the half-made connection until its idle timeout.
    impl->close_app(0, "connect cancelled");
    // No Connection exists yet whose destructor could close, which is why the close is made here
    // before the exception goes on to the caller.
    throw;
  }
}

}  // namespace depthscope::quic_transport
