// The session's forwarding tasks: each drains one feed channel into the shared cells the UI
// draws from, one record at a time under that cell's lock, and ends when its channel is closed
// and empty. No forwarder ever holds two locks at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "core/book.hpp"
#include "core/records.hpp"
#include "runtime/channel.hpp"
#include "tui/state.hpp"

namespace depthscope::app {

// Applies every depth update to the book.
boost::asio::awaitable<void> forward_depth(runtime::Receiver<core::DepthUpdate> rx,
                                           tui::SharedCell<book::L2Book> book);

// Appends each trade's price to the price history (newest 300 kept), then the trade itself to
// the tape (newest 200 kept); the two cells are locked one after the other.
boost::asio::awaitable<void> forward_trades(runtime::Receiver<core::TradeUpdate> rx,
                                            tui::SharedCell<core::PriceHistory> price_history,
                                            tui::SharedCell<core::TradeTape> trades);

// Stores volume and VWAP from every record, zeros included.
boost::asio::awaitable<void> forward_volume(runtime::Receiver<core::RtVolumeUpdate> rx,
                                            tui::SharedCell<double> total_volume,
                                            tui::SharedCell<double> vwap);

// A present company triple replaces the stored one; an absent one is ignored.
boost::asio::awaitable<void> forward_company(
    runtime::Receiver<core::CompanyMessage> rx,
    tui::SharedCell<std::optional<core::CompanyInfo>> company);

// The depth status text replaces the stored one (empty clears it).
boost::asio::awaitable<void> forward_status(runtime::Receiver<std::string> rx,
                                            tui::SharedCell<std::string> depth_status);

// Stores both band values from every record, zeros included.
boost::asio::awaitable<void> forward_luld(runtime::Receiver<core::LuldUpdate> rx,
                                          tui::SharedCell<double> limit_up,
                                          tui::SharedCell<double> limit_down);

}  // namespace depthscope::app
