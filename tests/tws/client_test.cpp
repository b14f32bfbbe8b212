// The TWS client against scripted servers on 127.0.0.1: the handshake and its refusals, routing
// of answers to their requests, cancels, the end of streams, protocol faults and requests made
// from several threads at once.
#include "broker/tws/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "tws/tws_test_helpers.hpp"

namespace depthscope::tws {
namespace {

using namespace testing;

// Each test declares its scripted server after the locals its script uses, so that the server
// stops (and its thread is joined) before they go.
class TwsClientTest : public ::testing::Test {
 protected:
  // Declared before the runtime and so destroyed after it: the capture is still there while the
  // runtime shuts down.
  log::Capture capture;
  runtime::IoRuntime rt{2};
};

// Builds one level 2 depth message (type 13) that inserts a row. The fixed "0" is the insert
// operation and the last "1" marks the row as SMART depth. The id comes third, which the tests
// rely on when they put in the id of a request.
Fields depth_row(int id, int position, const char* mm, int side, const char* price,
                 const char* size) {
  return {"13", "1", std::to_string(id),   std::to_string(position),
          mm,   "0", std::to_string(side), price,
          size, "1"};
}

// ---- Handshake ----

TEST_F(TwsClientTest, HandshakeOffersOurVersionsAndWaitsForTheNextValidId) {
  // `finish` keeps the script, and with it the connection, open until the test is done; a script
  // that returns closes its connection. The wait is bounded, so the server's thread also ends when
  // a failed ASSERT skips set_value.
  Mailbox<Peer*> ready;
  std::promise<void> finish;
  auto finished = finish.get_future();
  Fields offer, start_api;
  ScriptedServer server({[&](Peer& p) {
    p.version_exchange(176);
    start_api = p.read_message();
    offer = p.offer;
    // Notices and the accounts may come before the id; only the id completes the handshake.
    p.send(Peer::err_msg(176, -1, 2104, "Market data farm connection is OK:usfarm"));
    p.send({"15", "1", "DU1234567"});
    p.send(Peer::err_msg(176, -1, 2158, "Sec-def data farm connection is OK:secdefnj"));
    // Message 9 carries the next valid id. Everything sent before it is read as part of the
    // handshake, the notice after it by the running client.
    p.send({"9", "1", "1"});
    p.send(Peer::err_msg(176, -1, 2106, "HMDS data farm connection is OK:ushmds"));
    ready.put(&p);
    finished.wait_for(kDeadline);
  }});
  auto client = connect(rt, server.port(), 1100);
  // The script fills both variables before it sends the id that lets connect return, so they are
  // complete here.
  EXPECT_EQ(offer, Fields{"v100..176"});
  // The start message: type 71, its version 2, the client id, and an empty field for optional
  // capabilities.
  EXPECT_EQ(start_api, (Fields{"71", "2", "1100", ""}));
  EXPECT_EQ(client->server_version(), 176);
  EXPECT_EQ(client->connection_time(), "20231114 22:13:20 UTC");
  EXPECT_EQ(client->client_id(), 1100);
  EXPECT_TRUE(client->is_connected());
  ASSERT_TRUE(ready.take());
  // The notice after the handshake is read by the client's reader and logged at DEBUG.
  EXPECT_TRUE(capture.wait_for(
      "DEBUG depthscope::tws: TWS message 2106 (id -1): HMDS data farm connection is OK:ushmds",
      kDeadline));
  finish.set_value();
}

TEST_F(TwsClientTest, RefusedHandshakesRenderTheirCause) {
  struct Case {
    const char* label;
    ScriptedServer::Script script;
    std::vector<const char*> contains;
    std::vector<const char*> lacks;
  };
  // `lacks` matters as much as `contains`: a cause must not carry the marker of another one, since
  // callers decide on a retry with another client id by these texts.
  const Case cases[] = {
      {"client id in use",
       [](Peer& p) {
         p.version_exchange(176);
         p.read_message();
         p.send(Peer::err_msg(176, -1, 326,
                              "Unable to connect as the client id is already in use. Retry with "
                              "a unique client id."));
       },
       {"TWS error 326: Unable to connect as the client id is already in use."},
       {"early eof"}},
      {"closed before the version reply",
       [](Peer& p) { p.read_exact(4); },
       {"connection closed by the broker during the handshake (early eof)"},
       {"error 326"}},
      {"closed before the next valid id",
       [](Peer& p) {
         p.version_exchange(176);
         p.read_message();
         // The accounts arrive but the next valid id does not, so the handshake is still open when
         // the script ends and the connection closes.
         p.send({"15", "1", "DU1234567"});
       },
       {"early eof"},
       {"error 326"}},
      {"server too old",
       [](Peer& p) { p.version_exchange(99); },
       {"server version 99 is not supported", "100..176"},
       {"early eof"}},
      {"server too new",
       [](Peer& p) { p.version_exchange(177); },
       {"server version 177 is not supported"},
       {"early eof"}},
      {"over-long frame",
       [](Peer& p) {
         p.version_exchange(176);
         p.read_message();
         // These four bytes are a frame's big-endian length, 0x7fffffff = 2147483647. No body
         // follows, so the client has to refuse on the length alone instead of waiting for the
         // data.
         p.send_raw(std::string("\x7f\xff\xff\xff", 4));
       },
       {"invalid length 2147483647"},
       {"early eof"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedServer server({c.script});
    const std::string error = connect_error(rt, server.port());
    for (const char* s : c.contains) EXPECT_NE(error.find(s), std::string::npos) << error;
    for (const char* s : c.lacks) EXPECT_EQ(error.find(s), std::string::npos) << error;
  }

  // Nothing listening (the port stays bound, so no other test can take it meanwhile): no
  // marker that would make the caller retry with another client id. The markers are matched as
  // "error 326", not "326", which the port number in the text may contain.
  asio::io_context ctx;
  asio::ip::tcp::socket bound(ctx);
  bound.open(asio::ip::tcp::v4());
  // Port 0 lets the system pick a free port. The socket is bound but does not listen, so
  // connecting to it is refused.
  bound.bind({asio::ip::address_v4::loopback(), 0});
  const std::string error = connect_error(rt, bound.local_endpoint().port());
  EXPECT_NE(error.find("cannot connect to TWS/Gateway at 127.0.0.1:"), std::string::npos) << error;
  for (const char* s : {"error 326", "early eof", "already in use"}) {
    EXPECT_EQ(error.find(s), std::string::npos) << error;
  }
}

// Limits short enough for a test; keep-alive values the kernel accepts.
ConnectOptions quick_limits() {
  // The expected texts quote these limits as "0.2 s" and "0.15 s", so a change here has to be made
  // there too. The heartbeat timeout also stays below the handshake limit but above the interval.
  ConnectOptions o;
  o.handshake_timeout = 200ms;
  o.heartbeat_interval = 50ms;
  o.heartbeat_timeout = 150ms;
  return o;
}

// The kind of a connection's failure and its text ("" when it succeeded).
std::pair<ConnectFailure, std::string> failure_of(runtime::IoRuntime& rt, std::uint16_t port,
                                                  ConnectOptions options) {
  auto connected = run(rt, Client::connect(rt.executor(), "127.0.0.1", port, 1100, options));
  if (!connected) return {connected.failure().kind, connected.error()};
  // Other is also the kind of real failures, so only the empty text tells success apart. Callers
  // have to check the text as well as the kind.
  return {ConnectFailure::Other, ""};
}

TEST_F(TwsClientTest, ConnectionFailuresCarryTheirKind) {
  struct Case {
    const char* label;
    ScriptedServer::Script script;  // nullptr: nothing listens
    ConnectFailure kind;
  };
  // The first case has the code 326 but not the words "already in use", the second the words under
  // another code: either is enough for ClientIdInUse. Error 502 is neither, so what counts is that
  // the connection closed before the handshake was complete.
  const Case cases[] = {
      {"error 326",
       [](Peer& p) {
         p.version_exchange(176);
         p.read_message();
         p.send(Peer::err_msg(176, -1, 326, "Unable to connect as the client id is in use."));
       },
       ConnectFailure::ClientIdInUse},
      {"a refusal worded without its code",
       [](Peer& p) {
         p.version_exchange(176);
         p.read_message();
         p.send(Peer::err_msg(176, -1, 501, "client id already in use"));
       },
       ConnectFailure::ClientIdInUse},
      {"closed before the next valid id",
       [](Peer& p) {
         p.version_exchange(176);
         p.read_message();
       },
       ConnectFailure::ClosedDuringHandshake},
      {"another error, then closed", [](Peer& p) {
         p.version_exchange(176);
         p.read_message();
         p.send(Peer::err_msg(176, -1, 502, "Couldn't connect to TWS"));
       },
       ConnectFailure::ClosedDuringHandshake},
      {"server too old", [](Peer& p) { p.version_exchange(99); }, ConnectFailure::Other},
      {"nothing listening", nullptr, ConnectFailure::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Optional, because the case without a script must have no server at all.
    std::optional<ScriptedServer> server;
    std::uint16_t port = 0;
    asio::io_context ctx;
    // Lives until the end of the pass, which keeps the port reserved while the client tries to
    // connect to it.
    asio::ip::tcp::socket bound(ctx);
    if (c.script) {
      server.emplace(std::vector<ScriptedServer::Script>{c.script});
      port = server->port();
    } else {
      bound.open(asio::ip::tcp::v4());
      bound.bind({asio::ip::address_v4::loopback(), 0});
      port = bound.local_endpoint().port();
    }
    const auto [kind, text] = failure_of(rt, port, quick_limits());
    // A connection that succeeded by mistake would return Other with an empty text and pass the
    // check of the kind in the last two cases.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(kind, c.kind) << text;
  }
}

TEST_F(TwsClientTest, AnUnansweredHandshakeFailsAtItsLimit) {
  // The connection is accepted and the offer read; nothing is ever answered.
  ScriptedServer server({[](Peer& p) {
    p.read_exact(4);
    p.read_message();
    // Holds the connection open until the client gives up. If the script returned here, the client
    // would see a close and report ClosedDuringHandshake instead of a timeout.
    p.wait_eof();
  }});
  const auto [kind, text] = failure_of(rt, server.port(), quick_limits());
  EXPECT_EQ(kind, ConnectFailure::HandshakeTimeout);
  EXPECT_EQ(text, "TWS/Gateway at 127.0.0.1:" + std::to_string(server.port()) +
                      " accepted the connection but did not answer the API handshake within "
                      "0.2 s (is an 'Accept incoming connection' dialog open in TWS?)");
}

TEST_F(TwsClientTest, KeepAliveIsOnWithTheConfiguredTimes) {
  // The server serves one connection at a time: each lasts until the client closes it.
  const auto script = [](Peer& p) {
    p.accept();
    p.wait_eof();
  };
  // One script for each of the two connections, served in turn.
  ScriptedServer server({script, script});
  ConnectOptions options;
  // Connects without options, so the values below are the defaults. A silent peer is given up
  // after about 15 + 6 * 5 = 45 seconds.
  auto client =
      value_or_throw(run(rt, Client::connect(rt.executor(), "127.0.0.1", server.port(), 1100)));
  const KeepAlive k = client->keep_alive();
  EXPECT_TRUE(k.enabled);
  EXPECT_EQ(k.idle_s, 15);
  EXPECT_EQ(k.interval_s, 5);
  EXPECT_EQ(k.probes, 6);
  // Has to come before the second connect: the first script waits for this close, and the second
  // connection is not served until it has returned.
  client->disconnect();
  options.keepalive_idle = 7s;
  options.keepalive_interval = 3s;
  options.keepalive_probes = 4;
  auto other = value_or_throw(
      run(rt, Client::connect(rt.executor(), "127.0.0.1", server.port(), 1101, options)));
  const KeepAlive o = other->keep_alive();
  EXPECT_EQ(o.idle_s, 7);
  EXPECT_EQ(o.interval_s, 3);
  EXPECT_EQ(o.probes, 4);
  other->disconnect();
}

// How a connection that was up ends without the client closing it, and the reason it keeps.
TEST_F(TwsClientTest, ADeadOrDroppedConnectionClosesWithItsReason) {
  struct Case {
    const char* label;
    ScriptedServer::Script script;
    const char* reason;
    const char* log_line;
  };
  // Answers `answered` heartbeats, then goes on reading without a word until the client closes.
  const auto heartbeat_then_silence = [](int answered) {
    // Captures the count by value, because the parameter is gone by the time the server runs the
    // script.
    return [answered](Peer& p) {
      p.accept();
      for (int n = 0; n < answered;) {
        const Fields request = p.read_message();
        // Any other request means the client did something this case does not expect, so the
        // script gives up at once instead of answering it.
        if (request != Fields{"49", "1"}) throw std::runtime_error("not a heartbeat");
        p.send({"49", "1", "1700000000"});
        ++n;
      }
      // Goes round until the close is seen. Leaving earlier would end the script and drop the
      // connection, and the reason would become "closed by the broker".
      while (!p.wait_eof()) {
      }
    };
  };
  const Case cases[] = {
      {"heartbeats answered, then none", heartbeat_then_silence(3),
       "no answer to the heartbeat within 0.15 s",
       "WARN depthscope::tws: TWS/Gateway did not answer the heartbeat within 0.15 s; closing "
       "the connection"},
      {"socket port reset",
       [](Peer& p) {
         p.accept();
         p.send(Peer::err_msg(176, -1, 1300,
                              "TWS socket port has been reset and this connection is being "
                              "dropped. Please reconnect on the new port - 7497"));
         // The server does not close by itself after the 1300, so the close and its reason must
         // come from the client reacting to the message.
         p.wait_eof();
       },
       "the broker reset its API socket port (1300)",
       "WARN depthscope::tws: TWS/Gateway dropped the connection (1300): TWS socket port has "
       "been reset"},
      {"closed by the broker", [](Peer& p) { p.accept(); }, "closed by the broker",
       "WARN depthscope::tws: TWS connection closed by the broker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A capture for each case, so that a line logged by an earlier case cannot satisfy this one.
    log::Capture lines;
    ScriptedServer server({c.script});
    auto client = value_or_throw(
        run(rt, Client::connect(rt.executor(), "127.0.0.1", server.port(), 1100, quick_limits())));
    // Returns once the connection has ended, without any call to disconnect. State, reason and log
    // line are then read with no further waiting, so they must be in place by that time.
    run(rt, client->wait_closed());
    EXPECT_FALSE(client->is_connected());
    EXPECT_EQ(client->close_reason(), c.reason);
    EXPECT_TRUE(lines.contains(c.log_line));
  }
}

TEST_F(TwsClientTest, ErrorTextFromTheNetworkIsMadePrintable) {
  ScriptedServer server({[](Peer& p) {
    p.version_exchange(176);
    p.read_message();
    p.send(Peer::err_msg(176, -1, 326, "in use\x1b[2J"));
  }});
  // The escape byte 0x1b comes out as the four characters \x1b, while the printable "[2J" after it
  // is kept.
  EXPECT_EQ(connect_error(rt, server.port()), "TWS error 326: in use\\x1b[2J");
}

// ---- Requests and routing ----

TEST_F(TwsClientTest, InterleavedAnswersReachTheirOwnStreams) {
  Mailbox<Fields> requests;
  std::promise<void> finish;
  auto finished = finish.get_future();
  ScriptedServer server({[&](Peer& p) {
    p.accept();
    // Reads the three requests before answering any, so that the three streams are open together
    // and their answers can be mixed.
    const Fields a = p.read_message();
    const Fields b = p.read_message();
    const Fields t = p.read_message();
    requests.put(a);
    requests.put(b);
    requests.put(t);
    // The id sits in a different place by request type: third in a depth request, after type and
    // version, but second in a tick-by-tick request, which carries no version.
    const int ia = std::stoi(a[2]), ib = std::stoi(b[2]), it = std::stoi(t[1]);
    p.send(depth_row(ia, 0, "NSDQ", 1, "10.5", "300"));
    p.send(depth_row(ib, 0, "ARCA", 0, "20.5", "100"));
    p.send({"99", std::to_string(it), "2", "1700000000", "20.4", "5", "0", "ARCA", ""});
    // An error message for a known id goes into that request's stream. 2152 arrives as a Notice,
    // 354 as a TwsError, and neither ends its stream: both a and b receive another row afterwards.
    p.send(Peer::err_msg(176, ib, 2152, "Exchanges - Depth: ARCA"));
    p.send(Peer::err_msg(176, ia, 354, "Requested market data is not subscribed."));
    p.send(Peer::err_msg(176, 999, 300, "Can't find EId with tickerId:999"));  // unknown id
    p.send(Peer::err_msg(176, -1, 1100, "Connectivity between IB and TWS has been lost."));
    // Message 12 is a depth row without a market maker, so stream a holds two kinds of row and the
    // test asks for each by its type.
    p.send({"12", "1", std::to_string(ia), "1", "1", "1", "10.4", "200"});
    p.send(depth_row(ib, 1, "BATS", 0, "20.6", "50"));
    finished.wait_for(kDeadline);
  }});
  auto client = connect(rt, server.port());
  auto a = value_or_throw(run(rt, client->market_depth(stock("AAA"), 10, true)));
  auto b = value_or_throw(run(rt, client->market_depth(stock("BBB"), 5, false)));
  auto t = value_or_throw(run(rt, client->tick_by_tick(stock("BBB"), "AllLast", 0, false)));
  EXPECT_NE(a.request_id(), b.request_id());
  EXPECT_NE(b.request_id(), t.request_id());

  const Fields ra = *requests.take();
  // After type, version and id come the contract's fields, then the number of rows, the SMART flag
  // and an empty options field.
  EXPECT_EQ(ra, concat(concat({"10", "5", std::to_string(a.request_id())}, stock_block("AAA")),
                       {"10", "1", ""}));
  const Fields rb = *requests.take();
  // Three header fields come first, and the symbol is the second field of the contract block:
  // index 3 + 1.
  EXPECT_EQ(rb[3 + 1], "BBB");
  EXPECT_EQ(rb[rb.size() - 2], "0");  // not SMART
  const Fields rt_ = *requests.take();
  EXPECT_EQ(rt_, concat(concat({"97", std::to_string(t.request_id())}, stock_block("BBB")),
                        {"AllLast", "0", "0"}));

  // The items are taken in the order they were sent to this id, so a row of stream b or t that
  // strayed in here would fail the type or the market maker.
  auto a1 = next_as<MarketDepthL2>(rt, a);
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->market_maker, "NSDQ");
  EXPECT_EQ(a1->side, 1);
  EXPECT_EQ(a1->size, 300.0);
  EXPECT_TRUE(a1->smart_depth);
  auto a2 = next_as<TwsError>(rt, a);
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->code, 354);
  EXPECT_EQ(a2->text(), "TWS error 354: Requested market data is not subscribed.");
  // The row sent after error 354 still arrives: the error was an item of the stream, not its end.
  auto a3 = next_as<MarketDepth>(rt, a);
  ASSERT_TRUE(a3);
  EXPECT_EQ(a3->price, 10.4);

  auto b1 = next_as<MarketDepthL2>(rt, b);
  ASSERT_TRUE(b1);
  EXPECT_EQ(b1->market_maker, "ARCA");
  auto b2 = next_as<Notice>(rt, b);
  ASSERT_TRUE(b2);
  EXPECT_EQ(b2->code, 2152);
  auto b3 = next_as<MarketDepthL2>(rt, b);
  ASSERT_TRUE(b3);
  EXPECT_EQ(b3->market_maker, "BATS");

  auto t1 = next_as<TickByTickTrade>(rt, t);
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->time, 1700000000);
  EXPECT_EQ(t1->exchange, "ARCA");

  // An error with id -1 belongs to no request. It is logged and leaves both the streams and the
  // connection alone, even when the text speaks of lost connectivity.
  EXPECT_TRUE(capture.wait_for(
      "DEBUG depthscope::tws: TWS message 1100 (id -1): Connectivity between IB and TWS has been "
      "lost.",
      kDeadline));
  EXPECT_TRUE(client->is_connected());
  finish.set_value();
}

TEST_F(TwsClientTest, MarketDataTicksAndContractDetails) {
  std::promise<void> finish;
  auto finished = finish.get_future();
  ScriptedServer server({[&](Peer& p) {
    p.accept();
    const Fields md = p.read_message();
    // The id is taken from the request itself, so this compares the other fields: contract, the
    // "233" tick list and the two flags sent as "0".
    EXPECT_EQ(md,
              concat(concat({"1", "11", md[2]}, stock_block("AAPL")), {"0", "233", "0", "0", ""}));
    const std::string id = md[2];
    // Message 58 tells the market data type and arrives as OtherMarketData. The three after it
    // give a size, a string and a price, in the order the test reads them.
    p.send({"58", "1", id, "1"});
    p.send({"2", "6", id, "8", "5000"});
    p.send({"46", "6", id, "48", "187.5;100;1700000000;5000;187.2;true"});
    p.send({"1", "6", id, "4", "187.5", "100", "0"});

    // Two matching contracts, then the end; an unknown symbol fails with its error.
    const Fields cd = p.read_message();
    EXPECT_EQ(cd, concat(concat({"9", "8", cd[2]}, stock_block("AAPL")), {"0", "", "", ""}));
    // Fields are told apart by position alone, so the empty ones must stay. The test reads back
    // the long name (index 19), the industry (22), the category (23) and the stock type "COMMON".
    Fields entry{
        "10",        cd[2],        "AAPL", "STK",       "",       "0",    "",           "SMART",
        "USD",       "AAPL",       "NMS",  "NMS",       "265598", "0.01", "",           "",
        "",          "1",          "0",    "APPLE INC", "NASDAQ", "",     "Technology", "Computers",
        "Computers", "US/Eastern", "",     "",          "",       "",     "0",          "1",
        "",          "",           "",     "",          "COMMON", "1",    "1",          "100"};
    p.send(entry);
    // The second match differs in the long name only, which lets the test see that both were kept,
    // in order.
    entry[19] = "APPLE INC (second)";
    p.send(entry);
    // Message 52 ends the list; contract_details returns its entries once this has arrived.
    p.send({"52", "1", cd[2]});
    const Fields unknown = p.read_message();
    // For a one-shot request an error is the final answer: the call fails with this text and does
    // not wait for a 52.
    p.send(Peer::err_msg(176, std::stoi(unknown[2]), 200,
                         "No security definition has been found for the request"));
    finished.wait_for(kDeadline);
  }});
  auto client = connect(rt, server.port());
  auto md = value_or_throw(run(rt, client->market_data(stock("AAPL"), "233", false, false)));
  EXPECT_TRUE(next_as<OtherMarketData>(rt, md));
  auto volume = next_as<TickSize>(rt, md);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->tick_type, 8);
  EXPECT_EQ(volume->size, 5000.0);
  auto rtvol = next_as<TickString>(rt, md);
  ASSERT_TRUE(rtvol);
  EXPECT_EQ(rtvol->value, "187.5;100;1700000000;5000;187.2;true");
  EXPECT_TRUE(next_as<TickPrice>(rt, md));

  auto details = value_or_throw(run(rt, client->contract_details(stock("AAPL"))));
  // Stops here on a wrong count, because both entries are indexed below.
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].long_name, "APPLE INC");
  EXPECT_EQ(details[0].industry, "Technology");
  EXPECT_EQ(details[0].category, "Computers");
  EXPECT_EQ(details[0].stock_type, "COMMON");
  EXPECT_EQ(details[1].long_name, "APPLE INC (second)");

