// ingest_compare: our WebSocket relay client against a reference reader, in the same run and
// against the same flood. The reference is the plainest fast client there is: blocking
// Boost.Beast, one websocket::stream::read per frame into a reused flat_buffer, payload
// discarded. Each comparison runs the reference, then our client (ws_client::subscribe into an
// L2Book, batches per book lock as the session's depth forwarder applies them), then the
// reference again, and prints both rates (from the start of the connection to the last message),
// their ratio (ours over the mean of the two reference runs), CPU time and heap allocations per
// message in steady state (after the first tenth of the flood, so that the one-off cost of a
// connection, such as loading the system's trust store, does not blur them) and our client's
// allocations before that; after the repetitions, the medians. Plain ws:// and TLS wss://.
//
// The relay simulator runs in a child process (forked before any thread exists), so the CPU
// time and allocation counts of this process are the client side's alone.
//
// Usage: ingest_compare [--messages N] [--repeat N] [--threads N] [--only plain|tls]
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ingest_support.hpp"
#include "relay-sim/relay_sim.hpp"
#include "relay/tls.hpp"
#include "relay/ws_client.hpp"
#include "runtime/io_runtime.hpp"

namespace {

using namespace depthscope;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The relay simulator in a child process: a plain and a TLS listener, each flooding `flood`
// depth messages on every L2 connection. The child serves until this object is destroyed (or
// this process ends: it reads end-of-file on its pipe).
class SimProcess {
 public:
  SimProcess(std::uint64_t flood, const std::string& cert_file, const std::string& key_file) {
    int up[2];    // child -> parent: the two URLs
    int down[2];  // parent -> child: closed to stop it
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      ::_exit(serve(flood, cert_file, key_file, up[1], down[0]));
    }
    ::close(up[1]);
    ::close(down[0]);
    stop_fd_ = down[1];
    std::string text;
    char c = 0;
    for (;;) {
      const ssize_t got = ::read(up[0], &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.push_back(c);
    }
    ::close(up[0]);
    const auto newline = text.find('\n');
    if (newline == std::string::npos || text.back() != '\n') {
      stop();
      throw std::runtime_error("the relay simulator did not start");
    }
    plain_url_ = text.substr(0, newline);
    tls_url_ = text.substr(newline + 1, text.size() - newline - 2);
  }
  ~SimProcess() { stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& url(bool tls) const { return tls ? tls_url_ : plain_url_; }

 private:
  // The child: starts both simulators, writes their URLs (one per line), closes its end of the
  // pipe so that the parent sees the whole answer, and serves until the parent's end closes.
  static int serve(std::uint64_t flood, const std::string& cert_file, const std::string& key_file,
                   int up, int down) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    try {
      relay_sim::Options o;
      o.flood = flood;
      o.ping_interval = 0ms;
      o.threads = 1;
      relay_sim::RelaySim plain(o);
      o.cert_file = cert_file;
      o.key_file = key_file;
      relay_sim::RelaySim tls(o);
      const std::string text =
          plain.url(relay_sim::Endpoint::L2) + "\n" + tls.url(relay_sim::Endpoint::L2) + "\n";
      if (::write(up, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
      ::close(up);
      char c = 0;
      for (;;) {
        const ssize_t got = ::read(down, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
      }
    } catch (const std::exception& e) {
      const std::string text = std::string("relay simulator: ") + e.what() + "\n";
      [[maybe_unused]] const auto ignored = ::write(2, text.data(), text.size());
      return 1;
    }
    return 0;
  }

  void stop() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
    stop_fd_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int stop_fd_ = -1;
  std::string plain_url_;
  std::string tls_url_;
};

// ws://HOST:PORT/PATH or wss://HOST:PORT/PATH, as the simulator writes them.
struct Target {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

Target parse_url(std::string_view url) {
  Target t;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    t.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    throw std::runtime_error("unexpected URL: " + std::string(url));
  }
  const auto slash = rest.find('/');
  const auto colon = rest.rfind(':', slash);
  if (slash == std::string_view::npos || colon == std::string_view::npos) {
    throw std::runtime_error("unexpected URL: " + std::string(url));
  }
  t.host = std::string(rest.substr(0, colon));
  const auto port = rest.substr(colon + 1, slash - colon - 1);
  if (std::from_chars(port.data(), port.data() + port.size(), t.port).ec != std::errc{}) {
    throw std::runtime_error("unexpected URL: " + std::string(url));
  }
  t.path = std::string(rest.substr(slash));
  return t;
}

// Subscribes and reads `n` frames, discarding them; the cost ends with the last frame read,
// the steady part starts after `mark.at` frames. The connection is then dropped without a close
// handshake (the flood is over).
template <typename Ws>
void read_flood(Ws& ws, std::uint64_t n, std::size_t allocs_before, double cpu_before,
                std::chrono::steady_clock::time_point start, bench::Mark& mark,
                bench::RunCost& cost) {
  ws.text(true);
  const std::string request = ws_client::subscribe_request("ABAT");
  ws.write(asio::buffer(request));
  beast::flat_buffer buffer;
  for (std::uint64_t i = 0; i < n; ++i) {
    ws.read(buffer);
    buffer.consume(buffer.size());
    bench::take_mark(mark, i, i + 1);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double cpu_end = bench::process_cpu_seconds();
  const std::size_t allocs_end = bench::allocations();
  cost.cpu_seconds = cpu_end - cpu_before;
  cost.allocations = allocs_end - allocs_before;
  cost.seconds = elapsed.count();
  bench::set_steady(cost, mark, n, allocs_end, cpu_end);
  beast::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

// One reference run: connect, upgrade (TLS first for wss), subscribe, read `n` frames.
bench::RunCost reference_run(const Target& t, std::uint64_t n, std::uint64_t steady_from) {
  asio::io_context ioc;
  const tcp::endpoint endpoint(asio::ip::make_address(t.host), t.port);
  const std::string host = t.host + ":" + std::to_string(t.port);
  bench::RunCost cost;
  bench::Mark mark{.at = steady_from};
  const std::size_t allocs_before = bench::allocations();
  const double cpu_before = bench::process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  if (!t.tls) {
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(endpoint);
    ws.handshake(host, t.path);
    read_flood(ws, n, allocs_before, cpu_before, start, mark, cost);
    return cost;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  if (auto error = tls::configure_client_context(ctx.native_handle())) {
    throw std::runtime_error(*error);
  }
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(ioc, ctx);
  // Asio turns on SSL_MODE_RELEASE_BUFFERS on every connection, which frees and reallocates the
  // record buffers around every record; the reference should be as fast as a reader can be.
  SSL_clear_mode(ws.next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
  if (auto error = tls::configure_client_connection(ws.next_layer().native_handle(), t.host)) {
    throw std::runtime_error(*error);
  }
  beast::get_lowest_layer(ws).connect(endpoint);
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake(host, t.path);
  read_flood(ws, n, allocs_before, cpu_before, start, mark, cost);
  return cost;
}

struct Options {
  std::uint64_t messages = 1'000'000;
  unsigned repeat = 3;
  unsigned threads = 2;
  bool plain = true;
  bool tls = true;
};

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  const auto number = [](std::string_view text, auto& out) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc{} && r.ptr == text.data() + text.size() && out > 0;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--messages" && has_value) {
      if (!number(argv[++i], o.messages)) return std::nullopt;
    } else if (arg == "--repeat" && has_value) {
      if (!number(argv[++i], o.repeat)) return std::nullopt;
    } else if (arg == "--threads" && has_value) {
      if (!number(argv[++i], o.threads)) return std::nullopt;
    } else if (arg == "--only" && has_value) {
      const std::string_view which = argv[++i];
      if (which != "plain" && which != "tls") return std::nullopt;
      o.plain = which == "plain";
      o.tls = which == "tls";
    } else {
      return std::nullopt;
    }
  }
  return o;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The figures of one comparison. CPU time and allocations are per message over the steady part
// of a run (after its first tenth); setup allocations are those of the rest of the run (the
// connection: trust store, TLS and WebSocket handshakes, buffers growing).
struct Comparison {
  double reference_rate = 0;  // mean of the two reference runs, messages/s
  double our_rate = 0;
  double ratio = 0;
  double our_cpu_us = 0;
  double our_allocs = 0;
  double our_setup_allocs = 0;
  double reference_cpu_us = 0;
  double reference_allocs = 0;
};

double per_message(double total, std::uint64_t messages) {
  return messages == 0 ? 0 : total / static_cast<double>(messages);
}

Comparison compare(const Target& target, const std::string& url, std::uint64_t n,
                   runtime::IoRuntime& rt) {
  const double count = static_cast<double>(n);
  const std::uint64_t steady_from = std::max<std::uint64_t>(n / 10, 1);
  const auto before = reference_run(target, n, steady_from);
  const auto ours = bench::ingest_ws(url, n, bench::Consume::Batched, rt.executor(), steady_from);
  const auto after = reference_run(target, n, steady_from);
  Comparison c;
  c.reference_rate = (count / before.seconds + count / after.seconds) / 2;
  c.our_rate = count / ours.seconds;
  c.ratio = c.our_rate / c.reference_rate;
  c.our_cpu_us = per_message(ours.steady_cpu_seconds * 1e6, ours.steady_messages);
  c.our_allocs = per_message(static_cast<double>(ours.steady_allocations), ours.steady_messages);
  c.our_setup_allocs = static_cast<double>(ours.allocations - ours.steady_allocations);
  c.reference_cpu_us = per_message((before.steady_cpu_seconds + after.steady_cpu_seconds) * 1e6,
                                   before.steady_messages + after.steady_messages);
  c.reference_allocs =
      per_message(static_cast<double>(before.steady_allocations + after.steady_allocations),
                  before.steady_messages + after.steady_messages);
  std::printf("  %-5s %9.0f %9.0f %9.0f %6.3f %8.3f %8.4f %8.0f %8.3f %8.4f\n",
              target.tls ? "tls" : "plain", count / before.seconds, c.our_rate,
              count / after.seconds, c.ratio, c.our_cpu_us, c.our_allocs, c.our_setup_allocs,
              c.reference_cpu_us, c.reference_allocs);
  std::fflush(stdout);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_args(argc, argv);
  if (!options) {
    std::cerr << "usage: ingest_compare [--messages N] [--repeat N] [--threads N] "
                 "[--only plain|tls]\n";
    return 2;
  }
  try {
    // Before any thread exists: the certificates, then the simulator's process.
    bench::TlsSetup tls_setup;
    SimProcess sim(options->messages, tls_setup.cert_file(), tls_setup.key_file());
    runtime::IoRuntime rt(options->threads);

    std::printf(
        "%llu messages per run, our client on %u worker thread(s), %u comparison(s) per "
        "transport; load average %s\n",
        static_cast<unsigned long long>(options->messages), options->threads, options->repeat,
        load_average().c_str());
    std::printf(
        "Rows: reference, ours, reference again (messages/s from connect to the last message); "
        "ratio = ours / mean of the two references; CPU µs and allocations per message in steady "
        "state (after the first tenth) and our allocations before it; client process only.\n");
    std::printf("  %-5s %9s %9s %9s %6s %8s %8s %8s %8s %8s\n", "", "ref", "ours", "ref", "ratio",
                "our µs", "our allc", "our setup", "ref µs", "ref allc");
    std::vector<std::pair<const char*, std::vector<Comparison>>> results;
    for (const bool tls : {false, true}) {
      if (!(tls ? options->tls : options->plain)) continue;
      const std::string& url = sim.url(tls);
      const Target target = parse_url(url);
      auto& runs = results.emplace_back(tls ? "tls" : "plain", std::vector<Comparison>{}).second;
      for (unsigned r = 0; r < options->repeat; ++r) {
        runs.push_back(compare(target, url, options->messages, rt));
      }
    }

    std::printf("\nMedians (load average now %s):\n", load_average().c_str());
    std::printf("  %-5s %9s %9s %6s %8s %8s %8s %8s %8s\n", "", "ref mean", "ours", "ratio",
                "our µs", "our allc", "our setup", "ref µs", "ref allc");
    for (const auto& result : results) {
      const auto& runs = result.second;
      const auto column = [&runs](double Comparison::*field) {
        std::vector<double> values;
        for (const auto& c : runs) values.push_back(c.*field);
        return median(std::move(values));
      };
      std::printf("  %-5s %9.0f %9.0f %6.3f %8.3f %8.4f %8.0f %8.3f %8.4f\n", result.first,
                  column(&Comparison::reference_rate), column(&Comparison::our_rate),
                  column(&Comparison::ratio), column(&Comparison::our_cpu_us),
                  column(&Comparison::our_allocs), column(&Comparison::our_setup_allocs),
                  column(&Comparison::reference_cpu_us), column(&Comparison::reference_allocs));
    }
    rt.shutdown(1000ms);
  } catch (const std::exception& e) {
    std::cerr << "ingest_compare: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
