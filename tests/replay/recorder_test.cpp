/*
 * Drives Recorder against regular files, FIFOs and a device, then checks what reached them and
 * what was counted and logged. The usual path is Recorder::open, record calls from one or more
 * threads, close, and then read_recording, which decodes the result with RecordReader for
 * comparison with what was given. Records pass through a queue to a writer, so close has to come
 * before the file and the final stats are compared. Tests that check log lines create their
 * log::Capture before the recorder opens.
 */
#include "replay/recorder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "log/log.hpp"
#include "replay/record_file.hpp"
#include "replay/replay_test_helpers.hpp"
#include "support/eventually.hpp"
#include "support/result_helpers.hpp"

namespace depthscope::replay {
namespace {

using namespace testing;
using depthscope::testing::failure_text;
using namespace std::chrono_literals;

// Passed to Recorder::open and expected back unchanged as the program field of the file header.
constexpr std::string_view kVersion = "test 9.8.7";

using depthscope::testing::eventually;
using depthscope::testing::kDeadline;

// How often the tests look at the recorder's counters while they wait.
constexpr auto kPoll = 1ms;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type but keeps the setuid, setgid and sticky bits, so a comparison with 0600 also fails
// if one of those is set. If lstat fails, the zeroed struct makes the result 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct FileContents {
  FileHeader header;
  std::vector<Record> records;
  // Stays None when the file could not be opened, so a later check for End::Clean fails as well.
  RecordReader::End end = RecordReader::End::None;
};

// Reads until next() yields nothing and only then asks end() why the reading stopped. A failed
// open is a non-fatal failure with empty contents, because a fatal ASSERT cannot be used in a
// function that returns a value.
FileContents read_recording(const std::string& path) {
  FileContents out;
  auto reader = RecordReader::open(path);
  EXPECT_TRUE(reader) << reader.error();
  if (!reader) return out;
  out.header = reader->header();
  while (auto r = reader->next()) out.records.push_back(std::move(*r));
  out.end = reader->end();
  return out;
}

TEST(RecorderTest, WritesAPrivateRecordingOfEveryRecordAndLogsItsClose) {
  log::Capture capture;
  TempDir dir;
  const std::string path = dir.file("session.dsrec");
  const auto records = sample_records();

  const mode_t old_mask = ::umask(0);  // the file's mode must not depend on the umask
  // Taken just before and just after the open, these two times bracket the start time that the
  // header must carry.
  const std::uint64_t before = now_ns();
  auto opened = Recorder::open(path, false, kVersion);
  ::umask(old_mask);
  ASSERT_TRUE(opened) << opened.error();
  auto recorder = std::move(*opened);
  const std::uint64_t after = now_ns();
  EXPECT_EQ(mode_of(path), 0600u);

  // Both entry point forms: whole records and single payloads.
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Odd indexes go in as whole records, even ones as a time and a payload. Of the two status
    // samples, index 11 therefore takes the whole-record form and index 12, the empty text, takes
    // record_status.
    if (i % 2) {
      recorder->record(records[i]);
    } else if (const auto* status = std::get_if<DepthStatusText>(&records[i].payload)) {
      recorder->record_status(records[i].time_ns, status->text);
    } else {
      std::visit([&](const auto& p) { recorder->record(records[i].time_ns, p); },
                 records[i].payload);
    }
  }
  recorder->close();

  const auto file = read_recording(path);
  EXPECT_EQ(file.header.program, kVersion);
  EXPECT_GE(file.header.start_ns, before);
  EXPECT_LE(file.header.start_ns, after);
  EXPECT_EQ(file.header.start, utc_text(file.header.start_ns));
  EXPECT_TRUE(file.records == records);
  EXPECT_EQ(file.end, RecordReader::End::Clean);

  // The byte count must equal the whole file, so it includes the header and not just the records.
  const auto size = read_bytes(path).size();
  const auto stats = recorder->stats();
  EXPECT_EQ(stats.records, records.size());
  EXPECT_EQ(stats.bytes, size);
  EXPECT_EQ(stats.waits, 0u);
  EXPECT_FALSE(stats.failed);
  EXPECT_EQ(capture.count(" INFO depthscope::replay: Recording to " + path), 1u);
  EXPECT_EQ(capture.count(
                " INFO depthscope::replay: Recording closed: " + std::to_string(records.size()) +
                " records, " + std::to_string(size) + " bytes to " + path),
            1u);