  EXPECT_EQ(error_of(run(rt, client->contract_details(stock("NOPE")))),
            "TWS error 200: No security definition has been found for the request");
  finish.set_value();
}

TEST_F(TwsClientTest, ContractDetailsKeepAtMostAThousandEntries) {
  std::promise<void> finish;
  auto finished = finish.get_future();
  ScriptedServer server({[&](Peer& p) {
    p.accept();
    const std::string id = p.read_message()[2];
    Fields entry{"10",   id,    "X", "STK",  "", "0", "",       "SMART", "USD", "X",
                 "NMS",  "NMS", "1", "0.01", "", "",  "",       "1",     "0",   "X INC",
                 "NYSE", "",    "",  "",     "", "",  "",       "",      "",    "",
                 "0",    "1",   "",  "",     "", "",  "COMMON", "1",     "1",   "100"};
    // Five more than are kept. The surplus must be read and dropped without failing the request,
    // which the end message then completes with 1000 entries.
    for (int i = 0; i < 1005; ++i) p.send(entry);
    p.send({"52", "1", id});
    finished.wait_for(kDeadline);
  }});
  auto client = connect(rt, server.port());
  EXPECT_EQ(value_or_throw(run(rt, client->contract_details(stock("X")))).size(), 1000u);
  finish.set_value();
}

