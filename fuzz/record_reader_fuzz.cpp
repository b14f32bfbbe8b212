// libFuzzer target for the recording file reader: any input must parse as a header or fail with
// a text, and the records after it must each decode or fail with a text, never crash or read
// out of bounds. Whatever decodes must re-encode to bytes that decode to the same encoding again,
// and become exactly one line of valid JSON. A record whose body does not decode but whose length
// is within the limit is skipped and reading resynchronises on the record after it. The
// streaming file reader over the same bytes must find the same records, report the same skipped
// offsets (each with a reason), account for every frame it passed, and end at the same offset in
// the same way.
//
// An input whose header does not parse is read as bare records from its first byte, so that the
// record decoder is explored without a valid header in front.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "replay/record_file.hpp"

namespace {

using namespace depthscope::replay;

std::vector<std::uint8_t> encoded(const Record& record) {
  std::vector<std::uint8_t> out;
  append_record(record, out);
  return out;
}

// Checks one decoded record: a stable re-encoding and one line of valid JSON.
void check_record(const Record& record) {
  const auto bytes = encoded(record);
  const auto again = decode_record_body(std::span<const std::uint8_t>(bytes).subspan(kLengthBytes));
  if (!std::holds_alternative<Record>(again)) std::abort();
  if (encoded(std::get<Record>(again)) != bytes) std::abort();

  std::string line;
  append_json_line(record, line);
  if (line.empty() || line.back() != '\n') std::abort();
  if (std::count(line.begin(), line.end(), '\n') != 1) std::abort();
  if (!nlohmann::json::accept(line)) std::abort();
}

struct Outcome {
  std::vector<std::vector<std::uint8_t>> records;  // re-encoded
  std::uint64_t skipped = 0;
  std::vector<std::uint64_t> corrupt;  // offsets of the records skipped as undecodable
  std::uint64_t frames = 0;            // whole length-framed records passed
  std::uint64_t end_offset = 0;
  RecordReader::End end = RecordReader::End::None;
};

// The records from `start`, read the way the file reader reads them.
Outcome read_span(std::span<const std::uint8_t> input, std::size_t start) {
  Outcome out;
  std::size_t pos = start;
  for (;;) {
    out.end_offset = pos;
    const std::size_t left = input.size() - pos;
    if (left == 0) {
      out.end = RecordReader::End::Clean;
      return out;
    }
    if (left < kLengthBytes) {
      out.end = RecordReader::End::CutOff;
      return out;
    }
    const std::uint32_t length = (std::uint32_t{input[pos]} << 24) |
                                 (std::uint32_t{input[pos + 1]} << 16) |
                                 (std::uint32_t{input[pos + 2]} << 8) | input[pos + 3];
    if (length > kMaxRecordBytes) {
      out.end = RecordReader::End::Corrupt;
      return out;
    }
    if (left - kLengthBytes < length) {
      out.end = RecordReader::End::CutOff;
      return out;
    }
    const auto decoded = decode_record_body(input.subspan(pos + kLengthBytes, length));
    ++out.frames;
    if (const auto* e = std::get_if<DecodeError>(&decoded)) {
      if (e->message.empty()) std::abort();  // every failure names its cause
      out.corrupt.push_back(pos);
    } else if (const auto* record = std::get_if<Record>(&decoded)) {
      check_record(*record);
      out.records.push_back(encoded(*record));
    } else {
      ++out.skipped;
    }
    pos += kLengthBytes + length;
  }
}

// The same bytes through the streaming reader, from an in-memory file.
void check_file_reader(std::span<const std::uint8_t> input, const FileHeader& header,
                       const Outcome& want) {
  const int fd = ::memfd_create("record_reader_fuzz", MFD_CLOEXEC);
  if (fd < 0) return;  // no memfd here: nothing to compare
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  auto reader = RecordReader::open("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!reader) std::abort();  // the header parsed from the same bytes
  if (reader->header().size != header.size) std::abort();
  std::vector<std::uint64_t> corrupt;
  reader->on_corrupt([&](std::uint64_t offset, const std::string& reason) {
    if (reason.empty()) std::abort();
    corrupt.push_back(offset);
  });
  std::size_t i = 0;
  while (auto record = reader->next()) {
    if (i >= want.records.size() || encoded(*record) != want.records[i]) std::abort();
    ++i;
  }
  if (i != want.records.size() || reader->end() != want.end ||
      reader->end_offset() != want.end_offset || reader->skipped_unknown() != want.skipped) {
    std::abort();
  }
  if (corrupt != want.corrupt || reader->skipped_corrupt() != corrupt.size()) std::abort();
  if (reader->records() + reader->skipped_unknown() + reader->skipped_corrupt() != want.frames) {
    std::abort();
  }
  if ((reader->end() == RecordReader::End::Clean) != reader->end_error().empty()) std::abort();
  // A second reader of the same open file reads the same records from the start.
  RecordReader again = reader->share();
  std::size_t j = 0;
  while (auto record = again.next()) {
    if (j >= want.records.size() || encoded(*record) != want.records[j]) std::abort();
    ++j;
  }
  if (j != want.records.size() || again.end() != want.end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto header = parse_file_header(input);
  if (const auto* h = std::get_if<FileHeader>(&header)) {
    if (h->size < kHeaderPrefixBytes || h->size > size) std::abort();
    if (h->version == 0 || h->version > kFormatVersion) std::abort();  // every older one is read
    const Outcome outcome = read_span(input, h->size);
    check_file_reader(input, *h, outcome);
  } else {
    if (std::get<HeaderError>(header).message.empty()) std::abort();
    read_span(input, 0);
  }
  return 0;
}
