/*
 * Plays the relay's side of a connection: control lines move it from authentication to
 * subscription to streaming, and market messages then go out on streams or in datagrams, with
 * scripted faults between them. stream_data only collects lines and queues answers, because it
 * runs inside ngtcp2's read; flush does the writing afterwards. pump fills outbox_ while there is
 * room, and flush moves its head into packets. Stream items pass from outbox_ to streams_, where
 * their bytes stay until the stream closes, while datagrams leave the queue as soon as a packet
 * takes them. outbox_bytes_ and stream_bytes_ must follow these moves, since together they limit
 * production.
 */
#include "quic_script.hpp"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

namespace depthscope::relay_sim {

namespace {

constexpr std::size_t kMaxLine = 4096;             // bytes of one control line before its LF
constexpr std::size_t kMaxLinesRecorded = 16;      // control lines per connection in the counters
constexpr std::size_t kMaxSymbol = 64;             // longer symbols are not subscribed
constexpr std::size_t kMaxDatagramPayload = 1000;  // larger envelopes go on streams
// Encoded data queued or kept for retransmission per connection before production pauses.
constexpr std::size_t kOutboxLimit = 256 * 1024;
constexpr std::size_t kOversizedBody = 64 * 1024;  // bytes an oversized stream really carries
constexpr std::uint64_t kOversizedDefault = 2'000'000;
constexpr std::size_t kControlFloodDefault = 600'000;
constexpr std::uint64_t kConcurrentDefault = 3;
constexpr std::uint64_t kMaxConcurrent = 16;
constexpr std::size_t kConcurrentText = 999'000;  // an envelope within the client's 1,000,000
// Bytes kept back at the end of a held stream.
constexpr std::size_t kHeldTail = 16;
// Datagrams sent past the held stream when the fault gives no amount.
constexpr std::uint64_t kHeldFloodDefault = 2500;
// How long the tail still waits after the last of those datagrams.
constexpr std::chrono::milliseconds kHeldFor{300};
constexpr std::size_t kMaxControlFlood = 64u << 20;
constexpr std::uint64_t kAppErrorAuth = 0x1;  // a refused client that did not close in time
constexpr auto kRefusedGrace = std::chrono::seconds(10);
// A MessagePack array: never a valid envelope.
constexpr std::uint8_t kBadEnvelope[] = {0x93, 0x01, 0x02, 0x03};
constexpr std::string_view kOkLine = "{\"status\":\"ok\"}";
constexpr std::string_view kRefusedLine = "{\"status\":\"error\",\"message\":\"invalid api key\"}";

// With after 10 and every 5 a fault is due at 10, 15 and 20 messages; with every 0 it is due at 10
// alone.
bool fault_due(const QuicFault& f, std::uint64_t sent) {
  if (sent == f.after) return true;
  return f.every > 0 && sent > f.after && (sent - f.after) % f.every == 0;
}

// Highest byte first: 1000 is written as 00 00 03 e8.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

}  // namespace

// ---- the endpoint's hooks ------------------------------------------------------------------

void RelayConn::handshake_completed(const ngtcp2_transport_params* remote) {
  // A DATAGRAM frame adds at most 9 bytes of type and length to its payload.
  datagrams_ok_ = remote != nullptr && remote->max_datagram_frame_size >= kMaxDatagramPayload + 9;
}

// ngtcp2 refers to stream bytes without copying them, so they are freed only now, when it is done
// with the stream. This also makes room for pump. A held stream that closes early gives up its
// hold, so that it cannot block what follows.
void RelayConn::stream_closed(std::int64_t stream_id) {
  const auto it = streams_.find(stream_id);
  if (it != streams_.end()) {
    stream_bytes_ -= it->second.size();
    streams_.erase(it);
  }
  std::erase_if(writing_, [&](const Writing& w) { return w.id == stream_id; });
  if (held_ && held_->id == stream_id) held_.reset();
  if (stream_id == ctl_id_) ctl_done_ = true;
}

int RelayConn::stream_data(std::int64_t stream_id, const std::uint8_t* data, std::size_t len) {
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  // The first bidirectional stream with data becomes the control stream; data on others is
  // ignored.
  if (ctl_id_ < 0) ctl_id_ = stream_id;
  if (stream_id != ctl_id_ || line_too_long_) return 0;
  try {
    // A line may arrive in pieces, so line_ keeps the unfinished part between calls, and one call
    // may complete several lines.
    for (std::size_t i = 0; i < len; ++i) {
      const char c = static_cast<char>(data[i]);
      if (c == '\n') {
        handle_line(std::move(line_));
        line_.clear();
        continue;
      }
      // A line of exactly 4096 bytes still passes; one more byte before the LF does not.
      if (line_.size() >= kMaxLine) {
        line_too_long_ = true;  // the connection is closed after this packet
        line_.clear();
        return 0;
      }
      line_.push_back(c);
    }
  } catch (const std::exception&) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

void RelayConn::packets_read() {
  if (line_too_long_) {
    close_app(kAppErrorProtocol, "control line too long");
    return;
  }
  flush();
}

void RelayConn::on_app_timer() {
  if (dead_) return;
  // In this phase the timer can only mean the end of the grace period, since nothing is produced
  // that would set it for pacing or a held tail.
  if (phase_ == Phase::Refused) {
    close_app(kAppErrorAuth, "auth failed");
    return;
  }
  flush();
}

// ---- control lines -------------------------------------------------------------------------

void RelayConn::handle_line(std::string line) {
  if (lines_seen_ < kMaxLinesRecorded) {
    ++lines_seen_;
    server_.update([&](QuicStats& s) { push_bounded(s.lines, line); });
  }
  // Parsing without exceptions: a bad line gives a discarded value, for which text_of returns
  // nothing.
  const auto json = nlohmann::json::parse(line, nullptr, false);
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!json.is_object()) return std::nullopt;
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The first line decides, even one that is not JSON: it counts as an attempt without a key,
  // which passes only if no key is required and no refusal is scripted.
  if (phase_ == Phase::Auth) {
    // The script is copied here, so a later set_script does not change what this connection plays.
    script_ = server_.current_script();
    std::optional<std::string> key;
    if (text_of("action") == "auth") key = text_of("api_key");
    const std::optional<std::string> required =
        server_.cfg.api_key ? server_.cfg.api_key() : std::nullopt;
    const auto forced = std::find_if(script_.faults.begin(), script_.faults.end(), [](auto& f) {
      return f.kind == QuicFault::Kind::AuthRefused;
    });
    // A scripted refusal applies even to the right key. A missing key differs from a required one
    // and is refused.
    const bool refuse = forced != script_.faults.end() || (required && key != required);
    server_.update([&](QuicStats& s) {
      push_bounded(s.keys_seen, key);
      if (refuse) ++s.refused;
    });
    if (refuse) {
      const std::string answer = forced != script_.faults.end() && !forced->payload.empty()
                                     ? forced->payload
                                     : std::string(kRefusedLine);
      ctl_out_.push_back(answer + "\n");
      // flush ends the stream together with the last queued chunk.
      ctl_fin_ = true;
      phase_ = Phase::Refused;
      // The client is expected to close; a client that stays is closed after a grace period.
      arm_app_timer(std::chrono::steady_clock::now() + kRefusedGrace);
      return;
    }
    ctl_out_.push_back(std::string(kOkLine) + "\n");
    for (const auto& f : script_.faults) {
      if (f.kind != QuicFault::Kind::ControlFlood) continue;
      // No amount means 600,000 bytes, and larger amounts stop at 64 MiB. The chunk holds no LF,
      // so the client sees one line without an end after the ok line.
      const std::size_t n =
          f.amount > 0 ? std::min<std::uint64_t>(f.amount, kMaxControlFlood) : kControlFloodDefault;
      ctl_out_.push_back(std::string(n, 'z'));
    }
    phase_ = Phase::Subscribe;
    return;
  }
  if (phase_ != Phase::Subscribe) return;
  const auto symbol = text_of("symbol");
  // An unusable request is ignored and the phase stays, so a later line can still subscribe. A
  // symbol of 64 bytes is accepted, one of 65 is not.
  if (text_of("action") != "subscribe" || !symbol || symbol->empty() ||
      symbol->size() > kMaxSymbol) {
    return;
  }
  market_.emplace(*symbol, server_.cfg.seed, server_.cfg.market);
  // The zero point of the schedule that pump computes.
  start_ = std::chrono::steady_clock::now();
  phase_ = Phase::Streaming;
  // Loss begins with the subscription. Amounts above 100 count as 100, and the last such fault in
  // the script decides.
  for (const auto& f : script_.faults) {
    if (f.kind == QuicFault::Kind::Loss)
      set_loss_percent(static_cast<unsigned>(std::min<std::uint64_t>(f.amount, 100)));
  }
  server_.update([&](QuicStats& s) { push_bounded(s.symbols, *symbol); });
}

// ---- the outbox and the faults ------------------------------------------------------------

void RelayConn::enqueue(Item item) {
  // The size is taken before the item is moved away.
  outbox_bytes_ += item.bytes.size();
  outbox_.push_back(std::move(item));
}

void RelayConn::enqueue_envelope(l2_types::L2Message message, std::optional<QuicPath> forced) {
  // Must be determined before the message is moved into the envelope below.
  const bool state = std::holds_alternative<l2_types::Snapshot>(message) ||
                     std::holds_alternative<l2_types::ContractInfo>(message);
  frame_.clear();
  l2_types::encode_envelope(l2_types::L2Envelope{seq_, std::move(message)}, frame_);
  bool on_stream;
  if (forced) {
    on_stream = *forced == QuicPath::Stream;
  } else {
    // Snapshots and contract information go on streams. Of the rest, with stream_every 5, the
    // sequence numbers 5, 10 and 15 do too, and the others become datagrams.
    on_stream = state || (script_.stream_every > 0 && seq_ % script_.stream_every == 0);
  }
  // Overrides even a forced datagram, because the envelope would not fit or the client takes none.
  if (frame_.size() > kMaxDatagramPayload || !datagrams_ok_) on_stream = true;
  Item item;
  if (on_stream) {
    item.path = QuicPath::Stream;
    item.kind = "stream";
    item.bytes.reserve(4 + frame_.size());
    // A stream starts with the length of its envelope: 300 bytes give the prefix 00 00 01 2c and
    // 304 bytes in all. A datagram marks its own end and has no prefix.
    put_be32(item.bytes, static_cast<std::uint32_t>(frame_.size()));
    item.bytes.insert(item.bytes.end(), frame_.begin(), frame_.end());
  } else {
    item.path = QuicPath::Datagram;
    item.kind = "datagram";
    item.bytes = frame_;
  }
  enqueue(std::move(item));
  // Two counters, because they can drift apart: SkipSeq moves only the sequence number, while
  // sent_ drives pacing, fault positions and stop limits.
  ++seq_;
  ++sent_;
}

// Places the faults due after `sent_` messages; false when the connection is to close.
bool RelayConn::apply_faults() {
  // Faults run in script order. HeldStreamTail raises sent_ itself, so faults listed after it are
  // compared with the larger count. The other items placed here do not raise it.
  for (const QuicFault& f : script_.faults) {
    if (!fault_due(f, sent_)) continue;
    switch (f.kind) {
      case QuicFault::Kind::BadDatagram: {
        Item item;
        item.bytes.assign(std::begin(kBadEnvelope), std::end(kBadEnvelope));
        item.kind = "bad_datagram";
        // For a client without datagrams the fault is left out, not moved to a stream.
        if (!datagrams_ok_) break;
        enqueue(std::move(item));
        break;
      }
      case QuicFault::Kind::BadStream: {
        Item item{QuicPath::Stream, {}, "bad_stream"};
        // The prefix is right and only the body is bad, so the client fails in decoding, not in
        // framing.
        put_be32(item.bytes, sizeof kBadEnvelope);
        item.bytes.insert(item.bytes.end(), std::begin(kBadEnvelope), std::end(kBadEnvelope));
        enqueue(std::move(item));
        break;
      }
      case QuicFault::Kind::OversizedStream: {
        const std::uint64_t declared = f.amount > 0 ? f.amount : kOversizedDefault;
        Item item{QuicPath::Stream, {}, "oversized_stream"};
        put_be32(item.bytes,
                 static_cast<std::uint32_t>(std::min<std::uint64_t>(declared, UINT32_MAX)));
        // With the default the prefix claims 2,000,000 bytes while 65,536 follow. A claim of 100
        // is really met with 100. The resize keeps the four prefix bytes already there.
        item.bytes.resize(4 + std::min<std::uint64_t>(declared, kOversizedBody), 0xc0);
        enqueue(std::move(item));
        break;
      }
      case QuicFault::Kind::TruncatedStream: {
        frame_.clear();
        l2_types::encode_envelope(
            l2_types::L2Envelope{seq_, l2_types::DepthStatus{market_->symbol(), "truncated"}},
            frame_);
        Item item{QuicPath::Stream, {}, "truncated_stream"};
        put_be32(item.bytes, static_cast<std::uint32_t>(frame_.size()));
        // The prefix gives the full length but half of the body follows: a frame of 40 bytes
        // announces 40 and ends after 20. seq_ is not advanced, so the next whole envelope carries
        // the same number.
        item.bytes.insert(item.bytes.end(), frame_.begin(),
                          frame_.begin() + static_cast<std::ptrdiff_t>(frame_.size() / 2));
        enqueue(std::move(item));
        break;
      }
      case QuicFault::Kind::ConcurrentStreams: {
        // No amount means 3 streams, and 16 is the most. They share one sequence number and differ
        // in their filler letter. At almost 1 MB each they overshoot kOutboxLimit, and pump then
        // pauses until they have drained.
        const std::uint64_t n = std::clamp<std::uint64_t>(
            f.amount > 0 ? f.amount : kConcurrentDefault, 1, kMaxConcurrent);
        for (std::uint64_t i = 0; i < n; ++i) {
          frame_.clear();
          l2_types::encode_envelope(
              l2_types::L2Envelope{
                  seq_, l2_types::DepthStatus{market_->symbol(),
                                              std::string(kConcurrentText,
                                                          static_cast<char>('a' + i % 26))}},
              frame_);
          Item item{QuicPath::Stream, {}, "concurrent_stream"};
          // Lets open_streams open the whole run together, so that their packets interleave.
          item.group = true;
          put_be32(item.bytes, static_cast<std::uint32_t>(frame_.size()));
          item.bytes.insert(item.bytes.end(), frame_.begin(), frame_.end());
          enqueue(std::move(item));
        }
        break;
      }
      case QuicFault::Kind::HeldStreamTail: {
        const std::uint64_t flood = f.amount > 0 ? f.amount : kHeldFloodDefault;
        enqueue_envelope(market_->next(), QuicPath::Stream);
        // Marks the envelope just queued; open_streams turns the mark into held_ when the stream
        // opens. The messages after it are ordinary ones that count in seq_ and sent_.
        outbox_.back().held_tail = kHeldTail;
        outbox_.back().flood = flood;
        outbox_.back().hold = kHeldFor;
        for (std::uint64_t i = 0; i < flood; ++i) {
          enqueue_envelope(market_->next(), QuicPath::Datagram);
        }
        break;
      }
      case QuicFault::Kind::SkipSeq:
        // At sequence number 7 an amount of 3 makes the next envelope number 10, and 7 to 9 are
        // never sent.
        seq_ += f.amount;
        break;
      case QuicFault::Kind::Close:
        // Only noted here; flush closes once everything queued earlier has been delivered. The
        // amount is the error code.
        close_pending_.emplace(f.amount, "relay closing");
        return false;
      // Handled elsewhere: refusal and control flood at authentication, loss at subscription, and
      // stall in the endpoint.
      case QuicFault::Kind::AuthRefused:
      case QuicFault::Kind::Stall:
      case QuicFault::Kind::Loss:
      case QuicFault::Kind::ControlFlood:
        break;
    }
  }
  return true;
}

// ---- writing -------------------------------------------------------------------------------

// The next stream to write a packet of, in turn; none when each is blocked or holds back its
// tail.
RelayConn::Writing* RelayConn::next_writing() {
  for (std::size_t k = 0; k < writing_.size(); ++k) {
    // Starts where the last turn stopped: with three streams and next_writing_ 2 the order is 2,
    // 0, 1. The modulo also corrects the index after the list has shrunk.
    const std::size_t at = (next_writing_ + k) % writing_.size();
    Writing& w = writing_[at];
    if (w.blocked) continue;
    // A held stream has no turn once just its tail is left: of 300 bytes with a tail of 16 it
    // rests at offset 284.
    if (held_ && held_->id == w.id && !tail_released() &&
        w.off + held_->tail >= streams_[w.id].size()) {
      continue;
    }
    next_writing_ = (at + 1) % writing_.size();
    return &w;
  }
  return nullptr;
}

// Opens the stream of the outbox's head, and with a group item the group items right behind
// it; false when the client allows no stream now.
bool RelayConn::open_streams() {
  while (!outbox_.empty() && outbox_.front().path == QuicPath::Stream) {
    Item& head = outbox_.front();
    std::int64_t id = -1;
    // Fails when the client's stream limit is reached; the item stays at the head for a later
    // flush.
    if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) break;
    count_sent(head.kind);
    // The bytes change from one account to the other, so their sum stays the same until the stream
    // closes.
    outbox_bytes_ -= head.bytes.size();
    stream_bytes_ += head.bytes.size();
    if (head.held_tail > 0) {
      held_ = Held{id, head.held_tail, head.flood, head.hold, std::nullopt};
      // Without a flood the waiting time starts at once; otherwise it starts when flush has sent
      // the last datagram of it.
      if (head.flood == 0) {
        held_->until = std::chrono::steady_clock::now() + head.hold;
        arm_app_timer(*held_->until);
      }
    }
    // Read before the item is popped, as head is gone after that.
    const bool group = head.group;
    streams_[id] = std::move(head.bytes);
    outbox_.pop_front();
    writing_.push_back(Writing{id, 0, false});
    if (!group || outbox_.empty() || !outbox_.front().group) break;
  }
  return !writing_.empty();
}

