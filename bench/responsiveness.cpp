// Responsiveness of the real viewer (the program as shipped, unchanged) against the relay
// simulator embedded in this process, everything on 127.0.0.1 with a temporary HOME:
//
//  1. Under an unthrottled stream (the simulator at rate 0: as fast as the viewer reads):
//     - frames per second: the viewer runs in a pseudo-terminal of our own; everything it writes
//       is read with a timestamp, and a frame is one burst of output, bursts being separated by
//       at least --frame-gap-ms of silence (the viewer draws, then waits up to 100 ms for a key,
//       so frames are far apart; a frame is written within a few milliseconds). Under the stream
//       every frame changes the update counter, so no frame goes unwritten.
//     - key-to-screen latency: the viewer runs in a private tmux server; a control-mode client
//       presses `c` (price chart on / off) and polls the pane until the chart's panel title
//       appears or goes.
//       The figure includes tmux's own handling of the key and of the output.
//  2. Launch to last update on screen for a flood of N messages: a new tmux session starts the
//     viewer against a simulator that floods N depth messages; the pane is polled until the
//     header shows "Updates: N" (or the counter stops moving); messages per second = N / time.
//  3. CPU % of the viewer at the simulator's normal rate (50 messages/s), from the utime and
//     stime of /proc/PID/stat over a window.
//
// Prints a table of the figures and exits 0 whatever they are; exits 1 only when the harness
// itself could not run (tmux missing, the viewer did not start).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "relay-sim/relay_sim.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using depthscope::relay_sim::Endpoint;
using depthscope::relay_sim::RelaySim;

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// ---- children killed on every way out --------------------------------------------------------

// Process groups and processes to kill when the harness ends, also on SIGINT/SIGTERM.
std::array<std::atomic<pid_t>, 8> g_children{};

void track(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}
void untrack(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t p = pid;
    slot.compare_exchange_strong(p, 0);
  }
}
void kill_children() {
  for (auto& slot : g_children) {
    const pid_t pid = slot.exchange(0);
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}
// A signal ends the run: the phases see it within a poll interval and unwind, so that every
// child, the tmux socket and the temporary HOME go away.
std::atomic<int> g_signal{0};
void on_signal(int sig) { g_signal.store(sig); }

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// Sleeps `d`, or less when a signal arrives (then throws Interrupted).
void pause_for(std::chrono::duration<double> d) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  for (;;) {
    if (g_signal.load() != 0) throw Interrupted();
    const auto now = Clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, 50ms));
  }
}

// Kills and reaps a child started by this harness.
void end_child(pid_t pid, int sig = SIGKILL) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  int status = 0;
  const auto end = Clock::now() + 5s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);  // poll interval while the child ends
  }
  untrack(pid);
}

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// ---- a private tmux server driven by one control-mode client ---------------------------------

