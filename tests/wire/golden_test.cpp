// Envelopes encoded by an independent MessagePack implementation (python3-msgpack, see
// golden/gen_golden.py) must decode to exactly the recorded outcome.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <string>
#include <vector>

#include "relay/wire/l2_codec.hpp"

namespace depthscope::l2_types {
namespace {

// The generator's canonical text of a decoded envelope.
struct Canonical {
  // Visited in place by outcome(), not copied, so the text added by the visitor overloads lands
  // after the prefix stored here.
  std::string out;

  void add(std::string_view key, std::string_view text) {
    out += fmt::format(" {}=\"{}\"", key, text);
  }
  void add(std::string_view key, std::int64_t v) { out += fmt::format(" {}={}", key, v); }
  // Prints the bit pattern, so a match means that every bit agrees: 1.0 gives 0x3ff0000000000000,
  // and 0.0 and -0.0 differ although they compare equal.
  void add_f64(std::string_view key, double v) {
    out += fmt::format(" {}=0x{:016x}", key, std::bit_cast<std::uint64_t>(v));
  }
  void add(std::string_view key, const std::optional<std::string>& v) {
    if (v) {
      // The explicit string_view selects the quoting overload; a plain std::string would convert
      // equally well to the optional overload and make the call ambiguous. A present text "none"
      // prints in quotes, an absent one without.
      add(key, std::string_view(*v));
    } else {
      out += fmt::format(" {}=none", key);
    }
  }
  void add(std::string_view key, const std::vector<SnapshotEntry>& entries) {
    out += fmt::format(" {}=[", key);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      out +=
          fmt::format("{}{{position={} side=\"{}\" price=0x{:016x} size={} exchange=", i ? "," : "",
                      e.position, e.side, std::bit_cast<std::uint64_t>(e.price), e.size);
      // Both branches also write the entry's closing brace, because the format string above stops
      // right after the exchange key.
      out += e.exchange ? fmt::format("\"{}\"}}", *e.exchange) : std::string("none}");
    }
    out += "]";
  }

  void operator()(const Depth& m) {
    add("symbol", std::string_view(m.symbol));
    add("position", m.position);
    add("operation", m.operation);
    add("side", std::string_view(m.side));
    add_f64("price", m.price);
    add("size", m.size);
    add("exchange", m.exchange);
  }
  void operator()(const Trade& m) {
    add("symbol", std::string_view(m.symbol));
    add("time", std::string_view(m.time));
    add_f64("price", m.price);
    add("size", m.size);
    add("exchange", m.exchange);
  }
  void operator()(const RtVolume& m) {
    add("symbol", std::string_view(m.symbol));
    add_f64("total_volume", m.total_volume);
    add_f64("vwap", m.vwap);
  }
  void operator()(const ContractInfo& m) {
    add("symbol", std::string_view(m.symbol));
    add("long_name", std::string_view(m.long_name));
    add("industry", std::string_view(m.industry));
    add("category", std::string_view(m.category));
  }
  void operator()(const Snapshot& m) {
    add("symbol", std::string_view(m.symbol));
    add("bids", m.bids);
    add("asks", m.asks);
  }
  void operator()(const DepthStatus& m) {
    add("symbol", std::string_view(m.symbol));
    add("message", std::string_view(m.message));
  }
};

// A failed decode keeps its error text, so a golden case pins the wording of the error and not
// just the failure.
std::string outcome(const core::Result<L2Envelope>& r) {
  if (!r.has_value()) return "error " + r.error();
  const auto& env = r.value();
  Canonical c;
  c.out = fmt::format("ok seq={} type={}", env.seq, type_name(env.message));
  std::visit(c, env.message);
  return c.out;
}

// Turns pairs of hex digits into bytes, "93c0" giving 0x93 and 0xc0. A last digit without a
// partner is ignored, and a pair such as "zz" makes std::stoi throw.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(GoldenDecode, EnvelopesFromAnIndependentEncoder) {
  std::ifstream in(DS_SOURCE_DIR "/tests/wire/golden/cases.txt");
  ASSERT_TRUE(in) << "missing golden cases";
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // A line is name|hex|outcome; the outcome runs to the end of the line and may hold further
    // bars. Without any bar, a is npos, a + 1 wraps to 0 and b is npos too, so the assertion below
    // still stops the test.
    const auto a = line.find('|');
    const auto b = line.find('|', a + 1);
    ASSERT_NE(b, std::string::npos) << line;
    const std::string name = line.substr(0, a);
    const auto bytes = from_hex(std::string_view(line).substr(a + 1, b - a - 1));
    EXPECT_EQ(outcome(decode_envelope(bytes)), line.substr(b + 1)) << name;
    ++count;
  }
  // A file that opens but has no lines would otherwise pass with nothing compared.
  EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace depthscope::l2_types
