// libFuzzer target for the relay URLs: the effective URL carries the API key and its masked form
// (what reaches the log) never does, whatever the URL and the key; parsing any URL either
// succeeds or names the problem.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "relay/relay_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace depthscope;
  // Input: the URL, a NUL byte, then the key.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view url = input.substr(0, nul);
  const std::string key(input.substr(nul + 1));

  const std::string effective = relay_url::effective_url(url, key);
  const std::string encoded = relay_url::percent_encode(key);
  if (effective.find(encoded) == std::string::npos) std::abort();
  if (relay_url::percent_decode(encoded) != key) std::abort();

  // What reaches the log does not depend on the key at all: it is the same as for any other
  // key. So it never contains the key, unless the key occurs in the rest of the URL anyway.
  const std::string masked = relay_url::mask_api_key(effective);
  if (masked != relay_url::mask_api_key(relay_url::effective_url(url, std::string("K")))) {
    std::abort();
  }
  if (!key.empty() && masked.find(key) != std::string::npos) {
    const std::string without =
        relay_url::mask_api_key(relay_url::effective_url(url, std::nullopt));
    if (without.find(key) == std::string::npos &&
        std::string_view("?&api_key=***").find(key) == std::string_view::npos) {
      // Only a key that straddles the URL and the appended parameter could still match here.
      if ((without + "?api_key=***").find(key) == std::string::npos &&
          (without + "&api_key=***").find(key) == std::string::npos) {
        std::abort();
      }
    }
  }
  // Masking is idempotent.
  if (relay_url::mask_api_key(masked) != masked) std::abort();

  const auto parsed = relay_url::parse_ws_url(url);
  if (!parsed && parsed.error().empty()) std::abort();
  return 0;
}