  // Closing again does nothing; a record after the close is dropped and counted.
  recorder->record(records[0]);
  recorder->close();
  // Runs the destructor on a recorder that is already closed; the count below shows that it logs
  // no second closing line.
  recorder.reset();
  EXPECT_EQ(capture.count("Recording closed"), 1u);
  EXPECT_EQ(read_bytes(path).size(), size);
}

// Depth batches are queued as raw fields and encoded by the writer; a batch with a participant
// too long for that goes the encoded way, and one that a reader could not take is refused whole
// on the caller's thread. Either way the file holds exactly what was given, in order.
TEST(RecorderTest, DepthBatchesOfEveryShapeComeBackInOrder) {
  using core::BookSide;
  using core::DepthOperation;
  using core::DepthUpdate;
  TempDir dir;
  const std::string path = dir.file("batches.dsrec");
  auto opened = Recorder::open(path, false, kVersion);
  ASSERT_TRUE(opened) << opened.error();
  auto recorder = std::move(*opened);

  const auto samples = sample_records();
  std::vector<DepthUpdate> sample_depth;
  for (const auto& r : samples)
    if (const auto* u = std::get_if<DepthUpdate>(&r.payload)) sample_depth.push_back(*u);
  // The first update is short and the second has 5000 characters, so one batch mixes both lengths
  // and must still come back in order.
  const std::vector<DepthUpdate> long_participant = {
      {1, DepthOperation::Insert, BookSide::Bid, 10.0, 5, "NSDQ"},
      {2, DepthOperation::Insert, BookSide::Ask, 10.1, 6, std::string(5000, 'L')}};
  // Only the second update is too long. The first would be accepted alone, so finding it in the
  // file would show that the batch had been split and not refused whole.
  const std::vector<DepthUpdate> too_long = {
      {3, DepthOperation::Insert, BookSide::Bid, 9.9, 7, "ARCA"},
      {4, DepthOperation::Update, BookSide::Ask, 10.2, 8, std::string(kMaxRecordBytes, 'X')}};

  std::vector<Record> expected;
  const auto expect = [&](std::uint64_t t, const auto& payload) {
    Record& r = expected.emplace_back();
    r.time_ns = t;
    r.payload = payload;
  };
  // Records the updates in one call but expects one record for each, all with the batch's time. An
  // empty batch therefore adds nothing to the expected list.
  const auto batch = [&](std::uint64_t t, const std::vector<DepthUpdate>& updates) {
    recorder->record(t, std::span<const DepthUpdate>(updates));
    for (const auto& u : updates) expect(t, u);
  };
  batch(1, sample_depth);
  const core::TradeUpdate trade{"09:30:00", 10.0, 100, "NSDQ"};
  recorder->record(2, trade);
  expect(2, trade);
  batch(3, long_participant);
  // Nothing is added to expected here, and the calls that follow show that the recorder still
  // works after the throw.
  EXPECT_THROW(recorder->record(4, std::span<const DepthUpdate>(too_long)), std::length_error);
  batch(5, {});
  recorder->record(expected.front());  // a whole depth record
  expected.push_back(expected.front());
  batch(6, sample_depth);
  recorder->close();

  const auto file = read_recording(path);
  // With the four depth samples this comes to 4 + 1 + 2 + 0 + 0 + 1 + 4 = 12 records. The check is
  // fatal because the loop indexes both lists by the same number.
  ASSERT_EQ(file.records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(file.records[i] == expected[i]) << "record " << i;
  }
  EXPECT_EQ(file.end, RecordReader::End::Clean);
  EXPECT_EQ(recorder->stats().records, expected.size());
}

