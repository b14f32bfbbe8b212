// libFuzzer target for the QUIC receive buffers: the input is a script of byte events on a few
// streams and the datagram queue (data at an offset, mostly the next one, FIN, resets, reads,
// the application stopping or discarding a stream, datagrams pushed and taken). Checked after
// every event: each stream hands out its bytes in order and exactly once (against a model of
// what it was sent), no stream and not all streams together ever hold more than their limits,
// the budget equals the bytes held, every byte handed in is credited to the connection exactly
// once, a stream is credited only for bytes it keeps (or drops while discarding) before its FIN,
// and the datagram queue keeps to its bounds, hands out in order and counts what it drops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

#include "relay/quic/quic_buffers.hpp"

namespace {

using namespace depthscope::quic_buffers;

constexpr int kStreams = 4;
constexpr int kMaxEvents = 160;

// Reads the script: one byte at a time, zeros once it is used up.
struct Script {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool done() const { return pos >= size; }
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
  std::size_t number(std::size_t max) {
    const std::size_t v = (std::size_t{byte()} << 8) | byte();
    return max == 0 ? 0 : v % (max + 1);
  }
};

// The byte at `offset` of stream `id` (so the model needs no copy of what was sent).
std::uint8_t content(int id, std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 131 + static_cast<std::uint64_t>(id) * 17) >> 1);
}

struct Model {
  StreamReceive rx;
  std::uint64_t read = 0;      // bytes handed to the application
  std::uint64_t credited = 0;  // stream credit given
  std::uint64_t accepted = 0;  // bytes the stream kept or drained, before its FIN
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script s{data, size};
  Limits limits;
  limits.stream_bytes = 1 + s.number(1000);
  limits.total_bytes = 1 + s.number(2000);
  Budget budget(limits);
  Model streams[kStreams];
  std::uint64_t handed_in = 0;
  std::uint64_t connection_credit = 0;

  const std::size_t max_count = 1 + s.number(64);
  const std::size_t max_bytes = s.number(1000);
  DatagramQueue queue(max_count, max_bytes);
  std::deque<std::size_t> queued;  // sizes of the datagrams the model expects, oldest first
  std::uint64_t pushed = 0;
  std::uint64_t expected_dropped = 0;
  std::uint64_t next_taken = 0;  // the first byte of each datagram is its number mod 256
  std::deque<std::uint64_t> queued_ids;
  std::vector<std::uint8_t> buf;

  // A bounded number of events keeps each input quick; the limits above are small enough to be
  // reached within them.
  for (int event = 0; event < kMaxEvents && !s.done(); ++event) {
    const std::uint8_t op = s.byte();
    Model& m = streams[op % kStreams];
    const int id = op % kStreams;
    switch ((op >> 2) % 8) {
      case 0:
      case 1: {  // data, usually at the next offset
        const std::size_t n = s.number(300);
        std::uint64_t offset = m.rx.received();
        const std::uint8_t shift = s.byte();
        if (shift > 250) offset += shift - 250;  // now and then a gap or a wrong offset
        const bool fin = (s.byte() & 7) == 0;
        buf.resize(n);
        for (std::size_t i = 0; i < n; ++i) buf[i] = content(id, offset + i);
        const bool fin_before = m.rx.fin();
        const bool keeping = !m.rx.dropping();
        const std::size_t held_before = m.rx.available();
        const Credit c = m.rx.on_data(budget, offset, buf, fin);
        handed_in += n;
        connection_credit += c.connection;
        m.credited += c.stream;
        check(c.connection == n);
        if (c.stream > 0) {
          check(!m.rx.fin() && !fin_before);
          check(c.stream == n);
          m.accepted += n;
        }
        if (keeping && !m.rx.dropping()) check(m.rx.available() == held_before + n);
        if (c.stop_sending) check(m.rx.refused() && !fin_before);
        break;
      }
      case 2: {  // read
        const std::size_t n = s.number(500);
        buf.resize(n);
        const std::size_t held = m.rx.available();
        const std::size_t got = m.rx.read(budget, buf);
        check(got == std::min(held, n));
        for (std::size_t i = 0; i < got; ++i) check(buf[i] == content(id, m.read + i));
        m.read += got;
        break;
      }
      case 3:
        m.rx.on_reset(budget, s.byte());
        check(m.rx.available() == 0);
        break;
      case 4: {
        const bool was = m.rx.stopped();
        const Credit c = m.rx.stop(budget);
        check(c.connection == 0 && c.stream == 0);
        if (was) check(!c.stop_sending);
        check(m.rx.available() == 0);
        break;
      }
      case 5:
        m.rx.discard(budget);
        check(m.rx.available() == 0);
        break;
      case 6: {  // datagram in
        const std::size_t n = s.number(300);
        buf.assign(n, static_cast<std::uint8_t>(pushed));
        queue.push(buf);
        if (n > max_bytes) {
          ++expected_dropped;
        } else {
          queued.push_back(n);
          queued_ids.push_back(pushed);
          std::size_t bytes = 0;
          for (const std::size_t q : queued) bytes += q;
          while (queued.size() > max_count || bytes > max_bytes) {
            bytes -= queued.front();
            queued.pop_front();
            queued_ids.pop_front();
            ++expected_dropped;
          }
        }
        ++pushed;
        break;
      }
      case 7: {  // datagram out
        const auto d = queue.take();
        check(d.has_value() == !queued.empty());
        if (d) {
          check(d->size() == queued.front());
          for (const std::uint8_t b : *d) check(b == static_cast<std::uint8_t>(queued_ids.front()));
          check(queued_ids.front() >= next_taken);
          next_taken = queued_ids.front() + 1;
          queued.pop_front();
          queued_ids.pop_front();
        }
        break;
      }
    }
    // Properties that hold after every event.
    std::size_t held = 0;
    for (const Model& sm : streams) {
      check(sm.rx.available() <= limits.stream_bytes);
      if (sm.rx.dropping()) {
        check(sm.rx.available() == 0);
      } else {
        check(sm.read + sm.rx.available() == sm.rx.received());
      }
      check(sm.credited == sm.accepted);
      held += sm.rx.available();
    }
    check(held == budget.used() && held <= limits.total_bytes);
    check(connection_credit == handed_in);
    check(queue.count() == queued.size() && queue.count() <= queue.max_count());
    check(queue.bytes() <= queue.max_bytes() && queue.dropped() == expected_dropped);
  }
  return 0;
}
