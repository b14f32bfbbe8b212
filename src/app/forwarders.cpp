#include "app/forwarders.hpp"

#include <utility>

namespace depthscope::app {

boost::asio::awaitable<void> forward_depth(runtime::Receiver<core::DepthUpdate> rx,
                                           tui::SharedCell<book::L2Book> book) {
  while (auto update = co_await rx.recv()) {
    book->lock()->apply_update(std::move(*update));
  }
}

boost::asio::awaitable<void> forward_trades(runtime::Receiver<core::TradeUpdate> rx,
                                            tui::SharedCell<core::PriceHistory> price_history,
                                            tui::SharedCell<core::TradeTape> trades) {
  while (auto trade = co_await rx.recv()) {
    {
      auto history = price_history->lock();
      history->push_back(trade->price);  // a full history drops its oldest price
    }
    auto tape = trades->lock();
    tape->push_back(std::move(*trade));  // a full tape drops its oldest trade
  }
}

boost::asio::awaitable<void> forward_volume(runtime::Receiver<core::RtVolumeUpdate> rx,
                                            tui::SharedCell<double> total_volume,
                                            tui::SharedCell<double> vwap) {
  while (auto update = co_await rx.recv()) {
    total_volume->set(update->total_volume);
    vwap->set(update->vwap);
  }
}

boost::asio::awaitable<void> forward_company(
    runtime::Receiver<core::CompanyMessage> rx,
    tui::SharedCell<std::optional<core::CompanyInfo>> company) {
  while (auto message = co_await rx.recv()) {
    if (*message) company->set(std::move(*message));
  }
}

boost::asio::awaitable<void> forward_status(runtime::Receiver<std::string> rx,
                                            tui::SharedCell<std::string> depth_status) {
  while (auto text = co_await rx.recv()) {
    depth_status->set(std::move(*text));
  }
}

boost::asio::awaitable<void> forward_luld(runtime::Receiver<core::LuldUpdate> rx,
                                          tui::SharedCell<double> limit_up,
                                          tui::SharedCell<double> limit_down) {
  while (auto band = co_await rx.recv()) {
    limit_up->set(band->limit_up);
    limit_down->set(band->limit_down);
  }
}

}  // namespace depthscope::app
