// libFuzzer target for going back and forth in a recording (RecordReader::seek, what replay
// uses to jump): after reading a file once and noting the offset before each record, a seek to
// any of those offsets, also after the end was reached or halfway through another pass, reads
// exactly the same records from there and ends in the same way at the same offset. Inputs
// longer than the reader's 256 KiB read chunk make seeks land before, inside and after the
// bytes it holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "replay/record_file.hpp"

namespace {

using namespace depthscope::replay;

std::vector<std::uint8_t> encoded(const Record& record) {
  std::vector<std::uint8_t> out;
  append_record(record, out);
  return out;
}

struct Pass {
  std::vector<std::uint64_t> offsets;  // before each record, then the end offset
  std::vector<std::vector<std::uint8_t>> records;
  RecordReader::End end = RecordReader::End::None;
  std::string end_error;
};

// Reads from where the reader stands to the end, at most `limit` records.
Pass read_on(RecordReader& reader, std::size_t limit = SIZE_MAX) {
  Pass p;
  for (std::size_t n = 0; n < limit; ++n) {
    p.offsets.push_back(reader.end_offset());
    auto record = reader.next();
    if (!record) {
      p.end = reader.end();
      p.end_error = reader.end_error();
      return p;
    }
    p.records.push_back(encoded(*record));
  }
  return p;
}

// The rest of the first pass from its record `from`.
void expect_tail(const Pass& first, std::size_t from, const Pass& got) {
  if (got.records.size() != first.records.size() - from) std::abort();
  for (std::size_t i = 0; i < got.records.size(); ++i) {
    if (got.records[i] != first.records[from + i]) std::abort();
    if (got.offsets[i] != first.offsets[from + i]) std::abort();
  }
  if (got.end != first.end || got.end_error != first.end_error) std::abort();
  if (got.offsets.back() != first.offsets.back()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int fd = ::memfd_create("record_seek_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  auto opened = RecordReader::open("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!opened) {
    if (opened.error().empty()) std::abort();
    return 0;
  }
  RecordReader& reader = *opened;
  const Pass first = read_on(reader);
  if (first.end == RecordReader::End::None || first.end == RecordReader::End::ReadError) {
    std::abort();
  }
  const std::size_t count = first.records.size();

  // Seeks chosen by the input's last bytes: back after the end, then from partway through.
  for (std::size_t k = 0; k < 4 && k < size; ++k) {
    const std::size_t to = data[size - 1 - k] % (count + 1);
    if (!reader.seek(first.offsets[to])) std::abort();
    if (reader.end() != RecordReader::End::None || !reader.end_error().empty()) std::abort();
    if (reader.end_offset() != first.offsets[to]) std::abort();
    if (k % 2 == 0) {
      expect_tail(first, to, read_on(reader));
    } else {
      // Read a few records, then jump to another offset and read to the end.
      const std::size_t some = data[k] % 4;
      const Pass part = read_on(reader, some);
      for (std::size_t i = 0; i < part.records.size(); ++i) {
        if (part.records[i] != first.records[to + i]) std::abort();
      }
      const std::size_t again = (to + data[size / 2] + 1) % (count + 1);
      if (!reader.seek(first.offsets[again])) std::abort();
      expect_tail(first, again, read_on(reader));
    }
  }
  return 0;
}
