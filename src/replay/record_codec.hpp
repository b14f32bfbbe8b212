// The recording format and its pure codec: a session's market data records with their receive
// times, as the Recorder writes them and RecordReader (record_reader.hpp) reads them back. No
// I/O here.
//
// Format reference (version 3; versions 1 and 2 differ only in their records, see below). All
// integers outside MessagePack are big-endian.
//
//   file    = header record*
//   header  = magic version u32-length header-map
//   magic   = 89 44 53 52 45 43 0D 0A       ("\x89DSREC\r\n": the high byte and CR LF show
//                                            when a text-mode transfer mangled the file)
//   version = u16                            (kFormatVersion; a reader refuses a newer one)
//   record  = u32-length record-body
//
// Each u32 length counts the bytes of the one MessagePack value that follows it. A header map
// longer than kMaxHeaderBytes or a record body longer than kMaxRecordBytes is corruption, as is
// anything but exactly one value in those bytes. Because every record carries its own length, a
// file cut off by a crash is readable up to its last whole record, and a record whose bytes were
// damaged but whose length is sane is skipped without losing the records after it.
//
// The header map:
//   "program"   string  version text of the program that wrote the file
//   "start"     string  UTC time the recording started, "YYYY-MM-DDTHH:MM:SS.mmmZ"
//   "start_ns"  uint    the same time in nanoseconds since the Unix epoch
//
// A record body is an array [t, kind, field...]:
//   t           uint    receive time, nanoseconds since the Unix epoch (system clock)
//   kind        uint    the kind's code (RecordKind), one of those below
// and the fields of its kind in this order, named like the members of the C++ records:
//   0 session   symbol (string), transport (string: "ws", "quic", "direct", "replay"); starts
//               the records of one symbol's session
//   1 depth     position (int), operation (int: 0 insert, 1 update, 2 delete, 3 reset),
//               side (int: 0 bid, 1 ask), price (float), size (int), market_maker (string);
//               a reset empties the whole book (the broker restarted its depth stream) and
//               its other fields mean nothing
//   2 trade     time (string), price (float), size (int), exchange (string)
//   3 volume    total_volume (float), vwap (float)
//   4 company   long_name, industry, category (strings); a record with no field at all means
//               "nothing known" (an absent company message)
//   5 status    text (string): the depth status text, empty when it was cleared
//   6 luld      limit_up (float), limit_down (float)
//
// Fields missing at the end take their type's zero value (empty text, 0, insert, bid); fields
// past the known ones are skipped, and records of a kind code this build does not know are
// skipped (and counted), so that a newer writer may add fields and kinds without a new version.
// Numbers may be written as any MessagePack integer or float; integer fields must be integers
// within their range. Arrays keep each record small (a depth update takes about 40 bytes),
// which keeps recording cheap at the rate of a full-speed feed.
//
// Version 2 is version 3 without the reset operation (a version 2 reader refuses code 3 as out
// of range, hence the new version).
//
// Version 1 wrote each record as a map instead, with "t" and "k" (the kind's name: "session",
// "depth", "trade", "volume", "company", "status", "luld") and the fields under their names
// ("side" as the text "bid" or "ask"); keys in any order, unknown keys skipped. Readers accept
// both forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/records.hpp"

namespace depthscope::replay {

// The eight bytes every recording starts with: 0x89 (octal 211), "DSREC", CR, LF.
inline constexpr std::string_view kMagic{"\211DSREC\r\n", 8};
// The format version this build writes and the newest it reads (it reads every older one).
inline constexpr std::uint16_t kFormatVersion = 3;
// Longest record body; a longer length field is corruption.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;
// Longest header map; a longer length field is corruption.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{64} << 10;
// The code of each record kind in a record array.
enum class RecordKind : std::uint8_t {
  Session = 0,
  Depth = 1,
  Trade = 2,
  Volume = 3,
  Company = 4,
  Status = 5,
  Luld = 6,
};

// Bytes before the header map: magic, version, length.
inline constexpr std::size_t kHeaderPrefixBytes = kMagic.size() + 2 + 4;
// Bytes of a record's length field.
inline constexpr std::size_t kLengthBytes = 4;

// Starts the records of one symbol's session: the symbol and the transport ("ws", "quic",
// "direct", "replay") its records came from.
struct SessionMarker {
  std::string symbol;
  std::string transport;

  friend bool operator==(const SessionMarker&, const SessionMarker&) = default;
};

// The depth status text as it travels on the status channel (empty clears it).
struct DepthStatusText {
  std::string text;

