// The recorder: appends every record a session delivers to a recording file (record_file.hpp)
// off the feed's path. Callers stage each record in a queue of bytes under a short lock (depth
// updates as their raw fields, the rare other records already encoded); one writer thread takes
// the whole queue at a time, encodes it in the file's form and writes it with one large write().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"
#include "replay/record_file.hpp"

namespace depthscope::replay {

// Log target of the recorder and the replay source.
inline constexpr std::string_view kLogTarget = "depthscope::replay";

// Default bound of the queue: staged bytes waiting for the writer (about a million depth
// records). The writer holds up to as much again twice while it writes (taken and encoded).
inline constexpr std::size_t kDefaultQueueBytes = std::size_t{64} << 20;

// What a recorder has done so far.
struct RecorderStats {
  std::uint64_t records = 0;  // records written to the file
  std::uint64_t bytes = 0;    // bytes written to the file, header included
  std::uint64_t dropped = 0;  // records given after a write error or after close()
  std::uint64_t waits = 0;    // calls that waited for room in the queue
  // The most records queued and not yet written when a call had to wait.
  std::uint64_t max_behind = 0;
  std::chrono::nanoseconds waited{0};  // time all calls spent waiting, summed
  bool failed = false;                 // a write error stopped the recording
};

class Recorder {
 public:
  // Creates the recording at `path` (mode 0600) and queues its header naming `program_version`
  // and the current time. An existing file is refused unless `overwrite`, in which case it is
  // truncated and made 0600. A symbolic link at `path` is never followed. The failure's text
  // names the path (and "--record-overwrite" for an existing file; a FIFO nobody reads is
  // refused rather than waited for). Logs "Recording to PATH" (INFO). `queue_bytes` bounds the
  // queue (one call's records always fit).
  static core::Result<std::unique_ptr<Recorder>> open(const std::string& path, bool overwrite,
                                                      std::string_view program_version,
                                                      std::size_t queue_bytes = kDefaultQueueBytes);

  // Closes (see close()).
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Queue one record with its receive time. Thread-safe, callable from any number of threads.
  // No system call and, once the queue's buffers have grown, no allocation. When the queue is
  // full the call waits for the writer (nothing is ever lost for speed; the waits are counted
  // and reported when the recorder closes). After a write error or close() the record is
  // dropped and counted. May throw std::bad_alloc (the record is then not queued).
  void record(const Record& record);
  void record(std::uint64_t time_ns, const SessionMarker& marker);
  void record(std::uint64_t time_ns, const core::DepthUpdate& update);
  void record(std::uint64_t time_ns, const core::TradeUpdate& trade);
  void record(std::uint64_t time_ns, const core::RtVolumeUpdate& volume);
  void record(std::uint64_t time_ns, const core::CompanyMessage& company);
  void record(std::uint64_t time_ns, const DepthStatusText& status);
  void record(std::uint64_t time_ns, const core::LuldUpdate& luld);
  // A batch of depth updates received together, under one lock.
  void record(std::uint64_t time_ns, std::span<const core::DepthUpdate> updates);
  // The depth status text straight from the status channel's string.
  void record_status(std::uint64_t time_ns, std::string_view text);

  // Writes what is queued, syncs and closes the file, then logs "Recording closed: N records,
  // M bytes to PATH" (INFO; with ", the disk fell behind by up to X records (waited Y ms)" when
  // callers had to wait), or after a write error how much was written and dropped (WARN).
  // Thread-safe; later calls do nothing.
  void close();

  RecorderStats stats() const;
  const std::string& path() const noexcept { return path_; }

 private:
  Recorder(std::string path, int fd, std::size_t queue_bytes);
  // Queues `records` records that `encode` appends to the queue's buffer.
  template <typename Encode>
  void submit(std::uint64_t records, Encode encode);
  // Queues one record that is not a depth update, encoded at once.
  template <typename Payload>
  void record_encoded(std::uint64_t time_ns, const Payload& payload);
  void run();  // the writer thread
  // Writes all of `bytes`; 0 or the errno of the failure.
  int write_all(const RecordBytes& bytes) const;

  const std::string path_;
  const int fd_;
  const std::size_t queue_bytes_;
  const std::size_t wake_bytes_;  // a queue this long wakes the writer before its interval

  mutable std::mutex mutex_;
  std::condition_variable writer_cv_;  // the writer waits here for work
  std::condition_variable space_cv_;   // callers wait here for room
  RecordBytes pending_;                // staged records not yet taken by the writer
  std::uint64_t pending_records_ = 0;
  std::uint64_t writing_records_ = 0;  // records the writer is writing now
  std::size_t wake_at_ = SIZE_MAX;     // queue length at which a caller wakes the writer
  std::uint32_t blocked_ = 0;          // callers waiting for room
  bool stopped_ = false;               // closing or failed: records are dropped
  bool closing_ = false;
  RecorderStats stats_;

  std::mutex close_mutex_;
  bool closed_ = false;
  std::thread writer_;
};

}  // namespace depthscope::replay
