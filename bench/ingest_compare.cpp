// ingest_compare: our feed clients against the same floods in one run, with the simulators in a
// child process (forked before any thread exists), so that the CPU time and allocation counts of
// this process are the client side's alone. CPU time and heap allocations are per message in
// steady state (after the first tenth of the flood, so that the one-off cost of a connection,
// such as loading the system's trust store, does not blur them); the allocations before that
// are shown as setup. After the repetitions, the medians.
//
// WebSocket (plain ws:// and TLS wss://): our relay client against a reference reader, the
// plainest fast client there is: blocking Boost.Beast, one websocket::stream::read per frame into
// a reused flat_buffer, payload discarded. Each comparison runs the reference, then our client
// (ws_client::subscribe into an L2Book, batches per book lock as the session's depth forwarder
// applies them), then the reference again, and prints both rates (from the start of the
// connection to the last message) and their ratio (ours over the mean of the two references).
//
// QUIC (datagrams, and one unidirectional stream per message): our QUIC relay client into an
// L2Book the same way. Datagrams may be dropped by design: a run ends with the last update
// applied, and the share delivered is shown. There is no blocking reference for QUIC; instead
// each QUIC run follows a run of our plain WebSocket client against the same simulator, and both
// are shown as messages per second and messages per CPU-second.
//
// Broker: our TWS API client subscribed to market depth as the direct session does, against the
// gateway simulator's flood of Level II rows, applied to an L2Book as the broker's positional
// list in batches per lock (the direct session's depth forwarder).
//
// Usage: ingest_compare [--messages N] [--stream-messages N] [--repeat N] [--threads N]
//                       [--only plain|tls|quic-dgram|quic-stream|broker] [--record FILE]
//
// --record FILE: also our plain WebSocket client without and with every update recorded to FILE
// (replaced on every run; every other repetition runs the recorded one first), as the viewer's
// --record does: both rates, their ratio, and the records the file holds against the updates
// applied.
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
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gateway-sim/gateway_sim.hpp"
#include "ingest_support.hpp"
#include "log/log.hpp"
#include "relay-sim/relay_sim.hpp"
#include "relay/tls.hpp"
#include "relay/ws/ws_client.hpp"
#include "runtime/io_runtime.hpp"

