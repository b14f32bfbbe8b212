// End-to-end ingest over loopback: the relay simulator floods N depth messages on one WebSocket
// connection; the relay client decodes each frame, checks its sequence number and dispatches it
// onto the depth channel, whose consumer applies it to an L2Book under a mutex, one update per
// lock or in batches per lock (as the session's depth forwarder does). Reports messages per
// second from subscribe to the last update applied, heap allocations per message (whole process,
// simulator included) and the peak RSS, over plain and TLS WebSocket, with the client's runtime
// on two worker threads (the program's setting on this two-core class of machine) and on one
// (client task and consumer on the same thread).
// The same over QUIC, in the same run: the simulator floods depth messages as datagrams or each
// on its own unidirectional stream, and the QUIC relay client ingests them. And the direct
// broker path: the gateway simulator floods Level II rows on one TWS API connection; our TWS
// client decodes them, the depth feed converts them and the consumer applies them to the book
// as the broker's positional list. (ingest_compare sets our WebSocket client against a plain
// Beast reader in the same run, and measures our QUIC and broker clients with batched consumers,
// with the simulators in a process of their own, so that its costs are the client side's only.)
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/forwarders.hpp"
#include "broker/ibkr.hpp"
#include "core/book.hpp"
#include "gateway-sim/gateway_sim.hpp"
#include "ingest_support.hpp"
#include "relay-sim/relay_sim.hpp"
#include "relay/quic/quic_client.hpp"
#include "relay/tls.hpp"
#include "relay/ws/ws_client.hpp"
#include "runtime/io_runtime.hpp"
#include "runtime/watch.hpp"

