// Shared by the replay tests: whole-file reads and writes of bytes, and a set of records of every
// kind with awkward values.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "replay/record_file.hpp"
#include "support/files.hpp"

namespace depthscope::replay::testing {

using depthscope::testing::TempDir;

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// One record of every kind, with values at the edges of their encodings: empty and long
// strings, control characters and bytes that are not UTF-8, extreme integers, infinities.
inline std::vector<Record> sample_records() {
  using core::BookSide;
  using core::DepthOperation;
  constexpr std::uint64_t t = 1'700'000'000'123'456'789ULL;
  return {
      {t, SessionMarker{"ABAT", "ws"}},
      {t + 1, core::DepthUpdate{0, DepthOperation::Insert, BookSide::Bid, 10.25, 300, "NSDQ"}},
      {t + 2, core::DepthUpdate{std::numeric_limits<std::int32_t>::max(), DepthOperation::Delete,
                                BookSide::Ask, -0.0, std::numeric_limits<std::int64_t>::min(), ""}},
      {t + 3, core::DepthUpdate{std::numeric_limits<std::int32_t>::min(), DepthOperation::Update,
                                BookSide::Ask, 1e300, std::numeric_limits<std::int64_t>::max(),
                                std::string(300, 'M')}},
      {t + 3, core::DepthUpdate{0, DepthOperation::Reset, BookSide::Bid, 0.0, 0, ""}},
      {t + 4, core::TradeUpdate{"14:30:05", 10.27, 100, "ARCA"}},
      {t + 5, core::TradeUpdate{"", std::numeric_limits<double>::infinity(), 0, ""}},
      {t + 6, core::RtVolumeUpdate{1234567.0, 10.2675}},
      {t + 7, core::CompanyMessage{core::CompanyInfo{"Acme Batteries", "Energy", "Storage"}}},
      {t + 8, core::CompanyMessage{core::CompanyInfo{"", "", ""}}},
      {t + 9, core::CompanyMessage{std::nullopt}},
      {t + 10, DepthStatusText{"Depth: halted\n\x1b[31m\xff\xfe"}},
      {t + 11, DepthStatusText{""}},
      {t + 12, core::LuldUpdate{11.30, 9.25}},
      {0, core::LuldUpdate{0.0, 0.0}},
      {std::numeric_limits<std::uint64_t>::max(), SessionMarker{"BRK.B", "replay"}},
  };
}

// A whole recording: the header and `records`.
inline std::vector<std::uint8_t> recording(const std::vector<Record>& records,
                                           std::uint64_t start_ns = 1'700'000'000'000'000'000ULL) {
  auto bytes = encode_file_header("test 1.2.3", start_ns);
  for (const auto& r : records) append_record(r, bytes);
  return bytes;
}

}  // namespace depthscope::replay::testing
