// The relay simulator: a stand-in for the relay service's WebSocket and QUIC endpoints, for the
// demo, the tests (embedded in-process on an ephemeral loopback port) and load measurements.
//
// One listener serves /api/ws/l2 (Level II envelopes in MessagePack, one per binary frame) and
// /api/ws/luld (JSON LULD bands), plain or with TLS, checks the api_key query parameter when a
// key is configured (HTTP 401 otherwise), answers GET /stats with its counters as JSON, and
// streams a deterministic synthetic market for every subscribed symbol. Faults can be scripted
// per endpoint for the connections that follow.
//
// Optionally a QUIC endpoint on a UDP port of the same host (TLS 1.3, ALPN "brindlebay-l2")
// serves the same market: the client opens a bidirectional control stream and sends an auth line
// and a subscribe line (JSON, one per line); the relay answers the auth line with one line that
// holds "ok" or an error, then sends envelopes as DATAGRAM frames and on unidirectional streams
// it opens (a 4-byte big-endian length, the envelope, FIN). Snapshots, company information and
// every envelope whose sequence number is a multiple of QuicScript::stream_every go on streams;
// the rest (up to 1000 bytes) as datagrams. A datagram never overtakes an envelope sent on a
// stream before it: after a stream the next datagram waits until the client has acknowledged it.
//
// The QUIC endpoint's certificate: Options::quic_cert_pem/quic_key_pem when given, else the
// WebSocket side's cert_file/key_file, else a fresh throwaway test certificate for 127.0.0.1, ::1
// and localhost whose CA quic_ca_pem() returns (and GET /quic-ca.pem serves).
//
// Thread rules: every public member function is thread-safe. The server runs on its own
// threads; the destructor stops it and closes every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "market.hpp"

