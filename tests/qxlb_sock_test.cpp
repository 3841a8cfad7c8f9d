#include "qxlb_sock.h"

#include <apr_errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qx_agent.h"
#include "support/agent_fixture.h"
#include "support/apr_pool.h"
#include "support/collector_transport.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;
using qxtest::PeerStream;

namespace {

// An agent-side APR socket connected to a loopback peer that the test drives.
struct LoopbackPair {
  qxtest::TestPool pool;
  std::unique_ptr<qxtest::PeerListener> listener = qxtest::listenTcp();
  apr_socket_t* client = nullptr;
  std::unique_ptr<PeerStream> peer;

  LoopbackPair() {
    char err[256] = "";
    client = qxlb_create_client_con("127.0.0.1", listener->port(), err, sizeof err, pool);
    EXPECT_NE(client, nullptr) << err;
    peer = listener->accept(qxtest::kWait);
    EXPECT_NE(peer, nullptr);
  }
  void setTimeout(std::chrono::milliseconds t) { apr_socket_timeout_set(client, apr_interval_time_t(t.count()) * 1000); }
  // Sends the pieces with a pause between them, so each tends to arrive as a receive of its own.
  std::thread sendPieces(std::vector<std::string> pieces, bool closeAfter) {
    return std::thread([this, pieces = std::move(pieces), closeAfter] {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(30ms);
        peer->send(pieces[i]);
      }
      if (closeAfter) peer->shutdown();
    });
  }
  // Everything the peer receives until `count` bytes have come or it waited a second without any.
  std::string peerReceives(std::size_t count) {
    std::string got;
    char buf[65536];
    while (got.size() < count) {
      long n = peer->receive(buf, sizeof buf, qxtest::kWait);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

std::string aprText(apr_status_t rv) {
  char buf[256];
  apr_strerror(rv, buf, sizeof buf);
  return buf;
}

}  // namespace

TEST(SockReadLine, SplitsTailsFullBuffersAndEarlyClose) {
  struct Case {
    const char* name;
    std::string tail;
    std::vector<std::string> pieces;
    bool closeAfter;
    int bufSize;
    int rc;
    std::string buffer;
  };
  const std::vector<Case> cases = {
      {"split over two receives", "", {"abc", "de\nfg"}, false, 64, 8, "abcde\nfg"},
      {"carried tail first", "ab", {"c\n"}, false, 64, 4, "abc\n"},
      {"tail holding its newline needs no receive", "ab\ncd", {}, false, 64, 5, "ab\ncd"},
      {"NUL byte before the newline", "", {std::string("a\0b\n", 4)}, false, 64, 4, std::string("a\0b\n", 4)},
      {"buffer full without newline", "", {"abcdefgh"}, false, 5, -1, "abcd"},
      {"tail alone fills the buffer", "abcdef", {}, false, 5, -1, "abcd"},
      {"peer closes before the newline", "", {"abc"}, true, 64, -2, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair;
    pair.setTimeout(qxtest::kWait);  // a wrong wait fails the case instead of hanging it
    std::thread peer = pair.sendPieces(c.pieces, c.closeAfter);
    if (c.closeAfter) peer.join();
    std::string tailStore = c.tail;
    char* tail = tailStore.data();
    int tailLen = static_cast<int>(c.tail.size());
    std::vector<char> buf(static_cast<std::size_t>(c.bufSize) + 8, 'Z');
    char err[256] = "";
    int rc = qxlb_read_line(pair.client, buf.data(), c.bufSize, &tail, &tailLen, err, sizeof err);
    if (peer.joinable()) peer.join();
    EXPECT_EQ(rc, c.rc) << err;
    EXPECT_EQ(std::string(buf.data(), c.buffer.size()), c.buffer);
    EXPECT_EQ(buf[c.buffer.size()], '\0');
    EXPECT_EQ(tailLen, 0);
    EXPECT_EQ(tail[0], '\0');
    if (c.rc == -1)
      EXPECT_EQ(std::string(err),
                "Return Partial Buffer as buffer get full, and still 'New Line' to received, received bytes '4'.");
    if (c.rc == -2) EXPECT_EQ(std::string(err), aprText(APR_EOF) + "rv = 70014");
  }
}

TEST(SockReadLine, BufferOfOneReturnsAtOnceAndReadsNothing) {
  LoopbackPair pair;
  pair.setTimeout(qxtest::kWait);
  pair.peer->send("x\n");
  char buf[1] = {'Z'};
  EXPECT_EQ(qxlb_read_line(pair.client, buf, 1, nullptr, nullptr, nullptr, 0), -1);
  char rest[8];
  EXPECT_EQ(qxlb_read_bytes(pair.client, rest, sizeof rest, nullptr, 0), 2);
  EXPECT_STREQ(rest, "x\n");
}

TEST(SockReadLine, ErrorTextIsCutToItsBuffer) {
  LoopbackPair pair;
  pair.peer->shutdown();
  char err[12];
  memset(err, 'Z', sizeof err);
  char buf[16];
  EXPECT_EQ(qxlb_read_line(pair.client, buf, sizeof buf, nullptr, nullptr, err, 6), -2);
  EXPECT_EQ(std::string(err), aprText(APR_EOF).substr(0, 5));
  EXPECT_EQ(err[6], 'Z');

  LoopbackPair quiet;
  quiet.peer->shutdown();
  memset(err, 'Z', sizeof err);
  EXPECT_EQ(qxlb_read_line(quiet.client, buf, sizeof buf, nullptr, nullptr, err, 0), -2);
  EXPECT_EQ(err[0], 'Z');
}

TEST(SockReadNBytes, WaitsForTheWholeCountHoweverSplit) {
  LoopbackPair pair;
  pair.setTimeout(qxtest::kWait);
  std::string payload;
  for (int i = 0; i < 100; ++i) payload += static_cast<char>('0' + i % 10);
  std::thread peer = pair.sendPieces({payload.substr(0, 7), payload.substr(7, 50), payload.substr(57)}, false);
  char buf[101];
  char err[128] = "";
  EXPECT_EQ(qxlb_read_n_bytes(pair.client, buf, sizeof buf, err, sizeof err), 100) << err;
  peer.join();
  EXPECT_EQ(std::string(buf), payload);

  // Room for nothing: returns 0 and leaves the stream alone.
  pair.peer->send("more");
  EXPECT_EQ(qxlb_read_n_bytes(pair.client, buf, 1, err, sizeof err), 0);
  EXPECT_EQ(qxlb_read_n_bytes(pair.client, buf, 5, err, sizeof err), 4);
  EXPECT_STREQ(buf, "more");
}

TEST(SockReadNBytes, PeerClosingEarlyIsEndOfStream) {
  LoopbackPair pair;
  pair.peer->send("abc");
  pair.peer->shutdown();
  char buf[11];
  char err[128] = "";
  EXPECT_EQ(qxlb_read_n_bytes(pair.client, buf, sizeof buf, err, sizeof err), -2);
  EXPECT_EQ(std::string(err), aprText(APR_EOF));
}

TEST(SockTimeUp, SilentPeerGivesEachReaderItsCode) {
  struct Case {
    const char* name;
    int (*read)(apr_socket_t*, char*, int, char*, int);
    int rc;
  };
  const Case cases[] = {
      {"read_line", [](apr_socket_t* s, char* b, int n, char* e, int el) {
         return qxlb_read_line(s, b, n, nullptr, nullptr, e, el);
       }, -3},
      {"read_n_bytes", qxlb_read_n_bytes, -3},
      {"read_bytes", qxlb_read_bytes, -2},
  };
  LoopbackPair pair;
  pair.setTimeout(250ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[32];
    char err[128] = "";
    EXPECT_EQ(c.read(pair.client, buf, sizeof buf, err, sizeof err), c.rc);
    EXPECT_EQ(std::string(err).rfind(aprText(APR_TIMEUP), 0), 0u) << err;
  }
}

TEST(SockSend, NullSocketFailsWithoutTouchingTheErrorBuffer) {
  char err[8];
  memset(err, 'Z', sizeof err);
  EXPECT_EQ(qxlb_send_n_bytes(nullptr, "abc", 3, err, sizeof err), -2);
  EXPECT_EQ(err[0], 'Z');
  EXPECT_EQ(qxlb_sendto_n_bytes(nullptr, nullptr, "abc", 3), -2);
}

TEST(SockSend, ShortSendsAreContinuedToTheEnd) {
  LoopbackPair pair;
  // Small kernel buffers and an APR timeout (non-blocking underneath) make each send short.
  apr_socket_opt_set(pair.client, APR_SO_SNDBUF, 4096);
  pair.setTimeout(qxtest::kWait);
  std::string big(2 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  std::string got;
  std::thread reader([&] { got = pair.peerReceives(big.size()); });
  char err[128] = "";
  EXPECT_EQ(qxlb_send_n_bytes(pair.client, big.data(), static_cast<int>(big.size()), err, sizeof err),
            static_cast<int>(big.size()))
      << err;
  reader.join();
  EXPECT_TRUE(got == big) << "received " << got.size() << " bytes";
}

TEST(SockSend, ClosedPeerIsAFailureNotASignal) {
  LoopbackPair pair;
  pair.peer.reset();  // closed by the peer; later writes meet a reset connection
  pair.listener.reset();
  char err[128] = "";
  int rc = 0;
  for (int i = 0; i < 200 && rc >= 0; ++i) {
    rc = qxlb_send_n_bytes(pair.client, "0123456789", 10, err, sizeof err);
    if (rc >= 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(rc, -2);
  EXPECT_STRNE(err, "");
  // The signal mask of the thread is as it was.
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

TEST(SockDatagram, SendToReturnsZeroAndTheReceiverSeesTheSender) {
  qxtest::TestPool pool;
  auto boundUdp = [&](apr_sockaddr_t** addr) {
    apr_socket_t* s = nullptr;
    EXPECT_EQ(apr_sockaddr_info_get(addr, "127.0.0.1", APR_INET, 0, 0, pool), APR_SUCCESS);
    EXPECT_EQ(apr_socket_create(&s, APR_INET, SOCK_DGRAM, APR_PROTO_UDP, pool), APR_SUCCESS);
    EXPECT_EQ(apr_socket_bind(s, *addr), APR_SUCCESS);
    apr_socket_timeout_set(s, 2 * APR_USEC_PER_SEC);
    return s;
  };
  apr_sockaddr_t* rxAddr = nullptr;
  apr_sockaddr_t* txAddr = nullptr;
  apr_socket_t* rx = boundUdp(&rxAddr);
  apr_socket_t* tx = boundUdp(&txAddr);
  apr_sockaddr_t* rxBound = nullptr;
  apr_socket_addr_get(&rxBound, APR_LOCAL, rx);
  EXPECT_EQ(qxlb_sendto_n_bytes(tx, rxBound, "datagram", 8), 0);

  apr_sockaddr_t* from = nullptr;
  apr_sockaddr_info_get(&from, "0.0.0.0", APR_INET, 0, 0, pool);
  char buf[64];
  EXPECT_EQ(qxlb_receive_bytes(from, rx, buf, sizeof buf, nullptr, 0), 8);
  EXPECT_STREQ(buf, "datagram");
  char ip[32];
  int txPort = 0;
  ASSERT_EQ(get_src_addr(tx, ip, sizeof ip, &txPort), 0);
  EXPECT_EQ(from->port, txPort);
}

TEST(SockAddress, LocalAndRemoteEndsAndBadArguments) {
  LoopbackPair pair;
  char ip[32];
  int port = 0;
  ASSERT_EQ(get_dst_addr(pair.client, ip, sizeof ip, &port), 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(port, pair.listener->port());
  ASSERT_EQ(get_src_addr(pair.client, ip, sizeof ip, &port), 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_GT(port, 0);
  EXPECT_NE(port, pair.listener->port());

  struct Case {
    const char* name;
    apr_socket_t* sock;
    char* buf;
    int len;
    int* port;
    int type;
  };
  const Case cases[] = {
      {"null socket", nullptr, ip, 32, &port, 0},   {"null buffer", pair.client, nullptr, 32, &port, 0},
      {"length 0", pair.client, ip, 0, &port, 0},   {"null port", pair.client, ip, 32, nullptr, 1},
      {"no room for the ip", pair.client, ip, 4, &port, 1}, {"unknown end", pair.client, ip, 32, &port, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_ip_port(c.sock, c.buf, c.len, c.port, c.type), -1);
  }
}

TEST(SockConnect, RefusedPortGivesNullAndAprText) {
  qxtest::TestPool pool;
  char err[256] = "";
  EXPECT_EQ(qxlb_create_client_con("127.0.0.1", qxtest::unusedLoopbackPort(), err, sizeof err, pool), nullptr);
  EXPECT_EQ(std::string(err), aprText(APR_FROM_OS_ERROR(ECONNREFUSED)));
}

TEST(SockConnect, PortIsCutToSixteenBits) {
  LoopbackPair pair;
  char err[256] = "";
  apr_socket_t* s = qxlb_create_client_con("127.0.0.1", pair.listener->port() + 65536, err, sizeof err, pair.pool);
  EXPECT_NE(s, nullptr) << err;
  EXPECT_NE(pair.listener->accept(qxtest::kWait), nullptr);
}

TEST(SockConnect, ProxyConnectionTypeIsRefusedWithoutNetwork) {
  qxtest::StartedAgent agent;
  auto listener = qxtest::listenTcp();
  qxtest::TestPool pool;
  tlqxApplication->QXSys.proxyMode = 1;
  tlqxApplication->QXSys.proxyConType = 1;
  char err[16];
  memset(err, 'Z', sizeof err);
  EXPECT_EQ(qxlb_create_client_con("127.0.0.1", listener->port(), err, sizeof err, pool), nullptr);
  EXPECT_EQ(err[0], 'Z');
  EXPECT_EQ(listener->accept(100ms), nullptr);
  EXPECT_NE(agent.traceText().find("Proxy conntype 1 is not supported."), std::string::npos);

  tlqxApplication->QXSys.proxyConType = 0;
  EXPECT_NE(qxlb_create_client_con("127.0.0.1", listener->port(), err, sizeof err, pool), nullptr);
  EXPECT_NE(listener->accept(qxtest::kWait), nullptr);
}
