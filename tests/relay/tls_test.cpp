// wss:// against the simulator with a certificate authority made for the test: trusted through
// the relay CA bundle in HOME it connects; otherwise the relay is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "relay-sim/test_pki.hpp"
#include "relay/luld.hpp"
#include "relay/relay_test_helpers.hpp"
#include "relay/tls.hpp"
#include "relay/ws_client.hpp"

namespace depthscope {
namespace {

using namespace depthscope::testing;
using relay_sim::Endpoint;
using relay_sim::RelaySim;

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(RelayCaPath, LivesNextToTheSettingsFile) {
  TempDir home;
  ScopedHome scoped(home.path());
  EXPECT_EQ(tls::relay_ca_path(), home.path() / ".config/brindlebay/relay-ca.pem");
}

TEST(Wss, ConnectsOnlyToARelayWhoseCertificateIsTrustedAndIssuedForItsAddress) {
  enum class Bundle { TestCa, None, NotPem };
  struct Case {
    const char* label;
    const char* names;  // what the relay's certificate is issued for
    Bundle bundle;
    const char* failure;  // nullptr: the connection succeeds
  };
  const Case cases[] = {
      {"trusted CA", relay_sim::kLoopbackNames, Bundle::TestCa, nullptr},
      {"no bundle", relay_sim::kLoopbackNames, Bundle::None,
       "TLS handshake failed: certificate verify failed"},
      {"another name", "DNS:relay.example", Bundle::TestCa,
       "TLS handshake failed: certificate verify failed"},
      {"bundle not PEM", relay_sim::kLoopbackNames, Bundle::NotPem,
       "cannot load the relay CA bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto pki = relay_sim::make_test_pki(c.names);
    relay_sim::write_test_pki(pki, dir.path() / "pki");
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(home);
    const auto bundle = home / ".config/brindlebay/relay-ca.pem";
    if (c.bundle == Bundle::TestCa) write(bundle, pki.ca_pem);
    if (c.bundle == Bundle::NotPem) write(bundle, "not a certificate\n");
    ScopedHome scoped(home);

    relay_sim::Options o;
    o.cert_file = (dir.path() / "pki/cert.pem").string();
    o.key_file = (dir.path() / "pki/key.pem").string();
    o.rate = 0;
    o.ping_interval = 0ms;
    o.luld_interval = 10ms;
    o.l2_script.stop_after = 2;
    RelaySim sim(o);
    ASSERT_EQ(sim.url(Endpoint::L2).rfind("wss://127.0.0.1:", 0), 0u);

    log::Capture capture;
    runtime::IoRuntime rt(2);
    auto [tx, rx] = runtime::make_watch(false);
    auto feed = ws_client::subscribe(sim.url(Endpoint::L2), "ABAT", std::nullopt, rx,
                                     rt.executor(), 50ms);
    auto live = std::make_shared<std::atomic<bool>>(false);
    auto enabled = std::make_shared<std::atomic<bool>>(true);
    auto bands = luld::subscribe(sim.url(Endpoint::Luld), "ABAT", live, enabled, std::nullopt, rx,
                                 rt.executor(), 50ms, 20ms);

    if (c.failure == nullptr) {
      EXPECT_EQ(take(rt, feed.receivers.depth, 1).size(), 1u);
      EXPECT_EQ(take(rt, bands, 1).size(), 1u);
      EXPECT_TRUE(feed.connected->load());
      EXPECT_TRUE(capture.contains("L2 WS connected, subscribed to ABAT"));
      EXPECT_TRUE(capture.contains("LULD WS connected, subscribed to ABAT"));
    } else {
      const std::string l2 = " WARN depthscope::ws_client: L2 WS connect failed (" +
                             sim.url(Endpoint::L2) + "): " + c.failure;
      const std::string luld = " WARN depthscope::luld: LULD WS connect failed (" +
                               sim.url(Endpoint::Luld) + "): " + c.failure;
      EXPECT_TRUE(capture.wait_for(l2, kDeadline)) << capture.lines().size();
      EXPECT_TRUE(capture.wait_for(luld, kDeadline));
      EXPECT_EQ(sim.stats().l2.sessions + sim.stats().luld.sessions, 0u);
      EXPECT_FALSE(feed.connected->load());
      EXPECT_FALSE(live->load());
    }

    tx.send(true);
    tx.close();
    EXPECT_TRUE(wait_closed(rt, feed.receivers.depth));
    EXPECT_TRUE(wait_closed(rt, bands));
  }
}

}  // namespace
}  // namespace depthscope