namespace depthscope::relay_sim {

enum class Endpoint { L2, Luld };

// One scripted event on a QUIC connection. Message-placed kinds happen before the data message
// that follows `after` (then every `every`) messages, like Fault; the connection-wide kinds
// (AuthRefused, Stall, Loss) apply to the whole connection and ignore `after` and `every`.
struct QuicFault {
  enum class Kind {
    BadDatagram,        // a datagram that is not an envelope
    BadStream,          // a stream whose payload is not an envelope
    OversizedStream,    // a stream declaring `amount` bytes (default 2,000,000), carrying at most
                        // 64 KiB of them, then FIN
    TruncatedStream,    // a stream declaring an envelope's length, carrying half of it, then FIN
    SkipSeq,            // leave `amount` sequence numbers out
    Close,              // application CONNECTION_CLOSE with code `amount`, once every message
                        // queued before it has been delivered
    AuthRefused,        // answer the auth line with an error (`payload` when not empty)
    Stall,              // drop every incoming packet: the handshake never completes
    Loss,               // drop `amount` percent of the packets sent after the handshake
    ControlFlood,       // after the auth answer, `amount` bytes (default 600,000) of junk on the
                        // control stream, then the data as usual
    ConcurrentStreams,  // `amount` streams (default 3, at most 16) written side by side, each
                        // one status envelope of about 1 MB (its text one letter, 'a', 'b', ...)
    HeldStreamTail,     // an envelope on a stream whose last 16 bytes wait until `amount`
                        // datagrams (default 2,500) sent after it, and then 300 ms, have passed
  };
  Kind kind = Kind::BadDatagram;
  std::uint64_t after = 0;
  std::uint64_t every = 0;
  std::uint64_t amount = 0;
  std::string payload;
};

// How envelopes travel in floods.
enum class QuicPath { Datagram, Stream };

// What the QUIC connections do besides streaming; a connection takes the script current when
// its auth line arrives.
struct QuicScript {
  std::vector<QuicFault> faults;
  // Stop sending data after this many messages and keep the connection open in silence.
  std::optional<std::uint64_t> stop_after;
  // > 0: this many depth messages at full speed after the subscribe (all by `flood_path`),
  // then silence.
  std::uint64_t flood = 0;
  QuicPath flood_path = QuicPath::Datagram;
  // Envelopes whose seq is a multiple of this go on streams (besides snapshots and company
  // information); 1: all on streams; 0: only those two.
  std::uint64_t stream_every = 5;
};

// One scripted event on a connection, placed by the number of data messages (L2 envelopes or
// LULD bands) sent before it.
struct Fault {
  enum class Kind {
    BadFrame,  // a binary frame that is not an envelope
    SkipSeq,   // leave `amount` sequence numbers out
    Text,      // a text frame holding `payload`
    Close,     // a close frame (normal closure), then the connection ends
    Drop,      // the TCP connection is closed without a close frame
    WsPing,    // a WebSocket ping frame carrying `payload`
  };
  Kind kind = Kind::BadFrame;
  std::uint64_t after = 0;   // data messages sent before the first occurrence
  std::uint64_t every = 0;   // then again every `every` messages (0: once)
  std::uint64_t amount = 1;  // SkipSeq only
  std::string payload;       // Text and WsPing
};

// What the connections of one endpoint do besides streaming.
struct Script {
  std::vector<Fault> faults;
  // Stop sending data after this many messages and keep the connection open in silence.
  std::optional<std::uint64_t> stop_after;
};

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::uint64_t seed = 1;
  MarketKind market = MarketKind::Steady;  // the Level II market served (WebSocket and QUIC)
  // LULD bands 5% either side of this price; unset: around the served market's reference price
  // (which follows the live market's trades).
  std::optional<double> luld_reference;
  std::optional<std::string> api_key;  // when set, requests must carry exactly this key
  std::string cert_file;               // TLS when both files are given (PEM)
  std::string key_file;
  double rate = 50.0;  // L2 data messages per second per connection; 0: as fast as possible
  std::chrono::milliseconds luld_interval{1000};   // between two bands
  std::chrono::milliseconds ping_interval{10000};  // between application pings; 0: none
  std::uint64_t flood = 0;  // > 0: each L2 connection gets this many depth messages at full
                            // speed after its subscribe, then silence
  unsigned threads = 1;
  Script l2_script;
  Script luld_script;
  bool stall = false;  // accept TCP connections but never answer (nor read) them
  // The QUIC endpoint: none when unset; 0 picks a free UDP port on `host`.
  std::optional<std::uint16_t> quic_port;
  std::string quic_cert_pem;  // QUIC only, in memory (PEM); overrides cert_file/key_file
  std::string quic_key_pem;
  QuicScript quic_script;
};

struct EndpointStats {
  std::size_t open = 0;              // WebSocket sessions open now
  std::size_t sessions = 0;          // handshakes accepted so far
  std::size_t refused = 0;           // requests refused with 401
  std::size_t close_frames = 0;      // close frames received from clients
  std::vector<std::string> symbols;  // subscribed symbols, in order
  std::vector<std::string> texts;    // every text frame received, in order
  std::vector<std::string> pongs;    // payloads of the pong frames received
};

// How a client ended its QUIC connection (its CONNECTION_CLOSE frame).
struct QuicClose {
  bool application = false;  // application close (frame 0x1d) rather than a transport error
  std::uint64_t code = 0;
  std::string reason;
  friend bool operator==(const QuicClose&, const QuicClose&) = default;
};

