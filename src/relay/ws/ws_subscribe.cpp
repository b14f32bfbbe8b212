/*
 * Fills one Opened step by step and returns it at the first step that fails, so conn stays empty
 * unless the connect succeeded with no shutdown raised.
 */
#include "relay/ws/ws_subscribe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <variant>

#include "relay/control_text.hpp"
#include "runtime/task.hpp"

namespace depthscope::ws_subscribe {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<Opened> open(const std::string& url, std::chrono::milliseconds timeout,
                                    const std::shared_ptr<const tls::CaBundle>& trust,
                                    runtime::WatchReceiver& shutdown, std::string_view symbol) {
  Opened out;
  auto attempt = co_await (shutdown.changed() || ws_transport::connect(url, timeout, trust));
  // Index 0 is the signal, index 1 the connect. A connect that finished first still counts as
  // interrupted when shutdown is raised by now, so no request goes out.
  if (attempt.index() == 0 || runtime::shutdown_raised(shutdown)) {
    if (attempt.index() == 1) {
      auto& result = std::get<1>(attempt);
      if (result) result->abort();
    }
    out.outcome = Opening::Interrupted;
    co_return out;
  }
  core::Result<ws_transport::Connection> result = std::get<1>(std::move(attempt));
  if (!result) {
    // The outcome stays at its default, ConnectFailed.
    out.error = std::move(result).failure().text;
    co_return out;
  }
  out.conn.emplace(std::move(*result));
  const std::string request = control_text::ws_subscribe_request(symbol);
  if (const auto ec = co_await out.conn->send_text(request)) {
    out.outcome = Opening::SendFailed;
    out.error = ec.message();
    co_return out;
  }
  out.outcome = Opening::Subscribed;
  co_return out;
}

}  // namespace depthscope::ws_subscribe
