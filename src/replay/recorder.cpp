#include "replay/recorder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "log/log.hpp"

namespace depthscope::replay {

namespace {

// How long queued records may wait before the writer writes them anyway.
constexpr std::chrono::milliseconds kFlushInterval{50};
// A queue this long is written at once rather than at the next interval.
constexpr std::size_t kWakeBytes = std::size_t{256} << 10;
// Room reserved in each buffer up front, so that a steady trickle never reallocates.
constexpr std::size_t kInitialBuffer = std::size_t{1} << 20;

std::string errno_text(int err) { return std::generic_category().message(err); }

spdlog::logger& logger() {
  static spdlog::logger& l = log::get(kLogTarget);
  return l;
}

}  // namespace

std::unique_ptr<Recorder> Recorder::open(const std::string& path, bool overwrite,
                                         std::string_view program_version, std::string& error,
                                         std::size_t queue_bytes) {
  // Non-blocking only while opening: a FIFO nobody reads is refused (ENXIO) instead of
  // blocking start-up; the writes themselves block.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                    (overwrite ? O_TRUNC : O_EXCL);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && !overwrite) {
      error = "recording file " + path + " already exists; use --record-overwrite to replace it";
    } else if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      error = "recording file " + path + " is a symbolic link, which is not followed";
    } else {
      error = "cannot open recording file " + path + ": " + errno_text(err);
    }
    return nullptr;
  }
  // An overwritten file keeps the mode it had; a recording is private like a new one. Only a
  // regular file: a device or a FIFO the user names is written as it is.
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    error = "cannot set up recording file " + path + ": " + errno_text(errno);
    ::close(fd);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 ||
      (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    error = "cannot make recording file " + path + " private (mode 0600): " + errno_text(errno);
    ::close(fd);
    return nullptr;
  }

  std::unique_ptr<Recorder> recorder;
  try {
    recorder.reset(new Recorder(path, fd, queue_bytes));
    const auto header = encode_file_header(program_version, now_ns());
    recorder->pending_.assign(header.begin(), header.end());
    recorder->pending_.reserve(kInitialBuffer);
    recorder->writer_ = std::thread([r = recorder.get()] { r->run(); });
  } catch (const std::exception& e) {
    error = "cannot start recording to " + path + ": " + e.what();
    if (!recorder) ::close(fd);
    // The destructor closes the file; without a writer thread nothing else is done.
    return nullptr;
  }
  logger().info("Recording to {}", path);
  return recorder;
}

Recorder::Recorder(std::string path, int fd, std::size_t queue_bytes)
    : path_(std::move(path)),
      fd_(fd),
      queue_bytes_(std::max<std::size_t>(queue_bytes, 1)),
      wake_bytes_(std::min(kWakeBytes, queue_bytes_)) {}

Recorder::~Recorder() {
  if (writer_.joinable()) {
    close();
  } else if (!closed_) {
    ::close(fd_);  // open() failed before the writer started
  }
}

template <typename Encode>
void Recorder::submit(std::uint64_t records, Encode encode) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    stats_.dropped += records;
    return;
  }
  if (pending_.size() >= queue_bytes_) {
    // Back-pressure: the disk is behind. Wait for the writer to take the queue.
    stats_.max_behind = std::max(stats_.max_behind, pending_records_ + writing_records_);
    ++stats_.waits;
    const auto start = std::chrono::steady_clock::now();
    ++blocked_;
    while (pending_.size() >= queue_bytes_ && !stopped_) {
      wake_at_ = SIZE_MAX;
      writer_cv_.notify_one();
      space_cv_.wait(lock);
    }
    --blocked_;
    stats_.waited += std::chrono::steady_clock::now() - start;
    if (stopped_) {
      stats_.dropped += records;
      return;
    }
  }
  encode(pending_);
  pending_records_ += records;
  if (pending_.size() >= wake_at_) {
    wake_at_ = SIZE_MAX;
    writer_cv_.notify_one();
  }
}

