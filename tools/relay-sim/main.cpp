// depthscope-relay-sim: serves the synthetic relay on one port until SIGINT or SIGTERM.
// The first line on standard output is "listening on HOST:PORT".
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>

#include "relay_sim.hpp"
#include "test_pki.hpp"

using depthscope::relay_sim::Endpoint;
using depthscope::relay_sim::Fault;
using depthscope::relay_sim::Options;
using depthscope::relay_sim::RelaySim;

int main(int argc, char** argv) {
  CLI::App app{"Stand-in for the relay service: Level II and LULD WebSocket endpoints with a "
               "deterministic synthetic market"};
  Options opt;
  std::string api_key;
  std::string self_signed;
  std::uint64_t stop_after = 0;
  std::vector<std::string> l2_faults;
  std::vector<std::string> luld_faults;
  unsigned luld_interval_ms = 1000;
  unsigned ping_interval_ms = 10000;
  app.add_option("--host", opt.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", opt.port, "Port to listen on; 0 picks a free one")
      ->capture_default_str();
  app.add_option("--seed", opt.seed, "Seed of the synthetic market")->capture_default_str();
  app.add_option("--api-key", api_key, "Refuse requests without exactly this api_key (HTTP 401)");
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
  app.add_option("--stop-after", stop_after, "Level II: go silent after this many messages");
  app.add_option("--fault", l2_faults,
                 "Level II fault KIND[@AFTER][/EVERY][:ARG], KIND one of bad, skip, text, close, "
                 "drop, ping (repeatable)");
  app.add_option("--luld-fault", luld_faults, "LULD fault, same form (repeatable)");
  app.add_flag("--stall", opt.stall, "Accept TCP connections but never answer them");
  CLI11_PARSE(app, argc, argv);

  if (!api_key.empty()) opt.api_key = api_key;
  if (stop_after > 0) opt.l2_script.stop_after = stop_after;
  opt.luld_interval = std::chrono::milliseconds(luld_interval_ms);
  opt.ping_interval = std::chrono::milliseconds(ping_interval_ms);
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
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    if (!self_signed.empty()) {
      const auto pki = depthscope::relay_sim::make_test_pki();
      depthscope::relay_sim::write_test_pki(pki, self_signed);
      opt.cert_file = self_signed + "/cert.pem";
      opt.key_file = self_signed + "/key.pem";
    }
    RelaySim sim(opt);
    std::cout << "listening on " << opt.host << ":" << sim.port() << std::endl;
    std::cout << "  " << sim.url(Endpoint::L2) << "\n  " << sim.url(Endpoint::Luld) << "\n  "
              << (sim.tls() ? "https://" : "http://") << opt.host << ":" << sim.port()
              << "/stats" << std::endl;
    int sig = 0;
    sigwait(&signals, &sig);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
