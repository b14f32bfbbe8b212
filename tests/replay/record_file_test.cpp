/*
 * Builds recordings in memory, writes them to temporary files and reads them back through
 * RecordReader, checking the records, the way the read ended and the offsets and counts kept on
 * the way. Input comes from sample records, from msgpack bodies written by hand where the encoder
 * would not produce the wanted bytes, and from seed files on disk. A recording is a header
 * followed by records that each carry a length in front, and many cases turn on whether that
 * length still lets the reader find the next record. Two tests need no file: one decodes record
 * bodies directly, the other checks the JSON lines.
 */
#include "replay/record_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/book.hpp"
#include "relay/wire/msgpack.hpp"
#include "replay/replay_test_helpers.hpp"
#include "support/result_helpers.hpp"

namespace depthscope::replay {
namespace {

using namespace testing;
using depthscope::testing::failure_text;

// Names a record in failure messages by kind and time, so a mismatch inside a loop can be traced
// to its sample without printing the payload.
std::string label(const Record& r) {
  return std::string(kind_text(r.payload)) + " at " + std::to_string(r.time_ns);
}

// Reads every record of the file at `path` (which must open).
std::vector<Record> read_all(RecordReader& reader) {
  // The loop stops when next() gives nothing, which happens at a clean end, at a cut and at a
  // corrupt length alike. Callers therefore check reader.end() as well as the records. Reading
  // starts at the reader's current position, so after a seek only the rest is returned.
  std::vector<Record> out;
  while (auto r = reader.next()) out.push_back(std::move(*r));
  return out;
}

// One record map built by `fill`, with its length field in front.
std::vector<std::uint8_t> framed(const std::function<void(wire::Writer&)>& fill) {
  wire::Writer w;
  fill(w);
  const auto body = w.take();
  // The length is four bytes, most significant first, and counts the map or array alone, not
  // itself. A body of 300 bytes gets 0, 0, 1, 44 in front, since 300 = 1 * 256 + 44.
  std::vector<std::uint8_t> out{
      static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
      static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
  // `bytes` must not be `to` itself: inserting a vector's own range into it is undefined.
  to.insert(to.end(), bytes.begin(), bytes.end());
}

TEST(RecordFileTest, EveryKindSurvivesTheFileRoundTrip) {
  TempDir dir;
  // These samples are shared with the JSON test, which lists their expected values one by one in
  // the same order.
  const auto records = sample_records();
  const auto bytes = recording(records, 1'700'000'000'987'000'000ULL);
  write_bytes(dir.file("all.dsrec"), bytes);

  auto reader = RecordReader::open(dir.file("all.dsrec"));
  // ASSERT and not EXPECT, because the lines below dereference the reader, which is only there if
  // the open succeeded.
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->header().version, kFormatVersion);
  EXPECT_EQ(reader->header().program, "test 1.2.3");
  // The text form of the start stops at milliseconds, while start_ns below keeps the full
  // nanosecond value.
  EXPECT_EQ(reader->header().start, "2023-11-14T22:13:20.987Z");
  EXPECT_EQ(reader->header().start_ns, 1'700'000'000'987'000'000ULL);

  const auto back = read_all(*reader);
  // The sizes must agree before the loop indexes both vectors with the same i.
  ASSERT_EQ(back.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(back[i], records[i]) << label(records[i]);
  EXPECT_EQ(reader->end(), RecordReader::End::Clean);
  EXPECT_EQ(reader->end_error(), "");
  // An end offset equal to the file size means that no trailing bytes were left unread.
  EXPECT_EQ(reader->end_offset(), bytes.size());
  EXPECT_EQ(reader->records(), records.size());
  EXPECT_EQ(reader->skipped_unknown(), 0u);

  // Each payload type's own append_record writes the same bytes as the Record form.
  std::vector<std::uint8_t> typed = encode_file_header("test 1.2.3", 1'700'000'000'987'000'000ULL);
  // std::visit hands the lambda the concrete payload type, so the overload for that type is called
  // instead of the one taking a Record. Starting `typed` with the same header lets the whole file
  // be compared in one go.
  for (const auto& r : records)
    std::visit([&](const auto& p) { append_record(r.time_ns, p, typed); }, r.payload);
  EXPECT_EQ(typed, bytes);
}

TEST(RecordFileTest, ReadsManyRecordsAcrossBufferRefillsAndSeeksBack) {
  TempDir dir;
  // Enough records for several reads, with one record larger than the first read buffer.
  std::vector<Record> records;
  // Price, size and time all follow i, so a lost, repeated or swapped record shows up in the
  // comparison. Every seventh market maker is empty, which makes the records differ in length and
  // keeps them from lining up evenly with a buffer.
  for (std::int32_t i = 0; i < 20000; ++i) {
    records.push_back(
        {std::uint64_t(i), core::DepthUpdate{i, core::DepthOperation::Update, core::BookSide::Ask,
                                             10.0 + i * 0.01, i, i % 7 ? "ARCA" : ""}});
  }
  // The 100 bytes left free hold the record's other fields, so this record stays within the limit.
  // It takes index 12345, which moves the record formerly there to 12346 and brings the total to
  // 20001.
  records.insert(records.begin() + 12345,
                 Record{5, DepthStatusText{std::string(kMaxRecordBytes - 100, 's')}});
  write_bytes(dir.file("many.dsrec"), recording(records));

  auto reader = RecordReader::open(dir.file("many.dsrec"));
  ASSERT_TRUE(reader) << reader.error();
  std::vector<std::uint64_t> offsets;  // where each record starts
  std::vector<Record> back;
  for (;;) {
    // Taken before each next(), so offsets[i] is the start of record i. The last round, where
    // next() gives nothing, adds one more entry: the end of the file.
    offsets.push_back(reader->end_offset());
    auto r = reader->next();
    if (!r) break;
    back.push_back(std::move(*r));
  }
  EXPECT_EQ(reader->end(), RecordReader::End::Clean);
  ASSERT_EQ(back.size(), records.size());
  EXPECT_TRUE(back == records);

  // Back to the record after the large one: reading goes on from there to the end again.
  ASSERT_TRUE(reader->seek(offsets[12346]));
  // A seek must clear the Clean state left by the first pass, or next() would go on reporting the
  // end.
  EXPECT_EQ(reader->end(), RecordReader::End::None);
  const auto again = read_all(*reader);
  // 20001 - 12346 = 7655 records remain, counting the one the seek landed on.
  ASSERT_EQ(again.size(), records.size() - 12346);
  EXPECT_EQ(again.front(), records[12346]);
  EXPECT_EQ(again.back(), records.back());
  EXPECT_EQ(reader->end(), RecordReader::End::Clean);
}

TEST(RecordFileTest, ARecordOfExactlyTheLimitIsRead) {
  // Size the status text so that the record's map is exactly kMaxRecordBytes long.
  std::vector<std::uint8_t> probe;
  // The probe text must be long enough to use the same string header as the final one. Msgpack
  // switches to a four-byte string length above 65535 bytes, so 100000 qualifies; a short probe
  // would have a smaller header and give the wrong overhead.
  append_record(Record{1, DepthStatusText{std::string(100000, 'x')}}, probe);
  // What remains after taking off the length field and the text is the cost of everything else in
  // the body. A text of kMaxRecordBytes - overhead then brings the body to exactly
  // kMaxRecordBytes.
  const std::size_t overhead = probe.size() - kLengthBytes - 100000;
  const Record big{1, DepthStatusText{std::string(kMaxRecordBytes - overhead, 'x')}};
  std::vector<std::uint8_t> one;
  append_record(big, one);
  // Checks the sizing itself, so that a change in the encoding fails here instead of quietly
  // testing a record below the limit.
  ASSERT_EQ(one.size(), kLengthBytes + kMaxRecordBytes);

  TempDir dir;
  // Two in a row, so the second is found only if the reader steps over a record of the full size
  // correctly.
  write_bytes(dir.file("big.dsrec"), recording({big, big}));
  auto reader = RecordReader::open(dir.file("big.dsrec"));
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(read_all(*reader).size(), 2u);
  EXPECT_EQ(reader->end(), RecordReader::End::Clean);
}

TEST(RecordFileTest, AFileCutInsideItsLastRecordKeepsEverythingBefore) {
  TempDir dir;
  const auto records = sample_records();
  const auto whole = recording(records);
  std::vector<std::uint8_t> last;
  append_record(records.back(), last);
  // Encoding the last record alone gives its length in the file, because a record's bytes do not
  // depend on what precedes it. Subtracting that from the whole gives its start.
  const std::size_t last_start = whole.size() - last.size();

  // Covers each possible cut, from just before the last record to one byte short of the end. The
  // first few fall inside the length field, the others inside the body.
  for (std::size_t cut = last_start; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string path = dir.file("cut.dsrec");
    write_bytes(path, std::vector<std::uint8_t>(whole.begin(), whole.begin() + cut));
    auto reader = RecordReader::open(path);
    ASSERT_TRUE(reader) << reader.error();
    const auto back = read_all(*reader);
    ASSERT_EQ(back.size(), records.size() - 1);
    EXPECT_EQ(back.back(), records[records.size() - 2]);
    // The end offset stays at the start of the incomplete record, not at the end of the bytes
    // present, so it marks how much of the file holds whole records.
    EXPECT_EQ(reader->end_offset(), last_start);
    // A cut exactly between two records leaves a well-formed shorter file. Nothing in it tells
    // that a record is gone, so the end is Clean.
    if (cut == last_start) {
      EXPECT_EQ(reader->end(), RecordReader::End::Clean);
    } else {
      EXPECT_EQ(reader->end(), RecordReader::End::CutOff);
      EXPECT_EQ(reader->end_error(),
                "cut off inside the record at offset " + std::to_string(last_start));
    }
    // The end is reported once and stays.
    EXPECT_FALSE(reader->next());
    EXPECT_EQ(reader->end_offset(), last_start);
  }
}

TEST(RecordFileTest, AFileCutInsideItsHeaderIsRefused) {
  TempDir dir;
  // Without records the file is the header alone, so each cut in the loop falls inside the header.
  const auto whole = recording({});
  // A cut within the first bytes must also read as cut off and not as a foreign file. The test
  // below has the opposite case: two bytes that do not match the start of a recording are refused
  // as not being one.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string path = dir.file("cut.dsrec");
    write_bytes(path, std::vector<std::uint8_t>(whole.begin(), whole.begin() + cut));
    const auto opened = RecordReader::open(path);
    EXPECT_FALSE(opened);
    EXPECT_EQ(failure_text(opened),
              path + (cut == 0 ? ": the file is empty" : ": cut off in the header"));
  }
  const std::string path = dir.file("whole.dsrec");
  write_bytes(path, whole);
  auto reader = RecordReader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  // A header with no records after it is a valid recording: open succeeds, and the first next()
  // reports the clean end.
  EXPECT_FALSE(reader->next());
  EXPECT_EQ(reader->end(), RecordReader::End::Clean);
}

TEST(RecordFileTest, FilesThatAreNotReadableRecordingsAreRefusedWithAClearError) {
  TempDir dir;
  const auto good = recording({});
  // Overwrites bytes of a copy in place, so the size does not change and `at` plus the new bytes
  // must fit inside `good`. The cases use offset 8 for the two-byte version and offset 10 for the
  // four-byte header length.
  auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    auto out = good;
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  };
  // A text-mode transfer turned CR LF into LF.
  auto mangled = good;
  mangled.erase(mangled.begin() + 6);
  // A header whose map is an array.
  std::vector<std::uint8_t> array_header(good.begin(), good.begin() + 10);
  // The ten bytes kept are everything up to the header length. The appended length of 1 matches
  // the single byte after it, so the header is complete and only its type is wrong.
  append(array_header, {0, 0, 0, 1, 0x90});
  // A header map with a key that is not a string.
  std::vector<std::uint8_t> int_key(good.begin(), good.begin() + 10);
  // The length of 3 covers a one-pair map with an integer as its key, so the framing is right and
  // the key alone causes the refusal.
  append(int_key, {0, 0, 0, 3, 0x81, 0x01, 0x02});

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // after "<path>: "
  };
  // Numbers are read high byte first: {0, 4} is version 4, and {0, 1, 0, 1} is 65536 + 1 = 65537,
  // one over the header limit. That file holds far fewer bytes than it claims, so the limit has to
  // be checked before the missing bytes are noticed, or the error would be a cut-off header.
  const std::vector<Case> cases = {
      {"text file",
       {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n', '\n', '\n', '\n'},
       "not a depthscope recording"},
      {"short text file", {'h', 'i'}, "not a depthscope recording"},
      {"text-mode mangled", mangled, "not a depthscope recording"},
      {"newer version", with(8, {0, 4}),
       "recorded with format version 4; this build reads versions 1 to 3"},
      {"much newer version", with(8, {0xff, 0xff}),
       "recorded with format version 65535; this build reads versions 1 to 3"},
      {"version 0", with(8, {0, 0}),
       "recorded with format version 0; this build reads versions 1 to 3"},
      {"header over the limit", with(10, {0, 1, 0, 1}),
       "header of 65537 bytes, more than the limit of 65536"},
      {"header not a map", array_header, "corrupt header: not a map"},
      {"header key not a string", int_key, "corrupt header: a key is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.dsrec");
    write_bytes(path, c.bytes);
    const auto opened = RecordReader::open(path);
    EXPECT_FALSE(opened);
    EXPECT_EQ(failure_text(opened), path + ": " + c.error);
  }

  const auto missing = RecordReader::open(dir.file("missing.dsrec"));
  EXPECT_FALSE(missing);
  // A failure to open carries the system's reason and puts the path in the middle, unlike the
  // errors about contents above, which begin with the path.
  EXPECT_EQ(failure_text(missing),
            "cannot open " + dir.file("missing.dsrec") + ": No such file or directory");
  const std::string sub = dir.file("a-directory");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  // What is not a regular file is refused at once, without reading or waiting for a writer.
  const std::string fifo = dir.file("a-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = dir.file("zeros");
  std::filesystem::create_symlink("/dev/zero", device);
  // The directory, the pipe and the link to an endless device share one message. Reading the
  // device would never reach an end, and opening the pipe in blocking mode would hang the test as
  // nothing writes to it.
  for (const std::string& special : {sub, fifo, device}) {
    const auto opened = RecordReader::open(special);
    EXPECT_FALSE(opened);
    EXPECT_EQ(failure_text(opened), special + " is not a regular file");
  }
}

TEST(RecordFileTest, SharedReadersOfOneOpenFileKeepTheirOwnPositions) {
  TempDir dir;
  const auto records = sample_records();
  const std::string path = dir.file("shared.dsrec");
  write_bytes(path, recording(records));
  auto opened = RecordReader::open(path);
  ASSERT_TRUE(opened) << opened.error();
  // Held in an optional so that this reader can be destroyed partway through the test while the
  // other one is still in use.
  std::optional<RecordReader> first(std::move(*opened));
  ASSERT_TRUE(first->next());
  // After one record the end offset is the start of the second, which makes it a valid target for
  // seek() in any reader of this file.
  const std::uint64_t second_offset = first->end_offset();
  RecordReader other = first->share();
  // The other reader starts at the first record, whatever the first one has read.
  EXPECT_EQ(read_all(other), records);
  // The other reader has just run to the end of the file. If the two shared a position, this call
  // would find nothing.
  ASSERT_TRUE(first->next());
  EXPECT_EQ(first->records(), 2u);
  ASSERT_TRUE(other.seek(second_offset));
  EXPECT_EQ(read_all(other), std::vector<Record>(records.begin() + 1, records.end()));
  // The file stays open while any reader of it lives.
  first.reset();
  ASSERT_TRUE(other.seek(second_offset));
  EXPECT_EQ(read_all(other).size(), records.size() - 1);
}

TEST(RecordFileTest, ACorruptRecordIsSkippedUnlessItsLengthIsOverTheLimit) {
  TempDir dir;
  const auto records = sample_records();
  // The file built below is these three records, the bad bytes, one good record, then the bad
  // bytes again. The good record in between shows whether reading resumes at the right place.
  const std::vector<Record> before(records.begin(), records.begin() + 3);
  const auto head = recording(before);
  std::vector<std::uint8_t> after;
  append_record(records[5], after);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bad;
    std::string error;  // after "... at offset N"
  };
  // One above the limit, 1048577, which is sent as the bytes 0, 16, 0, 1.
  const std::uint32_t over = kMaxRecordBytes + 1;
  // Errors that start with " claims" mark the cases whose length is unusable, and the loop
  // branches on that prefix. A new case must keep to it, or it is checked against the wrong
  // outcome.
  const std::vector<Case> cases = {
      {"length over the limit",
       {std::uint8_t(over >> 24), std::uint8_t(over >> 16), std::uint8_t(over >> 8),
        std::uint8_t(over)},
       " claims 1048577 bytes, more than the limit of 1048576"},
      {"largest length",
       {0xff, 0xff, 0xff, 0xff},
       " claims 4294967295 bytes, more than the limit of 1048576"},
      {"empty record", {0, 0, 0, 0}, ": the record is cut off"},
      {"neither an array nor a map", framed([](wire::Writer& w) { w.write_str("depth"); }),
       ": the record is neither an array nor a map"},
      {"array with a side code out of range", framed([](wire::Writer& w) {
         // Five elements: time, kind, then position, operation and side. The codes for side are 0
         // and 1, so the final 2 is the first value out of range.
         w.write_array_header(5);
         w.write_uint(1);
         w.write_uint(static_cast<std::uint8_t>(RecordKind::Depth));
         w.write_int(0);
         w.write_int(0);
         w.write_int(2);
       }),
       ": field \"side\": out of range"},
      {"map of a known kind with a field of the wrong type", framed([](wire::Writer& w) {
         // The map is well formed and its kind is known, so only the text given as the price makes
         // the record corrupt.
         w.write_map_header(3);
         w.write_str("t");
         w.write_uint(1);
         w.write_str("k");
         w.write_str("depth");
         w.write_str("price");
         w.write_str("ten");
       }),
       ": field \"price\": expected a number, found string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = head;
    append(bytes, c.bad);
    append(bytes, after);
    append(bytes, c.bad);  // a second one: each is reported
    const std::string path = dir.file("corrupt.dsrec");
    write_bytes(path, bytes);
    auto reader = RecordReader::open(path);
    ASSERT_TRUE(reader) << reader.error();
    std::vector<std::string> reported;
    // The callback gets the offset of the record's length field and the bare reason. Joining them
    // with ": " gives the same form as `where` plus the error of the case.
    reader->on_corrupt([&](std::uint64_t offset, const std::string& reason) {
      reported.push_back(std::to_string(offset) + ": " + reason);
    });
    const std::string where = std::to_string(head.size());
    if (c.error.starts_with(" claims")) {
      // No length to go by: the records end at the first one.
      EXPECT_EQ(read_all(*reader), before);
      EXPECT_EQ(reader->end(), RecordReader::End::Corrupt);
      EXPECT_EQ(reader->end_offset(), head.size());
      EXPECT_EQ(reader->end_error(), "the record at offset " + where + c.error);
      // A length over the limit ends the read and is told through end_error(), so the callback for
      // skipped records stays silent.
      EXPECT_TRUE(reported.empty());
    } else {
      // Framed by a sane length: skipped, and the records after it are read.
      std::vector<Record> want = before;
      want.push_back(records[5]);
      EXPECT_EQ(read_all(*reader), want);
      EXPECT_EQ(reader->end(), RecordReader::End::Clean);
      EXPECT_EQ(reader->end_offset(), bytes.size());
      // Corrupt and unknown records have separate counters; two bad records must not raise the
      // other one.
      EXPECT_EQ(reader->skipped_corrupt(), 2u);
      EXPECT_EQ(reader->skipped_unknown(), 0u);
      // The second bad record starts after the head, the first bad one and the good record. A
      // wrong step over the first would move this offset.
      const std::string second = std::to_string(head.size() + c.bad.size() + after.size());
      EXPECT_EQ(reported, (std::vector<std::string>{where + c.error, second + c.error}));
    }
  }
}

TEST(RecordFileTest, RecordsOfUnknownKindsAreSkippedAndCounted) {
  TempDir dir;
  const auto records = sample_records();
  auto bytes = recording({records[0], records[1]});
  const auto future = framed([](wire::Writer& w) {
    // Three pairs: time, an unknown kind, and a field whose value is a map holding an array. The
    // nesting shows that a value of any depth is passed over along with its record.
    w.write_map_header(3);
    w.write_str("t");
    w.write_uint(7);
    w.write_str("k");
    w.write_str("auction");
    w.write_str("imbalance");
    w.write_map_header(1);
    w.write_str("side");
    w.write_array_header(2);
    w.write_nil();
    w.write_double(1.5);
  });
  append(bytes, future);
  append_record(records[2], bytes);
  // Also placed last, where skipping it must lead to a clean end and not to a record or an error.
  append(bytes, future);
  write_bytes(dir.file("future.dsrec"), bytes);

  auto reader = RecordReader::open(dir.file("future.dsrec"));
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(read_all(*reader), (std::vector<Record>{records[0], records[1], records[2]}));
  EXPECT_EQ(reader->end(), RecordReader::End::Clean);
  EXPECT_EQ(reader->skipped_unknown(), 2u);
  // Only records handed out are counted here; the two skipped ones are left out.
  EXPECT_EQ(reader->records(), 3u);
}

TEST(RecordFileTest, DecodingARecordBody) {
  using core::BookSide;
  using core::DepthOperation;
  using Fill = std::function<void(wire::Writer&)>;
  // Starts a map with time 42 and the given kind. `fields` is the number of further pairs the
  // caller will write, and the map header promises 2 + fields. A mismatch makes a malformed
  // record, which some cases need and others must avoid.
  auto tk = [](wire::Writer& w, std::uint32_t fields, std::string_view kind) {
    w.write_map_header(2 + fields);
    w.write_str("t");
    w.write_uint(42);
    w.write_str("k");
    w.write_str(kind);
  };
  auto depth_with = [&](std::string key, std::function<void(wire::Writer&)> value) -> Fill {
    // Captures by copy because the returned function runs in the loop at the end of the test, long
    // after `key` and `value` have gone out of scope.
    return [=](wire::Writer& w) {
      tk(w, 1, "depth");
      w.write_str(key);
      value(w);
    };
  };
  using Outcome = std::variant<Record, UnknownKind, std::string>;  // string: the error
  struct Case {
    const char* name;
    Fill fill;
    Outcome expect;
  };
  // The integer limits are tested at the first value that does not fit: 1 << 31 is 2147483648, one
  // more than a 32-bit position can hold, and 1 << 63 is one more than a 64-bit size can.
  const std::vector<Case> cases = {
      {"fields before the kind, unknown keys between",
       [](wire::Writer& w) {
         // Price and side arrive before the kind that gives them meaning, so the result must not
         // depend on key order. Position and operation are absent and come out as 0 and Insert,
         // the operation with code 0.
         w.write_map_header(6);
         w.write_str("price");
         w.write_double(9.5);
         w.write_str("venue");
         w.write_map_header(1);
         w.write_str("nested");
         w.write_array_header(1);
         w.write_bin(std::vector<std::uint8_t>{1, 2});
         w.write_str("side");
         w.write_str("ask");
         w.write_str("k");
         w.write_str("depth");
         w.write_str("size");
         w.write_int(-3);
         w.write_str("t");
         w.write_uint(42);
       },
       Record{42, core::DepthUpdate{0, DepthOperation::Insert, BookSide::Ask, 9.5, -3, ""}}},
      {"integer price, float32 vwap",
       [&](wire::Writer& w) {
         // An integer is accepted where a floating-point field is expected. 2.5 is exact in 32
         // bits, so widening it to a double leaves it equal to the expected value.
         tk(w, 2, "volume");
         w.write_str("total_volume");
         w.write_uint(1000);
         w.write_str("vwap");
         w.write_float(2.5f);
       },
       Record{42, core::RtVolumeUpdate{1000.0, 2.5}}},
      {"missing fields take zero values", [&](wire::Writer& w) { tk(w, 0, "trade"); },
       Record{42, core::TradeUpdate{}}},
      {"company with one field is present",
       [&](wire::Writer& w) {
         // One field is enough to make the company info present, with the others empty. The next
         // case, with none, gives an empty message instead, and the two must stay distinct.
         tk(w, 1, "company");
         w.write_str("industry");
         w.write_str("Tech");
       },
       Record{42, core::CompanyMessage{core::CompanyInfo{"", "Tech", ""}}}},
      {"company with no field is nothing known", [&](wire::Writer& w) { tk(w, 0, "company"); },
       Record{42, core::CompanyMessage{}}},
      {"unknown kind", [&](wire::Writer& w) { tk(w, 0, "halt"); }, UnknownKind{}},
      {"unknown kind still needs a time",
       [](wire::Writer& w) {
         // An unknown kind does not excuse a missing time: the record counts as corrupt, not as
         // one to skip quietly.
         w.write_map_header(1);
         w.write_str("k");
         w.write_str("halt");
       },
       std::string("field \"t\" is missing")},
      {"no kind",
       [](wire::Writer& w) {
         w.write_map_header(1);
         w.write_str("t");
         w.write_uint(1);
       },
       std::string("field \"k\" is missing")},
      {"kind twice",
       [&](wire::Writer& w) {
         // The repeated kind has the same value, and is refused even so.
         tk(w, 1, "luld");
         w.write_str("k");
         w.write_str("luld");
       },
       std::string("field \"k\" appears twice")},
      {"negative time",
       [](wire::Writer& w) {
         w.write_map_header(2);
         w.write_str("t");
         w.write_int(-1);
         w.write_str("k");
         w.write_str("luld");
       },
       std::string("field \"t\": not an unsigned integer")},
      {"kind not a string",
       [](wire::Writer& w) {
         w.write_map_header(2);
         w.write_str("t");
         w.write_uint(1);
         w.write_str("k");
         w.write_uint(3);
       },
       std::string("field \"k\": expected a string, found integer")},
      {"position beyond i32",
       depth_with("position", [](wire::Writer& w) { w.write_int(1LL << 31); }),
       std::string("field \"position\": out of range")},
      {"size beyond i64", depth_with("size", [](wire::Writer& w) { w.write_uint(1ULL << 63); }),
       std::string("field \"size\": out of range")},
      {"size as a float", depth_with("size", [](wire::Writer& w) { w.write_double(3.0); }),
       std::string("field \"size\": expected an integer, found float")},
      {"operation code 4", depth_with("operation", [](wire::Writer& w) { w.write_int(4); }),
       std::string("field \"operation\": out of range")},
      {"side neither bid nor ask", depth_with("side", [](wire::Writer& w) { w.write_str("buy"); }),
       std::string("field \"side\": neither \"bid\" nor \"ask\"")},
      {"market maker nil", depth_with("market_maker", [](wire::Writer& w) { w.write_nil(); }),
       std::string("field \"market_maker\": expected a string, found nil")},
      {"key not a string",
       [&](wire::Writer& w) {
         tk(w, 1, "status");
         w.write_uint(1);
         w.write_str("x");
       },
       std::string("a key is not a string")},
      {"bytes after the map",
       [&](wire::Writer& w) {
         tk(w, 0, "status");
         w.write_nil();
       },
       std::string("1 bytes after the record's map")},
      {"map shorter than its count",
       [](wire::Writer& w) {
         // Three pairs promised, one present. The data ends where a key should start, so no field
         // can be named; the next case ends inside a value and names its key.
         w.write_map_header(3);
         w.write_str("t");
         w.write_uint(1);
       },
       std::string("the record is cut off")},
      {"unknown key's value cut off",
       [&](wire::Writer& w) {
         tk(w, 1, "status");
         w.write_str("future");
         w.write_raw({0xdb, 0, 0, 1, 0});  // str 32 of 256 bytes, none present
       },
       std::string("field \"future\": cut off")},
      {"invalid byte", [](wire::Writer& w) { w.write_raw({0xc1}); },
      std::string("the record is neither an array nor a map")},
      // Arrays: [t, kind code, fields in their order].
      {"array of every depth field, then one more",
       [](wire::Writer& w) {
         // Nine elements are the time, the kind, the six depth fields and one extra. Elements
         // beyond the known fields are ignored, so a longer array of a known kind still reads.
         w.write_array_header(9);
         w.write_uint(42);
         w.write_uint(static_cast<std::uint8_t>(RecordKind::Depth));
         w.write_int(-7);
         w.write_uint(2);
         w.write_uint(1);
         w.write_uint(10);  // an integer price
         w.write_int(-3);
         w.write_str("EDGX");
         w.write_map_header(0);
       },
       Record{42, core::DepthUpdate{-7, DepthOperation::Delete, BookSide::Ask, 10.0, -3, "EDGX"}}},
      {"array missing fields at the end",
       [](wire::Writer& w) {
         // The count of 3 is honest, so the fields after the trade time are absent, not cut off,
         // and take zero values. Compare the volume case at the end, whose count promises an
         // element that is not there.
         w.write_array_header(3);
         w.write_uint(42);
         w.write_uint(static_cast<std::uint8_t>(RecordKind::Trade));
         w.write_str("09:30:00");
       },
       Record{42, core::TradeUpdate{"09:30:00", 0.0, 0, ""}}},
      {"array company with no field is nothing known",
       [](wire::Writer& w) {
         w.write_array_header(2);
         w.write_uint(42);
         w.write_uint(static_cast<std::uint8_t>(RecordKind::Company));
       },
       Record{42, core::CompanyMessage{}}},
      {"array company with one field is present",
       [](wire::Writer& w) {
         w.write_array_header(3);
         w.write_uint(42);
         w.write_uint(static_cast<std::uint8_t>(RecordKind::Company));
         w.write_str("Acme");
       },
       Record{42, core::CompanyMessage{core::CompanyInfo{"Acme", "", ""}}}},
      {"array of an unknown kind code",
       [](wire::Writer& w) {
         w.write_array_header(3);
         w.write_uint(42);
         w.write_uint(200);
         w.write_str("future");
       },
       UnknownKind{}},
      {"array of an unknown kind code with a value cut off",
       [](wire::Writer& w) {
         w.write_array_header(3);
         w.write_uint(42);
         w.write_uint(200);
         // The values of an unknown kind are still walked, so damage inside them is found. As such
         // a kind has no field names, the error has a fixed text in place of one.
         w.write_raw({0xdb, 0, 0, 1, 0});
       },
       std::string("field \"(unknown kind)\": cut off")},
      {"array shorter than time and kind",
       [](wire::Writer& w) {
         w.write_array_header(1);
         w.write_uint(42);
       },
       std::string("the record array has fewer than 2 elements")},
      {"array with a negative time",
       [](wire::Writer& w) {
         w.write_array_header(2);
         w.write_int(-1);
         w.write_uint(1);
       },
       std::string("field \"t\": not an unsigned integer")},
      {"array with the kind as text",
       [](wire::Writer& w) {
         w.write_array_header(2);
         w.write_uint(42);
         w.write_str("depth");
       },
       std::string("field \"k\": not a kind code")},
      {"array with a wrong field type names the field",
       [](wire::Writer& w) {
         w.write_array_header(4);
         w.write_uint(42);
         w.write_uint(static_cast<std::uint8_t>(RecordKind::Luld));
         w.write_double(11.0);
         // An array holds no names, so the one in the error comes from the position: the second
         // field of this kind is limit_down.
         w.write_str("9.5");
       },
       std::string("field \"limit_down\": expected a number, found string")},
      {"array with bytes after it",
       [](wire::Writer& w) {
         w.write_array_header(2);
         w.write_uint(42);
         w.write_uint(static_cast<std::uint8_t>(RecordKind::Status));
         w.write_nil();
       },
       std::string("1 bytes after the record's array")},
      {"array shorter than its count",
       [](wire::Writer& w) {
         // Four promised, three written. The count claims a vwap, so its absence is an error and
         // not a zero value.
         w.write_array_header(4);
         w.write_uint(42);
         w.write_uint(static_cast<std::uint8_t>(RecordKind::Volume));
         w.write_double(1.0);
       },
       std::string("field \"vwap\": cut off")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Writer w;
    c.fill(w);
    // Takes the body alone, without the length field that precedes it in a file.
    const auto got = decode_record_body(w.view());
    if (const auto* want = std::get_if<Record>(&c.expect)) {
      // The streamed text shows the decode error when a record was expected, and tells it apart
      // from an unknown kind.
      ASSERT_TRUE(std::holds_alternative<Record>(got))
          << (std::holds_alternative<DecodeError>(got) ? std::get<DecodeError>(got).message
                                                       : "unknown kind");
      EXPECT_EQ(std::get<Record>(got), *want);
    } else if (std::holds_alternative<UnknownKind>(c.expect)) {
      EXPECT_TRUE(std::holds_alternative<UnknownKind>(got));
    } else {
      ASSERT_TRUE(std::holds_alternative<DecodeError>(got));
      EXPECT_EQ(std::get<DecodeError>(got).message, std::get<std::string>(c.expect));
    }
  }
}

TEST(RecordFileTest, EveryKindAsAJsonLine) {
  const auto records = sample_records();
  // Times are cut to milliseconds, so 123456789 ns past the second prints as .123, while "t" keeps
  // every digit. The price that prints as null has no JSON number, as NaN and infinities do not.
  // Two entries are joined from pieces: one for its 300-letter name, the other because a raw
  // literal would keep \xef as text instead of making the bytes of the replacement character.
  const std::vector<std::string> expected = {
      R"({"t":1700000000123456789,"time":"2023-11-14T22:13:20.123Z","kind":"session","symbol":"ABAT","transport":"ws"})",
      R"({"t":1700000000123456790,"time":"2023-11-14T22:13:20.123Z","kind":"depth","position":0,"operation":0,"side":"bid","price":10.25,"size":300,"market_maker":"NSDQ"})",
      R"({"t":1700000000123456791,"time":"2023-11-14T22:13:20.123Z","kind":"depth","position":2147483647,"operation":2,"side":"ask","price":-0.0,"size":-9223372036854775808,"market_maker":""})",
      R"({"t":1700000000123456792,"time":"2023-11-14T22:13:20.123Z","kind":"depth","position":-2147483648,"operation":1,"side":"ask","price":1e+300,"size":9223372036854775807,"market_maker":")" +
          std::string(300, 'M') + R"("})",
      R"({"t":1700000000123456792,"time":"2023-11-14T22:13:20.123Z","kind":"depth","position":0,"operation":3,"side":"bid","price":0.0,"size":0,"market_maker":""})",
      R"({"t":1700000000123456793,"time":"2023-11-14T22:13:20.123Z","kind":"trade","trade_time":"14:30:05","price":10.27,"size":100,"exchange":"ARCA"})",
      R"({"t":1700000000123456794,"time":"2023-11-14T22:13:20.123Z","kind":"trade","trade_time":"","price":null,"size":0,"exchange":""})",
      R"({"t":1700000000123456795,"time":"2023-11-14T22:13:20.123Z","kind":"volume","total_volume":1234567.0,"vwap":10.2675})",
      R"({"t":1700000000123456796,"time":"2023-11-14T22:13:20.123Z","kind":"company","long_name":"Acme Batteries","industry":"Energy","category":"Storage"})",
      R"({"t":1700000000123456797,"time":"2023-11-14T22:13:20.123Z","kind":"company","long_name":"","industry":"","category":""})",
      R"({"t":1700000000123456798,"time":"2023-11-14T22:13:20.123Z","kind":"company"})",
      R"({"t":1700000000123456799,"time":"2023-11-14T22:13:20.123Z","kind":"status","text":"Depth: halted\n\u001b[31m)"
      "\xef\xbf\xbd\xef\xbf\xbd"
      R"("})",
      R"({"t":1700000000123456800,"time":"2023-11-14T22:13:20.123Z","kind":"status","text":""})",
      R"({"t":1700000000123456801,"time":"2023-11-14T22:13:20.123Z","kind":"luld","limit_up":11.3,"limit_down":9.25})",
      R"({"t":0,"time":"1970-01-01T00:00:00.000Z","kind":"luld","limit_up":0.0,"limit_down":0.0})",
      R"({"t":18446744073709551615,"time":"2554-07-21T23:34:33.709Z","kind":"session","symbol":"BRK.B","transport":"replay"})",
  };
  // Both lists are matched by index, so a new sample record needs its line added at the same place
  // here.
  ASSERT_EQ(records.size(), expected.size());
  std::string all;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string line;
    append_json_line(records[i], line);
    EXPECT_EQ(line, expected[i] + "\n") << label(records[i]);
    // Every line is JSON a strict parser takes.
    EXPECT_TRUE(nlohmann::json::accept(line)) << label(records[i]);
    all += line;
  }
  // Lines append.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<long>(records.size()));
}

