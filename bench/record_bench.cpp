// The recording path per record: encoding a depth record, the recorder's entry point as the
// session's forwarders call it (to a file in /tmp and to /dev/null), and reading a recording
// back; heap allocations counted per record.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "replay/record_file.hpp"
#include "replay/recorder.hpp"

namespace {

using namespace depthscope;

// Measures the recording path at two levels: the first two benchmarks time encoding and decoding
// on memory alone, the rest go through a real Recorder or RecordReader. The Recorder cases share
// two helpers, which open the target, push untimed records through to settle the buffers, and run
// the timed loop between two readings of the allocation counter. The second reading comes before
// close(), so the work of closing is not charged to the records. Every case builds its input here,
// where only the first field varies, cycling through 0 to 9 for the non-negative indices used.
core::DepthUpdate typical_depth(std::int32_t i) {
  return {i % 10, core::DepthOperation::Update, core::BookSide::Bid, 10.27, 1300, "NSDQ"};
}

// A path for a scratch file in /tmp, removed by the destructor.
struct ScratchFile {
  ScratchFile() {
    std::string templ =
        (std::filesystem::temp_directory_path() / "ds-record-bench-XXXXXX").string();
    // mkstemp fills in the XXXXXX in place, so the template has to be a writable string. The file
    // exists from here on, and only its name is kept.
    const int fd = ::mkstemp(templ.data());
    if (fd >= 0) ::close(fd);
    path = templ;
  }
  ~ScratchFile() { ::unlink(path.c_str()); }
  std::string path;
};

void BM_AppendDepthRecord(benchmark::State& state) {
  std::vector<std::uint8_t> out;
  // Reserving 1 MiB up front keeps growth of the output vector out of the allocation count.
  out.reserve(1 << 20);
  const auto update = typical_depth(3);
  std::uint64_t t = replay::now_ns();
  std::size_t before = 0;
  for (auto _ : state) {
    // Zero means "not read yet": the counter is first read inside the loop, after the setup has
    // done its allocating.
    if (before == 0) before = bench::allocations();
    // clear() keeps the capacity. At the threshold of 1048320 bytes, a record of up to 256 bytes
    // still fits without a reallocation.
    if (out.size() > (1 << 20) - 256) out.clear();
    replay::append_record(++t, update, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs_per_record"] =
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations());
  // A fresh vector holds exactly one record, so its size is the encoded length. It is filled after
  // the allocation figure is taken.
  std::vector<std::uint8_t> one;
  replay::append_record(t, update, one);
  state.counters["bytes_per_record"] = static_cast<double>(one.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AppendDepthRecord);

void BM_DecodeDepthRecord(benchmark::State& state) {
  std::vector<std::uint8_t> one;
  replay::append_record(replay::now_ns(), typical_depth(3), one);
  // The decoder takes the body without its length prefix. The span points into `one`, which must
  // stay alive and unchanged through the loop.
  const std::span<const std::uint8_t> body =
      std::span<const std::uint8_t>(one).subspan(replay::kLengthBytes);
  for (auto _ : state) {
    auto r = replay::decode_record_body(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeDepthRecord);

// Recorder::record from `threads` callers at once, each taking the time as a forwarder would.
void record_flood(benchmark::State& state, const std::string& path, bool overwrite) {
  auto opened = replay::Recorder::open(path, overwrite, "bench");
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  auto recorder = std::move(*opened);
  // The count includes the benchmark's own thread, so an argument of 1 starts no extra thread.
  const int threads = static_cast<int>(state.range(0));
  // Warm up: let the queue's buffers grow before counting.
  for (std::int32_t i = 0; i < 200000; ++i) recorder->record(replay::now_ns(), typical_depth(i));
  std::size_t before = 0;
  std::int64_t records = 0;
  for (auto _ : state) {
    before = before == 0 ? bench::allocations() : before;
    constexpr std::int32_t kBatch = 100000;
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread records the last share itself: with 2 threads, one is
    // started and an iteration makes 200000 records.
    for (int t = 1; t < threads; ++t) {
      pool.emplace_back([&] {
        for (std::int32_t i = 0; i < kBatch; ++i)
          recorder->record(replay::now_ns(), typical_depth(i));
      });
    }
    for (std::int32_t i = 0; i < kBatch; ++i) recorder->record(replay::now_ns(), typical_depth(i));
    // Joining inside the iteration makes the timing cover every caller's batch, and ends the
    // threads' use of the captured recorder.
    for (auto& th : pool) th.join();
    records += std::int64_t{kBatch} * threads;
  }
  const std::size_t allocs = bench::allocations() - before;
  recorder->close();
  const auto stats = recorder->stats();
  // Thread starts allocate; per record that is far below 0.001.
  state.counters["allocs_per_record"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(records, 1));
  state.counters["waits"] = static_cast<double>(stats.waits);
  state.counters["max_behind"] = static_cast<double>(stats.max_behind);
  state.SetItemsProcessed(records);
}

// The depth forwarder's form: one call per batch of 256 updates.
void record_batches(benchmark::State& state, const std::string& path) {
  auto opened = replay::Recorder::open(path, true, "bench");
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  auto recorder = std::move(*opened);
  std::vector<core::DepthUpdate> batch;
  // Built once and reused, so filling the batch is neither timed nor counted.
  for (std::int32_t i = 0; i < 256; ++i) batch.push_back(typical_depth(i));
  // Warms up with 256000 records before the counter is read.
  for (int i = 0; i < 1000; ++i) recorder->record(replay::now_ns(), batch);
  const std::size_t before = bench::allocations();
  for (auto _ : state) recorder->record(replay::now_ns(), batch);
  const std::size_t allocs = bench::allocations() - before;
  recorder->close();
  // The 256 must match the batch size above, as one iteration is one call but 256 records.
  const auto records = static_cast<std::int64_t>(state.iterations()) * 256;
  state.counters["allocs_per_record"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(records, 1));
  state.counters["waits"] = static_cast<double>(recorder->stats().waits);
  state.SetItemsProcessed(records);
}
void BM_RecorderRecordBatchToTmpFile(benchmark::State& state) {
  ScratchFile file;
  // The scratch file already exists, and the helper opens with overwrite on. It is unlinked only
  // after the helper has returned and its recorder is gone.
  record_batches(state, file.path);
}
BENCHMARK(BM_RecorderRecordBatchToTmpFile)->UseRealTime();

void BM_RecorderRecordBatchToDevNull(benchmark::State& state) {
  record_batches(state, "/dev/null");
}
BENCHMARK(BM_RecorderRecordBatchToDevNull)->UseRealTime();

void BM_RecorderRecordToTmpFile(benchmark::State& state) {
  ScratchFile file;
  record_flood(state, file.path, true);
}
// Wall time is used because the library's default, the CPU time of the main thread, would leave
// out the added callers.
BENCHMARK(BM_RecorderRecordToTmpFile)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The path is passed directly, without ScratchFile, whose destructor would try to unlink the
// device.
void BM_RecorderRecordToDevNull(benchmark::State& state) { record_flood(state, "/dev/null", true); }
BENCHMARK(BM_RecorderRecordToDevNull)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading a recording of a million depth records with RecordReader.
void BM_ReadRecording(benchmark::State& state) {
  ScratchFile file;
  {
    auto opened = replay::Recorder::open(file.path, true, "bench");
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    auto recorder = std::move(*opened);
    // The index serves as the timestamp, so no clock is read. The recorder is destroyed at the end
    // of this block, before a reader opens the file.
    for (std::int32_t i = 0; i < 1000000; ++i) recorder->record(std::uint64_t(i), typical_depth(i));
  }
  std::int64_t records = 0;
  for (auto _ : state) {
    // Each iteration opens the file anew and reads from the start, so the cost of opening is part
    // of the time.
    auto reader = replay::RecordReader::open(file.path);
    if (!reader) {
      state.SkipWithError(reader.error().c_str());
      return;
    }
    while (auto r = reader->next()) {
      benchmark::DoNotOptimize(r);
      ++records;
    }
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_ReadRecording)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
