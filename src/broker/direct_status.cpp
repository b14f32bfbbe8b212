/*
 * Collects what the broker says about a session into one status line, and separately tracks how
 * delayed the data is. Each setter takes the mutex, changes its own part (connection text, keyed
 * notes or per-stream texts) and calls publish, which composes the line again and passes it to the
 * sink if it differs from the last one. Delays take another path: set_delay keeps one value per
 * stream and stores the worst in an atomic that readers load without the mutex.
 */
#include "broker/direct_status.hpp"

#include <algorithm>
#include <utility>

#include "log/log.hpp"

namespace depthscope::ibkr {

namespace {

constexpr std::string_view kSeparator = " | ";

std::size_t index_of(FeedStream stream) noexcept { return static_cast<std::size_t>(stream); }

// A broker's text bounded as a log line's is (cut after log::kNetTextLimit bytes, never inside
// a UTF-8 sequence); the screen escapes nothing but draws no control character either.
std::string bounded(std::string text) {
  if (text.size() <= log::kNetTextLimit) return text;
  return log::net_text(text);
}

}  // namespace

std::string_view stream_label(FeedStream stream) noexcept {
  switch (stream) {
    case FeedStream::Depth:
      return "Depth";
    case FeedStream::Trades:
      return "Trades";
    case FeedStream::Volume:
      return "Volume";
    case FeedStream::Company:
      return "Company";
  }
  // Reached only by a value cast from outside the enumerators.
  return "Feed";
}

std::string_view stream_log_name(FeedStream stream) noexcept {
  switch (stream) {
    case FeedStream::Depth:
      return "depth";
    case FeedStream::Trades:
      return "trade";
    case FeedStream::Volume:
      return "RT Volume";
    case FeedStream::Company:
      return "contract details";
  }
  return "feed";
}

core::DataDelay delay_of_market_data_type(std::int32_t type) noexcept {
  switch (type) {
    case 2:
      return core::DataDelay::Frozen;
    case 3:
    case 4:
      return core::DataDelay::Delayed;
    default:
      return core::DataDelay::Live;
  }
}

DirectStatus::DirectStatus(Sink sink, SharedDelay delay)
    : sink_(std::move(sink)),
      delay_(delay ? std::move(delay)
                   : std::make_shared<std::atomic<core::DataDelay>>(core::DataDelay::Live)) {}

void DirectStatus::set_connection(std::string text) {
  std::lock_guard lock(mutex_);
  connection_ = bounded(std::move(text));
  publish();
}

void DirectStatus::clear_connection() { set_connection(std::string()); }

void DirectStatus::set_note(const std::string& key, std::string text) {
  std::lock_guard lock(mutex_);
  notes_[key] = bounded(std::move(text));
  publish();
}

void DirectStatus::clear_note(const std::string& key) {
  std::lock_guard lock(mutex_);
  // An unknown key erases nothing, so clearing a note that was never set composes nothing.
  if (notes_.erase(key) > 0) publish();
}

void DirectStatus::clear_notes_and_streams() {
  std::lock_guard lock(mutex_);
  notes_.clear();
  for (std::string& text : streams_) text.clear();
  publish();
}

void DirectStatus::set_stream(FeedStream stream, std::string text) {
  std::lock_guard lock(mutex_);
  streams_[index_of(stream)] = bounded(std::move(text));
  publish();
}

void DirectStatus::clear_stream(FeedStream stream) {
  std::lock_guard lock(mutex_);
  std::string& text = streams_[index_of(stream)];
  if (text.empty()) return;
  text.clear();
  publish();
}

bool DirectStatus::set_delay(FeedStream stream, core::DataDelay delay) {
  std::lock_guard lock(mutex_);
  // The array starts value-initialised, and the first report for a stream is compared with that.
  core::DataDelay& held = delays_[index_of(stream)];
  if (held == delay) return false;
  held = delay;
  // Delayed outranks Frozen outranks Live.
  const core::DataDelay worst = *std::max_element(delays_.begin(), delays_.end());
  // The maximum is taken over all the streams, so one that returns to Live lowers the shared value
  // only as far as the others allow: with Depth Frozen, Trades going from Delayed to Live leaves
  // Frozen.
  delay_->store(worst);
  return true;
}

std::string DirectStatus::text() const {
  std::lock_guard lock(mutex_);
  return compose();
}

// With the connection text "Reconnecting", no notes and "timeout" on Trades the result is
// "Reconnecting | Trades: timeout"; empty parts leave no separator behind.
std::string DirectStatus::compose() const {
  std::string out;
  const auto add = [&out](std::string_view label, std::string_view text) {
    if (text.empty()) return;
    if (!out.empty()) out += kSeparator;
    if (!label.empty()) {
      out += label;
      out += ": ";
    }
    out += text;
  };
  add({}, connection_);
  for (const auto& [key, text] : notes_) add({}, text);
  for (std::size_t i = 0; i < kFeedStreams; ++i) {
    add(stream_label(static_cast<FeedStream>(i)), streams_[i]);
  }
  return out;
}

// The caller must hold mutex_, and the sink runs under it, which is what keeps the texts in the
// order of the changes.
void DirectStatus::publish() {
  std::string text = compose();
  if (text == shown_) return;
  shown_ = text;
  if (sink_) sink_(std::move(text));
}

}  // namespace depthscope::ibkr
