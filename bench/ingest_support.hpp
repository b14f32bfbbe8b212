// What the ingest measurements share: a temporary HOME whose relay CA bundle trusts a throwaway
// test certificate, the depth consumers that apply a flood to an L2Book (one record per lock, or
// batches per lock as the session's depth forwarders do; the relay's reading of an update or the
// broker's positional list), and one run of each of our clients from connect to the last of N
// updates applied: WebSocket and QUIC relay clients, and the direct broker depth feed.
//
// Brings in alloc_counter.hpp, which interposes the allocation functions: include it in exactly
// one translation unit of a benchmark executable.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "alloc_counter.hpp"
#include "app/forwarders.hpp"
#include "broker/ibkr.hpp"
#include "core/book.hpp"
#include "relay-sim/test_pki.hpp"
#include "relay/quic/quic_client.hpp"
#include "relay/ws/ws_client.hpp"
#include "replay/recorder.hpp"
#include "runtime/watch.hpp"

namespace depthscope::bench {

// A temporary HOME whose relay CA bundle trusts a fresh test CA; the server's certificate and
// key are in pki_dir() (cert.pem, key.pem). The old HOME is restored on destruction.
class TlsSetup {
 public:
  TlsSetup()
      : dir_(std::filesystem::temp_directory_path() /
             ("depthscope-ingest-" + std::to_string(::getpid()))) {
    const auto pki = relay_sim::make_test_pki();
    relay_sim::write_test_pki(pki, dir_ / "pki");
    std::filesystem::create_directories(dir_ / "home/.config/brindlebay");
    std::ofstream(dir_ / "home/.config/brindlebay/relay-ca.pem") << pki.ca_pem;
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  ~TlsSetup() {
    ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TlsSetup(const TlsSetup&) = delete;
  TlsSetup& operator=(const TlsSetup&) = delete;

  std::filesystem::path pki_dir() const { return dir_ / "pki"; }
  std::string cert_file() const { return (pki_dir() / "cert.pem").string(); }
  std::string key_file() const { return (pki_dir() / "key.pem").string(); }
  std::filesystem::path ca_file() const { return pki_dir() / "ca.pem"; }

 private:
  std::filesystem::path dir_;
  std::string old_home_;
};

// CPU time (user + system) of the whole process so far.
inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Where a run stood when its first `at` messages had been handled: from there on it is in
// steady state (connected, buffers grown), and the costs after the mark are its per-message
// costs. `at` 0: no mark.
struct Mark {
  std::uint64_t at = 0;
  std::uint64_t count = 0;  // messages handled when the mark was taken (at least `at`)
  std::size_t allocations = 0;
  double cpu_seconds = 0;
};

// Takes `mark` when the count goes from `before` to `count` across its point.
inline void take_mark(Mark& mark, std::uint64_t before, std::uint64_t count) {
  if (mark.at == 0 || before >= mark.at || count < mark.at) return;
  mark.count = count;
  mark.allocations = allocations();
  mark.cpu_seconds = process_cpu_seconds();
}

// How the consumer takes updates off the depth channel.
enum class Consume {
  PerRecord,  // one recv and one book lock per update
  Batched,    // up to app::kDepthBatchMax updates per recv_batch and per book lock
};

// How the consumer applies an update to the book.
enum class Reading {
  Relay,  // L2Book::apply_update (relay sessions)
  List,   // L2Book::apply_list_update (the direct broker session)
};

// How far a consumer has got, for a watcher on another thread: updates applied so far and when
// the last of them was (steady_clock ticks). Written after every record or batch.
struct Progress {
  std::atomic<std::uint64_t> applied{0};
  std::atomic<std::chrono::steady_clock::rep> last{0};
};

// Applies every update to `book` under `mu`; takes `mark` when it is due, keeps `progress`
// (when given) up to date, sets `reached` once `n` have been applied and `closed` when the
// channel is closed and empty. With `recorder`, each batch is recorded before the book lock is
// taken, as the session's depth forwarder does under --record (batched consumers only).
inline boost::asio::awaitable<void> apply_depth(runtime::Receiver<core::DepthUpdate> rx,
                                                Consume consume, Reading reading, std::mutex& mu,
                                                book::L2Book& book, std::uint64_t n, Mark& mark,
                                                Progress* progress, std::promise<void>& reached,
                                                std::promise<void>& closed,
                                                std::shared_ptr<replay::Recorder> recorder = {}) {
  const auto apply = [&book, reading](core::DepthUpdate& update) {
    if (reading == Reading::Relay) {
      book.apply_update(std::move(update));
    } else {
      book.apply_list_update(std::move(update));
    }
  };
  const auto advanced = [progress](std::uint64_t count) {
    if (progress == nullptr) return;
    progress->last.store(std::chrono::steady_clock::now().time_since_epoch().count());
    progress->applied.store(count);
  };
  std::uint64_t count = 0;
  if (consume == Consume::PerRecord) {
    while (auto update = co_await rx.recv()) {
      {
        std::lock_guard lock(mu);
        apply(*update);
      }
      take_mark(mark, count, count + 1);
      advanced(count + 1);
      if (++count == n) reached.set_value();
    }
  } else {
    std::vector<core::DepthUpdate> batch;
    while (co_await rx.recv_batch(batch, app::kDepthBatchMax)) {
      if (recorder) recorder->record(replay::now_ns(), std::span<const core::DepthUpdate>(batch));
      {
        std::lock_guard lock(mu);
        for (auto& update : batch) apply(update);
      }
      const std::uint64_t before = count;
      count += batch.size();
      batch.clear();
      take_mark(mark, before, count);
      advanced(count);
      if (before < n && count >= n) reached.set_value();
    }
  }
  closed.set_value();
}

// What one ingest run took, from the start of the connection to the last update counted:
// wall time, heap allocations and CPU time of the whole process; and the same costs over the
// steady part of the run only (from the mark to the end), when a mark was asked for.
struct RunCost {
  double seconds = 0;
  std::size_t allocations = 0;
  double cpu_seconds = 0;
  std::uint64_t steady_messages = 0;
  std::size_t steady_allocations = 0;
  double steady_cpu_seconds = 0;
  std::uint64_t delivered = 0;  // updates applied (fewer than asked when datagrams were lost)
};

// The steady costs of a run that handled `n` messages and ended with `end` allocations and
// `end_cpu` seconds of CPU time.
inline void set_steady(RunCost& cost, const Mark& mark, std::uint64_t n, std::size_t end,
                       double end_cpu) {
  if (mark.at == 0 || mark.count >= n) return;
  cost.steady_messages = n - mark.count;
  cost.steady_allocations = end - mark.allocations;
  cost.steady_cpu_seconds = end_cpu - mark.cpu_seconds;
}

// Subscribes our relay client to `url` (symbol ABAT) on `executor`, applies the updates to a
// fresh book as `consume` says until `n` have been applied, then shuts the client down and waits
// until its task has ended. Steady costs are counted from the `steady_from`th update on (0:
// none). The relay must send at least `n` depth updates; throws std::runtime_error when they
// have not all been applied within `limit`. With `recorder`, every update is recorded as well.
inline RunCost ingest_ws(const std::string& url, std::uint64_t n, Consume consume,
                         const boost::asio::any_io_executor& executor,
                         std::uint64_t steady_from = 0,
                         std::chrono::seconds limit = std::chrono::seconds(120),
                         std::shared_ptr<replay::Recorder> recorder = {}) {
  auto watch = runtime::make_watch(false);
  std::mutex mu;
  book::L2Book book("ABAT");
  std::promise<void> reached;
  std::promise<void> closed;
  RunCost cost;
  Mark mark{.at = steady_from};
  const std::size_t allocs_before = allocations();
  const double cpu_before = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto feed = ws_client::subscribe(url, "ABAT", std::nullopt, watch.second, executor);
  boost::asio::co_spawn(executor,
                        apply_depth(std::move(feed.receivers.depth), consume, Reading::Relay, mu,
                                    book, n, mark, nullptr, reached, closed, std::move(recorder)),
                        boost::asio::detached);
  const bool all = reached.get_future().wait_for(limit) == std::future_status::ready;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double cpu_end = process_cpu_seconds();
  const std::size_t allocs_end = allocations();
  cost.cpu_seconds = cpu_end - cpu_before;
  cost.allocations = allocs_end - allocs_before;
  cost.seconds = elapsed.count();
  cost.delivered = n;
  if (all) set_steady(cost, mark, n, allocs_end, cpu_end);

  watch.first.send(true);
  watch.first.close();
  closed.get_future().wait();  // the client task has ended
  if (!all) {
    throw std::runtime_error("our client did not apply " + std::to_string(n) + " updates from " +
                             url + " within " + std::to_string(limit.count()) + " s");
  }
  return cost;
}

// Where a run stood at its end, as a watcher saw it: updates applied and the process's
// allocations and CPU time, read together; and when the last update was applied.
struct RunEnd {
  bool all = false;  // all `n` updates were applied
  std::uint64_t count = 0;
  std::size_t allocations = 0;
  double cpu_seconds = 0;
  std::chrono::steady_clock::time_point last;
};

// Waits until `reached` is ready, or (for a feed that may lose updates) until nothing new has
// been applied for `quiet`, or nothing at all within `first` of `start`, or `limit` has passed.
// Looks every 20 ms: each look that finds the count moved reads the costs anew, so that the
// quiet wait after the last update costs nothing that would be counted.
inline RunEnd wait_for_end(std::future<void>& reached, const Progress& progress,
                           std::chrono::steady_clock::time_point start,
                           std::chrono::milliseconds quiet, std::chrono::seconds first,
                           std::chrono::seconds limit) {
  RunEnd end;
  auto changed = start;
  for (;;) {
    if (reached.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
      end.all = true;
      end.count = progress.applied.load();
      end.allocations = allocations();
      end.cpu_seconds = process_cpu_seconds();
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t count = progress.applied.load();
    if (count != end.count) {
      end.count = count;
      end.allocations = allocations();
      end.cpu_seconds = process_cpu_seconds();
      changed = now;
      continue;
    }
    if (now - start > limit) break;
    if (end.count == 0 ? now - start > first : now - changed > quiet) break;
  }
  end.last = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(progress.last.load()));
  return end;
}

// The costs of a run from the costs at its start and its end (wall time to the last update).
inline RunCost cost_of(const RunEnd& end, const Mark& mark, std::size_t allocs_before,
                       double cpu_before, std::chrono::steady_clock::time_point start) {
  RunCost cost;
  cost.delivered = end.count;
  cost.allocations = end.allocations - allocs_before;
  cost.cpu_seconds = end.cpu_seconds - cpu_before;
  cost.seconds = std::chrono::duration<double>(end.last - start).count();
  set_steady(cost, mark, end.count, end.allocations, end.cpu_seconds);
  return cost;
}

// Subscribes our QUIC relay client to `url` (quic://, symbol ABAT; the relay's certificate must
// be trusted by the relay CA bundle) on `executor`, applies the updates to a fresh book in
// batches until `n` have been applied or, datagrams being droppable, nothing more has come for
// `quiet`; then shuts the client down and waits until its task has ended. The cost runs to the
// last update applied; `delivered` says how many were. Throws std::runtime_error when nothing
// arrives within 10 s.
inline RunCost ingest_quic(const std::string& url, std::uint64_t n,
                           const boost::asio::any_io_executor& executor,
                           std::uint64_t steady_from = 0,
                           std::chrono::milliseconds quiet = std::chrono::milliseconds(500),
                           std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto watch = runtime::make_watch(false);
  std::mutex mu;
  book::L2Book book("ABAT");
  Progress progress;
  std::promise<void> reached;
  std::promise<void> closed;
  Mark mark{.at = steady_from};
  auto reached_future = reached.get_future();
  const std::size_t allocs_before = allocations();
  const double cpu_before = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  progress.last.store(start.time_since_epoch().count());
  auto feed = quic_client::subscribe(url, "ABAT", std::nullopt, watch.second, executor);
  boost::asio::co_spawn(executor,
                        apply_depth(std::move(feed.receivers.depth), Consume::Batched,
                                    Reading::Relay, mu, book, n, mark, &progress, reached, closed),
                        boost::asio::detached);
  const RunEnd end =
      wait_for_end(reached_future, progress, start, quiet, std::chrono::seconds(10), limit);
  const RunCost cost = cost_of(end, mark, allocs_before, cpu_before, start);

  watch.first.send(true);
  watch.first.close();
  closed.get_future().wait();  // the client task has ended
  if (end.count == 0) {
    throw std::runtime_error("our QUIC client applied no update from " + url + " within 10 s");
  }
  return cost;
}

// Connects our TWS API client to the gateway at `host`:`port` as `client_id` on `executor`,
// subscribes to ABAT's market depth (10 rows) as the direct session does, applies the rows to a
// fresh book as the broker's positional list in batches per lock (the direct session's depth
// forwarder) until `n` have been applied, then disconnects and waits until the depth task has
// ended. The cost runs from the start of the connection to the last row applied. The gateway
// must send at least `n` rows; throws std::runtime_error when they have not all been applied
// within `limit`, and the connection's error when it fails.
inline RunCost ingest_broker(const std::string& host, std::uint16_t port, std::int32_t client_id,
                             std::uint64_t n, const boost::asio::any_io_executor& executor,
                             std::uint64_t steady_from = 0,
                             std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::mutex mu;
  book::L2Book book("ABAT");
  Progress progress;
  std::promise<void> reached;
  std::promise<void> closed;
  Mark mark{.at = steady_from};
  auto reached_future = reached.get_future();
  const std::size_t allocs_before = allocations();
  const double cpu_before = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  progress.last.store(start.time_since_epoch().count());
  auto connected =
      boost::asio::co_spawn(executor, ibkr::connect(host, port, client_id), boost::asio::use_future)
          .get();
  if (!connected) throw std::runtime_error(connected.error());
  ibkr::ClientRef client = std::move(*connected);
  auto feed = boost::asio::co_spawn(executor, ibkr::subscribe_depth(client, "ABAT", 10),
                                    boost::asio::use_future)
                  .get();
  boost::asio::co_spawn(executor,
                        apply_depth(std::move(feed.receiver), Consume::Batched, Reading::List, mu,
                                    book, n, mark, &progress, reached, closed),
                        boost::asio::detached);
  // Rows travel over TCP and are never lost: the run ends with the nth row or at the limit.
  const RunEnd end = wait_for_end(reached_future, progress, start, limit, limit, limit);
  const RunCost cost = cost_of(end, mark, allocs_before, cpu_before, start);

  client->disconnect();
  client.reset();
  closed.get_future().wait();  // the depth task has ended
  if (!end.all) {
    throw std::runtime_error("our broker client did not apply " + std::to_string(n) +
                             " rows from " + host + ":" + std::to_string(port) + " within " +
                             std::to_string(limit.count()) + " s");
  }
  return cost;
}

}  // namespace depthscope::bench
