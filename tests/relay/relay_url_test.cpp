/*
 * These tests feed tables of literal URLs and keys to the string functions that prepare a relay
 * address, with no network involved. They follow a URL's path: the key is percent-encoded and
 * appended, the result is masked for display, and it is split into the parts a connection needs.
 * Expected strings are written out in full, so a change in escaping, separators or default ports
 * shows up as an exact difference. Each case is independent of the others, and its label or URL is
 * printed when it fails.
 */
#include "relay/relay_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace depthscope::relay_url {
namespace {

TEST(EffectiveUrl, AppendsThePercentEncodedKeyWithTheRightSeparator) {
  struct Case {
    const char* label;
    const char* url;
    // No value and an empty value differ: nullopt leaves the URL untouched, while "" still appends
    // "api_key=".
    std::optional<std::string> key;
    const char* expected;
  };
  const Case cases[] = {
      {"no key: unchanged", "ws://10.0.0.5:30083/api/ws/l2", std::nullopt,
       "ws://10.0.0.5:30083/api/ws/l2"},
      {"no query yet", "ws://10.0.0.5:30083/api/ws/l2", "k123",
       "ws://10.0.0.5:30083/api/ws/l2?api_key=k123"},
      {"existing query", "ws://h/api/ws/l2?x=1", "k123", "ws://h/api/ws/l2?x=1&api_key=k123"},
      {"question mark anywhere", "ws://h/a?", "k", "ws://h/a?&api_key=k"},
      {"empty key still appended", "ws://h/api/ws/luld", "", "ws://h/api/ws/luld?api_key="},
      {"unreserved characters as they are", "ws://h/p", "AZaz09-._~", "ws://h/p?api_key=AZaz09-._~"},
      {"delimiters cannot change the URL", "ws://h/p", "a&b#c d=e?f/g+h%",
       "ws://h/p?api_key=a%26b%23c%20d%3De%3Ff%2Fg%2Bh%25"},
      {"UTF-8 bytes encoded one by one", "ws://h/p", "\xC3\xA9", "ws://h/p?api_key=%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_url(c.url, c.key), c.expected) << c.label;
  }
}

TEST(PercentDecode, UndoesEncodingAndLeavesBrokenEscapesAlone) {
  // The key ends in a control byte and a byte that is not valid UTF-8, so the round trip has to
  // hold for raw bytes and not just for text.
  const std::string key = "a&b#c d=e?f/g+h%\x01\xff";
  EXPECT_EQ(percent_decode(percent_encode(key)), key);
  EXPECT_EQ(percent_decode("%41%4a%4A"), "AJJ");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // "G" is not a hex digit and "%4" lacks its second one, so both escapes stay as literal text.
  EXPECT_EQ(percent_decode("%G1%4"), "%G1%4");
  // A plus sign is not read as a space, unlike in form decoding.
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

// A value runs up to the next "&" or the end, so "a#b" is hidden whole. The name must match
// exactly, follow "?" or "&", and have an equals sign.
TEST(MaskApiKey, HidesEveryApiKeyValueAndNothingElse) {
  struct Case {
    const char* label;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"only parameter", "ws://h:1/api/ws/l2?api_key=secret", "ws://h:1/api/ws/l2?api_key=***"},
      {"after another parameter", "ws://h/p?x=1&api_key=secret", "ws://h/p?x=1&api_key=***"},
      {"before another parameter", "ws://h/p?api_key=secret&x=1", "ws://h/p?api_key=***&x=1"},
      {"every occurrence", "ws://h/p?api_key=a&api_key=b", "ws://h/p?api_key=***&api_key=***"},
      {"empty value", "ws://h/p?api_key=", "ws://h/p?api_key=***"},
      {"encoded value", "ws://h/p?api_key=a%26b%23c", "ws://h/p?api_key=***"},
      {"raw value with a hash", "ws://h/p?api_key=a#b", "ws://h/p?api_key=***"},
      {"no query", "ws://h/api_key=secret", "ws://h/api_key=secret"},
      {"similar names stay", "ws://h/p?xapi_key=1&api_keys=2", "ws://h/p?xapi_key=1&api_keys=2"},
      {"name without value", "ws://h/p?api_key&x=1", "ws://h/p?api_key&x=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_api_key(c.url), c.expected) << c.label;
  }
}

TEST(ParseWsUrl, SplitsUsableUrls) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* host_header;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:30083/api/ws/l2?api_key=k", false, "127.0.0.1", 30083,
       "/api/ws/l2?api_key=k", "127.0.0.1:30083"},
      {"wss://relay.example/api/ws/luld", true, "relay.example", 443, "/api/ws/luld",
       "relay.example"},
      {"WS://h", false, "h", 80, "/", "h"},
      {"ws://h?x=1", false, "h", 80, "/?x=1", "h"},
      {"ws://[::1]:9000/p", false, "::1", 9000, "/p", "[::1]:9000"},
      {"wss://[::1]/p", true, "::1", 443, "/p", "[::1]"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_ws_url(c.url);
    // The assertion ends the test before an absent result is dereferenced; its message, and so
    // error(), is evaluated only on failure.
    ASSERT_TRUE(parsed.has_value()) << c.url << ": " << parsed.error();
    const WsUrl& u = *parsed;
    EXPECT_EQ(u.tls, c.tls) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
    EXPECT_EQ(u.host_header, c.host_header) << c.url;
  }
}

TEST(ParseWsUrl, RejectsUnusableUrlsWithAReason) {
  struct Case {
    const char* url;
    const char* reason;
  };
  // The port cases sit at the edges of the valid range: 0, and 65536, one more than 16 bits can
  // hold.
  const Case cases[] = {
      {"http://h/p", "unsupported URL scheme"},
      {"h:30083/p", "not a ws:// or wss:// URL"},
      {"ws:///p", "no host"},
      {"ws://h:0/p", "invalid port"},
      {"ws://h:65536/p", "invalid port"},
      {"ws://h:12x/p", "invalid port"},
      {"ws://user:pw@h/p", "user information"},
      {"ws://h/p#frag", "fragment"},
      {"ws://[::1/p", "IPv6"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_ws_url(c.url);
    ASSERT_FALSE(parsed.has_value()) << c.url;
    // Only a fragment of the reason is searched for, so the wording around it may change.
    EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << c.url << ": " << parsed.error();
  }
}

}  // namespace
}  // namespace depthscope::relay_url