// ---- Cancels and the end of streams ----

TEST_F(TwsClientTest, ReleasingASubscriptionCancelsItAndDropsItsLateAnswers) {
  Mailbox<Fields> received;
  std::promise<void> go;
  auto going = go.get_future();
  std::promise<void> finish;
  auto finished = finish.get_future();
  ScriptedServer server({[&](Peer& p) {
    p.accept();
    // The order is fixed by the test: depth, trades, market data, and last the depth request that
    // stays open.
    Fields requests[4];
    for (auto& r : requests) {
      r = p.read_message();
      received.put(r);
    }
    for (int i = 0; i < 3; ++i) received.put(p.read_message());  // the cancels
    // By now the cancels have been read. This also waits until the test has checked them before
    // the late rows go out.
    going.wait_for(kDeadline);
    // Late rows for the released depth request, then one for the one still open.
    const std::string released = requests[0][2];
    const int open = std::stoi(requests[3][2]);
    // Sent ahead of the row for the open request. When that one has been received, the late row
    // has already been handled.
    p.send(depth_row(std::stoi(released), 0, "LATE", 1, "1", "1"));
    p.send(depth_row(open, 0, "KEPT", 1, "2", "2"));
    finished.wait_for(kDeadline);
  }});
  auto client = connect(rt, server.port());
  auto depth = value_or_throw(run(rt, client->market_depth(stock("AAA"), 10, true)));
  auto trades = value_or_throw(run(rt, client->tick_by_tick(stock("AAA"), "AllLast", 0, false)));
  auto md = value_or_throw(run(rt, client->market_data(stock("AAA"), "233", false, false)));
  auto open = value_or_throw(run(rt, client->market_depth(stock("BBB"), 10, false)));
  // Waits until the four requests have been read, so that the mailbox holds nothing but cancels
  // from here on.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(received.take());

  const int depth_id = depth.request_id();
  depth.release();
  // A released subscription still knows its id.
  EXPECT_EQ(depth.request_id(), depth_id);
  { auto gone = std::move(trades); }  // destruction releases too
  Subscription<MarketDataItem> replaced;
  md = std::move(replaced);  // so does assigning over it

  // The last field repeats the SMART flag the depth request was made with.
  EXPECT_EQ(*received.take(), (Fields{"11", "1", std::to_string(depth_id), "1"}));
  const Fields second = *received.take();
  const Fields third = *received.take();
  // Cancels arrive in the order of the releases: 98 stops the tick-by-tick stream and 2 the market
  // data. Only the shape of the latter is compared, as its id is taken from the message itself.
  EXPECT_EQ(second[0], "98");
  EXPECT_EQ(third, (Fields{"2", "1", third[2]}));
  go.set_value();

  auto kept = next_as<MarketDepthL2>(rt, open);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->market_maker, "KEPT");
  // Asked with no waiting time, the released stream is already Closed, and the late row is not
  // handed out.
  EXPECT_EQ(next_of(rt, depth, 0ms).status, RecvStatus::Closed);
  finish.set_value();
}

