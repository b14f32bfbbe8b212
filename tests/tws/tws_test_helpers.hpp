// Helpers for the TWS client tests: message bodies built from field lists, a scripted TWS
// stand-in on 127.0.0.1 (blocking sockets on its own thread, one script per accepted
// connection) and deadline-bounded waits on the client's coroutines and streams.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/tws/client.hpp"
#include "broker/tws/codec.hpp"
#include "runtime/io_runtime.hpp"
#include "support/result_helpers.hpp"
#include "support/wait_helpers.hpp"

namespace depthscope::tws::testing {

using namespace std::chrono_literals;
using depthscope::testing::error_of;
using depthscope::testing::value_or_throw;
namespace asio = boost::asio;
using Fields = std::vector<std::string>;
using depthscope::testing::kDeadline;
using depthscope::testing::RecvStatus;

// Fields joined into one message body, each terminated by NUL.
inline std::string body(const Fields& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += f;
    out.push_back('\0');
  }
  return out;
}

inline Fields split(std::string_view body) {
  Fields out;
  while (!body.empty()) {
    const auto nul = body.find('\0');
    if (nul == std::string_view::npos) {
      out.emplace_back(body);
      break;
    }
    out.emplace_back(body.substr(0, nul));
    body.remove_prefix(nul + 1);
  }
  return out;
}

// A queue the server thread and the test hand values through, with a deadline on waiting.
template <typename T>
class Mailbox {
 public:
  void put(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  std::optional<T> take(std::chrono::milliseconds timeout = kDeadline) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// The server's side of one connection; every call blocks and throws when the client has gone.
class Peer {
 public:
  explicit Peer(asio::ip::tcp::socket& socket) : socket_(socket) {}

  std::string read_exact(std::size_t n) {
    std::string out(n, '\0');
    asio::read(socket_, asio::buffer(out));
    return out;
  }
  Fields read_message() {
    const std::string header = read_exact(4);
    const auto* p = reinterpret_cast<const unsigned char*>(header.data());
    const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                            (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    return split(read_exact(len));
  }
  void send_raw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void send(const Fields& fields) { send_raw(frame(body(fields))); }

  // Reads "API\0" and the version offer (kept in `offer`), answers `version`.
  void version_exchange(int version) {
    if (read_exact(4) != std::string("API\0", 4)) throw std::runtime_error("no API prefix");
    offer = read_message();
    send({std::to_string(version), "20231114 22:13:20 UTC"});
  }
  // The whole accepted handshake of a real gateway: version, START_API (kept in `start_api`),
  // managed accounts, next valid id, then a farm notice.
  void accept(int version = 176) {
    version_exchange(version);
    start_api = read_message();
    send({"15", "1", "DU1234567"});
    send({"9", "1", "1"});
    send(err_msg(version, -1, 2104, "Market data farm connection is OK:usfarm"));
  }
  // True when the client closes the connection (end of file) before sending anything more.
  bool wait_eof() {
    char c = 0;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  static Fields err_msg(int version, int id, int code, std::string text) {
    Fields f{"4", "2", std::to_string(id), std::to_string(code), std::move(text)};
    if (version >= 166) f.emplace_back("");
    return f;
  }

  Fields offer;
  Fields start_api;

 private:
  asio::ip::tcp::socket& socket_;
};

// A TWS stand-in on 127.0.0.1 that runs one script per accepted connection, in order; the
// connection closes when its script returns. Destruction unblocks and joins the thread.
class ScriptedServer {
 public:
  using Script = std::function<void(Peer&)>;

  explicit ScriptedServer(std::vector<Script> scripts)
      : acceptor_(ctx_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(ctx_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec) break;
        {
          std::lock_guard lock(mutex_);
          if (stopping_) break;
          sockets_.push_back(socket);
        }
        Peer peer(*socket);
        try {
          script(peer);
        } catch (const std::exception& e) {
          failures.put(e.what());
        }
        socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        scripts_done.put(true);
      }
    });
  }
  // Declare it after whatever its scripts use, so that it stops before those go.
  ~ScriptedServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    thread_.join();
    while (auto failure = failures.take(0ms)) ADD_FAILURE() << "script: " << *failure;
  }

  std::uint16_t port() const { return port_; }

  Mailbox<std::string> failures;  // exceptions that ended a script
  Mailbox<bool> scripts_done;

 private:
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
  std::thread thread_;
};

// Runs an awaitable on the runtime and waits for its result (or exception) at most kDeadline.
template <typename T>
T run(runtime::IoRuntime& rt, asio::awaitable<T> op) {
  return depthscope::testing::run_within(rt, std::move(op), kDeadline);
}

inline std::shared_ptr<Client> connect(runtime::IoRuntime& rt, std::uint16_t port,
                                       std::int32_t client_id = 1100) {
  return value_or_throw(run(rt, Client::connect(rt.executor(), "127.0.0.1", port, client_id)));
}

// The text of the connection's failure ("" when it succeeded).
inline std::string connect_error(runtime::IoRuntime& rt, std::uint16_t port) {
  return error_of(run(rt, Client::connect(rt.executor(), "127.0.0.1", port, 1100)));
}

// The stream's next item, its end, or a timeout.
template <typename Item>
depthscope::testing::RecvResult<Item> next_of(runtime::IoRuntime& rt, Subscription<Item>& sub,
                                              std::chrono::milliseconds timeout = kDeadline) {
  return depthscope::testing::next_within(
      rt, [&sub] { return sub.next(); }, timeout);
}

// The next item, which must be of alternative A.
template <typename A, typename Item>
std::optional<A> next_as(runtime::IoRuntime& rt, Subscription<Item>& sub) {
  auto r = next_of(rt, sub);
  if (r.status != RecvStatus::Value) {
    ADD_FAILURE() << (r.status == RecvStatus::Closed ? "stream ended" : "timed out");
    return std::nullopt;
  }
  if (auto* a = std::get_if<A>(&*r.value)) return *a;
  ADD_FAILURE() << "unexpected item alternative " << r.value->index();
  return std::nullopt;
}

// Reads items until the stream ends; false on timeout.
template <typename Item>
bool ends(runtime::IoRuntime& rt, Subscription<Item>& sub) {
  for (;;) {
    auto r = next_of(rt, sub);
    if (r.status == RecvStatus::Closed) return true;
    if (r.status == RecvStatus::Timeout) return false;
  }
}

inline Contract stock(std::string symbol) {
  Contract c;
  c.symbol = std::move(symbol);
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// The 12 contract-block fields of stock(symbol) as requests carry them.
inline Fields stock_block(const std::string& symbol, bool with_primary_exchange = true) {
  Fields f{"0", symbol, "STK", "", "0.0", "", "", "SMART"};
  if (with_primary_exchange) f.emplace_back("");
  for (const char* s : {"USD", "", ""}) f.emplace_back(s);
  return f;
}

inline Fields concat(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace depthscope::tws::testing
