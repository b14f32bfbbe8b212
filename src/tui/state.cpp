/*
 * Builds the starting state of a session, giving each shared cell its own new allocation, so that
 * two states made here share nothing while copies of one state share all its cells.
 */
#include "tui/state.hpp"

namespace depthscope::tui {

TuiState TuiState::fresh(std::string symbol, std::size_t depth, std::size_t max_depth) {
  TuiState s;
  // Locked can be neither copied nor moved, so make_shared constructs it in place and only the
  // book is moved in.
  s.book = std::make_shared<Locked<book::L2Book>>(book::L2Book(std::move(symbol)));
  s.metrics = std::make_shared<Locked<metrics::MetricsTracker>>();
  s.depth = std::make_shared<std::atomic<std::size_t>>(depth);
  s.max_depth = max_depth;
  s.connected = std::make_shared<std::atomic<bool>>(false);
  s.trades = std::make_shared<Locked<core::TradeTape>>();
  s.price_history = std::make_shared<Locked<core::PriceHistory>>();
  s.total_volume = std::make_shared<Locked<double>>(0.0);
  s.vwap = std::make_shared<Locked<double>>(0.0);
  s.company = std::make_shared<Locked<std::optional<core::CompanyInfo>>>();
  s.limit_up = std::make_shared<Locked<double>>(0.0);
  s.limit_down = std::make_shared<Locked<double>>(0.0);
  s.luld_live = std::make_shared<std::atomic<bool>>(false);
  s.luld_enabled = std::make_shared<std::atomic<bool>>(false);
  s.chart_enabled = std::make_shared<std::atomic<bool>>(false);
  s.depth_status = std::make_shared<Locked<std::string>>();
  s.data_delay = std::make_shared<std::atomic<core::DataDelay>>(core::DataDelay::Live);
  s.depth_map = std::make_shared<Locked<core::DepthHistory>>();
  s.map_enabled = std::make_shared<std::atomic<bool>>(false);
  // Members not assigned above, such as the clock and the recording function, stay empty, which
  // the UI takes as nothing to show.
  return s;
}

}  // namespace depthscope::tui