struct QuicStats {
  std::size_t open = 0;                  // connections alive now
  std::size_t connections = 0;           // connections created by a client's first packet
  std::size_t handshakes = 0;            // TLS handshakes completed
  std::size_t handshake_failures = 0;    // TLS failures (unknown ALPN, no common cipher, ...)
  std::size_t refused = 0;               // auth lines answered with an error
  std::size_t over_limit = 0;            // new connections refused because too many are open
  std::size_t garbage = 0;               // packets that belong to no connection and start none
  std::size_t version_negotiations = 0;  // full-size packets of an unknown QUIC version
  std::size_t stalled_packets = 0;       // packets dropped by the Stall fault
  std::size_t lost_packets = 0;          // packets dropped by the Loss fault
  std::size_t datagrams_received = 0;    // DATAGRAM frames from clients (ignored)
  std::vector<std::string> lines;        // every control-stream line received, in order
  // The api_key of every auth line, in order (nullopt: a line that is not the auth object).
  std::vector<std::optional<std::string>> keys_seen;
  std::vector<std::string> symbols;  // subscribed symbols, in order
  // Items sent by kind: "datagram", "stream" (envelopes), "bad_datagram", "bad_stream",
  // "oversized_stream", "truncated_stream".
  std::map<std::string, std::uint64_t> sent;
  std::vector<QuicClose> closes;  // the close each client sent, in order
};

struct Stats {
  EndpointStats l2;
  EndpointStats luld;
  QuicStats quic;
  std::size_t stalled = 0;  // connections held without an answer
  // The api_key of every WebSocket request, percent-decoded, in order (nullopt: none given).
  std::vector<std::optional<std::string>> keys_seen;

  const EndpointStats& of(Endpoint e) const { return e == Endpoint::L2 ? l2 : luld; }
};

class RelaySim {
 public:
  // Binds, listens and starts serving. Throws std::runtime_error when the address cannot be
  // bound or the certificate cannot be loaded.
  explicit RelaySim(Options options);
  ~RelaySim();
  RelaySim(const RelaySim&) = delete;
  RelaySim& operator=(const RelaySim&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "ws://127.0.0.1:PORT/api/ws/l2" (wss:// with TLS), or the LULD endpoint.
  std::string url(Endpoint endpoint) const;

  // The script of the connections that subscribe from now on.
  void set_script(Endpoint endpoint, Script script);

  // The QUIC endpoint's UDP port (0 without one) and "quic://127.0.0.1:PORT" ([::1] for IPv6).
  std::uint16_t quic_port() const;
  std::string quic_url() const;
  // The CA (PEM) of the throwaway QUIC certificate; empty when a certificate was configured.
  std::string quic_ca_pem() const;
  // The script of the QUIC connections whose auth line arrives from now on; the Stall fault
  // applies at once to every packet.
  void set_quic_script(QuicScript script);
  // Closes every QUIC connection with an application CONNECTION_CLOSE (the relay going away).
  void close_quic_connections(std::uint64_t code = 0, std::string reason = "relay closing");
  // Stalling and the required key apply to connections accepted from now on.
  void set_stall(bool stall);
  void set_api_key(std::optional<std::string> key);

  // Closes the TCP connection of every open session of `endpoint` at once, without a close
  // frame (the relay going away).
  void drop_connections(Endpoint endpoint);

  Stats stats() const;
  // Waits until `predicate` holds for the counters (checked after every change) or `timeout`
  // passes; returns whether it held.
  bool wait_until(const std::function<bool(const Stats&)>& predicate,
                  std::chrono::milliseconds timeout) const;
  // The counters as one JSON object (what GET /stats answers).
  std::string stats_json() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Reads a fault from the command line form KIND[@AFTER][/EVERY][:ARG], KIND one of bad, skip,
// text, close, drop, ping; ARG is the amount for skip and the payload for text and ping.
// Examples: "close@100", "bad@10/50", "skip@5:3", "text@0:{\"type\":\"Status\"}".
// Nothing for a text that does not parse.
std::optional<Fault> parse_fault(std::string_view form);

// Reads a QUIC fault from the same form; KIND one of bad-datagram, bad-stream, big-stream
// (ARG: declared length), truncated-stream, skip (ARG: amount), close (ARG: application code),
// auth (ARG: answer line), stall, loss (ARG: percent, required, 0 to 100).
// Examples: "bad-datagram@10/50", "big-stream@5:1000001", "close@100", "loss:10".
std::optional<QuicFault> parse_quic_fault(std::string_view form);

}  // namespace depthscope::relay_sim
