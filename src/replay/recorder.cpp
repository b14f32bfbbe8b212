#include "replay/recorder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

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

// The queue holds records staged for the writer thread, which turns them into the file's form.
// Depth updates, nearly all of a feed, are staged as their raw fields (a few stores per update
// on the feed's thread); the rare other records are encoded in the file's form at once. Entries
// start with a tag byte; numbers are in this machine's byte order, unaligned.
enum class Staged : std::uint8_t {
  Encoded = 1,  // u32 byte count, then that many bytes in the file's form
  Depth = 2,    // u64 receive time, u32 update count, then per update the fields below
};
// Per depth update: i32 position, u8 operation, u8 side, f64 price, i64 size, u32 participant
// length, the participant's bytes.
constexpr std::size_t kStagedDepthFixed = 4 + 1 + 1 + 8 + 8 + 4;
// A participant longer than this goes the encoded way, which checks the record size limit on
// the caller's thread as every other record does.
constexpr std::size_t kMaxStagedParticipant = 4096;

template <typename T>
std::uint8_t* put_raw(std::uint8_t* p, const T& v) noexcept {
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}

template <typename T>
const std::uint8_t* get_raw(const std::uint8_t* p, T& v) noexcept {
  std::memcpy(&v, p, sizeof v);
  return p + sizeof v;
}

// Appends an Encoded entry whose bytes `encode` appends; on an exception `out` is left as it
// was.
template <typename Encode>
void stage_encoded(RecordBytes& out, Encode encode) {
  const std::size_t start = out.size();
  try {
    out.resize(start + 1 + sizeof(std::uint32_t));
    out[start] = static_cast<std::uint8_t>(Staged::Encoded);
    encode(out);
    const auto n = static_cast<std::uint32_t>(out.size() - start - 1 - sizeof(std::uint32_t));
    put_raw(out.data() + start + 1, n);
  } catch (...) {
    out.resize(start);
    throw;
  }
}

// Appends a Depth entry for `updates`, or false (nothing appended) when one has a participant
// too long to stage.
bool stage_depth(std::uint64_t time_ns, std::span<const core::DepthUpdate> updates,
                 RecordBytes& out) {
  std::size_t need = 1 + sizeof(std::uint64_t) + sizeof(std::uint32_t);
  for (const auto& u : updates) {
    if (u.market_maker.size() > kMaxStagedParticipant) return false;
    need += kStagedDepthFixed + u.market_maker.size();
  }
  const std::size_t start = out.size();
  out.resize(start + need);
  std::uint8_t* p = out.data() + start;
  *p++ = static_cast<std::uint8_t>(Staged::Depth);
  p = put_raw(p, time_ns);
  p = put_raw(p, static_cast<std::uint32_t>(updates.size()));
  for (const auto& u : updates) {
    p = put_raw(p, u.position);
    *p++ = static_cast<std::uint8_t>(u.operation);
    *p++ = static_cast<std::uint8_t>(u.side);
    p = put_raw(p, u.price);
    p = put_raw(p, u.size);
    p = put_raw(p, static_cast<std::uint32_t>(u.market_maker.size()));
    if (!u.market_maker.empty()) std::memcpy(p, u.market_maker.data(), u.market_maker.size());
    p += u.market_maker.size();
  }
  return true;
}

// Turns the staged entries of `staged` into the file's bytes, appended to `out`.
void encode_staged(const RecordBytes& staged, RecordBytes& out) {
  const std::uint8_t* p = staged.data();
  const std::uint8_t* const end = p + staged.size();
  while (p < end) {
    const auto tag = static_cast<Staged>(*p++);
    if (tag == Staged::Encoded) {
      std::uint32_t n = 0;
      p = get_raw(p, n);
      out.insert(out.end(), p, p + n);
      p += n;
      continue;
    }
    std::uint64_t time_ns = 0;
    std::uint32_t count = 0;
    p = get_raw(p, time_ns);
    p = get_raw(p, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::int32_t position = 0;
      double price = 0;
      std::int64_t size = 0;
      std::uint32_t length = 0;
      p = get_raw(p, position);
      const auto operation = static_cast<core::DepthOperation>(*p++);
      const auto side = static_cast<core::BookSide>(*p++);
      p = get_raw(p, price);
      p = get_raw(p, size);
      p = get_raw(p, length);
      const std::string_view participant(reinterpret_cast<const char*>(p), length);
      p += length;
      append_depth_record(time_ns, position, operation, side, price, size, participant, out);
    }
  }
}

spdlog::logger& logger() {
  static spdlog::logger& l = log::get(kLogTarget);
  return l;
}

}  // namespace