class Tmux {
 public:
  Tmux(std::string socket, int cols, int rows)
      : socket_(std::move(socket)), cols_(cols), rows_(rows) {
    shell(base() + " new-session -d -s idle -x " + std::to_string(cols_) + " -y " +
          std::to_string(rows_) + " 'exec sleep 86400'");
    const std::string pid = trim(shell(base() + " display-message -p -t idle '#{pid}'"));
    server_pid_ = static_cast<pid_t>(std::atoi(pid.c_str()));
    if (server_pid_ <= 0) throw std::runtime_error("cannot start tmux: " + pid);
    track(server_pid_);

    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    client_pid_ = ::fork();
    if (client_pid_ < 0) throw std::runtime_error("fork failed");
    if (client_pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execlp("tmux", "tmux", "-u", "-L", socket_.c_str(), "-f", "/dev/null", "-C", "attach", "-t",
               "idle", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    track(client_pid_);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    // The reply to the attach itself, then stop the pane output notifications: only the
    // replies to our commands are read.
    read_block(10s);
    command("refresh-client -f no-output");
  }

  ~Tmux() {
    if (in_ >= 0) ::close(in_);
    end_child(client_pid_, SIGTERM);
    const std::string socket_path =
        trim(shell(base() + " display-message -p -t idle '#{socket_path}'"));
    shell(base() + " kill-server");
    end_child(server_pid_, SIGTERM);
    std::error_code ec;
    if (socket_path.find(socket_) != std::string::npos) std::filesystem::remove(socket_path, ec);
    if (out_ >= 0) ::close(out_);
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs one tmux command; its output lines joined with '\n' (nothing on an error or no reply
  // within the limit).
  std::optional<std::string> command(const std::string& cmd,
                                     std::chrono::milliseconds limit = 10s) {
    const std::string line = cmd + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return std::nullopt;
    }
    return read_block(limit);
  }

  // A new session of its own running `command` (which should `exec` the viewer, so that the
  // pane's process is the viewer).
  bool new_session(const std::string& name, const std::string& command_line) {
    return command("new-session -d -s " + name + " -x " + std::to_string(cols_) + " -y " +
                   std::to_string(rows_) + " '" + command_line + "'")
        .has_value();
  }
  void kill_session(const std::string& name) { command("kill-session -t " + name); }
  std::string capture(const std::string& name, int last_line = 2) {
    return command("capture-pane -p -t " + name + " -S 0 -E " + std::to_string(last_line))
        .value_or("");
  }
  pid_t pane_pid(const std::string& name) {
    return static_cast<pid_t>(std::atoi(
        command("display-message -p -t " + name + " '#{pane_pid}'").value_or("").c_str()));
  }

 private:
  std::string base() const { return "tmux -u -L " + socket_ + " -f /dev/null"; }
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  std::optional<std::string> read_line(Clock::time_point end) {
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads up to the next %begin ... %end/%error block; notifications outside it are skipped.
  std::optional<std::string> read_block(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    std::optional<std::string> line;
    while ((line = read_line(end)) && line->rfind("%begin", 0) != 0) {
    }
    if (!line) return std::nullopt;
    std::string body;
    while ((line = read_line(end))) {
      if (line->rfind("%end", 0) == 0) return body;
      if (line->rfind("%error", 0) == 0) return std::nullopt;
      body += *line;
      body += '\n';
    }
    return std::nullopt;
  }

  std::string socket_;
  int cols_, rows_;
  pid_t server_pid_ = -1;
  pid_t client_pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// ---- the viewer in a pseudo-terminal of our own, its output timestamped ------------------------

struct Chunk {
  Clock::time_point at;
  std::size_t bytes;
};

class PtyRun {
 public:
  PtyRun(const std::vector<std::string>& argv, const std::vector<std::string>& env, int cols,
         int rows) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("cannot open a pseudo-terminal");
    }
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("cannot open the pseudo-terminal slave");
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &ws);
    std::vector<std::string> args = argv, envs = env;
    std::vector<char*> av, ev;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(devnull, 2);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    track(pid_);
    ::close(slave);
    ::close(devnull);
    reader_ = std::thread([this] { read_all(); });
  }
  ~PtyRun() {
    end_child(pid_, SIGTERM);
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    ::close(master_);
  }
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  std::vector<Chunk> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }

 private:
  void read_all() {
    char buf[65536];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r <= 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO: the viewer is gone
      }
      std::lock_guard lock(mu_);
      chunks_.push_back({Clock::now(), static_cast<std::size_t>(n)});
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Chunk> chunks_;
  std::thread reader_;
};

// ---- figures ----------------------------------------------------------------------------------

struct Settings {
  std::uint64_t messages = 5'000'000;
  int presses = 200;
  double fps_seconds = 10;
  double cpu_seconds = 30;
  double frame_gap_ms = 25;
  double flood_timeout_s = 300;
  std::string viewer = DS_TUI_BINARY;
};

struct Row {
  std::string what;
  std::string value;
};

std::string fixed(double v, int digits) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(digits);
  s << v;
  return s.str();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

// The number after "Updates: " in the header, if shown.
std::optional<std::uint64_t> updates_shown(const std::string& screen) {
  const auto at = screen.find("Updates: ");
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t v = 0;
  bool any = false;
  for (std::size_t i = at + 9; i < screen.size() && screen[i] >= '0' && screen[i] <= '9'; ++i) {
    v = v * 10 + static_cast<std::uint64_t>(screen[i] - '0');
    any = true;
  }
  return any ? std::optional(v) : std::nullopt;
}

// The number after "Depth: " in the header, if shown.
std::optional<int> depth_shown(const std::string& screen) {
  const auto at = screen.find("Depth: ");
  if (at == std::string::npos) return std::nullopt;
  const int v = std::atoi(screen.c_str() + at + 7);
  return v > 0 ? std::optional(v) : std::nullopt;
}

class Harness {
 public:
  explicit Harness(Settings s)
      : s_(std::move(s)),
        home_(make_home()),
        tmux_("ds-resp-" + std::to_string(::getpid()), kCols, kRows) {}
  ~Harness() {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  std::vector<Row> run() {
    std::vector<Row> rows;
    stream_phase(rows);
    flood_phase(rows);
    cpu_phase(rows);
    return rows;
  }

 private:
  static constexpr int kCols = 200;
  static constexpr int kRows = 60;
  static constexpr const char* kChartTitle = "┌ Price ";

  static std::filesystem::path make_home() {
    std::string templ = (std::filesystem::temp_directory_path() / "ds-resp-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return templ;
  }

  std::vector<std::string> viewer_args(const RelaySim& sim, const std::string& log) const {
    return {s_.viewer,       "ABAT",
            "--remote",      sim.url(Endpoint::L2),
            "--luld-ws-url", sim.url(Endpoint::Luld),
            "--host",        "127.0.0.1",
            "--quic-url",    "quic://127.0.0.1:4433",
            "--log-file",    (home_ / log).string()};
  }
  std::vector<std::string> viewer_env() const {
    return {"HOME=" + home_.string(), "LANG=C.UTF-8", "TERM=xterm-256color", "PATH=/usr/bin:/bin"};
  }
  std::string tmux_command(const RelaySim& sim, const std::string& log) const {
    std::string cmd = "exec env -i";
    for (const auto& e : viewer_env()) cmd += " " + e;
    for (const auto& a : viewer_args(sim, log)) cmd += " " + a;
    return cmd;
  }

  // Polls the header of `session` until `done` holds for it or `limit` passes.
  template <class F>
  std::optional<Clock::time_point> wait_header(const std::string& session, F done,
                                               std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      const std::string screen = tmux_.capture(session);
      const auto at = Clock::now();
      if (done(screen)) return at;
      pause_for(1ms);  // poll interval
    }
    return std::nullopt;
  }

  static std::shared_ptr<RelaySim> start_sim(double rate, std::uint64_t flood) {
    depthscope::relay_sim::Options o;
    o.rate = rate;
    o.flood = flood;
    return std::make_shared<RelaySim>(o);
  }

  void stream_phase(std::vector<Row>& rows) {
    std::cerr << "[1/3] unthrottled stream: frames per second (" << s_.fps_seconds << " s), then "
              << s_.presses << " key presses\n";
    const auto sim = start_sim(0, 0);

    {
      PtyRun viewer(viewer_args(*sim, "fps.log"), viewer_env(), kCols, kRows);
      pause_for(2s);  // start-up and first snapshot, not counted
      const auto from = Clock::now();
      pause_for(std::chrono::duration<double>(s_.fps_seconds));
      const auto to = Clock::now();
      const auto chunks = viewer.chunks();
      std::size_t frames = 0, bytes = 0;
      std::optional<Clock::time_point> last;
      for (const Chunk& c : chunks) {
        if (last && ms_since(*last, c.at) >= s_.frame_gap_ms && c.at >= from && c.at < to) {
          ++frames;  // a burst starts after a silence
        }
        if (c.at >= from && c.at < to) bytes += c.bytes;
        last = c.at;
      }
      const double secs = std::chrono::duration<double>(to - from).count();
      rows.push_back({"frames/s under the stream (own pty, bursts split by >= " +
                          fixed(s_.frame_gap_ms, 0) + " ms silence)",
                      fixed(static_cast<double>(frames) / secs, 1)});
      rows.push_back({"  terminal output under the stream, KiB/s",
                      fixed(static_cast<double>(bytes) / 1024.0 / secs, 1)});
    }

    if (!tmux_.new_session("keys", tmux_command(*sim, "keys.log"))) {
      throw std::runtime_error("tmux could not start the viewer");
    }
    if (!wait_header(
            "keys", [](const std::string& sc) { return depth_shown(sc).has_value(); }, 30s)) {
      throw std::runtime_error("the viewer did not show its header: " + tmux_.capture("keys", 5));
    }
    pause_for(1s);
    std::vector<double> latencies;
    int missed = 0;
    std::uint32_t jitter = 12345;
    for (int i = 0; i < s_.presses; ++i) {
      // `c` shows or hides the price chart, whose panel title is on the top line.
      const bool chart = tmux_.capture("keys").find(kChartTitle) != std::string::npos;
      const auto start = Clock::now();
      tmux_.command("send-keys -t keys -l c");
      const auto seen = wait_header(
          "keys",
          [&](const std::string& sc) {
            return (sc.find(kChartTitle) != std::string::npos) != chart;
          },
          5s);
      if (seen) {
        latencies.push_back(ms_since(start, *seen));
      } else if (missed++ == 0) {
        std::cerr << "  press " << i << " not shown within 5 s; the pane's first lines:\n"
                  << tmux_.capture("keys");
      }
      // A pseudo-random pause of 20-120 ms, so that presses fall at every point of the frame
      // cycle.
      jitter = jitter * 1103515245u + 12345u;
      pause_for(std::chrono::milliseconds(20 + (jitter >> 16) % 100));
    }
    tmux_.kill_session("keys");
    rows.push_back({"key-to-screen latency under the stream, median ms (tmux, " +
                        std::to_string(latencies.size()) + " presses)",
                    fixed(percentile(latencies, 0.5), 1)});
    rows.push_back({"key-to-screen latency, p99 ms", fixed(percentile(latencies, 0.99), 1)});
    rows.push_back(
        {"key-to-screen latency, max ms",
         fixed(latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()), 1)});
    if (missed > 0) rows.push_back({"  presses not shown within 5 s", std::to_string(missed)});
  }