TEST_F(TwsClientTest, DisconnectEndsStreamsAfterTheirQueuedItemsAndFailsPendingRequests) {
  Mailbox<bool> client_closed;
  ScriptedServer server({[&](Peer& p) {
    p.accept();
    const Fields depth = p.read_message();
    const Fields marker = p.read_message();
    // Reading this before sending any row means that, when the marker's row arrives, the details
    // request is on the wire and waiting for its answer.
    p.read_message();  // contract details: never answered
    for (int i = 0; i < 3; ++i) p.send(depth_row(std::stoi(depth[2]), i, "M", 1, "1", "1"));
    p.send(depth_row(std::stoi(marker[2]), 0, "MARK", 1, "1", "1"));
    client_closed.put(p.wait_eof());
  }});
  auto client = connect(rt, server.port());
  auto depth = value_or_throw(run(rt, client->market_depth(stock("AAA"), 10, true)));
  auto marker = value_or_throw(run(rt, client->market_depth(stock("BBB"), 10, true)));
  // Started in the background, because the answer does not come: waiting for it here would block
  // before disconnect is reached.
  auto details = asio::co_spawn(asio::make_strand(rt.executor()),
                                client->contract_details(stock("AAA")), asio::use_future);
  // Messages are routed in order: once the marker's row is here, the three rows are queued.
  ASSERT_TRUE(next_as<MarketDepthL2>(rt, marker));
  client->disconnect();
  client->disconnect();  // idempotent
  EXPECT_FALSE(client->is_connected());

  // Rows queued before the disconnect are still handed out, in order, and the stream ends after
  // them.
  for (int i = 0; i < 3; ++i) {
    auto row = next_as<MarketDepthL2>(rt, depth);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->position, i);
  }
  EXPECT_TRUE(ends(rt, depth));
  EXPECT_TRUE(ends(rt, marker));
  // Checked first, so that get() below cannot block for good if the pending request was forgotten.
  ASSERT_EQ(details.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(error_of(details.get()),
            "the connection to TWS/Gateway closed before the contract details arrived");
  EXPECT_EQ(client_closed.take(), true);

  // A request made after the close fails at once with its own text, different from that of the one
  // that was pending.
  EXPECT_EQ(error_of(run(rt, client->market_depth(stock("AAA"), 10, false))),
            "not connected to TWS/Gateway (the connection is closed)");
  EXPECT_FALSE(run(rt, client->contract_details(stock("AAA"))));
}