void Recorder::record(const Record& record) {
  submit(1, [&](RecordBytes& out) { append_record(record, out); });
}
void Recorder::record(std::uint64_t time_ns, const SessionMarker& marker) {
  submit(1, [&](RecordBytes& out) { append_record(time_ns, marker, out); });
}
void Recorder::record(std::uint64_t time_ns, const core::DepthUpdate& update) {
  submit(1, [&](RecordBytes& out) { append_record(time_ns, update, out); });
}
void Recorder::record(std::uint64_t time_ns, const core::TradeUpdate& trade) {
  submit(1, [&](RecordBytes& out) { append_record(time_ns, trade, out); });
}
void Recorder::record(std::uint64_t time_ns, const core::RtVolumeUpdate& volume) {
  submit(1, [&](RecordBytes& out) { append_record(time_ns, volume, out); });
}
void Recorder::record(std::uint64_t time_ns, const core::CompanyMessage& company) {
  submit(1, [&](RecordBytes& out) { append_record(time_ns, company, out); });
}
void Recorder::record(std::uint64_t time_ns, const DepthStatusText& status) {
  submit(1, [&](RecordBytes& out) { append_record(time_ns, status, out); });
}
void Recorder::record(std::uint64_t time_ns, const core::LuldUpdate& luld) {
  submit(1, [&](RecordBytes& out) { append_record(time_ns, luld, out); });
}
void Recorder::record(std::uint64_t time_ns, std::span<const core::DepthUpdate> updates) {
  if (updates.empty()) return;
  submit(updates.size(), [&](RecordBytes& out) {
    const std::size_t start = out.size();
    try {
      for (const auto& update : updates) append_record(time_ns, update, out);
    } catch (...) {
      out.resize(start);  // all of the batch or none of it
      throw;
    }
  });
}
void Recorder::record_status(std::uint64_t time_ns, std::string_view text) {
  submit(1, [&](RecordBytes& out) { append_status_record(time_ns, text, out); });
}

int Recorder::write_all(const RecordBytes& bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void Recorder::run() {
  RecordBytes writing;
  try {
    writing.reserve(kInitialBuffer);
  } catch (const std::bad_alloc&) {
    // Grows as needed instead.
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    if (pending_.empty() && !closing_) {
      wake_at_ = 1;  // the first record wakes the writer
      writer_cv_.wait(lock, [&] { return closing_ || !pending_.empty(); });
    }
    if (!closing_ && blocked_ == 0 && pending_.size() < wake_bytes_) {
      // Let records gather for one interval (or until there are enough) so that the writer
      // makes few large writes and callers rarely need to wake it.
      wake_at_ = wake_bytes_;
      writer_cv_.wait_for(lock, kFlushInterval, [&] {
        return closing_ || blocked_ > 0 || pending_.size() >= wake_bytes_;
      });
    }
    wake_at_ = SIZE_MAX;
    if (pending_.empty()) {
      if (closing_) break;
      continue;
    }
    writing.clear();
    std::swap(pending_, writing);
    writing_records_ = std::exchange(pending_records_, 0);
    if (blocked_ > 0) space_cv_.notify_all();
    if (stats_.failed) {
      stats_.dropped += std::exchange(writing_records_, 0);
      continue;
    }
    lock.unlock();
    const int err = write_all(writing);
    lock.lock();
    if (err == 0) {
      stats_.records += std::exchange(writing_records_, 0);
      stats_.bytes += writing.size();
      continue;
    }
    // The recording stops; the viewer goes on. Records queued from now on are dropped.
    stats_.failed = true;
    stopped_ = true;
    stats_.dropped += std::exchange(writing_records_, 0) + std::exchange(pending_records_, 0);
    pending_.clear();
    space_cv_.notify_all();
    lock.unlock();
    logger().error("Recording to {} stopped by a write error: {}; later records are not recorded",
                   path_, errno_text(err));
    lock.lock();
  }
}

void Recorder::close() {
  std::lock_guard close_lock(close_mutex_);
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    stopped_ = true;
    space_cv_.notify_all();
    writer_cv_.notify_one();
  }
  writer_.join();

  RecorderStats s = stats();
  // A device or a pipe may not support syncing; that is no failure of the recording.
  const int sync_err = ::fsync(fd_) == 0 ? 0 : errno;
  if (!s.failed && sync_err != 0 && sync_err != EINVAL && sync_err != EROFS &&
      sync_err != ENOTSUP) {
    logger().error("Recording to {}: syncing the file failed: {}", path_, errno_text(sync_err));
    s.failed = true;
  }
  const int close_err = ::close(fd_) == 0 ? 0 : errno;
  if (!s.failed && close_err != 0 && close_err != EINTR) {
    logger().error("Recording to {}: closing the file failed: {}", path_, errno_text(close_err));
    s.failed = true;
  }
  {
    std::lock_guard lock(mutex_);
    stats_.failed = s.failed;
  }

  if (s.failed) {
    logger().warn(
        "Recording closed after a write error: {} records, {} bytes to {}; {} records "
        "not recorded",
        s.records, s.bytes, path_, s.dropped);
    return;
  }
  std::string behind;
  if (s.waits > 0) {
    behind = fmt::format(", the disk fell behind by up to {} records (waited {} ms)", s.max_behind,
                         std::chrono::duration_cast<std::chrono::milliseconds>(s.waited).count());
  }
  logger().info("Recording closed: {} records, {} bytes to {}{}", s.records, s.bytes, path_,
                behind);
}

RecorderStats Recorder::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace depthscope::replay