TEST(RecorderTest, RefusesWhatItMustNotWrite) {
  TempDir dir;
  const std::string existing = dir.file("existing.dsrec");
  write_bytes(existing, {'k', 'e', 'e', 'p'});
  // The link points here, so a recorder that followed it would change these bytes, which are
  // compared at the end.
  const std::string target = dir.file("target");
  write_bytes(target, {'k', 'e', 'e', 'p'});
  const std::string link = dir.file("link.dsrec");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string no_dir = dir.file("no-such-dir/x.dsrec");
  // A blocking open for writing waits until a FIFO has a reader. A non-blocking one fails at once
  // with ENXIO, whose text is the "No such device or address" in the table below.
  const std::string fifo = dir.file("unread.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string path;
    bool overwrite;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"existing file", existing, false,
       "recording file " + existing + " already exists; use --record-overwrite to replace it"},
      {"link without overwrite", link, false,
       "recording file " + link + " already exists; use --record-overwrite to replace it"},
      {"link with overwrite", link, true,
       "recording file " + link + " is a symbolic link, which is not followed"},
      {"missing directory", no_dir, true,
       "cannot open recording file " + no_dir + ": No such file or directory"},
      // Start-up must not hang on a FIFO nobody reads.
      {"FIFO without a reader", fifo, true,
       "cannot open recording file " + fifo + ": No such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = Recorder::open(c.path, c.overwrite, kVersion);
    EXPECT_FALSE(opened);
    EXPECT_EQ(failure_text(opened), c.error);
  }
  EXPECT_EQ(read_bytes(existing), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(read_bytes(target), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST(RecorderTest, OverwriteTruncatesAndMakesTheFilePrivate) {
  TempDir dir;
  const std::string path = dir.file("old.dsrec");
  // Far longer than the new recording, so without truncation old bytes would be left after its
  // only record and the comparison or the clean end would fail.
  write_bytes(path, std::vector<std::uint8_t>(100000, 'x'));
  // The mode given to open(2) applies only to a file it creates, so an existing 0644 file becomes
  // 0600 only if the recorder changes it explicitly.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  auto opened = Recorder::open(path, true, kVersion);
  ASSERT_TRUE(opened) << opened.error();
  auto recorder = std::move(*opened);
  EXPECT_EQ(mode_of(path), 0600u);
  const Record one{5, core::LuldUpdate{1.5, 0.5}};
  recorder->record(one);
  recorder->close();

  const auto file = read_recording(path);
  EXPECT_EQ(file.records, std::vector<Record>{one});
  EXPECT_EQ(file.end, RecordReader::End::Clean);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(RecorderTest, RecordsFromSeveralThreadsAllArriveInEachThreadsOrder) {
  TempDir dir;
  const std::string path = dir.file("threads.dsrec");
  // A small queue, so that the callers also take turns with the writer.
  auto opened = Recorder::open(path, false, kVersion, 64 << 10);
  ASSERT_TRUE(opened) << opened.error();
  auto recorder = std::move(*opened);

  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      const std::string mm = "T" + std::to_string(t);
      // Thread 0 records in batches of 100, as the depth forwarder does.
      std::vector<core::DepthUpdate> batch;
      for (int i = 0; i < kEach; ++i) {
        // The position holds the sequence number within the thread and the size holds the thread
        // number, so each record read back tells where it belongs.
        core::DepthUpdate update{i, core::DepthOperation::Update, core::BookSide::Bid, 1.0, t, mm};
        if (t != 0) {
          recorder->record(std::uint64_t(i), update);
          continue;
        }
        batch.push_back(std::move(update));
        if (batch.size() == 100) {
          // The batch carries the time of its last update: positions 0 to 99 are all stamped 99.
          // As 20000 is a multiple of 100, no partial batch is left when the loop ends.
          recorder->record(std::uint64_t(i), batch);
          batch.clear();
        }
      }
    });
  }
  // All threads must finish before the close, since a record made after it is dropped and the
  // totals would fall short.
  for (auto& th : threads) th.join();
  recorder->close();

  const auto stats = recorder->stats();
  EXPECT_EQ(stats.records, std::uint64_t(kThreads) * kEach);
  EXPECT_EQ(stats.dropped, 0u);

  const auto file = read_recording(path);
  EXPECT_EQ(file.end, RecordReader::End::Clean);
  ASSERT_EQ(file.records.size(), std::size_t(kThreads) * kEach);
  // Holds the next position due from each thread. Threads may interleave freely in the file, but a
  // gap, repeat or swap within one thread breaks the match.
  std::vector<int> next(kThreads, 0);
  for (const auto& r : file.records) {
    const auto& d = std::get<core::DepthUpdate>(r.payload);
    ASSERT_GE(d.size, 0);
    ASSERT_LT(d.size, kThreads);
    EXPECT_EQ(d.market_maker, "T" + std::to_string(d.size));
    ASSERT_EQ(d.position, next[d.size]) << "thread " << d.size;
    ++next[d.size];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

// The "disk" is a FIFO nobody reads until the caller has had to wait: the queue fills, the
// caller waits, nothing is lost, and the closing line says how far behind it fell.
TEST(RecorderTest, ASlowDiskMakesTheCallerWaitLosesNothingAndIsReported) {
  log::Capture capture;
  TempDir dir;
  const std::string path = dir.file("slow.fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The read end has to be open before the recorder opens the FIFO, or that open fails for want of
  // a reader. O_NONBLOCK lets this call return although there is no writer yet.
  const int rd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);

  auto opened = Recorder::open(path, true, kVersion, 4096);
  ASSERT_TRUE(opened) << opened.error();
  auto recorder = std::move(*opened);
  constexpr int kCount = 20000;  // far more than the pipe and the queue hold
  // Recording runs on its own thread because it blocks once the pipe and the queue are full, and
  // this thread is the one that must drain them.
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      recorder->record(std::uint64_t(i), core::TradeUpdate{"10:00:00", 1.0 + i, i, "ARCA"});
    }
    // Closing here gives the read loop its end of file. If the close waited until after the join,
    // the loop would wait for more data forever.
    recorder->close();
  });
  // Non-fatal, so that after a timeout the test still goes on to drain the FIFO and join the
  // producer.
  EXPECT_TRUE(eventually([&] { return recorder->stats().waits > 0; }, kDeadline, kPoll));

  // Now drain the FIFO to its end (the recorder closes it).
  ASSERT_EQ(::fcntl(rd, F_SETFL, 0), 0);
  // The descriptor is blocking from here on, so an empty pipe makes read wait, and 0 means that
  // the write end was closed.
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::read(rd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  producer.join();
  ::close(rd);

  const auto stats = recorder->stats();
  EXPECT_EQ(stats.records, std::uint64_t(kCount));
  EXPECT_EQ(stats.dropped, 0u);
  EXPECT_GT(stats.max_behind, 0u);
  EXPECT_EQ(stats.bytes, bytes.size());

  // The FIFO's bytes are used up by reading, so they go to a regular file that read_recording can
  // open.
  const std::string copy = dir.file("copy.dsrec");
  write_bytes(copy, bytes);
  const auto file = read_recording(copy);
  EXPECT_EQ(file.end, RecordReader::End::Clean);
  ASSERT_EQ(file.records.size(), std::size_t(kCount));
  // The last pass has i = 19999, which gives a price of 1.0 + 19999 = 20000, that is kCount, and a
  // size of kCount - 1.
  EXPECT_EQ(file.records.back(),
            (Record{kCount - 1, core::TradeUpdate{"10:00:00", kCount, kCount - 1, "ARCA"}}));

  // The text stops at "(waited " because the time that follows differs from run to run.
  const std::string closed =
      " INFO depthscope::replay: Recording closed: " + std::to_string(kCount) + " records, " +
      std::to_string(bytes.size()) + " bytes to " + path + ", the disk fell behind by up to " +
      std::to_string(stats.max_behind) + " records (waited ";
  EXPECT_EQ(capture.count(closed), 1u) << ::testing::PrintToString(capture.lines());
}

TEST(RecorderTest, AWriteErrorStopsTheRecordingWithOneErrorLineAndTheCallerGoesOn) {
  log::Capture capture;
  // This Linux device opens normally but fails every write with ENOSPC, so the error appears only
  // once the recorder writes.
  const std::string path = "/dev/full";
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  auto opened = Recorder::open(path, true, kVersion);
  ASSERT_TRUE(opened) << opened.error();
  auto recorder = std::move(*opened);
  const core::DepthUpdate update{1, core::DepthOperation::Insert, core::BookSide::Bid, 2.0, 3, ""};
  for (int i = 0; i < 1000; ++i) recorder->record(std::uint64_t(i), update);
  // The failure shows up some time after the record calls, so the test waits for it. The second
  // thousand records are then certain to meet a recorder that has already failed.
  ASSERT_TRUE(eventually([&] { return recorder->stats().failed; }, kDeadline, kPoll));
  for (int i = 0; i < 1000; ++i) recorder->record(std::uint64_t(i), update);
  recorder->close();

  const auto stats = recorder->stats();
  EXPECT_EQ(stats.records, 0u);
  // Both rounds count in full, 1000 + 1000, including records accepted before the error was
  // noticed, because none of them reached the device.
  EXPECT_EQ(stats.dropped, 2000u);
  EXPECT_EQ(capture.count("ERROR"), 1u) << ::testing::PrintToString(capture.lines());
  EXPECT_EQ(capture.count("ERROR depthscope::replay: Recording to /dev/full stopped by a write "
                          "error: No space left on device; later records are not recorded"),
            1u);
  EXPECT_EQ(capture.count(" WARN depthscope::replay: Recording closed after a write error: 0 "
                          "records, 0 bytes to /dev/full; 2000 records not recorded"),
            1u);
  // The colon matters: the warning above reads "Recording closed after", so this pattern matches
  // only the normal closing line.
  EXPECT_EQ(capture.count("Recording closed: "), 0u);

  // A device is written as it is: its mode is left alone.
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

}  // namespace
}  // namespace depthscope::replay
