#include "replay/record_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace depthscope::replay {

namespace {

// The text of the current errno (std::strerror is not thread-safe).
std::string errno_text() { return std::generic_category().message(errno); }

// Bytes asked for per read() while the records are small.
constexpr std::size_t kReadChunk = std::size_t{256} << 10;
}  // namespace

struct RecordReader::File {
  explicit File(int f) : fd(f) {}
  ~File() { ::close(fd); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd;
};

core::Result<RecordReader> RecordReader::open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one forever. Only a
  // regular file is read, so the flag changes nothing for the reads that follow.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return core::fail("cannot open " + path + ": " + errno_text());
  }
  RecordReader reader;
  reader.file_ = std::make_shared<const File>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return core::fail("cannot read " + path + ": " + errno_text());
  }
  if (!S_ISREG(st.st_mode)) {
    return core::fail(path + " is not a regular file");
  }
  // A small file gets a buffer of its size; anything else one read chunk, grown only for a
  // record that needs more.
  std::size_t initial = kReadChunk;
  if (st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) < kReadChunk) {
    initial = std::max(static_cast<std::size_t>(st.st_size), kHeaderPrefixBytes);
  }
  reader.buffer_.resize(initial);

  auto view = [&] { return std::span<const std::uint8_t>(reader.buffer_.data(), reader.size_); };
  reader.fill(kHeaderPrefixBytes);
  auto parsed = parse_file_header(view());
  if (auto* e = std::get_if<HeaderError>(&parsed);
      e && e->fault == HeaderFault::CutOff && reader.size_ >= kHeaderPrefixBytes) {
    // The prefix is there and its length is within the limit: read the whole map.
    const std::size_t length = load_be32(reader.buffer_.data() + 10);
    reader.fill(kHeaderPrefixBytes + length);
    parsed = parse_file_header(view());
  }
  if (reader.end_ == End::ReadError) {
    return core::fail("cannot read " + path + ": " + reader.end_error_);
  }
  if (auto* e = std::get_if<HeaderError>(&parsed)) {
    return core::fail(path + ": " + e->message);
  }
  reader.header_ = std::move(std::get<FileHeader>(parsed));
  reader.pos_ = reader.header_.size;
  reader.offset_ = reader.header_.size;
  return reader;
}

RecordReader::RecordReader(RecordReader&& other) noexcept = default;
RecordReader& RecordReader::operator=(RecordReader&& other) noexcept = default;
RecordReader::~RecordReader() = default;

RecordReader RecordReader::share() const {
  RecordReader reader;
  reader.file_ = file_;
  reader.header_ = header_;
  reader.buffer_.resize(std::min(buffer_.size(), kReadChunk));
  reader.offset_ = header_.size;
  reader.read_at_ = header_.size;
  return reader;
}

bool RecordReader::fill(std::size_t want) {
  if (size_ - pos_ >= want) return true;
  if (want > buffer_.size() - pos_) {
    // Move the unread bytes to the front, and grow when one record needs more room than the
    // buffer has (`want` is checked against the record limit by the caller).
    std::memmove(buffer_.data(), buffer_.data() + pos_, size_ - pos_);
    size_ -= pos_;
    pos_ = 0;
    if (want > buffer_.size())
      buffer_.resize(std::max(want, std::min(2 * buffer_.size(), kReadChunk)));
  }
  while (size_ - pos_ < want && !eof_) {
    // Positioned reads: the readers that share the file each keep their own position.
    const ssize_t n = ::pread(file_->fd, buffer_.data() + size_, buffer_.size() - size_,
                              static_cast<off_t>(read_at_));
    if (n < 0) {
      if (errno == EINTR) continue;
      finish(End::ReadError, errno_text());
      return false;
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    size_ += static_cast<std::size_t>(n);
    read_at_ += static_cast<std::uint64_t>(n);
  }
  return size_ - pos_ >= want;
}

void RecordReader::finish(End end, std::string error) {
  end_ = end;
  end_error_ = std::move(error);
}

std::optional<Record> RecordReader::next() {
  while (end_ == End::None) {
    if (!fill(kLengthBytes)) {
      if (end_ != End::None) break;
      if (size_ == pos_) {
        finish(End::Clean, {});
      } else {
        finish(End::CutOff, "cut off inside the record at offset " + std::to_string(offset_));
      }
      break;
    }
    const std::uint32_t length = load_be32(buffer_.data() + pos_);
    if (length > kMaxRecordBytes) {
      // Without a believable length the next record cannot be found: the records end here.
      finish(End::Corrupt, "the record at offset " + std::to_string(offset_) + " claims " +
                               std::to_string(length) + " bytes, more than the limit of " +
                               std::to_string(kMaxRecordBytes));
      break;
    }
    if (!fill(kLengthBytes + length)) {
      if (end_ == End::None)
        finish(End::CutOff, "cut off inside the record at offset " + std::to_string(offset_));
      break;
    }
    auto decoded = decode_record_body(
        std::span<const std::uint8_t>(buffer_.data() + pos_ + kLengthBytes, length));
    const std::uint64_t at = offset_;
    pos_ += kLengthBytes + length;
    offset_ += kLengthBytes + length;
    if (auto* record = std::get_if<Record>(&decoded)) {
      ++records_;
      return std::move(*record);
    }
    if (auto* e = std::get_if<DecodeError>(&decoded)) {
      // The length frames it: one damaged record costs only itself.
      ++corrupt_;
      if (on_corrupt_) on_corrupt_(at, e->message);
      continue;
    }
    ++skipped_;
  }
  return std::nullopt;
}

bool RecordReader::seek(std::uint64_t offset) {
  pos_ = 0;
  size_ = 0;
  eof_ = false;
  end_error_.clear();
  end_ = End::None;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    finish(End::ReadError, "offset out of range");
    return false;
  }
  offset_ = offset;
  read_at_ = offset;
  return true;
}

}  // namespace depthscope::replay