bool RelayConn::tail_released() const {
  return !held_ ||
         (held_->flood == 0 && held_->until && std::chrono::steady_clock::now() >= *held_->until);
}

// Datagrams may overtake the held stream (and only it) while its flood is being sent.
bool RelayConn::flooding_past_held() const {
  return held_ && held_->flood > 0 && streams_.size() == 1 && streams_.count(held_->id) == 1;
}

// Produces the messages that are due while the connection's queue has room.
void RelayConn::pump() {
  if (phase_ != Phase::Streaming || close_pending_ || !handshake_done_) return;
  const double rate = server_.cfg.rate;
  // Checked before a message is made, so the last one may go past the limit. Room returns when
  // datagrams are sent and streams close.
  while (outbox_bytes_ + stream_bytes_ < kOutboxLimit) {
    if (script_.stop_after && sent_ >= *script_.stop_after) return;
    // A scripted flood ignores the rate and the faults and ends after its number of messages; the
    // connection stays open.
    if (script_.flood > 0) {
      if (sent_ >= script_.flood) return;
      enqueue_envelope(market_->next_depth(), script_.flood_path);
      continue;
    }
    if (rate > 0) {
      // Counted from the start, not from the last message, so delays do not add up: at a rate of
      // 50, message 100 is due after 2 seconds. A late connection catches up at once, and a rate
      // of 0 sends as fast as there is room.
      const auto due =
          start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(sent_) / rate));
      if (std::chrono::steady_clock::now() < due) {
        arm_app_timer(due);
        return;
      }
    }
    // Faults are placed before the next message, so one with after 10 follows the first ten.
    if (!apply_faults()) return;
    enqueue_envelope(market_->next(), std::nullopt);
  }
}

