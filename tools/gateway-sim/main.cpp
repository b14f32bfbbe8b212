// depthscope-gateway-sim: serves the stand-in TWS / IB Gateway on one port until SIGINT or
// SIGTERM. The first line on standard output is "listening on HOST:PORT".
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "gateway_sim.hpp"
#include "sim_market.hpp"

using depthscope::gateway_sim::GatewaySim;
using depthscope::gateway_sim::Options;

namespace {

// Meant for after stop(): stats() and requests() are two separate snapshots, and they describe the
// same finished run only once the server thread has been joined.
void print_stats(const GatewaySim& sim) {
  const auto s = sim.stats();
  std::cout << "connections accepted: " << s.connections_accepted << "\n"
            << "handshakes completed: " << s.handshakes_completed << "\n"
            << "client ids refused: " << s.client_ids_refused << "\n"
            << "handshakes aborted: " << s.handshakes_aborted << "\n"
            << "bad frames: " << s.bad_frames << "\n"
            << "requests received: " << s.requests_received << "\n"
            << "messages sent: " << s.messages_sent << "\n"
            << "errors sent: " << s.errors_sent << "\n"
            << "depth rows sent: " << s.depth_rows_sent << "\n"
            << "trades sent: " << s.trades_sent << "\n"
            << "ticks sent: " << s.ticks_sent << "\n"
            << "contract details sent: " << s.contract_details_sent << "\n"
            << "drops: " << s.drops << "\n"
            << "requests:\n";
  for (const auto& r : sim.requests()) {
    // A message recorded before START_API prints client -2147483648, the value of kNoClientId, and
    // a message id that was not a number prints as -1.
    std::cout << "  conn " << r.connection << " client " << r.client_id << " " << r.name << " ("
              << r.message_id << ")";
    for (const auto& f : r.fields) {
      // Control characters from a client are shown escaped, never sent to the terminal.
      std::string shown;
      // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, pass through unchanged.
      // Where plain char is signed they would compare below 0x20 and be escaped.
      for (unsigned char c : f) {
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          // An escape takes four characters and the terminating NUL, so it fits the buffer: byte
          // 0x1b becomes \x1b.
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          shown += buf;
        } else {
          shown.push_back(static_cast<char>(c));
        }
      }
      // The brackets keep an empty field visible, as [], so that positions in a message can still
      // be counted.
      std::cout << " [" << shown << "]";
    }
    std::cout << "\n";
  }
  std::cout.flush();
}

}  // namespace