TEST_F(TwsClientTest, ReleasingTheLastClientReferenceClosesTheConnection) {
  Mailbox<bool> request_read;
  Mailbox<bool> client_closed;
  ScriptedServer server({[&](Peer& p) {
    p.accept();
    p.read_message();
    request_read.put(true);
    client_closed.put(p.wait_eof());
  }});
  auto client = connect(rt, server.port());
  auto depth = value_or_throw(run(rt, client->market_depth(stock("AAA"), 10, true)));
  // The request is written after market_depth returns; the release comes once it is on the
  // wire, or the script would meet the close in the middle of reading it.
  ASSERT_EQ(request_read.take(), true);
  // The subscription is still alive here, so it must not be what keeps the connection open.
  client.reset();
  EXPECT_EQ(client_closed.take(), true);
  EXPECT_TRUE(ends(rt, depth));
  depth.release();  // after the connection is gone: nothing to send, no crash
}

TEST_F(TwsClientTest, ConnectionFaultsCloseTheConnectionWithALogLine) {
  struct Case {
    const char* label;
    Fields before;    // sent as a message first (empty: none)
    std::string raw;  // then these bytes (empty: the server closes)
    const char* line;
  };
  // The length 0x01000001 is 16777217, one above the limit of 2^24. The string is built with its
  // size because the bytes contain zeros, which would end it early.
  const Case cases[] = {
      {"broker closes", {}, "", " WARN depthscope::tws: TWS connection closed by the broker"},
      {"over-long frame",
       {},
       std::string("\x01\x00\x00\x01", 4),
       "ERROR depthscope::tws: TWS message of invalid length 16777217 (limit 16777216); closing "
       "the connection"},
      {"undecodable row",
       {"13", "1", "ID", "0", "M", "0", "1", "not-a-price", "1", "1"},
       "",
       "ERROR depthscope::tws: Undecodable TWS message (message 13: field 7 (price): not a number "
       "\"not-a-price\"); closing the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::promise<void> finish;
    auto finished = finish.get_future();
    ScriptedServer server({[&](Peer& p) {
      p.accept();
      const Fields depth = p.read_message();
      // A good row goes ahead of the fault. It has to be delivered although the connection is
      // closed right after it.
      p.send(depth_row(std::stoi(depth[2]), 0, "FIRST", 1, "1", "1"));
      if (!c.before.empty()) {
        Fields f = c.before;
        // Replaces the "ID" of the table with the real request id, so that the row is refused for
        // its price and nothing else.
        f[2] = depth[2];
        p.send(f);
      }
      if (!c.raw.empty()) p.send_raw(c.raw);
      // With nothing to send, the script returns and so closes the connection itself. In the other
      // cases it stays, which leaves the closing to the client.
      if (!c.before.empty() || !c.raw.empty()) finished.wait_for(kDeadline);
    }});
    auto client = connect(rt, server.port());
    auto depth = value_or_throw(run(rt, client->market_depth(stock("AAA"), 10, true)));
    auto first = next_as<MarketDepthL2>(rt, depth);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->market_maker, "FIRST");
    // The stream ends after its one good row; the row with the bad price is not delivered in any
    // form.
    EXPECT_TRUE(ends(rt, depth));
    EXPECT_TRUE(capture.wait_for(c.line, kDeadline));
    EXPECT_FALSE(client->is_connected());
    finish.set_value();
  }
}