TEST(RecordFileTest, UtcText) {
  // Fractions are cut, not rounded: 999,999 ns is still .000, and 999,999,999 ns past a second
  // stays .999 without carrying into the next one. The February date checks that 2000 is a leap
  // year, which the rule for centuries alone would deny.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {999'999, "1970-01-01T00:00:00.000Z"},
      {951'782'400'123'000'000ULL, "2000-02-29T00:00:00.123Z"},
      {1'700'000'000'999'999'999ULL, "2023-11-14T22:13:20.999Z"},
      {4'102'444'799'000'000'000ULL, "2099-12-31T23:59:59.000Z"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(utc_text(ns), text) << ns;
}

// The fuzz target's seed files are written by tests/replay/gen_record_seeds.py with Python's
// msgpack, an encoder independent of ours; their names say what reading them must give.
TEST(RecordFileTest, SeedRecordingsFromAnIndependentEncoder) {
  constexpr std::uint64_t t0 = 1'700'000'000'000'000'000ULL;
  const std::filesystem::path dir =
      std::filesystem::path(DS_SOURCE_DIR) / "fuzz" / "corpus" / "record_reader_fuzz";
  std::size_t seen = 0;
  // Directory order is unspecified, so the two sets are kept here and compared once the loop has
  // seen all the files.
  std::vector<Record> all_kinds_v1;
  std::vector<Record> all_kinds_v2;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++seen;
    auto reader = RecordReader::open(entry.path().string());
    // The name's prefix decides what is expected. A refused file has no reader to look into, so
    // the loop moves on.
    if (name.starts_with("refused-")) {
      EXPECT_FALSE(reader);
      continue;
    }
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->header().program, "gen_record_seeds");
    const auto records = read_all(*reader);
    EXPECT_FALSE(records.empty());
    // The order of the tests matters: "corrupt-over-limit" also begins with "corrupt-", so the
    // longer prefix has to be tried first.
    if (name.starts_with("clean-")) {
      EXPECT_EQ(reader->end(), RecordReader::End::Clean) << reader->end_error();
    } else if (name.starts_with("cutoff-")) {
      EXPECT_EQ(reader->end(), RecordReader::End::CutOff);
    } else if (name.starts_with("corrupt-over-limit")) {
      EXPECT_EQ(reader->end(), RecordReader::End::Corrupt);  // no length to go on by
    } else if (name.starts_with("corrupt-")) {
      // A sane length frames the corrupt record: it is skipped and the file read to its end.
      EXPECT_EQ(reader->end(), RecordReader::End::Clean) << reader->end_error();
      EXPECT_EQ(reader->skipped_corrupt(), 1u);
    } else {
      // A seed whose name has none of the prefixes fails the test, so a new file cannot go in
      // unchecked.
      ADD_FAILURE() << "seed name without an expectation";
    }
    if (name.starts_with("clean-short-arrays")) {
      // Each array stops before its last fields. The depth row gives only its position, and the
      // rest are zero values: Insert, Bid, 0.0, 0 and an empty name.
      EXPECT_EQ(records, (std::vector<Record>{
                             {t0, core::DepthUpdate{3, core::DepthOperation::Insert,
                                                    core::BookSide::Bid, 0.0, 0, ""}},
                             {t0 + 1'000'000, core::TradeUpdate{}},
                             {t0 + 2'000'000, SessionMarker{"ABAT", ""}},
                         }));
    }
    if (name.starts_with("clean-v3-reset")) {
      // The reset sits between the rows in its place; a replayed list book ends with the row
      // after it alone.
      ASSERT_EQ(records.size(), 4u);
      EXPECT_EQ(std::get<core::DepthUpdate>(records[2].payload).operation,
                core::DepthOperation::Reset);
      book::L2Book book("ABAT");
      for (const Record& r : records) {
        // Only depth updates reach the book, in file order, since the reset clears what came
        // before it.
        if (const auto* u = std::get_if<core::DepthUpdate>(&r.payload)) book.apply_list_update(*u);
      }
      EXPECT_EQ(book.bids().size(), 0u);
      EXPECT_EQ(book.asks().size(), 1u);
    }
    // The two name prefixes differ, and the conditional below picks which of the two vectors
    // receives the records.
    if (name.starts_with("clean-all-kinds") || name.starts_with("clean-v1-all-kinds")) {
      (name.starts_with("clean-v1") ? all_kinds_v1 : all_kinds_v2) = records;
      ASSERT_EQ(records.size(), 8u);
      EXPECT_EQ(records[0], (Record{1'700'000'000'000'000'000ULL, SessionMarker{"ABAT", "quic"}}));
      EXPECT_EQ(records[1], (Record{1'700'000'000'001'000'000ULL,
                                    core::DepthUpdate{1, core::DepthOperation::Update,
                                                      core::BookSide::Ask, 10.27, 1300, "NSDQ"}}));
      // The company message with nothing known must come back as an empty optional, not as info
      // with empty strings.
      EXPECT_EQ(std::get<core::CompanyMessage>(records[5].payload), std::nullopt);
      EXPECT_EQ(reader->skipped_unknown(), 1u);
    }
  }
  // With no files in the directory the loop would check nothing and pass; this keeps that from
  // going unnoticed.
  EXPECT_GE(seen, 4u);
  // Maps (version 1) and arrays (version 2) of the same records read the same.
  EXPECT_EQ(all_kinds_v1, all_kinds_v2);
  // Two empty vectors are equal too, so the comparison above proves something only together with
  // this size.
  EXPECT_EQ(all_kinds_v1.size(), 8u);
}

}  // namespace
}  // namespace depthscope::replay
