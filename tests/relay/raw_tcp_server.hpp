// A raw TCP server on loopback for relay tests that need to misbehave below the WebSocket layer
// or control every byte of a WebSocket stream.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace depthscope::testing {

using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 that runs `behaviour` on a thread of its own for every connection
// it accepts, until it is destroyed. Behaviours use the helpers below, which give up once the
// server is stopping.
class RawTcpServer {
 public:
  class Conn {
   public:
    Conn(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

    // Reads until the end of the HTTP request (a blank line); false when the peer went away.
    // The request's text is kept in request().
    bool read_request() {
      request_.clear();
      while (request_.find("\r\n\r\n") == std::string::npos) {
        if (!read_some(request_)) return false;
      }
      return true;
    }
    const std::string& request() const { return request_; }

    // Appends exactly `n` more bytes from the peer to `out`; false when it went away first.
    bool read_exact(std::string& out, std::size_t n) {
      const std::size_t want = out.size() + n;
      while (out.size() < want) {
        if (!read_some(out, want - out.size())) return false;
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
    // Appends what one recv() gives (at most `max` bytes); false on the end or an error.
    bool read_some(std::string& out, std::size_t max = 1024) {
      char buf[1024];
      if (!wait(POLLIN)) return false;
      const ssize_t n = ::recv(fd_, buf, std::min(max, sizeof buf), 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
      return true;
    }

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
    std::string request_;
  };

  using Behaviour = std::function<void(Conn&)>;

  explicit RawTcpServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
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

  ~RawTcpServer() {
    stopping_.store(true);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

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

}  // namespace depthscope::testing