TEST_F(TwsClientTest, RequestsAnOldServerCannotServeFailBeforeAnythingIsSent) {
  Mailbox<Fields> received;
  std::promise<void> finish;
  auto finished = finish.get_future();
  ScriptedServer server({[&](Peer& p) {
    // 139 lies inside the accepted 100..176, so the handshake succeeds, but below the 140 for
    // tick-by-tick data and the 146 for SMART depth.
    p.accept(139);
    received.put(p.read_message());
    finished.wait_for(kDeadline);
  }});
  auto client = connect(rt, server.port());
  EXPECT_EQ(client->server_version(), 139);
  EXPECT_EQ(error_of(run(rt, client->market_depth(stock("AAA"), 10, true))),
            "the TWS/Gateway server version 139 is too old for SMART depth (needs 146)");
  EXPECT_EQ(error_of(run(rt, client->tick_by_tick(stock("AAA"), "AllLast", 0, false))),
            "the TWS/Gateway server version 139 is too old for tick-by-tick data (needs 140)");
  // The first thing the server receives is the plain depth request, in its old layout.
  auto depth = value_or_throw(run(rt, client->market_depth(stock("AAA"), 10, false)));
  // The old layout has a shorter contract block and no SMART flag between the number of rows and
  // the options. Had a refused request been sent, it would have been received here instead.
  EXPECT_EQ(*received.take(), concat(concat({"10", "5", std::to_string(depth.request_id())},
                                            stock_block("AAA", false)),
                                     {"10", ""}));
  finish.set_value();
}

