// The direct session's status, as the book view's status line and header show it: notes about
// the broker connection (offline, a broken data farm, a reconnect under way) and the most recent
// failure of each request stream, composed into the one status text; and whether the broker
// says the data is delayed or frozen. Shared by the session's feed tasks and the connection's
// reader; every member is thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace depthscope::ibkr {

// The request streams of a direct session, in the order their texts are shown.
enum class FeedStream : std::uint8_t { Depth, Trades, Volume, Company };
inline constexpr std::size_t kFeedStreams = 4;

// "Depth", "Trades", "Volume", "Company": the label of a stream's text on screen.
std::string_view stream_label(FeedStream stream) noexcept;
// "depth", "trade", "RT Volume", "contract details": the stream as log lines name it.
std::string_view stream_log_name(FeedStream stream) noexcept;

// The data delay that a MARKET_DATA_TYPE value announces: 1 Live, 2 Frozen, 3 and 4 (delayed,
// delayed-frozen) Delayed; any other value Live.
core::DataDelay delay_of_market_data_type(std::int32_t type) noexcept;

class DirectStatus {
 public:
  // Receives the composed text after every change (empty: nothing to report), in the order of
  // the changes; called under the status's own lock, so it must not call back into it.
  using Sink = std::function<void(std::string)>;
  using SharedDelay = std::shared_ptr<std::atomic<core::DataDelay>>;

  // Texts are bounded as log lines bound a network text (a broker's text is hostile input);
  // the screen cuts the composed line to the panel's width in any case.

  // `sink` may be empty (nothing is shown); `delay` may be null (a fresh cell is made).
  explicit DirectStatus(Sink sink = {}, SharedDelay delay = {});

  // The connection-level text (for example a reconnect in progress): shown first. Setting the
  // same text again changes nothing.
  void set_connection(std::string text);
  void clear_connection();

  // A named note about the connection's health ("offline", "farm:usfarm"): shown after the
  // connection-level text, in the order of their keys.
  void set_note(const std::string& key, std::string text);
  void clear_note(const std::string& key);
  // Forgets every note and stream text: what a connection that is gone reported no longer
  // holds once a new one is made (the new one reports afresh).
  void clear_notes_and_streams();

  // The most recent failure of `stream`, shown as "<label>: <text>"; a newer one replaces it.
  void set_stream(FeedStream stream, std::string text);
  void clear_stream(FeedStream stream);

  // Records what the broker says about `stream`'s data. True when the stream's delay changed
  // (the caller logs it once). The shown delay is the worst over all streams.
  bool set_delay(FeedStream stream, core::DataDelay delay);

  // The composed text: connection text, notes, then each stream's text, joined by " | ".
  std::string text() const;
  // The cell the book view's header reads.
  const SharedDelay& delay() const noexcept { return delay_; }

 private:
  std::string compose() const;  // under mutex_
  void publish();               // under mutex_

  mutable std::mutex mutex_;
  Sink sink_;
  SharedDelay delay_;
  std::string connection_;
  std::map<std::string, std::string> notes_;
  std::array<std::string, kFeedStreams> streams_;
  std::array<core::DataDelay, kFeedStreams> delays_{};
  std::string shown_;  // the last text handed to the sink
};

using SharedStatus = std::shared_ptr<DirectStatus>;

}  // namespace depthscope::ibkr