namespace {

using namespace depthscope;
using namespace std::chrono_literals;

// The consumer applies one update per lock (batched 0) or batches of queued updates, at most
// app::kDepthBatchMax each, under one lock (batched 1), as the session's depth forwarder does.
void BM_WsIngestLoopback(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const bool tls = state.range(1) != 0;
  const auto threads = static_cast<unsigned>(state.range(2));
  const auto consume = state.range(3) != 0 ? bench::Consume::Batched : bench::Consume::PerRecord;
  std::optional<bench::TlsSetup> tls_setup;
  relay_sim::Options o;
  o.flood = n;
  o.ping_interval = 0ms;
  o.threads = 1;
  if (tls) {
    tls_setup.emplace();
    o.cert_file = tls_setup->cert_file();
    o.key_file = tls_setup->key_file();
  }
  relay_sim::RelaySim sim(o);
  runtime::IoRuntime rt(threads);

  double seconds = 0;
  std::size_t allocs = 0;
  for (auto _ : state) {
    const auto cost = bench::ingest_ws(sim.url(relay_sim::Endpoint::L2), n, consume, rt.executor());
    allocs += cost.allocations;
    state.SetIterationTime(cost.seconds);
    seconds += cost.seconds;
  }
  const double total = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["msgs_per_s"] = total / seconds;
  state.counters["allocs_per_msg"] = static_cast<double>(allocs) / total;
  state.counters["peak_rss_MiB"] = bench::peak_rss_mib();
}
BENCHMARK(BM_WsIngestLoopback)
    ->ArgNames({"messages", "tls", "threads", "batched"})
    ->ArgsProduct({{1'000'000}, {0, 1}, {2, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Applies updates one per lock like bench::apply_depth, recording how many arrived and when the
// last one did. Datagrams may be dropped on the way, so the run ends when all arrived or the
// flood is over and nothing more comes.
struct Progress {
  std::atomic<std::uint64_t> applied{0};
  std::atomic<std::chrono::steady_clock::rep> last{0};
};

boost::asio::awaitable<void> apply_counting(runtime::Receiver<core::DepthUpdate> rx, std::mutex& mu,
                                            book::L2Book& book, Progress& progress,
                                            std::promise<void>& closed) {
  while (auto update = co_await rx.recv()) {
    {
      std::lock_guard lock(mu);
      book.apply_update(std::move(*update));
    }
    progress.last.store(std::chrono::steady_clock::now().time_since_epoch().count());
    progress.applied.fetch_add(1);
  }
  closed.set_value();
}

void BM_QuicIngestLoopback(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const bool streams = state.range(1) != 0;
  const auto threads = static_cast<unsigned>(state.range(2));
  relay_sim::Options o;
  o.ping_interval = 0ms;
  o.threads = 1;
  o.quic_port = 0;
  o.quic_script.flood = n;
  o.quic_script.flood_path = streams ? relay_sim::QuicPath::Stream : relay_sim::QuicPath::Datagram;
  relay_sim::RelaySim sim(o);
  const auto ca = std::filesystem::temp_directory_path() /
                  ("depthscope-quic-ingest-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca) << sim.quic_ca_pem();
  quic_transport::ClientConfig config;
  config.ca_file = ca.string();
  runtime::IoRuntime rt(threads);

  double seconds = 0;
  std::size_t allocs = 0;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    auto [shutdown, shutdown_rx] = runtime::make_watch(false);
    std::mutex mu;
    book::L2Book book("ABAT");
    Progress progress;
    std::promise<void> closed;
    const std::size_t allocs_before = bench::allocations();
    const auto start = std::chrono::steady_clock::now();
    progress.last.store(start.time_since_epoch().count());
    auto feed = quic_client::subscribe(sim.quic_url(), "ABAT", std::nullopt, shutdown_rx,
                                       rt.executor(), quic_client::kReconnectPause, config);
    boost::asio::co_spawn(
        rt.executor(), apply_counting(std::move(feed.receivers.depth), mu, book, progress, closed),
        boost::asio::detached);
    while (progress.applied.load() < n) {
      std::this_thread::sleep_for(1ms);
      const auto quiet =
          std::chrono::steady_clock::now().time_since_epoch().count() - progress.last.load();
      if (std::chrono::steady_clock::duration(quiet) > 500ms) break;  // the flood is over
    }
    const auto last = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(progress.last.load()));
    const std::chrono::duration<double> elapsed = last - start;
    allocs += bench::allocations() - allocs_before;
    delivered += progress.applied.load();
    state.SetIterationTime(elapsed.count());
    seconds += elapsed.count();

    shutdown.send(true);
    shutdown.close();
    closed.get_future().wait();  // the client task has ended
    benchmark::DoNotOptimize(book.update_count());
  }
  std::filesystem::remove(ca);
  const double total = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["msgs_per_s"] = static_cast<double>(delivered) / seconds;
  state.counters["allocs_per_msg"] = static_cast<double>(allocs) / static_cast<double>(delivered);
  state.counters["delivered_pct"] = 100.0 * static_cast<double>(delivered) / total;
  state.counters["peak_rss_MiB"] = bench::peak_rss_mib();
}
BENCHMARK(BM_QuicIngestLoopback)
    ->ArgNames({"messages", "streams", "threads"})
    ->Args({1'000'000, 0, 2})
    ->Args({1'000'000, 0, 1})
    ->Args({200'000, 1, 2})
    ->Args({200'000, 1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

boost::asio::awaitable<void> apply_list_all(runtime::Receiver<core::DepthUpdate> rx,
                                            std::mutex& mu, book::L2Book& book, std::uint64_t n,
                                            std::promise<void>& reached,
                                            std::promise<void>& closed) {
  std::uint64_t count = 0;
  while (auto update = co_await rx.recv()) {
    {
      std::lock_guard lock(mu);
      book.apply_list_update(std::move(*update));
    }
    if (++count == n) reached.set_value();
  }
  closed.set_value();
}

void BM_BrokerDepthIngestLoopback(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto threads = static_cast<unsigned>(state.range(1));
  gateway_sim::Options o;
  o.flood_depth_rows = n;
  o.tick_interval = std::chrono::hours(1);  // nothing but the flood
  o.depth_levels = 10;
  gateway_sim::GatewaySim sim(o);
  sim.start();
  runtime::IoRuntime rt(threads);

  double seconds = 0;
  std::size_t allocs = 0;
  std::int32_t client_id = 1;
  for (auto _ : state) {
    std::mutex mu;
    book::L2Book book("ABAT");
    std::promise<void> reached;
    std::promise<void> closed;
    // Each run on a connection (and client id) of its own.
    auto connected =
        boost::asio::co_spawn(rt.executor(), ibkr::connect("127.0.0.1", sim.port(), client_id++),
                              boost::asio::use_future)
            .get();
    if (!connected) throw std::runtime_error(connected.error());
    ibkr::ClientRef client = std::move(*connected);
    const std::size_t allocs_before = bench::allocations();
    const auto start = std::chrono::steady_clock::now();
    auto feed = boost::asio::co_spawn(rt.executor(), ibkr::subscribe_depth(client, "ABAT", 10),
                                      boost::asio::use_future)
                    .get();
    boost::asio::co_spawn(rt.executor(),
                          apply_list_all(std::move(feed.receiver), mu, book, n, reached, closed),
                          boost::asio::detached);
    reached.get_future().wait();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    allocs += bench::allocations() - allocs_before;
    state.SetIterationTime(elapsed.count());
    seconds += elapsed.count();

    client->disconnect();
    client.reset();
    closed.get_future().wait();  // the depth task has ended
    benchmark::DoNotOptimize(book.update_count());
  }
  const double total = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["rows_per_s"] = total / seconds;
  state.counters["allocs_per_row"] = static_cast<double>(allocs) / total;
  state.counters["peak_rss_MiB"] = bench::peak_rss_mib();
}
BENCHMARK(BM_BrokerDepthIngestLoopback)
    ->ArgNames({"rows", "threads"})
    ->Args({1'000'000, 2})
    ->Args({1'000'000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
