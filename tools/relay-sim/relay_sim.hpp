// The relay simulator: a stand-in for the relay service's WebSocket endpoints, for the demo, the
// tests (embedded in-process on an ephemeral loopback port) and load measurements.
//
// One listener serves /api/ws/l2 (Level II envelopes in MessagePack, one per binary frame) and
// /api/ws/luld (JSON LULD bands), plain or with TLS, checks the api_key query parameter when a
// key is configured (HTTP 401 otherwise), answers GET /stats with its counters as JSON, and
// streams a deterministic synthetic market for every subscribed symbol. Faults can be scripted
// per endpoint for the connections that follow.
//
// Thread rules: every public member function is thread-safe. The server runs on its own
// threads; the destructor stops it and closes every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace depthscope::relay_sim {

enum class Endpoint { L2, Luld };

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
};

struct EndpointStats {
  std::size_t open = 0;          // WebSocket sessions open now
  std::size_t sessions = 0;      // handshakes accepted so far
  std::size_t refused = 0;       // requests refused with 401
  std::size_t close_frames = 0;  // close frames received from clients
  std::vector<std::string> symbols;  // subscribed symbols, in order
  std::vector<std::string> texts;    // every text frame received, in order
  std::vector<std::string> pongs;    // payloads of the pong frames received
};

struct Stats {
  EndpointStats l2;
  EndpointStats luld;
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

}  // namespace depthscope::relay_sim
