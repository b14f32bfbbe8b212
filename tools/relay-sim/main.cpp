// depthscope-relay-sim: serves the synthetic relay on one port until SIGINT or SIGTERM.
// The first line on standard output is "listening on HOST:PORT"; with --quic-port the next is
// "quic listening on HOST:PORT".
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "relay_sim.hpp"
#include "test_pki.hpp"

using depthscope::relay_sim::Endpoint;
using depthscope::relay_sim::Fault;
using depthscope::relay_sim::Options;
using depthscope::relay_sim::QuicPath;
using depthscope::relay_sim::RelaySim;

// Parses the options, turns the raw values into Options, blocks the stop signals, then runs the
// server until one arrives. Returns 0 after a signal, 2 for a value rejected by the checks after
// parsing, and 1 when setup or the server throws a std::exception.
int main(int argc, char** argv) {
  CLI::App app{
      "Stand-in for the relay service: Level II and LULD WebSocket endpoints and a "
      "Level II QUIC endpoint with a deterministic synthetic market"};
  // CLI11 keeps references to opt and to the locals below and writes them during the parse, so
  // they must outlive it. Options that need a conversion or a further check go to a local first
  // and are copied into opt afterwards.
  Options opt;
  std::string api_key;
  std::string self_signed;
  std::uint64_t stop_after = 0;
  std::vector<std::string> l2_faults;
  std::vector<std::string> luld_faults;
  unsigned luld_interval_ms = 1000;
  unsigned ping_interval_ms = 10000;
  std::uint16_t quic_port = 0;
  std::vector<std::string> quic_faults;
  std::string quic_flood_via = "datagram";
  app.add_option("--host", opt.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", opt.port, "Port to listen on; 0 picks a free one")
      ->capture_default_str();
  app.add_option("--seed", opt.seed, "Seed of the synthetic market")->capture_default_str();
  std::string market = "live";
  app.add_option("--market", market,
                 "Level II market: live (prices made by order flow) or steady (fixed rows "
                 "around a mid that rarely moves)")
      ->check(CLI::IsMember({"live", "steady"}))
      ->capture_default_str();
  double luld_reference = 0;
  // The option handle is kept so that count() can later tell an absent option from one that was
  // given.
  auto* luld_reference_opt = app.add_option(
      "--luld-reference", luld_reference,
      "LULD bands 5% either side of this price (for a market served elsewhere); default: the "
      "served market's own price");
  app.add_option("--api-key", api_key,
                 "Refuse requests without exactly this api_key (HTTP 401; over QUIC an error "
                 "answer to the auth line)");
  app.add_option("--cert", opt.cert_file, "Server certificate chain (PEM); enables TLS");
  app.add_option("--key", opt.key_file, "Server private key (PEM)");
  app.add_option("--self-signed", self_signed,
                 "Write a fresh test CA and server certificate into this directory and serve "
                 "TLS with them (clients trust DIR/ca.pem)");
  app.add_option("--rate", opt.rate, "Level II messages per second per connection; 0: unthrottled")
      ->capture_default_str();
  app.add_option("--luld-interval-ms", luld_interval_ms, "Milliseconds between LULD bands")
      ->capture_default_str();
  app.add_option("--ping-interval-ms", ping_interval_ms,
                 "Milliseconds between application pings; 0: none")
      ->capture_default_str();
  app.add_option("--flood", opt.flood,
                 "Send this many depth messages at full speed to each Level II connection, then "
                 "stay silent");
  app.add_option("--threads", opt.threads, "Server threads")->capture_default_str();
  app.add_option("--stop-after", stop_after,
                 "Level II (WebSocket and QUIC): go silent after this many messages");
  app.add_option("--fault", l2_faults,
                 "Level II fault KIND[@AFTER][/EVERY][:ARG], KIND one of bad, skip, text, close, "
                 "drop, ping (repeatable)");
  app.add_option("--luld-fault", luld_faults, "LULD fault, same form (repeatable)");
  app.add_flag("--stall", opt.stall, "Accept TCP connections but never answer them");
  auto* quic_opt = app.add_option(
      "--quic-port", quic_port,
      "Also serve Level II over QUIC on this UDP port of --host; 0 picks a free one. TLS with "
      "--cert/--key or --self-signed; without them a throwaway test certificate whose CA is "
      "served at GET /quic-ca.pem");
  app.add_option("--quic-fault", quic_faults,
                 "QUIC fault KIND[@AFTER][/EVERY][:ARG], KIND one of bad-datagram, bad-stream, "
                 "big-stream (ARG declared length), truncated-stream, skip (ARG amount), close "
                 "(ARG application code), auth (ARG answer line), stall, loss (ARG percent), "
                 "control-flood (ARG bytes on the control stream after the auth answer), "
                 "concurrent-streams (ARG count of 1 MB streams written side by side), "
                 "held-tail (ARG datagrams sent while a stream's tail waits) "
                 "(repeatable)");
  app.add_option("--quic-flood", opt.quic_script.flood,
                 "Send this many depth messages at full speed to each QUIC connection, then stay "
                 "silent");
  app.add_option("--quic-flood-via", quic_flood_via, "How QUIC floods travel")
      ->check(CLI::IsMember({"datagram", "stream"}))
      ->capture_default_str();
  app.add_option("--quic-stream-every", opt.quic_script.stream_every,
                 "QUIC: envelopes whose seq is a multiple of this go on streams (besides "
                 "snapshots and company information); 1: all; 0: only those")
      ->capture_default_str();
  // This macro returns from main on a parse error and also for --help, so the code below sees only
  // values that passed the checks declared above.
  CLI11_PARSE(app, argc, argv);

  // The dereference relies on the IsMember check: a name added to that list must also be known to
  // parse_market_kind, or this reads an empty optional.
  opt.market = *depthscope::relay_sim::parse_market_kind(market);
  if (luld_reference_opt->count() > 0) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well. Zero, negative values and 1e7 itself are refused too.
    if (!(luld_reference > 0 && luld_reference < 1e7)) {
      std::cerr << "Error: invalid --luld-reference " << luld_reference << "\n";
      return 2;
    }
    opt.luld_reference = luld_reference;
  }
  if (!api_key.empty()) opt.api_key = api_key;
  // One option sets the limit for both Level II transports; the LULD script is left alone. Zero
  // counts as not given.
  if (stop_after > 0) {
    opt.l2_script.stop_after = stop_after;
    opt.quic_script.stop_after = stop_after;
  }
  // Tests whether the option was given, not its value, because 0 is a valid request for a free
  // port.
  if (quic_opt->count() > 0) opt.quic_port = quic_port;
  // The parser admits only "datagram" and "stream", so everything other than "stream" is the
  // datagram case.
  opt.quic_script.flood_path = quic_flood_via == "stream" ? QuicPath::Stream : QuicPath::Datagram;
  // QUIC faults have their own kinds and therefore their own parser. They are appended in the
  // order parse gave them, and the first invalid one ends the program before any server exists.
  for (const std::string& form : quic_faults) {
    auto fault = depthscope::relay_sim::parse_quic_fault(form);
    if (!fault) {
      std::cerr << "Error: invalid QUIC fault \"" << form << "\"\n";
      return 2;
    }
    opt.quic_script.faults.push_back(std::move(*fault));
  }
  opt.luld_interval = std::chrono::milliseconds(luld_interval_ms);
  opt.ping_interval = std::chrono::milliseconds(ping_interval_ms);
  // Both WebSocket fault lists share one grammar, so each list is paired with the script it fills.
  // The pairs hold pointers: the loop variables are const, yet the push_back below still changes
  // opt.
  for (const auto& [forms, script] :
       {std::pair{&l2_faults, &opt.l2_script}, std::pair{&luld_faults, &opt.luld_script}}) {
    for (const std::string& form : *forms) {
      auto fault = depthscope::relay_sim::parse_fault(form);
      if (!fault) {
        std::cerr << "Error: invalid fault \"" << form << "\"\n";
        return 2;
      }
      script->faults.push_back(std::move(*fault));
    }
  }

  // Signals are taken by sigwait on this thread; the server threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must run before RelaySim is constructed, because a new thread inherits the signal mask of its
  // creator. With the signals unblocked, one of them could end the process by its default action
  // instead of reaching sigwait. A signal that arrives during startup stays pending and is picked
  // up by sigwait later.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    // The files have to be on disk and their paths in opt before the server is built from it.
    // These paths replace whatever --cert and --key gave. The two file names must match those that
    // write_test_pki uses.
    if (!self_signed.empty()) {
      const auto pki = depthscope::relay_sim::make_test_pki();
      depthscope::relay_sim::write_test_pki(pki, self_signed);
      opt.cert_file = self_signed + "/cert.pem";
      opt.key_file = self_signed + "/key.pem";
    }
    RelaySim sim(opt);
    // The port is asked from the server, not taken from opt, since a requested 0 is replaced by
    // the one picked. std::endl flushes, so a parent process reading this through a pipe gets the
    // line at once.
    std::cout << "listening on " << opt.host << ":" << sim.port() << std::endl;
    if (opt.quic_port) {
      std::cout << "quic listening on " << opt.host << ":" << sim.quic_port() << std::endl;
    }
    std::cout << "  " << sim.url(Endpoint::L2) << "\n  " << sim.url(Endpoint::Luld) << "\n  "
              << (sim.tls() ? "https://" : "http://") << opt.host << ":" << sim.port() << "/stats"
              << std::endl;
    if (opt.quic_port) {
      std::cout << "  " << sim.quic_url() << std::endl;
      // The extra line appears only when the server reports a CA for its QUIC certificate, so that
      // a client knows where to fetch it.
      if (!sim.quic_ca_pem().empty()) {
        // A colon in the host marks an IPv6 literal, which a URL needs in brackets to keep the
        // port apart: ::1 with port 8080 becomes [::1]:8080.
        const bool v6 = opt.host.find(':') != std::string::npos;
        std::cout << "  " << (sim.tls() ? "https://" : "http://")
                  << (v6 ? "[" + opt.host + "]" : opt.host) << ":" << sim.port()
                  << "/quic-ca.pem (CA of the QUIC test certificate)" << std::endl;
      }
    }
    int sig = 0;
    // The main thread sleeps here while the server works. Which signal came does not matter: both
    // lead out of the try block, which destroys sim before main returns 0.
    sigwait(&signals, &sig);
  } catch (const std::exception& e) {
    // Reached for failures in writing the certificates as well as in starting the server; the
    // message goes to standard error, keeping standard output to the announced lines.
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
