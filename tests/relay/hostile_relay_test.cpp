// The relay clients against relays that misbehave below the WebSocket layer: replies that are
// not HTTP, handshakes that never finish. A small raw TCP server on loopback plays the relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/luld.hpp"
#include "relay/relay_test_helpers.hpp"
#include "relay/ws_client.hpp"
#include "relay/ws_transport.hpp"

namespace depthscope {
namespace {

using namespace depthscope::testing;

// A TCP listener on 127.0.0.1 that runs `behaviour` on a thread of its own for every connection
// it accepts, until it is destroyed. Behaviours use the helpers below, which give up once the
// server is stopping.
class HostileServer {
 public:
  class Conn {
   public:
    Conn(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

    // Reads until the end of the HTTP request (a blank line); false when the peer went away.
    bool read_request() {
      std::string got;
      char buf[1024];
      while (got.find("\r\n\r\n") == std::string::npos) {
        if (!wait(POLLIN)) return false;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
      }
      return true;
    }

    bool send(std::string_view text) {
      while (!text.empty()) {
        if (!wait(POLLOUT)) return false;
        const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }

    // Waits until the server stops or the peer closes, reading and discarding what comes.
    void hold() {
      char buf[1024];
      while (wait(POLLIN)) {
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
      }
    }

    // Sends `text` one byte per `interval`, then holds the connection.
    void dribble(std::string_view text, std::chrono::milliseconds interval) {
      for (const char c : text) {
        if (!send(std::string_view(&c, 1)) || !pause(interval)) return;
      }
      hold();
    }

   private:
    // True when the socket is ready for `events`; false when the server stops first.
    bool wait(short events) {
      for (;;) {
        if (stopping_.load()) return false;
        pollfd p{fd_, events, 0};
        const int r = ::poll(&p, 1, 20);
        if (r > 0) return true;
        if (r < 0) return false;
      }
    }
    // Sleeps `d` in small steps; false when the server stops first.
    bool pause(std::chrono::milliseconds d) {
      const auto end = std::chrono::steady_clock::now() + d;
      while (std::chrono::steady_clock::now() < end) {
        if (stopping_.load()) return false;
        std::this_thread::sleep_for(2ms);
      }
      return true;
    }

    int fd_;
    const std::atomic<bool>& stopping_;
  };

  using Behaviour = std::function<void(Conn&)>;

  explicit HostileServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~HostileServer() {
    stopping_.store(true);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string url(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    while (!stopping_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      ++accepted_;
      workers_.emplace_back([this, fd] {
        Conn conn(fd, stopping_);
        behaviour_(conn);
        ::shutdown(fd, SHUT_RDWR);  // the peer sees the end; the fd is closed by the destructor
      });
    }
  }

  Behaviour behaviour_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Sends `reply` after the request and holds the connection open.
HostileServer::Behaviour replies(std::string reply) {
  return [reply = std::move(reply)](HostileServer::Conn& c) {
    if (c.read_request() && c.send(reply)) c.hold();
  };
}

std::string connect_error(runtime::IoRuntime& rt, const std::string& url) {
  auto result = boost::asio::co_spawn(rt.executor(), ws_transport::connect(url, kDeadline),
                                      boost::asio::use_future)
                    .get();
  return result.connection ? std::string("connected") : result.error;
}

TEST(HostileRelay, HandshakeRepliesThatAreNotHttpAreNamedAsSuchNeverGivenAStatus) {
  const struct {
    const char* label;
    HostileServer::Behaviour behaviour;
    std::string error;
  } cases[] = {
      {"not HTTP", replies("HELLO THERE\r\n\r\n"),
       "WebSocket handshake failed: malformed HTTP reply (bad version)"},
      {"oversized header",
       replies("HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(64 * 1024, 'a') +
               "\r\n\r\n"),
       "WebSocket handshake failed: malformed HTTP reply (header limit exceeded)"},
      {"closed without a reply", [](HostileServer::Conn& c) { c.read_request(); },
       "WebSocket handshake failed: connection closed before a reply"},
      {"a real refusal keeps its status",
       replies("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
       "WebSocket handshake declined: HTTP 403 Forbidden"},
      {"an HTTP/1.0 refusal keeps its status too",
       replies("HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"),
       "WebSocket handshake declined: HTTP 401 Unauthorized"},
      {"a real 500 too", replies("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"),
       "WebSocket handshake declined: HTTP 500 Internal Server Error"},
  };
  runtime::IoRuntime rt{1};
  for (const auto& c : cases) {
    HostileServer server(c.behaviour);
    EXPECT_EQ(connect_error(rt, server.url("/api/ws/l2")), c.error) << c.label;
  }
}

// A relay that accepts and then stays silent, or answers one byte at a time: each attempt ends
// at the handshake time limit with the usual connect-failure line, pause and retry.
TEST(HostileRelay, HandshakeThatNeverCompletesHitsTheTimeLimitAndIsRetried) {
  constexpr auto kTimeout = 200ms;
  const struct {
    const char* label;
    HostileServer::Behaviour behaviour;
  } relays[] = {
      {"silent", [](HostileServer::Conn& c) { c.hold(); }},
      {"one byte at a time",
       [](HostileServer::Conn& c) {
         if (c.read_request()) {
           c.dribble("HTTP/1.1 101 Switching Protocols\r\nX-Slow: " + std::string(10000, 'z'),
                     10ms);
         }
       }},
  };
  for (const auto& relay : relays) {
    for (const bool luld_feed : {false, true}) {
      SCOPED_TRACE(std::string(relay.label) + (luld_feed ? ", LULD" : ", L2"));
      log::Capture capture;
      runtime::IoRuntime rt{2};
      HostileServer server(relay.behaviour);
      auto [tx, rx] = runtime::make_watch(false);
      std::optional<ws_client::Subscription> feed;
      std::optional<runtime::Receiver<core::LuldUpdate>> bands;
      auto live = std::make_shared<std::atomic<bool>>(false);
      auto enabled = std::make_shared<std::atomic<bool>>(true);
      const std::string url = server.url(luld_feed ? "/api/ws/luld" : "/api/ws/l2");
      if (luld_feed) {
        bands = luld::subscribe(url, "ABAT", live, enabled, std::nullopt, rx, rt.executor(), 50ms,
                                20ms, kTimeout);
      } else {
        feed = ws_client::subscribe(url, "ABAT", std::nullopt, rx, rt.executor(), 50ms, kTimeout);
      }
      const std::string failed =
          luld_feed ? " WARN depthscope::luld: LULD WS connect failed (" + url +
                          "): no WebSocket connection within 200 ms (TCP connect, TLS and "
                          "WebSocket handshake)"
                    : " WARN depthscope::ws_client: L2 WS connect failed (" + url +
                          "): no WebSocket connection within 200 ms (TCP connect, TLS and "
                          "WebSocket handshake)";
      const std::string reconnecting =
          luld_feed ? " INFO depthscope::luld: LULD WS disconnected, reconnecting in 5s..."
                    : " INFO depthscope::ws_client: L2 WS disconnected for ABAT, reconnecting in "
                      "5s...";
      EXPECT_TRUE(eventually([&] { return capture.count(failed) >= 2; }));
      EXPECT_GE(capture.count(reconnecting), 1u);
      EXPECT_GE(server.accepted(), 2u);
      EXPECT_FALSE(luld_feed ? live->load() : feed->connected->load());
      tx.send(true);
      tx.close();
      if (luld_feed) {
        EXPECT_TRUE(wait_closed(rt, *bands));
      } else {
        EXPECT_TRUE(wait_closed(rt, feed->receivers.depth));
      }
    }
  }
}

}  // namespace
}  // namespace depthscope
