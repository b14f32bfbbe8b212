// Reading a recording file (record_codec.hpp gives its format) through a bounded buffer, with
// seeking back to a record already read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "replay/record_codec.hpp"

namespace depthscope::replay {

// Reads the records of a recording in order through a bounded buffer (large reads, never one
// system call per record). Not thread-safe: one reader per thread; readers made by share() use
// the same open file independently (positioned reads) and may live on different threads.
class RecordReader {
 public:
  // How the records ended.
  enum class End : std::uint8_t {
    None,       // not yet: next() has not returned nothing
    Clean,      // the file ended right after a whole record
    CutOff,     // the file ends inside a record (a crash while recording)
    Corrupt,    // a record's length field is over the limit: nothing after it can be found
    ReadError,  // the system refused a read
  };

  // Called for a record whose length is sane but whose body does not decode: its offset and
  // the reason. The record is skipped and reading goes on after it.
  using CorruptHandler = std::function<void(std::uint64_t offset, const std::string& reason)>;

  // Opens `path` (without blocking: a FIFO or a device is refused, never waited on) and reads
  // its header. Fails when the file cannot be opened ("cannot open PATH: REASON"), is not a
  // regular file ("PATH is not a regular file"), is not a recording ("not a depthscope
  // recording"), was written by a newer format ("recorded with format version N; this build
  // reads versions 1 to 3") or has a header that is cut off or corrupt.
  static core::Result<RecordReader> open(const std::string& path);

  RecordReader(RecordReader&& other) noexcept;
  RecordReader& operator=(RecordReader&& other) noexcept;
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  ~RecordReader();

  // Another reader of the same open file, at the first record, with its own position and end
  // state (and no corrupt-record handler).
  RecordReader share() const;

  const FileHeader& header() const noexcept { return header_; }

  // The next record, or nothing once the records end (see end(), end_offset(), end_error()).
  // Records of unknown kinds are skipped and counted; so are records that do not decode, which
  // are also reported to the corrupt-record handler.
  std::optional<Record> next();

  // Sets the handler of records that do not decode (see CorruptHandler); none by default.
  void on_corrupt(CorruptHandler handler) { on_corrupt_ = std::move(handler); }

  // How the records ended; End::None until next() has returned nothing.
  End end() const noexcept { return end_; }
  // The file offset just after the last whole record read so far (the header's end before the
  // first): where a cut-off or corrupt part begins.
  std::uint64_t end_offset() const noexcept { return offset_; }
  // What went wrong, with the offset, for every end but End::Clean (empty then), e.g. "cut off
  // inside the record at offset 1234": the text of the one warning the caller logs.
  const std::string& end_error() const noexcept { return end_error_; }
  // Records read so far (unknown kinds and corrupt records not included).
  std::uint64_t records() const noexcept { return records_; }
  // Records of unknown kinds skipped so far.
  std::uint64_t skipped_unknown() const noexcept { return skipped_; }
  // Records skipped so far because they did not decode.
  std::uint64_t skipped_corrupt() const noexcept { return corrupt_; }

  // Goes back (or forward) to `offset`, which must be one that end_offset() returned, so that
  // next() reads from there again; the end state is cleared. False (and End::ReadError) for an
  // offset the system cannot read at.
  bool seek(std::uint64_t offset);

 private:
  struct File;  // the open file, shared by the readers share() makes

  RecordReader() = default;
  // Makes at least `want` bytes available after pos_, reading more as needed; false at the end
  // of the file (fewer bytes available) or on a read error (end_ set).
  bool fill(std::size_t want);
  void finish(End end, std::string error);

  std::shared_ptr<const File> file_;
  FileHeader header_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;   // first unread byte in buffer_
  std::size_t size_ = 0;  // bytes held in buffer_
  bool eof_ = false;
  std::uint64_t offset_ = 0;   // file offset of buffer_[pos_]
  std::uint64_t read_at_ = 0;  // file offset of buffer_[size_]: where the next read starts
  End end_ = End::None;
  std::string end_error_;
  std::uint64_t records_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t corrupt_ = 0;
  CorruptHandler on_corrupt_;
};

}  // namespace depthscope::replay