// Parses the options, then either prints one price or serves until a signal. Returns 0 after
// either, 2 for a malformed --request-error and 1 when an exception leaves the simulator, for
// example because the address cannot be bound.
int main(int argc, char** argv) {
  CLI::App app{
      "Stand-in for TWS / IB Gateway: the TWS API socket protocol with a deterministic "
      "synthetic market (depth, tick-by-tick trades, RT Volume, contract details)"};
  // Most options bind straight to the fields of this object, so the defaults shown in the help
  // come from Options itself. The locals below need a conversion and are copied in after parsing.
  Options opt;
  std::vector<std::int32_t> refused;
  std::vector<std::string> unknown;
  std::vector<std::string> request_errors;
  unsigned stall_ms = 0;
  // Repeats the default of Options::tick_interval, which is always overwritten after parsing;
  // change both together.
  unsigned interval_ms = 100;
  bool print = false;
  app.add_option("--host", opt.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", opt.port, "Port to listen on; 0 picks a free one")
      ->capture_default_str();
  app.add_option("--server-version", opt.server_version,
                 "Highest TWS API version answered (the client's maximum when lower)")
      ->capture_default_str();
  app.add_option("--refuse-client-id", refused,
                 "Refuse this client id with error 326 and close (repeatable)");
  app.add_flag("--refuse-all", opt.refuse_all_client_ids, "Refuse every client id");
  app.add_flag("--close-during-handshake", opt.close_during_handshake,
               "Close each connection right after reading the client's version range");
  app.add_option("--stall-ms", stall_ms, "Wait this long before the version reply")
      ->capture_default_str();
  app.add_option("--unknown-symbol", unknown,
                 "Answer every request for this symbol with error 200 (repeatable)");
  app.add_option("--request-error", request_errors,
                 "Answer every request of a kind with an error, KIND=CODE:TEXT (for example "
                 "reqMktDepth=10092:Deep market data is not supported) (repeatable)");
  app.add_option("--drop-after", opt.drop_after_messages,
                 "Close each connection after this many messages sent; 0: never")
      ->capture_default_str();
  app.add_option("--interval-ms", interval_ms, "Milliseconds between two steps of each stream")
      ->capture_default_str();
  app.add_option("--flood-depth-rows", opt.flood_depth_rows,
                 "Send this many depth rows per depth request as fast as the client reads, then "
                 "the normal pace");
  app.add_option("--depth-levels", opt.depth_levels,
                 "Rows per side (also capped by the request's number of rows)")
      ->capture_default_str();
  app.add_option("--depth-reset-after", opt.depth_reset_after_rows,
                 "Once per depth stream after this many rows: error 317 and a new book (0: never)")
      ->capture_default_str();
  app.add_option("--depth-halt-after", opt.depth_halt_after_rows,
                 "After this many rows of a depth stream: error 316, the stream stops (0: never)")
      ->capture_default_str();
  app.add_option("--depth-halts", opt.depth_halts, "How many depth halts in all")
      ->capture_default_str();
  app.add_option("--market-data-type", opt.market_data_type,
                 "MARKET_DATA_TYPE sent after reqMktData (1 real-time, 2 frozen, 3 delayed, 4 "
                 "delayed-frozen)")
      ->capture_default_str();
  app.add_option("--seed", opt.seed, "Seed of the synthetic market")->capture_default_str();
  // Differs from the default in Options, which is Steady: the command line always sets the market,
  // so a run without --market is live.
  std::string market = "live";
  app.add_option("--market", market,
                 "live (prices made by order flow; trades are the depth stream's fills) or "
                 "steady (rows moved at random, trades on a walk of their own)")
      ->check(CLI::IsMember({"live", "steady"}))
      ->capture_default_str();
  std::string price_of;
  app.add_option("--print-price", price_of,
                 "Print the price the market of this symbol opens at, then exit");
  app.add_flag("--stats", print, "Print the counters and the request record on exit");
  // Returns from main on a parse error or a help request, so the code below sees only completely
  // parsed options.
  CLI11_PARSE(app, argc, argv);

  // Handled before any socket is opened. The --request-error texts are checked further down, so a
  // malformed one goes unreported here.
  if (!price_of.empty()) {
    // The price depends on the symbol alone, not on --seed. It lies between 500 and 30499 cents,
    // so the remainder is never negative, and the two-digit padding prints 1205 as 12.05.
    const std::int64_t cents = depthscope::gateway_sim::mid_cents(price_of);
    std::printf("%lld.%02lld\n", static_cast<long long>(cents / 100),
                static_cast<long long>(cents % 100));
    return 0;
  }
  // The IsMember check has left only two spellings, so whatever is not steady is live.
  opt.market = market == "steady" ? depthscope::gateway_sim::MarketKind::Steady
                                  : depthscope::gateway_sim::MarketKind::Live;
  opt.refused_client_ids.insert(refused.begin(), refused.end());
  opt.unknown_symbols.insert(unknown.begin(), unknown.end());
  for (const std::string& form : request_errors) {
    auto parsed = depthscope::gateway_sim::parse_request_error(form);
    if (!parsed) {
      std::cerr << "Error: invalid request error \"" << form << "\" (expected KIND=CODE:TEXT)\n";
      return 2;
    }
    // When a KIND is given twice, the later form replaces the earlier one.
    opt.request_errors[parsed->first] = parsed->second;
  }
  opt.stall_before_handshake = std::chrono::milliseconds(stall_ms);
  opt.tick_interval = std::chrono::milliseconds(interval_ms);

  // Signals are taken by sigwait on this thread; the server thread never sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before sim.start(), because a new thread inherits the mask of its creator. A signal
  // that arrives before sigwait stays pending instead of ending the process without stop() and the
  // statistics.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    GatewaySim sim(opt);
    sim.start();
    // Printed after start(), when port() is the bound port even if --port was 0. std::endl
    // flushes, so a program reading this through a pipe gets the line at once.
    std::cout << "listening on " << opt.host << ":" << sim.port() << std::endl;
    int sig = 0;
    // Blocks this thread until either signal arrives; both end the run in the same way, so the
    // number is not looked at.
    sigwait(&signals, &sig);
    // Joins the server thread before the statistics are read, so the counters are final; the
    // object itself stays alive for print_stats.
    sim.stop();
    if (print) print_stats(sim);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