namespace {

using namespace depthscope;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// What the simulators' child serves: every flood is per connection, so each run gets one.
struct SimOptions {
  std::uint64_t flood = 0;         // WebSocket and QUIC datagram messages, broker rows
  std::uint64_t stream_flood = 0;  // QUIC messages each on a stream of its own
  std::string cert_file;           // the test certificate for wss:// and QUIC
  std::string key_file;
};

// The simulators in a child process: relay simulators with a plain and a TLS WebSocket listener,
// a QUIC endpoint flooding datagrams and one flooding streams, and the gateway simulator flooding
// depth rows. The child serves until this object is destroyed (or this process ends: it reads
// end-of-file on its pipe).
class SimProcess {
 public:
  explicit SimProcess(const SimOptions& options) {
    int up[2];    // child -> parent: one address per line
    int down[2];  // parent -> child: closed to stop it
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      ::_exit(serve(options, up[1], down[0]));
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
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < text.size();) {
      const auto newline = text.find('\n', from);
      if (newline == std::string::npos) break;
      lines.push_back(text.substr(from, newline - from));
      from = newline + 1;
    }
    std::uint16_t port = 0;
    if (lines.size() != 5 ||
        std::from_chars(lines[4].data(), lines[4].data() + lines[4].size(), port).ec !=
            std::errc{}) {
      stop();
      throw std::runtime_error("the simulators did not start");
    }
    plain_url_ = lines[0];
    tls_url_ = lines[1];
    quic_datagram_url_ = lines[2];
    quic_stream_url_ = lines[3];
    gateway_port_ = port;
  }
  ~SimProcess() { stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& url(bool tls) const { return tls ? tls_url_ : plain_url_; }
  const std::string& quic_url(bool streams) const {
    return streams ? quic_stream_url_ : quic_datagram_url_;
  }
  std::uint16_t gateway_port() const { return gateway_port_; }

  // CPU time (user + system) of the simulators' process so far, every thread; 0 when unknown.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(paren + 1));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the name: state is field 3, utime field 14 and stime field 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  // The child: starts the simulators, writes their addresses (one per line: ws://, wss://, the
  // two quic:// and the gateway's port), closes its end of the pipe so that the parent sees the
  // whole answer, and serves until the parent's end closes.
  static int serve(const SimOptions& options, int up, int down) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    try {
      relay_sim::Options o;
      o.flood = options.flood;
      o.ping_interval = 0ms;
      o.threads = 1;
      relay_sim::RelaySim plain(o);
      o.cert_file = options.cert_file;
      o.key_file = options.key_file;
      relay_sim::RelaySim tls(o);
      // The QUIC endpoints use the same test certificate.
      o.quic_port = 0;
      o.quic_script.flood = options.flood;
      o.quic_script.flood_path = relay_sim::QuicPath::Datagram;
      relay_sim::RelaySim quic_datagrams(o);
      o.quic_script.flood = options.stream_flood;
      o.quic_script.flood_path = relay_sim::QuicPath::Stream;
      relay_sim::RelaySim quic_streams(o);

      gateway_sim::Options g;
      g.flood_depth_rows = options.flood;
      g.tick_interval = std::chrono::hours(1);  // nothing but the flood
      g.depth_levels = 10;
      gateway_sim::GatewaySim gateway(g);
      gateway.start();

      const std::string text = plain.url(relay_sim::Endpoint::L2) + "\n" +
                               tls.url(relay_sim::Endpoint::L2) + "\n" + quic_datagrams.quic_url() +
                               "\n" + quic_streams.quic_url() + "\n" +
                               std::to_string(gateway.port()) + "\n";
      if (::write(up, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
      ::close(up);
      char c = 0;
      for (;;) {
        const ssize_t got = ::read(down, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
      }
    } catch (const std::exception& e) {
      const std::string text = std::string("simulators: ") + e.what() + "\n";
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
  std::string quic_datagram_url_;
  std::string quic_stream_url_;
  std::uint16_t gateway_port_ = 0;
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
  const auto trust = tls::load_relay_ca(depthscope::log::get(depthscope::log::kWsClient));
  if (auto configured = tls::configure_client_context(ctx.native_handle(), trust.get());
      !configured) {
    throw std::runtime_error(configured.error());
  }
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(ioc, ctx);
  // Asio turns on SSL_MODE_RELEASE_BUFFERS on every connection, which frees and reallocates the
  // record buffers around every record; the reference should be as fast as a reader can be.
  SSL_clear_mode(ws.next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
  if (auto configured = tls::configure_client_connection(ws.next_layer().native_handle(), t.host);
      !configured) {
    throw std::runtime_error(configured.error());
  }
  beast::get_lowest_layer(ws).connect(endpoint);
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake(host, t.path);
  read_flood(ws, n, allocs_before, cpu_before, start, mark, cost);
  return cost;
}

struct Options {
  std::uint64_t messages = 1'000'000;
  std::uint64_t stream_messages = 200'000;  // QUIC streams: one stream per message is slower
  unsigned repeat = 3;
  unsigned threads = 2;
  bool plain = true;
  bool tls = true;
  bool quic_datagrams = true;
  bool quic_streams = true;
  bool broker = true;
  std::string record;  // --record FILE; empty: no recording comparison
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
    } else if (arg == "--stream-messages" && has_value) {
      if (!number(argv[++i], o.stream_messages)) return std::nullopt;
    } else if (arg == "--repeat" && has_value) {
      if (!number(argv[++i], o.repeat)) return std::nullopt;
    } else if (arg == "--threads" && has_value) {
      if (!number(argv[++i], o.threads)) return std::nullopt;
    } else if (arg == "--record" && has_value) {
      o.record = argv[++i];
      if (o.record.empty()) return std::nullopt;
    } else if (arg == "--only" && has_value) {
      const std::string_view which = argv[++i];
      o.plain = which == "plain";
      o.tls = which == "tls";
      o.quic_datagrams = which == "quic-dgram";
      o.quic_streams = which == "quic-stream";
      o.broker = which == "broker";
      if (!(o.plain || o.tls || o.quic_datagrams || o.quic_streams || o.broker)) {
        return std::nullopt;
      }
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

double per_message(double total, std::uint64_t messages) {
  return messages == 0 ? 0 : total / static_cast<double>(messages);
}

// Steady-state figures of one of our runs.
double steady_cpu_us(const bench::RunCost& c) {
  return per_message(c.steady_cpu_seconds * 1e6, c.steady_messages);
}
double steady_allocs(const bench::RunCost& c) {
  return per_message(static_cast<double>(c.steady_allocations), c.steady_messages);
}
double setup_allocs(const bench::RunCost& c) {
  return static_cast<double>(c.allocations - c.steady_allocations);
}
double per_cpu_second(const bench::RunCost& c) {
  return c.steady_cpu_seconds > 0 ? static_cast<double>(c.steady_messages) / c.steady_cpu_seconds
                                  : 0;
}
double rate(const bench::RunCost& c) {
  return c.seconds > 0 ? static_cast<double>(c.delivered) / c.seconds : 0;
}

// One table: its columns (name, printf width and precision) and a row of numbers per run; the
// medians are taken column by column.
struct Column {
  const char* name;
  int width;
  int precision;
};

struct Table {
  const char* title;
  const char* legend;
  std::vector<Column> columns;
  std::vector<std::pair<std::string, std::vector<double>>> rows;  // label, figures

  void print_header() const {
    std::printf("\n%s\n%s\n  %-11s", title, legend, "");
    for (const auto& c : columns) {
      // printf pads by bytes: widen by the UTF-8 continuation bytes of the name ("µs").
      int extra = 0;
      for (const char* p = c.name; *p != 0; ++p) extra += (*p & 0xC0) == 0x80 ? 1 : 0;
      std::printf(" %*s", c.width + extra, c.name);
    }
    std::printf("\n");
  }
  void print_row(const char* label, const std::vector<double>& row) const {
    std::printf("  %-11s", label);
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
      std::printf(" %*.*f", columns[i].width, columns[i].precision, row[i]);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  void add(const char* label, std::vector<double> row) {
    print_row(label, row);
    rows.emplace_back(label, std::move(row));
  }
  // One line of medians per label, in the order the labels first came.
  void print_medians() const {
    if (rows.empty()) return;
    std::printf("  %s\n", title);
    std::vector<std::string> labels;
    for (const auto& row : rows) {
      if (std::find(labels.begin(), labels.end(), row.first) == labels.end()) {
        labels.push_back(row.first);
      }
    }
    for (const auto& label : labels) {
      std::vector<double> medians;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        std::vector<double> values;
        for (const auto& row : rows) {
          if (row.first == label) values.push_back(row.second[i]);
        }
        medians.push_back(median(std::move(values)));
      }
      print_row(label.c_str(), medians);
    }
  }
};

// Runs `run` (one of our runs) and says which share of one core the simulators' process used
// over the run's time (from connect to the last message): near 100, the simulator was the limit.
template <typename Run>
std::pair<bench::RunCost, double> with_sim_share(const SimProcess& sim, Run run) {
  const double before = sim.cpu_seconds();
  const bench::RunCost cost = run();
  const double used = sim.cpu_seconds() - before;
  return {cost, cost.seconds > 0 ? 100.0 * used / cost.seconds : 0};
}

// Reference, ours, reference again over WebSocket: rates and their ratio, our steady costs and
// setup allocations, the references' steady costs.
std::vector<double> compare_ws(const SimProcess& sim, const Target& target, const std::string& url,
                               std::uint64_t n, runtime::IoRuntime& rt) {
  const double count = static_cast<double>(n);
  const std::uint64_t steady_from = std::max<std::uint64_t>(n / 10, 1);
  const auto before = reference_run(target, n, steady_from);
  const auto [ours, sim_share] = with_sim_share(sim, [&] {
    return bench::ingest_ws(url, n, bench::Consume::Batched, rt.executor(), steady_from);
  });
  const auto after = reference_run(target, n, steady_from);
  const double reference_rate = (count / before.seconds + count / after.seconds) / 2;
  const double reference_cpu_us =
      per_message((before.steady_cpu_seconds + after.steady_cpu_seconds) * 1e6,
                  before.steady_messages + after.steady_messages);
  const double reference_allocs =
      per_message(static_cast<double>(before.steady_allocations + after.steady_allocations),
                  before.steady_messages + after.steady_messages);
  return {count / before.seconds, rate(ours),
          count / after.seconds,  rate(ours) / reference_rate,
          steady_cpu_us(ours),    steady_allocs(ours),
          setup_allocs(ours),     sim_share,
          reference_cpu_us,       reference_allocs};
}

// Our plain WebSocket client, then our QUIC client: the QUIC run's rate, delivered share and
// steady costs, then the WebSocket run's, and QUIC's messages per CPU-second over WebSocket's.
std::vector<double> compare_quic(const SimProcess& sim, bool streams, std::uint64_t ws_n,
                                 std::uint64_t quic_n, runtime::IoRuntime& rt) {
  const auto ws = bench::ingest_ws(sim.url(false), ws_n, bench::Consume::Batched, rt.executor(),
                                   std::max<std::uint64_t>(ws_n / 10, 1));
  const auto [quic, sim_share] = with_sim_share(sim, [&] {
    return bench::ingest_quic(sim.quic_url(streams), quic_n, rt.executor(),
                              std::max<std::uint64_t>(quic_n / 10, 1));
  });
  const double ws_per_cpu = per_cpu_second(ws);
  return {rate(quic),
          100.0 * static_cast<double>(quic.delivered) / static_cast<double>(quic_n),
          steady_cpu_us(quic),
          steady_allocs(quic),
          setup_allocs(quic),
          sim_share,
          per_cpu_second(quic),
          rate(ws),
          steady_cpu_us(ws),
          steady_allocs(ws),
          ws_per_cpu,
          ws_per_cpu > 0 ? per_cpu_second(quic) / ws_per_cpu : 0};
}

// Our plain WebSocket client without and with every update recorded to `path` (the recorded
// run first when `recorded_first`, so that alternating repetitions cancel any advantage of
// running second): both rates, the ratio, the recording's steady CPU µs per message, the
// records in the file and the updates applied.
std::vector<double> compare_recording(const SimProcess& sim, const std::string& path,
                                      std::uint64_t n, runtime::IoRuntime& rt,
                                      bool recorded_first) {
  const std::uint64_t steady_from = std::max<std::uint64_t>(n / 10, 1);
  const auto run_plain = [&] {
    return bench::ingest_ws(sim.url(false), n, bench::Consume::Batched, rt.executor(),
                            steady_from);
  };
  bench::RunCost plain;
  if (!recorded_first) plain = run_plain();
  auto opened = replay::Recorder::open(path, true, "ingest_compare");
  if (!opened) throw std::runtime_error(opened.error());
  std::shared_ptr<replay::Recorder> recorder = std::move(*opened);
  const auto recorded = bench::ingest_ws(sim.url(false), n, bench::Consume::Batched, rt.executor(),
                                         steady_from, std::chrono::seconds(120), recorder);
  recorder->close();
  if (recorded_first) plain = run_plain();
  const auto stats = recorder->stats();
  return {rate(plain),
          rate(recorded),
          rate(plain) > 0 ? rate(recorded) / rate(plain) : 0,
          steady_cpu_us(recorded),
          static_cast<double>(stats.records),
          static_cast<double>(n),
          static_cast<double>(stats.max_behind)};
}

std::vector<double> measure_broker(const SimProcess& sim, std::int32_t client_id, std::uint64_t n,
                                   runtime::IoRuntime& rt) {
  const auto [ours, sim_share] = with_sim_share(sim, [&] {
    return bench::ingest_broker("127.0.0.1", sim.gateway_port(), client_id, n, rt.executor(),
                                std::max<std::uint64_t>(n / 10, 1));
  });
  return {rate(ours),         steady_cpu_us(ours), steady_allocs(ours),
          setup_allocs(ours), sim_share,           per_cpu_second(ours)};
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_args(argc, argv);
  if (!options) {
    std::cerr << "usage: ingest_compare [--messages N] [--stream-messages N] [--repeat N] "
                 "[--threads N] [--only plain|tls|quic-dgram|quic-stream|broker] [--record FILE]\n";
    return 2;
  }
  try {
    // Before any thread exists: the certificates, then the simulators' process.
    bench::TlsSetup tls_setup;
    SimProcess sim(SimOptions{.flood = options->messages,
                              .stream_flood = options->stream_messages,
                              .cert_file = tls_setup.cert_file(),
                              .key_file = tls_setup.key_file()});
    runtime::IoRuntime rt(options->threads);

    std::printf(
        "%llu messages per run (%llu on QUIC streams), our clients on %u worker thread(s), %u "
        "run(s) per path; load average %s\n",
        static_cast<unsigned long long>(options->messages),
        static_cast<unsigned long long>(options->stream_messages), options->threads,
        options->repeat, load_average().c_str());
    std::printf(
        "Rates from connect to the last message applied; CPU µs and allocations per message in "
        "steady state (after the first tenth), setup = our allocations before it; client "
        "process only. sim %% = the simulators' CPU over our run's time (100: one core, the "
        "simulator is the limit).\n");

    Table ws{"WebSocket: our client against blocking Beast",
             "Rows: reference, ours, reference again (messages/s); ratio = ours / mean of the two "
             "references.",
             {{"ref", 9, 0},
              {"ours", 9, 0},
              {"ref", 9, 0},
              {"ratio", 6, 3},
              {"our µs", 8, 3},
              {"our allc", 8, 4},
              {"our setup", 9, 0},
              {"sim %", 5, 0},
              {"ref µs", 8, 3},
              {"ref allc", 8, 4}},
             {}};
    Table quic{"QUIC: our client, with our plain WebSocket client run just before it",
               "msg/cpu-s = messages per CPU-second in steady state; cpu ratio = QUIC's over "
               "WebSocket's (>= 1: QUIC no slower per CPU µs).",
               {{"quic msg/s", 10, 0},
                {"deliv %", 7, 2},
                {"µs", 7, 3},
                {"allc", 7, 4},
                {"setup", 6, 0},
                {"sim %", 5, 0},
                {"msg/cpu-s", 10, 0},
                {"ws msg/s", 9, 0},
                {"ws µs", 7, 3},
                {"ws allc", 7, 4},
                {"ws msg/cpu-s", 12, 0},
                {"cpu ratio", 9, 3}},
               {}};
    Table broker{"Broker: our TWS API client's depth feed into the book as a positional list",
                 "Per depth row.",
                 {{"rows/s", 9, 0},
                  {"µs", 7, 3},
                  {"allc", 7, 4},
                  {"setup", 6, 0},
                  {"sim %", 5, 0},
                  {"rows/cpu-s", 10, 0}},
                 {}};

    if (options->plain || options->tls) {
      ws.print_header();
      for (const bool tls : {false, true}) {
        if (!(tls ? options->tls : options->plain)) continue;
        const std::string& url = sim.url(tls);
        const Target target = parse_url(url);
        for (unsigned r = 0; r < options->repeat; ++r) {
          ws.add(tls ? "tls" : "plain", compare_ws(sim, target, url, options->messages, rt));
        }
      }
    }
    Table recording{"Recording: our plain WebSocket client without and with --record",
                    "records = what the file holds, applied = the "
                    "updates applied; behind = most records queued when a call had to wait.",
                    {{"msg/s", 9, 0},
                     {"rec msg/s", 9, 0},
                     {"ratio", 6, 3},
                     {"rec µs", 7, 3},
                     {"records", 9, 0},
                     {"applied", 9, 0},
                     {"behind", 7, 0}},
                    {}};
    if (!options->record.empty()) {
      recording.print_header();
      for (unsigned r = 0; r < options->repeat; ++r) {
        recording.add("plain",
                      compare_recording(sim, options->record, options->messages, rt, r % 2 != 0));
      }
    }
    if (options->quic_datagrams || options->quic_streams) {
      quic.print_header();
      for (const bool streams : {false, true}) {
        if (!(streams ? options->quic_streams : options->quic_datagrams)) continue;
        for (unsigned r = 0; r < options->repeat; ++r) {
          quic.add(streams ? "streams" : "datagrams",
                   compare_quic(sim, streams, options->messages,
                                streams ? options->stream_messages : options->messages, rt));
        }
      }
    }
    if (options->broker) {
      broker.print_header();
      for (unsigned r = 0; r < options->repeat; ++r) {
        broker.add("broker",
                   measure_broker(sim, static_cast<std::int32_t>(r + 1), options->messages, rt));
      }
    }

    std::printf("\nMedians (load average now %s):\n", load_average().c_str());
    for (const Table* table : {&ws, &recording, &quic, &broker}) table->print_medians();
    rt.shutdown(1000ms);
  } catch (const std::exception& e) {
    std::cerr << "ingest_compare: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