core::Result<std::unique_ptr<Recorder>> Recorder::open(const std::string& path, bool overwrite,
                                                       std::string_view program_version,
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
      return core::fail("recording file " + path +
                        " already exists; use --record-overwrite to replace it");
    }
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return core::fail("recording file " + path + " is a symbolic link, which is not followed");
    }
    return core::fail("cannot open recording file " + path + ": " + errno_text(err));
  }
  // An overwritten file keeps the mode it had; a recording is private like a new one. Only a
  // regular file: a device or a FIFO the user names is written as it is.
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return core::fail("cannot set up recording file " + path + ": " + errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 ||
      (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    const int err = errno;
    ::close(fd);
    return core::fail("cannot make recording file " + path +
                      " private (mode 0600): " + errno_text(err));
  }

  std::unique_ptr<Recorder> recorder;
  try {
    recorder.reset(new Recorder(path, fd, queue_bytes));
    const auto header = encode_file_header(program_version, now_ns());
    recorder->pending_.reserve(kInitialBuffer);
    stage_encoded(recorder->pending_,
                  [&](RecordBytes& out) { out.insert(out.end(), header.begin(), header.end()); });
    recorder->writer_ = std::thread([r = recorder.get()] { r->run(); });
  } catch (const std::exception& e) {
    if (!recorder) ::close(fd);
    // The destructor closes the file; without a writer thread nothing else is done.
    return core::fail("cannot start recording to " + path + ": " + e.what());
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

template <typename Payload>
void Recorder::record_encoded(std::uint64_t time_ns, const Payload& payload) {
  submit(1, [&](RecordBytes& out) {
    stage_encoded(out, [&](RecordBytes& o) { append_record(time_ns, payload, o); });
  });
}

void Recorder::record(const Record& record) {
  std::visit([&](const auto& payload) { this->record(record.time_ns, payload); }, record.payload);
}
void Recorder::record(std::uint64_t time_ns, const SessionMarker& marker) {
  record_encoded(time_ns, marker);
}
void Recorder::record(std::uint64_t time_ns, const core::DepthUpdate& update) {
  record(time_ns, std::span<const core::DepthUpdate>(&update, 1));
}
void Recorder::record(std::uint64_t time_ns, const core::TradeUpdate& trade) {
  record_encoded(time_ns, trade);
}
void Recorder::record(std::uint64_t time_ns, const core::RtVolumeUpdate& volume) {
  record_encoded(time_ns, volume);
}
void Recorder::record(std::uint64_t time_ns, const core::CompanyMessage& company) {
  record_encoded(time_ns, company);
}
void Recorder::record(std::uint64_t time_ns, const DepthStatusText& status) {
  record_encoded(time_ns, status);
}
void Recorder::record(std::uint64_t time_ns, const core::LuldUpdate& luld) {
  record_encoded(time_ns, luld);
}
void Recorder::record(std::uint64_t time_ns, std::span<const core::DepthUpdate> updates) {
  if (updates.empty()) return;
  submit(updates.size(), [&](RecordBytes& out) {
    if (stage_depth(time_ns, updates, out)) return;
    // All of the batch or none of it.
    stage_encoded(out, [&](RecordBytes& o) {
      for (const auto& update : updates) append_record(time_ns, update, o);
    });
  });
}
void Recorder::record_status(std::uint64_t time_ns, std::string_view text) {
  submit(1, [&](RecordBytes& out) {
    stage_encoded(out, [&](RecordBytes& o) { append_status_record(time_ns, text, o); });
  });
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
  RecordBytes staged;   // the entries taken from the queue
  RecordBytes encoded;  // the same in the file's form
  try {
    staged.reserve(kInitialBuffer);
    encoded.reserve(kInitialBuffer);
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
    staged.clear();
    std::swap(pending_, staged);
    writing_records_ = std::exchange(pending_records_, 0);
    if (blocked_ > 0) space_cv_.notify_all();
    if (stats_.failed) {
      stats_.dropped += std::exchange(writing_records_, 0);
      continue;
    }
    lock.unlock();
    // Encoding here rather than in record() keeps the work off the feed's thread.
    std::string failure;
    try {
      encoded.clear();
      encode_staged(staged, encoded);
      if (const int err = write_all(encoded); err != 0) {
        failure = "a write error: " + errno_text(err);
      }
    } catch (const std::exception& e) {
      failure = std::string("an error: ") + e.what();
    }
    lock.lock();
    if (failure.empty()) {
      stats_.records += std::exchange(writing_records_, 0);
      stats_.bytes += encoded.size();
      continue;
    }
    // The recording stops; the viewer goes on. Records queued from now on are dropped.
    stats_.failed = true;
    stopped_ = true;
    stats_.dropped += std::exchange(writing_records_, 0) + std::exchange(pending_records_, 0);
    pending_.clear();
    space_cv_.notify_all();
    lock.unlock();
    logger().error("Recording to {} stopped by {}; later records are not recorded", path_,
                   failure);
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