  friend bool operator==(const DepthStatusText&, const DepthStatusText&) = default;
};

using RecordPayload =
    std::variant<SessionMarker, core::DepthUpdate, core::TradeUpdate, core::RtVolumeUpdate,
                 core::CompanyMessage, DepthStatusText, core::LuldUpdate>;

// One recorded record: when it was received and what it was.
struct Record {
  std::uint64_t time_ns = 0;  // nanoseconds since the Unix epoch, system clock
  RecordPayload payload;

  friend bool operator==(const Record&, const Record&) = default;
};

// The kind text of a payload as written in "k": "session", "depth", ...
std::string_view kind_text(const RecordPayload& payload) noexcept;

// The code of a depth operation in a record: 0 insert, 1 update, 2 delete, 3 reset.
std::int64_t operation_code(core::DepthOperation operation) noexcept;

// The system clock now, in nanoseconds since the Unix epoch (0 before 1970).
std::uint64_t now_ns() noexcept;

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for a time in nanoseconds since the Unix epoch (UTC, truncated to
// milliseconds).
std::string utc_text(std::uint64_t time_ns);

// ---- Writing (pure functions; thread-safe) ----

// The file header: magic, version and the header map naming `program_version` and the start.
std::vector<std::uint8_t> encode_file_header(std::string_view program_version,
                                             std::uint64_t start_ns);

// An allocator whose construct() without a value leaves a byte uninitialised, so that a byte
// vector grown to have a record encoded into it in place is not first filled with zeros.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The recorder's queue of encoded records.
using RecordBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// Appends one record (length field and array) to `out`, a std::vector<std::uint8_t> or
// RecordBytes. Reuses the capacity of `out`: once it has grown, appending a record with short
// (SSO-sized) strings allocates nothing.
template <class Bytes>
void append_record(const Record& record, Bytes& out);
// The same for one payload type, without building a Record first.
template <class Bytes>
void append_record(std::uint64_t time_ns, const SessionMarker& marker, Bytes& out);
template <class Bytes>
void append_record(std::uint64_t time_ns, const core::DepthUpdate& update, Bytes& out);
template <class Bytes>
void append_record(std::uint64_t time_ns, const core::TradeUpdate& trade, Bytes& out);
template <class Bytes>
void append_record(std::uint64_t time_ns, const core::RtVolumeUpdate& volume, Bytes& out);
template <class Bytes>
void append_record(std::uint64_t time_ns, const core::CompanyMessage& company, Bytes& out);
template <class Bytes>
void append_record(std::uint64_t time_ns, const DepthStatusText& status, Bytes& out);
template <class Bytes>
void append_record(std::uint64_t time_ns, const core::LuldUpdate& luld, Bytes& out);
// A depth record from its fields, the participant as a view.
template <class Bytes>
void append_depth_record(std::uint64_t time_ns, std::int32_t position,
                         core::DepthOperation operation, core::BookSide side, double price,
                         std::int64_t size, std::string_view market_maker, Bytes& out);
// The depth status text straight from the status channel's string.
template <class Bytes>
void append_status_record(std::uint64_t time_ns, std::string_view text, Bytes& out);

// ---- Reading (pure functions; thread-safe) ----

// What the file header holds.
struct FileHeader {
  std::uint16_t version = 0;
  std::string program;
  std::string start;  // UTC text as written
  std::uint64_t start_ns = 0;
  std::size_t size = 0;  // bytes of the whole header, prefix included: where the records begin
};

// Why the header could not be read.
enum class HeaderFault : std::uint8_t {
  NotARecording,  // the magic is wrong (or the file is shorter than it)
  NewerVersion,   // written by a newer format version (or version 0, which never existed)
  CutOff,         // the input ends inside the header
  Corrupt,        // a header length over the limit, or a map that does not decode
};

struct HeaderError {
  HeaderFault fault = HeaderFault::Corrupt;
  std::string message;  // e.g. "not a depthscope recording"
};

// Parses the header at the start of `input` (which may hold more bytes after it).
std::variant<FileHeader, HeaderError> parse_file_header(std::span<const std::uint8_t> input);

// A record of a kind this build does not know: skipped, not an error.
struct UnknownKind {
  friend bool operator==(const UnknownKind&, const UnknownKind&) = default;
};

// A u32 length field (big-endian) at `p`.
inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Why a record body did not decode.
struct DecodeError {
  std::string message;
};

// Decodes one record body (the bytes after its length field: exactly one array, or one map as
// version 1 wrote them, and nothing after it).
std::variant<Record, UnknownKind, DecodeError> decode_record_body(
    std::span<const std::uint8_t> body);

}  // namespace depthscope::replay