// ---- Back-pressure and threads ----

TEST_F(TwsClientTest, AFullStreamHoldsTheReaderBackWithoutLosingItems) {
  // Three times what a stream holds, so the reader has to wait for the consumer on the way.
  constexpr int kRows = static_cast<int>(kStreamCapacity) * 3;
  std::promise<void> finish;
  auto finished = finish.get_future();
  ScriptedServer server({[&](Peer& p) {
    p.accept();
    const int id = std::stoi(p.read_message()[2]);
    for (int i = 0; i < kRows; ++i) p.send(depth_row(id, i, "M", 1, "1", "1"));
    finished.wait_for(kDeadline);
  }});
  auto client = connect(rt, server.port());
  auto depth = value_or_throw(run(rt, client->market_depth(stock("AAA"), 10, true)));
  for (int i = 0; i < kRows; ++i) {
    auto row = next_as<MarketDepthL2>(rt, depth);
    ASSERT_TRUE(row);
    // Comparing the position with the count catches a row that was lost, doubled or out of order.
    ASSERT_EQ(row->position, i);
  }
  finish.set_value();
}

// What the callers of RequestsFromSeveralThreads... saw.
struct Tally {
  std::atomic<int> good{0};  // answers that named the caller's own request id
  // Guards `ids`, which the callers fill from several threads; `good` needs no lock as it is
  // atomic.
  std::mutex mutex;
  std::set<int> ids;
};

