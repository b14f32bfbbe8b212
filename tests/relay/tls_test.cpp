// The relay CA bundle in HOME: only a regular file of bounded size is read, anything else is
// one warning and the system store alone. wss:// against the simulator with a certificate
// authority made for the test: trusted through the bundle it connects; otherwise the relay is
// refused.
#include "relay/tls.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "relay-sim/test_pki.hpp"
#include "relay/luld.hpp"
#include "relay/relay_test_helpers.hpp"
#include "relay/ws/ws_client.hpp"

namespace depthscope {
namespace {

using namespace depthscope::testing;
using relay_sim::Endpoint;
using relay_sim::RelaySim;

TEST(RelayCaPath, LivesNextToTheSettingsFile) {
  TempDir home;
  ScopedHome scoped(home.path());
  EXPECT_EQ(tls::relay_ca_path(), home.path() / ".config/brindlebay/relay-ca.pem");
}

TEST(RelayCaBundle, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  TempDir dir;
  const std::string pem = "-----BEGIN CERTIFICATE-----\n...\n-----END CERTIFICATE-----\n";
  write_file(dir.path() / "good.pem", pem);
  // The limit is inclusive: exactly kMaxCaBundleBytes is accepted, and one byte more is refused
  // with its size, 1048576 + 1 = 1048577.
  write_file(dir.path() / "exactly-1MiB.pem", std::string(tls::kMaxCaBundleBytes, 'a'));
  write_file(dir.path() / "over-1MiB.pem", std::string(tls::kMaxCaBundleBytes + 1, 'a'));
  // The link leads to a character device that never reaches an end of file, so the refusal has to
  // come from the file type and not from reading until the limit.
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zeros.pem");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.pem").c_str(), 0600), 0);  // no writer: open would wait
  std::filesystem::create_directory(dir.path() / "dir.pem");
  struct Case {
    const char* name;
    std::size_t bytes;    // read, when `refused` is empty and the file exists
    const char* refused;  // nullptr: read (or missing)
  };
  const Case cases[] = {
      {"good.pem", pem.size(), nullptr},
      {"exactly-1MiB.pem", tls::kMaxCaBundleBytes, nullptr},
      {"missing.pem", 0, nullptr},
      {"over-1MiB.pem", 0, "larger than 1 MiB (1048577 bytes)"},
      {"zeros.pem", 0, "not a regular file"},
      {"fifo.pem", 0, "not a regular file"},
      {"dir.pem", 0, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tls::CaBundleRead read = tls::read_ca_bundle(dir.path() / c.name);
    // A read has three outcomes: refused with a reason, missing, or a bundle. A missing file is
    // kept apart from a refused one because having no bundle is a normal setup that deserves no
    // warning.
    if (c.refused != nullptr) {
      EXPECT_FALSE(read.bundle);
      EXPECT_FALSE(read.missing);
      EXPECT_EQ(read.refused, c.refused);
    } else if (std::string_view(c.name) == "missing.pem") {
      EXPECT_FALSE(read.bundle);
      EXPECT_TRUE(read.missing);
    } else {
      ASSERT_TRUE(read.bundle) << read.refused;
      EXPECT_EQ(read.bundle->pem.size(), c.bytes);
      EXPECT_EQ(read.bundle->path, dir.path() / c.name);
    }
  }
}

// The calls run in sequence against one path, and what an earlier call reported decides whether a
// later one warns, so the order of the steps matters.
TEST(RelayCaBundle, ARefusedBundleIsOneWarningUntilItChanges) {
  TempDir home;
  ScopedHome scoped(home.path());
  const auto bundle = home.path() / ".config/brindlebay/relay-ca.pem";
  std::filesystem::create_directories(bundle.parent_path());
  ASSERT_EQ(::mkfifo(bundle.c_str(), 0600), 0);
  log::Capture capture;
  auto& logger = log::get(log::kWsClient);
  EXPECT_FALSE(tls::load_relay_ca(logger));
  EXPECT_FALSE(tls::load_relay_ca(logger));  // the next task: no second warning
  const std::string warning = " WARN depthscope::ws_client: Ignoring the relay CA bundle " +
                              bundle.string() +
                              ": not a regular file; trusting the system store alone";
  EXPECT_EQ(capture.count(warning), 1u);
  // The broader text is counted as well, so a second message about the bundle in other words would
  // also fail the test.
  EXPECT_EQ(capture.count("relay CA bundle"), 1u);

  std::filesystem::remove(bundle);
  EXPECT_FALSE(tls::load_relay_ca(logger));  // none: nothing to say
  // This text is no certificate, yet loading succeeds: the loader hands over the bytes unparsed.
  // Unusable PEM only surfaces when a connection is attempted, as the "bundle not PEM" case below
  // shows.
  write_file(bundle, "pem text");
  const auto loaded = tls::load_relay_ca(logger);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->pem, "pem text");
  // mkfifo fails on an existing path, so the regular file has to go first.
  std::filesystem::remove(bundle);
  ASSERT_EQ(::mkfifo(bundle.c_str(), 0600), 0);
  EXPECT_FALSE(tls::load_relay_ca(logger));  // refused again after a good read: said again
  EXPECT_EQ(capture.count(warning), 2u);
  EXPECT_EQ(capture.count("relay CA bundle"), 2u);
}

