// The websocket side of the test collector, driven by a small client written
// here: it builds the upgrade request and the masked frames byte by byte.
#include "support/collector_run.h"
#include "support/collector_transport.h"
#include "support/test_certs.h"
#include "support/test_collector.h"
#include "support/wait_bound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qxtest::ConnKind;
using qxtest::ConnectionRecord;
using qxtest::PeerStream;
using qxtest::TestCollector;
using Messages = std::vector<std::pair<char, std::size_t>>;

namespace {

constexpr const char* kPath = "collector/qx/app/tier/server?tierAttributes=NA&";
// The sample key of the websocket standard and the answer it must get.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
constexpr const char* kWsControlLine = "qx_ctrl_msg_req:appName=app;tierName=tier;pid=42;requestType=1;protoVer=0; \n";
constexpr const char* kWsDataLine = "qx_data_msg_req:appName=app;appID=1;testIdx=7;pid=42;agentName=a\n";

enum : unsigned char { kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA, kFin = 0x80 };

std::string upgradeRequest(const std::string& protocolHeader = "Sec-WebSocket-Protocol: QX_ws\r\n") {
  return std::string("GET ") + kPath +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " + kKey + "\r\nSec-WebSocket-Version: 13\r\n" + protocolHeader + "\r\n";
}

std::string closeCode(unsigned code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

// A client TLS stream on a blocking socket that checks the server's certificate against `trustFile`
// and the name `host` (an address is checked as an address).
class TlsClientStream final : public PeerStream {
 public:
  TlsClientStream(int port, const std::string& trustFile, const std::string& host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};  // no read or write may hang the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx_, trustFile.c_str(), nullptr);
    SSL_CTX_clear_mode(ctx_, SSL_MODE_AUTO_RETRY);  // a session ticket must not make a read block
    ssl_ = SSL_new(ctx_);
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) {
      SSL_set1_host(ssl_, host.c_str());
      SSL_set_tlsext_host_name(ssl_, host.c_str());
    }
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClientStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  bool connected() const { return connected_; }

  long receive(char* buf, std::size_t len, std::chrono::milliseconds timeout) override {
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (ready <= 0) return ready;
    }
    const int n = SSL_read(ssl_, buf, static_cast<int>(len));
    if (n > 0) return n;
    return SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ ? 0 : -1;
  }
  bool send(std::string_view bytes) override {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// The agent's side of a websocket session, over any client stream.
class WsClient {
 public:
  struct Frame {
    int opcode = -1;  // -1: no frame came
    bool fin = false;
    std::string payload;
  };

  explicit WsClient(std::unique_ptr<PeerStream> stream) : stream_(std::move(stream)) {}
  explicit WsClient(int port) : WsClient(qxtest::connectTcp(port)) {}

  // Sends the request and returns the answer's head with its blank line ("" when none came).
  std::string upgrade(const std::string& request = upgradeRequest()) {
    stream_->send(request);
    for (;;) {
      const std::size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = in_.substr(0, end + 4);
        in_.erase(0, end + 4);
        return head;
      }
      if (!fill(in_.size() + 1)) return in_;
    }
  }

  // One frame: `first` holds the FIN bit and the opcode; masked as clients must unless told otherwise.
  void sendFrame(unsigned char first, const std::string& payload, bool masked = true) {
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string frame(1, static_cast<char>(first));
    const std::uint64_t n = payload.size();
    const unsigned char maskBit = masked ? 0x80 : 0;
    if (n < 126) {
      frame += static_cast<char>(maskBit | n);
    } else {
      const int bytes = n <= 0xFFFF ? 2 : 8;
      frame += static_cast<char>(maskBit | (bytes == 2 ? 126 : 127));
      for (int i = bytes - 1; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    if (masked) frame.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    stream_->send(frame);
  }
  void sendMessage(unsigned char opcode, const std::string& payload) { sendFrame(kFin | opcode, payload); }

  Frame readFrame() {
    Frame f;
    if (!fill(2)) return f;
    const unsigned char b0 = in_[0], b1 = in_[1];
    EXPECT_EQ(b1 & 0x80, 0) << "server frames are not masked";
    std::size_t lengthBytes = (b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0;
    if (!fill(2 + lengthBytes)) return f;
    std::uint64_t n = lengthBytes == 0 ? (b1 & 0x7F) : 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) n = n << 8 | static_cast<unsigned char>(in_[2 + i]);
    if (!fill(2 + lengthBytes + n)) return f;
    f.opcode = b0 & 0x0F;
    f.fin = b0 & 0x80;
    f.payload = in_.substr(2 + lengthBytes, n);
    in_.erase(0, 2 + lengthBytes + n);
    return f;
  }

  // True when the server closed the stream (within two seconds) and nothing else came.
  bool endsWithoutMore() {
    char byte;
    return in_.empty() && stream_->receive(&byte, 1, qxtest::kWait) == -1;
  }

 private:
  // Reads until `count` bytes are in; false when the stream ended or two seconds passed first.
  bool fill(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + qxtest::kWait;
    char buf[65536];
    while (in_.size() < count && std::chrono::steady_clock::now() < deadline) {
      const long n = stream_->receive(buf, sizeof buf, 100ms);
      if (n < 0) return false;
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return in_.size() >= count;
  }

  std::unique_ptr<PeerStream> stream_;
  std::string in_;
};

// The only record of a kind, once its websocket session satisfies `done`.
ConnectionRecord sessionWhen(const TestCollector& qxc, ConnKind kind,
                             const std::function<bool(const qxtest::WsSessionInfo&)>& done) {
  ConnectionRecord found;
  qxc.waitUntil(
      [&] {
        auto conns = qxc.connections(kind);
        if (conns.size() != 1 || !conns[0].websocket || !done(*conns[0].websocket)) return false;
        found = conns[0];
        return true;
      },
      qxtest::kWait);
  return found;
}

bool failed(const qxtest::WsSessionInfo& info) { return !info.failure.empty(); }

}  // namespace

TEST(WebsocketTransport, UpgradeIsAnsweredAndRecordedAndRepliesComeAsText) {
  struct Case {
    const char* offered;  // the Sec-WebSocket-Protocol value, "" for none
    bool agreed;
  };
  const Case cases[] = {{"QX_ws", true}, {"chat, QX_ws", true}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    TestCollector qxc("reply\n", 0, [](int port) { return qxtest::listenWebsocket(port); });
    WsClient agent(qxc.port());
    const std::string offer = *c.offered ? std::string("Sec-WebSocket-Protocol: ") + c.offered + "\r\n" : "";
    const std::string head = agent.upgrade(upgradeRequest(offer));
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    EXPECT_NE(head.find(kAccept), std::string::npos) << head;
    EXPECT_EQ(head.find("Sec-WebSocket-Protocol: QX_ws\r\n") != std::string::npos, c.agreed) << head;

    agent.sendMessage(kText, kWsControlLine);
    WsClient::Frame reply = agent.readFrame();
    EXPECT_EQ(reply.opcode, kText);
    EXPECT_EQ(reply.payload, "reply\n");
    ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, qxtest::kWait));
    ASSERT_TRUE(qxc.sendStart());
    EXPECT_EQ(agent.readFrame().payload, "qx_control_req:action=start_instrumentation;status=running;\n");

    auto conns = qxc.connections(ConnKind::Control);
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_TRUE(conns[0].websocket.has_value());
    const qxtest::WsSessionInfo& info = *conns[0].websocket;
    EXPECT_EQ(info.requestPath, kPath);
    EXPECT_EQ(info.subProtocol, c.offered);
    EXPECT_EQ(info.hostHeader, "127.0.0.1");
    EXPECT_EQ(info.messages, (Messages{{'T', std::string(kWsControlLine).size()}}));
    EXPECT_TRUE(info.upgraded);
    EXPECT_FALSE(info.tls);
    EXPECT_EQ(info.failure, "");
  }
}

TEST(WebsocketTransport, BadUpgradeIsRefusedWith400AndClosed) {
  struct Case {
    const char* name;
    std::string from, to;  // edits of a good request
  };
  const Case cases[] = {
      {"POST", "GET ", "POST "},
      {"HTTP/1.0", "HTTP/1.1", "HTTP/1.0"},
      {"no Upgrade header", "Upgrade: websocket\r\n", ""},
      {"Connection without upgrade", "Connection: Upgrade", "Connection: keep-alive"},
      {"version 8", "Version: 13", "Version: 8"},
      {"no key", std::string("Sec-WebSocket-Key: ") + kKey + "\r\n", ""},
      {"key of 8 bytes", kKey, "c2hvcnRrZXk="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCollector qxc("reply\n", 0, qxtest::websocketListen());
    std::string request = upgradeRequest();
    request.replace(request.find(c.from), c.from.size(), c.to);
    WsClient agent(qxc.port());
    EXPECT_EQ(agent.upgrade(request).rfind("HTTP/1.1 400 ", 0), 0u);
    EXPECT_TRUE(agent.endsWithoutMore());
    ConnectionRecord rec = sessionWhen(qxc, ConnKind::Unknown, failed);
    ASSERT_TRUE(rec.websocket.has_value());
    EXPECT_FALSE(rec.websocket->upgraded);
    EXPECT_NE(rec.websocket->failure.find("bad upgrade request"), std::string::npos) << rec.websocket->failure;
    EXPECT_TRUE(qxc.waitForClosed(ConnKind::Unknown, 0, qxtest::kWait));
  }
}

TEST(WebsocketTransport, MessagesOfEveryLengthAndFragmentsAreReassembled) {
  TestCollector qxc("reply\n", 0, qxtest::websocketListen());
  WsClient agent(qxc.port());
  ASSERT_EQ(agent.upgrade().rfind("HTTP/1.1 101 ", 0), 0u);

  const std::string line = kWsDataLine;
  const std::string big = "2," + std::string(70000 - 3, 'x') + "\n";      // 64-bit length
  const std::string medium = "3," + std::string(300 - 3, 'y') + "\n";     // 16-bit length
  agent.sendMessage(kBinary, line.substr(0, 20));                        // a line across two messages
  agent.sendMessage(kBinary, line.substr(20) + "\n");
  agent.sendFrame(kBinary, "1,a");                                        // one message in three frames,
  agent.sendFrame(kFin | kPing, "are you there");                          // a ping between them
  agent.sendFrame(kCont, ",b");
  agent.sendFrame(kFin | kCont, "\n");
  agent.sendMessage(kBinary, "");
  agent.sendMessage(kBinary, big);
  agent.sendMessage(kBinary, medium);
  agent.sendMessage(kText, "4,text\n");

  WsClient::Frame pong = agent.readFrame();
  EXPECT_EQ(pong.opcode, kPong);
  EXPECT_TRUE(pong.fin);
  EXPECT_EQ(pong.payload, "are you there");

  ASSERT_TRUE(qxc.waitForLines(ConnKind::Data, qxtest::startsWith("4,"), 1, qxtest::kWait));
  EXPECT_EQ(qxc.bytes(ConnKind::Data), line + "\n" + "1,a,b\n" + big + medium + "4,text\n");
  EXPECT_EQ(qxc.lines(ConnKind::Data).size(), 6u);
  ConnectionRecord rec = qxc.connections(ConnKind::Data).at(0);
  const Messages expected = {{'B', 20},         {'B', line.size() - 20 + 1}, {'B', 6}, {'B', 0},
                             {'B', big.size()}, {'B', medium.size()},        {'T', 7}};
  EXPECT_EQ(rec.websocket.value().messages, expected);
  EXPECT_EQ(rec.websocket->failure, "");
}

TEST(WebsocketTransport, ProtocolErrorsAreClosedWith1002) {
  struct Case {
    const char* name;
    std::function<void(WsClient&)> send;
  };
  const Case cases[] = {
      {"unmasked frame", [](WsClient& c) { c.sendFrame(kFin | kText, "hi", false); }},
      {"continuation outside a message", [](WsClient& c) { c.sendFrame(kFin | kCont, "hi"); }},
      {"new message inside a fragmented one",
       [](WsClient& c) {
         c.sendFrame(kText, "a");
         c.sendFrame(kFin | kBinary, "b");
       }},
      {"reserved bit", [](WsClient& c) { c.sendFrame(kFin | 0x40 | kText, "hi"); }},
      {"fragmented ping", [](WsClient& c) { c.sendFrame(kPing, "hi"); }},
      {"unknown opcode", [](WsClient& c) { c.sendFrame(kFin | 0x3, "hi"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCollector qxc("reply\n", 0, qxtest::websocketListen());
    WsClient agent(qxc.port());
    ASSERT_EQ(agent.upgrade().rfind("HTTP/1.1 101 ", 0), 0u);
    c.send(agent);
    WsClient::Frame close = agent.readFrame();
    EXPECT_EQ(close.opcode, kClose);
    EXPECT_EQ(close.payload, closeCode(1002));
    EXPECT_TRUE(agent.endsWithoutMore());
    ConnectionRecord rec = sessionWhen(qxc, ConnKind::Unknown, failed);
    EXPECT_NE(rec.websocket.value_or(qxtest::WsSessionInfo{}).failure, "");
  }
}

TEST(WebsocketTransport, CloseIsEchoedAndKillSendsCloseToEverySession) {
  TestCollector qxc("reply\n", 0, qxtest::websocketListen());
  WsClient leaving(qxc.port()), staying(qxc.port());
  ASSERT_EQ(leaving.upgrade().rfind("HTTP/1.1 101 ", 0), 0u);
  ASSERT_EQ(staying.upgrade().rfind("HTTP/1.1 101 ", 0), 0u);
  staying.sendMessage(kText, kWsControlLine);
  EXPECT_EQ(staying.readFrame().payload, "reply\n");

  leaving.sendMessage(kClose, closeCode(1001) + "going away");
  WsClient::Frame echo = leaving.readFrame();
  EXPECT_EQ(echo.opcode, kClose);
  EXPECT_EQ(echo.payload, closeCode(1001));
  EXPECT_TRUE(leaving.endsWithoutMore());
  EXPECT_TRUE(qxc.waitForClosed(ConnKind::Unknown, 0, qxtest::kWait));

  qxc.kill();
  WsClient::Frame close = staying.readFrame();
  EXPECT_EQ(close.opcode, kClose);
  EXPECT_EQ(close.payload, closeCode(1000));
  EXPECT_TRUE(staying.endsWithoutMore());
  EXPECT_FALSE(qxc.sendStart());
}

TEST(WebsocketTransport, KillDoesNotWaitForASenderStuckOnAPeerThatReadsNothing) {
  TestCollector qxc("reply\n", 0, qxtest::websocketListen());
  WsClient agent(qxc.port());
  ASSERT_EQ(agent.upgrade().rfind("HTTP/1.1 101 ", 0), 0u);
  agent.sendMessage(kText, kWsControlLine);
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, qxtest::kWait));
  std::atomic<int> sent{0};
  std::thread flood([&] {
    const std::string chunk(1 << 20, 'x');
    while (qxc.sendControl(chunk)) ++sent;
  });
  // The agent reads nothing: the socket buffers fill up and the flood blocks in a send.
  EXPECT_TRUE(qxtest::waitFor([&] { return sent > 0; }, qxtest::kWait));
  int seen = -1;
  while (seen != sent) {
    seen = sent;
    std::this_thread::sleep_for(200ms);
  }
  qxc.kill();
  flood.join();
  EXPECT_GT(sent, 0);
}

TEST(WebsocketTransport, TlsClientsConnectOnlyToACertificateTheyTrustForTheirHost) {
  const qxtest::TestCertificates& certs = qxtest::testCertificates();
  struct Case {
    const char* name;
    std::string cert, key, trust, host;
    bool connects;
  };
  const Case cases[] = {
      {"CA-signed, by name", certs.serverCert, certs.serverKey, certs.caCert, "localhost", true},
      {"CA-signed, by address", certs.serverCert, certs.serverKey, certs.caCert, "127.0.0.1", true},
      {"trusting another chain", certs.serverCert, certs.serverKey, certs.selfSignedCert, "localhost", false},
      {"self-signed", certs.selfSignedCert, certs.selfSignedKey, certs.caCert, "localhost", false},
      {"other host", certs.wrongHostCert, certs.wrongHostKey, certs.caCert, "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCollector qxc("reply\n", 0, qxtest::websocketListen({true, c.cert, c.key}));
    auto tls = std::make_unique<TlsClientStream>(qxc.port(), c.trust, c.host);
    ASSERT_EQ(tls->connected(), c.connects);
    if (!c.connects) {
      tls.reset();  // the client gives up after its alert
      ConnectionRecord rec = sessionWhen(qxc, ConnKind::Unknown, failed);
      ASSERT_TRUE(rec.websocket.has_value());
      EXPECT_TRUE(rec.websocket->tls);
      EXPECT_FALSE(rec.websocket->upgraded);
      EXPECT_EQ(rec.websocket->failure.rfind("TLS handshake failed", 0), 0u) << rec.websocket->failure;
      EXPECT_EQ(rec.bytes, "");
      continue;
    }
    WsClient agent(std::move(tls));
    ASSERT_EQ(agent.upgrade().rfind("HTTP/1.1 101 ", 0), 0u);
    agent.sendMessage(kText, kWsControlLine);
    EXPECT_EQ(agent.readFrame().payload, "reply\n");
    auto conns = qxc.connections(ConnKind::Control);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_TRUE(conns[0].websocket.value().tls);
    EXPECT_EQ(conns[0].websocket->requestPath, kPath);
  }
}