  void flood_phase(std::vector<Row>& rows) {
    std::cerr << "[2/3] flood of " << s_.messages
              << " messages: launch to the last update on screen\n";
    const auto sim = start_sim(50, s_.messages);
    const auto start = Clock::now();
    if (!tmux_.new_session("flood", tmux_command(*sim, "flood.log"))) {
      throw std::runtime_error("tmux could not start the viewer");
    }
    std::uint64_t shown = 0;
    Clock::time_point shown_at = start;
    const auto end = start + std::chrono::duration<double>(s_.flood_timeout_s);
    while (Clock::now() < end && shown < s_.messages) {
      const auto v = updates_shown(tmux_.capture("flood"));
      const auto now = Clock::now();
      if (v && *v > shown) {
        shown = *v;
        shown_at = now;
      }
      if (shown > 0 && now - shown_at > 10s) break;  // the counter stopped short
      pause_for(1ms);                                // poll interval
    }
    tmux_.kill_session("flood");
    const double secs = std::chrono::duration<double>(shown_at - start).count();
    rows.push_back({"flood: updates shown at the end / sent",
                    std::to_string(shown) + " / " + std::to_string(s_.messages)});
    rows.push_back({"flood: launch to last update on screen, s", fixed(secs, 2)});
    rows.push_back({"flood: messages/s (shown / time)",
                    fixed(secs > 0 ? static_cast<double>(shown) / secs : 0, 0)});
  }