// One caller: a depth or tick-by-tick request, then its first answer, which must name its id.
asio::awaitable<void> request_and_check(std::shared_ptr<Client> client, int n, Tally& tally) {
  // The client is held by value, so it lives as long as the coroutine. The tally is a reference:
  // it has to outlast the caller, which the test ensures by waiting for every future.
  std::string got;
  int id = 0;
  if (n % 2 == 0) {
    // The subscription lives in this block only. Leaving it releases the stream, so the cancel is
    // due before the caller is counted.
    auto sub = value_or_throw(co_await client->market_depth(stock("AAA"), 10, true));
    id = sub.request_id();
    auto item = co_await sub.next();
    if (item && std::holds_alternative<MarketDepthL2>(*item)) {
      got = std::get<MarketDepthL2>(*item).market_maker;
    }
  } else {
    auto sub = value_or_throw(co_await client->tick_by_tick(stock("AAA"), "AllLast", 0, false));
    id = sub.request_id();
    auto item = co_await sub.next();
    if (item && std::holds_alternative<TickByTickTrade>(*item)) {
      got = std::get<TickByTickTrade>(*item).exchange;
    }
  }
  {
    // The lock has its own scope, with no co_await inside, so no caller is suspended while holding
    // it.
    std::lock_guard lock(tally.mutex);
    tally.ids.insert(id);
  }
  // The server writes the request's id where the market maker or exchange belongs, so a match
  // proves the answer came to the right caller. With no answer, or one of the wrong type, `got`
  // stays empty and does not count.
  if (got == std::to_string(id)) ++tally.good;
}

TEST_F(TwsClientTest, RequestsFromSeveralThreadsGetDistinctIdsAndTheirOwnAnswers) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  constexpr int kTotal = kThreads * kPerThread;
  // The callers run on a pool of their own, apart from the fixture's runtime on which the client
  // was connected, so requests come in from four other threads.
  runtime::IoRuntime pool{kThreads};
  std::promise<void> finish;
  auto finished = finish.get_future();
  ScriptedServer server({[&](Peer& p) {
    p.accept();
    // Each request is answered at once with a row that names its own id; the cancels sent as
    // the callers finish are skipped.
    for (int answered = 0; answered < kTotal;) {
      const Fields r = p.read_message();
      const std::string& id = r[0] == "97" ? r[1] : r[2];
      if (r[0] == "10") {
        // The id goes out twice: as the number that routes the row and as the market maker the
        // caller compares.
        p.send(depth_row(std::stoi(id), 0, id.c_str(), 1, "1", "1"));
        ++answered;
      }
      if (r[0] == "97") {
        // The trade carries the id in the exchange field for the same purpose.
        p.send({"99", id, "2", "1", "1", "1", "0", id, ""});
        ++answered;
      }
    }
    finished.wait_for(kDeadline);
  }});
  auto client = connect(rt, server.port());

  Tally tally;
  std::vector<std::future<void>> done;
  for (int n = 0; n < kTotal; ++n) {
    // Even numbers ask for depth and odd ones for trades, which makes 50 of each in flight through
    // one client.
    done.push_back(
        asio::co_spawn(pool.executor(), request_and_check(client, n, tally), asio::use_future));
  }
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
    // Rethrows whatever the caller threw, such as a refused request, which would otherwise pass
    // unseen.
    f.get();
  }
  EXPECT_EQ(tally.good.load(), kTotal);
  // A repeated id would appear once in the set and make it smaller than 100.
  EXPECT_EQ(tally.ids.size(), static_cast<std::size_t>(kTotal));
  finish.set_value();
}

}  // namespace
}  // namespace depthscope::tws