// Every case builds its own certificate authority, home directory, simulator and runtime, then
// starts an L2 and a LULD feed against the same relay. Both feeds must either deliver data or log
// the same failure.
TEST(Wss, ConnectsOnlyToARelayWhoseCertificateIsTrustedAndIssuedForItsAddress) {
  // What is placed at the bundle path before the feeds start; None leaves the path empty.
  enum class Bundle { TestCa, None, NotPem, Fifo, Zeros };
  struct Case {
    const char* label;
    const char* names;  // what the relay's certificate is issued for
    Bundle bundle;
    // This text must follow the URL in the warnings of both feeds.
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
      // Never waited on or read without end: the system store alone, which lacks the test CA.
      {"bundle a FIFO", relay_sim::kLoopbackNames, Bundle::Fifo,
       "TLS handshake failed: certificate verify failed"},
      {"bundle a link to /dev/zero", relay_sim::kLoopbackNames, Bundle::Zeros,
       "TLS handshake failed: certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto pki = relay_sim::make_test_pki(c.names);
    relay_sim::write_test_pki(pki, dir.path() / "pki");
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(home);
    const auto bundle = home / ".config/brindlebay/relay-ca.pem";
    if (c.bundle == Bundle::TestCa) write_file(bundle, pki.ca_pem);
    if (c.bundle == Bundle::NotPem) write_file(bundle, "not a certificate\n");
    if (c.bundle == Bundle::Fifo || c.bundle == Bundle::Zeros) {
      // Neither mkfifo nor create_symlink makes parent directories, so they are created here.
      std::filesystem::create_directories(bundle.parent_path());
      if (c.bundle == Bundle::Fifo) {
        ASSERT_EQ(::mkfifo(bundle.c_str(), 0600), 0);
      } else {
        std::filesystem::create_symlink("/dev/zero", bundle);
      }
    }
    // The home must be in place before the feeds start, since they look for the bundle under it.
    // Being declared before the runtime, it also outlives it: locals are destroyed in reverse
    // order.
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
    // Both feeds get the same receiver, so one signal at the end stops them together.
    auto [tx, rx] = runtime::make_watch(false);
    auto feed = ws_client::subscribe(sim.url(Endpoint::L2), "ABAT", std::nullopt, rx,
                                     rt.executor(), 50ms);
    auto live = std::make_shared<std::atomic<bool>>(false);
    auto enabled = std::make_shared<std::atomic<bool>>(true);
    auto bands = luld::subscribe(sim.url(Endpoint::Luld), "ABAT", live, enabled, std::nullopt, rx,
                                 rt.executor(), 50ms, 20ms);

    if (c.failure == nullptr) {
      // A received item proves that the handshake and the subscription went through, so the flag
      // and the log lines below can be checked without waiting.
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
      // Connection attempts run on the runtime's threads, so the test waits for each warning up to
      // the deadline instead of checking once.
      EXPECT_TRUE(capture.wait_for(l2, kDeadline)) << capture.lines().size();
      EXPECT_TRUE(capture.wait_for(luld, kDeadline));
      if (c.bundle == Bundle::Fifo || c.bundle == Bundle::Zeros) {
        // Read once per task, not at every attempt; one warning for both feeds.
        EXPECT_TRUE(eventually([&] { return capture.count("L2 WS connect failed") >= 2; }));
        // By now both feeds have failed at least once and L2 at least twice, so a warning per
        // attempt or per feed would push this count above one.
        EXPECT_EQ(capture.count("Ignoring the relay CA bundle " + bundle.string() +
                                ": not a regular file; trusting the system store alone"),
                  1u);
      }
      // The counts are unsigned, so a sum of zero means that neither endpoint opened a session:
      // the refusal came before any WebSocket was set up.
      EXPECT_EQ(sim.stats().l2.sessions + sim.stats().luld.sessions, 0u);
      EXPECT_FALSE(feed.connected->load());
      EXPECT_FALSE(live->load());
    }

    // Refused feeds keep retrying, so they too need the signal. Waiting for both channels to close
    // makes sure the tasks have ended before the runtime and the simulator are destroyed.
    tx.send(true);
    tx.close();
    EXPECT_TRUE(wait_closed(rt, feed.receivers.depth));
    EXPECT_TRUE(wait_closed(rt, bands));
  }
}

}  // namespace
}  // namespace depthscope