  static std::optional<long long> cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // After the name: state is field 3, utime field 14, stime field 15.
    if (f.size() < 13) return std::nullopt;
    return std::stoll(f[11]) + std::stoll(f[12]);
  }

  void cpu_phase(std::vector<Row>& rows) {
    const auto sim = start_sim(50, 0);
    std::cerr << "[3/3] normal rate (50 messages/s): CPU over " << s_.cpu_seconds << " s\n";
    if (!tmux_.new_session("cpu", tmux_command(*sim, "cpu.log"))) {
      throw std::runtime_error("tmux could not start the viewer");
    }
    const pid_t pid = tmux_.pane_pid("cpu");
    if (!wait_header(
            "cpu", [](const std::string& sc) { return updates_shown(sc).has_value(); }, 30s)) {
      throw std::runtime_error("the viewer did not show updates: " + tmux_.capture("cpu", 5));
    }
    pause_for(2s);  // past the start-up
    const auto t0 = cpu_ticks(pid);
    const auto w0 = Clock::now();
    pause_for(std::chrono::duration<double>(s_.cpu_seconds));
    const auto t1 = cpu_ticks(pid);
    const auto w1 = Clock::now();
    const auto shown = updates_shown(tmux_.capture("cpu"));
    tmux_.kill_session("cpu");
    if (!t0 || !t1) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
    const double cpu_s =
        static_cast<double>(*t1 - *t0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double wall = std::chrono::duration<double>(w1 - w0).count();
    rows.push_back({"CPU % at 50 messages/s over " + fixed(wall, 0) + " s (utime+stime)",
                    fixed(100.0 * cpu_s / wall, 2)});
    if (shown) rows.push_back({"  updates shown at the end", std::to_string(*shown)});
  }

  Settings s_;
  std::filesystem::path home_;
  Tmux tmux_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Responsiveness of the real viewer against the relay simulator on loopback"};
  Settings s;
  app.add_option("-n,--messages", s.messages, "Messages in the launch-to-last-update flood")
      ->capture_default_str();
  app.add_option("--presses", s.presses, "Key presses timed under the unthrottled stream")
      ->capture_default_str();
  app.add_option("--fps-seconds", s.fps_seconds, "Window for counting frames")
      ->capture_default_str();
  app.add_option("--cpu-seconds", s.cpu_seconds, "Window for CPU % at the normal rate")
      ->capture_default_str();
  app.add_option("--frame-gap-ms", s.frame_gap_ms, "Silence that separates two frames")
      ->capture_default_str();
  app.add_option("--flood-timeout", s.flood_timeout_s, "Give up on the flood after this many s")
      ->capture_default_str();
  app.add_option("--viewer", s.viewer, "The viewer program")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);

  std::vector<Row> rows;
  try {
    Harness harness(s);
    rows = harness.run();
  } catch (const Interrupted&) {
    kill_children();  // a backstop: the destructors have ended them already
    return 128 + g_signal.load();
  } catch (const std::exception& e) {
    kill_children();
    std::cerr << "responsiveness: " << e.what() << "\n";
    return 1;
  }
  std::size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.what.size());
  std::cout << "\nviewer responsiveness (" << std::thread::hardware_concurrency()
            << " CPUs, loopback)\n";
  for (const Row& r : rows) {
    std::cout << "  " << r.what << std::string(width - r.what.size() + 2, ' ') << r.value << "\n";
  }
  return 0;
}
