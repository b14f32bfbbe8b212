// libFuzzer target for the QUIC control stream: whatever bytes the relay sends, read_line must
// return a line of at most 4096 bytes without a line feed that is valid UTF-8 and consume
// exactly up to the line feed, or fail with a text; and whatever key or symbol the user gives,
// the auth and subscribe lines must stay one line of JSON holding exactly that value (when the
// value is valid UTF-8, as JSON requires).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "relay/quic/quic_client.hpp"

namespace {

using namespace depthscope;
namespace asio = boost::asio;

// The relay's side of the control stream: the fuzz input, then the end of the stream.
struct InputStream {
  std::string_view bytes;
  std::size_t pos = 0;

  asio::awaitable<core::Result<void>> read_exact(std::span<std::uint8_t> out) {
    if (bytes.size() - pos < out.size()) {
      pos = bytes.size();
      co_return core::fail("stream ended");
    }
    std::memcpy(out.data(), bytes.data() + pos, out.size());
    pos += out.size();
    co_return core::ok();
  }
};

void check_read_line(std::string_view bytes) {
  asio::io_context io;
  InputStream stream{bytes};
  auto future = asio::co_spawn(io, quic_client::read_line(stream), asio::use_future);
  io.run();
  const core::Result<std::string> r = future.get();
  const std::size_t lf = bytes.find('\n');
  if (!r) {
    if (r.error().empty()) std::abort();
    // A line that fits and is valid must not be refused.
    if (lf != std::string_view::npos && lf <= quic_client::kMaxLineBytes &&
        core::utf8::valid(bytes.substr(0, lf))) {
      std::abort();
    }
    return;
  }
  if (lf == std::string_view::npos || *r != bytes.substr(0, lf)) std::abort();
  if (r->size() > quic_client::kMaxLineBytes || stream.pos != lf + 1) std::abort();
  if (!core::utf8::valid(*r)) std::abort();
}

void check_lines(const std::string& value) {
  const std::string auth = quic_client::auth_line(value);
  const std::string sub = quic_client::subscribe_line(value);
  for (const std::string* line : {&auth, &sub}) {
    if (line->find('\n') != line->size() - 1) std::abort();
  }
  if (!core::utf8::valid(value)) return;
  const auto a = nlohmann::json::parse(auth);
  if (a.size() != 2 || a.at("action") != "auth" || a.at("api_key") != value) std::abort();
  const auto s = nlohmann::json::parse(sub);
  if (s.size() != 2 || s.at("action") != "subscribe" || s.at("symbol") != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_read_line(bytes);
  check_lines(std::string(bytes.substr(0, 512)));
  return 0;
}