// Fills packets until nothing is left to send, ngtcp2 allows no more, or the burst limit is
// reached. Control data goes first, then open streams, then the head of the outbox.
void RelayConn::flush() {
  if (dead_ || !open()) return;
  pump();
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t cap = std::min(buf_.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  // The burst ngtcp2 allows, in packets: 14,520 bytes at 1452 each make 10. At least one is tried.
  const std::size_t max_packets =
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / std::max<std::size_t>(cap, 1));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool ctl_blocked = false;
  // Credit may have arrived since the last flush, so each stream gets a new chance.
  for (Writing& w : writing_) w.blocked = false;
  bool more = false;  // a packet is being filled (the library said WRITE_MORE)
  std::size_t packets = 0;
  for (;;) {
    Source what = Source::None;
    Writing* cur = nullptr;
    if (!ctl_done_ && ctl_id_ >= 0 && ctl_idx_ < ctl_out_.size() && !ctl_blocked) {
      what = Source::Control;
    } else if ((cur = next_writing()) != nullptr) {
      what = Source::Stream;
    } else if (writing_.empty() && !outbox_.empty() && handshake_done_ &&
               outbox_.front().path == QuicPath::Stream) {
      // Opening a stream is not allowed while a packet is half built.
      if (!more && open_streams()) {
        cur = next_writing();
        if (cur != nullptr) what = Source::Stream;
      }
    } else if (!outbox_.empty() && handshake_done_ && outbox_.front().path == QuicPath::Datagram &&
               (streams_.empty() || flooding_past_held())) {
      // A datagram waits until every earlier stream has been acknowledged, so that it cannot
      // overtake one (unless a held stream's tail is to be overtaken on purpose).
      what = Source::Datagram;
    }

    ngtcp2_ssize nwrite = 0;
    if (what == Source::Datagram) {
      Item& head = outbox_.front();
      ngtcp2_vec v{head.bytes.data(), head.bytes.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf_.data(), cap, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      // Tells whether the datagram went into the packet, whatever nwrite says. If it did not fit
      // behind earlier content, it stays at the head and is offered again.
      if (accepted != 0) {
        count_sent(head.kind);
        outbox_bytes_ -= head.bytes.size();
        outbox_.pop_front();
        // The last datagram of the flood starts the tail's waiting time, and the timer brings
        // flush back when it is over.
        if (held_ && held_->flood > 0 && --held_->flood == 0) {
          held_->until = std::chrono::steady_clock::now() + held_->hold;
          arm_app_timer(*held_->until);
        }
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        more = true;
        continue;
      }
      if (nwrite < 0) {
        close_liberr(static_cast<int>(nwrite));
        return;
      }
    } else {
      // Without a stream the call still matters: it writes acknowledgements, handshake data and
      // retransmissions, or completes a packet begun before.
      std::int64_t sid = -1;
      ngtcp2_vec v{};
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (what == Source::Control) {
        const std::string& chunk = ctl_out_[ctl_idx_];
        sid = ctl_id_;
        v.base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data())) + ctl_off_;
        v.len = chunk.size() - ctl_off_;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (ctl_fin_ && ctl_idx_ + 1 == ctl_out_.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else if (what == Source::Stream) {
        auto& bytes = streams_[cur->id];
        sid = cur->id;
        v.base = bytes.data() + cur->off;
        v.len = bytes.size() - cur->off;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE | NGTCP2_WRITE_STREAM_FLAG_FIN;
        // Offers the bytes before the tail and no FIN, so the client sees an unfinished stream.
        if (held_ && held_->id == cur->id && !tail_released()) {
          v.len -= std::min(v.len, held_->tail);
          flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        }
      }
      // Stays -1 when no stream data was taken. Data can be taken even when nwrite is WRITE_MORE,
      // so the offsets are updated before the errors are looked at.
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf_.data(), cap, &ndatalen, flags,
                                         sid, sid >= 0 ? &v : nullptr, sid >= 0 ? 1 : 0, ts);
      if (ndatalen >= 0) {
        if (what == Source::Control) {
          ctl_off_ += static_cast<std::size_t>(ndatalen);
          if (ctl_off_ >= ctl_out_[ctl_idx_].size()) {
            ++ctl_idx_;
            ctl_off_ = 0;
          }
        } else if (what == Source::Stream) {
          cur->off += static_cast<std::size_t>(ndatalen);
          if (cur->off == streams_[cur->id].size()) {  // all of it, and FIN
            const std::int64_t done = cur->id;
            // Leaves only the list of streams being written; the bytes stay in streams_ for
            // retransmission. Erasing makes cur invalid.
            std::erase_if(writing_, [&](const Writing& w) { return w.id == done; });
            cur = nullptr;
          }
        }
      }
      if (nwrite < 0) {
        switch (nwrite) {
          // The client's flow control stops this source alone, so the loop goes on with the
          // others.
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            if (what == Source::Control) {
              ctl_blocked = true;
            } else {
              cur->blocked = true;
            }
            continue;
          case NGTCP2_ERR_STREAM_SHUT_WR:
          case NGTCP2_ERR_STREAM_NOT_FOUND:
            // The client stopped the stream; nothing more goes on it.
            if (what == Source::Control) {
              ctl_done_ = true;
            } else {
              const std::int64_t done = cur->id;
              std::erase_if(writing_, [&](const Writing& w) { return w.id == done; });
            }
            continue;
          case NGTCP2_ERR_WRITE_MORE:
            more = true;
            continue;
          default:
            close_liberr(static_cast<int>(nwrite));
            return;
        }
      }
    }
    more = false;
    // Nothing to send now, or congestion control forbids it.
    if (nwrite == 0) break;
    send(buf_.data(), static_cast<std::size_t>(nwrite), true);
    if (++packets >= max_packets) break;
  }
  // Tells ngtcp2 when the burst went out, so that its expiry can pace the next one.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  flush_counters();
  // streams_ must be empty as well, so that the close does not cut off data the client has not yet
  // received.
  if (close_pending_ && outbox_.empty() && writing_.empty() && streams_.empty()) {
    const auto [code, reason] = *close_pending_;
    close_app(code, reason);
    return;
  }
  // Comes after the writes, because they change the expiry.
  arm_timer();
}

}  // namespace depthscope::relay_sim
