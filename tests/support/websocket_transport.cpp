#include "support/websocket_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qxtest {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kSubProtocol = "QX_ws";
constexpr std::size_t kMaxRequestHead = 16384;
constexpr std::uint64_t kMaxFramePayload = 64u << 20;
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kReadChunk = 16384;
// How long a shutdown waits for a sender before it ends the stream without a goodbye: a sender blocked
// on a peer that reads nothing must not hold the shutdown up.
constexpr Ms kGoodbyeWait{200};

enum Opcode : unsigned { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };
enum CloseCode : unsigned { kNormalClosure = 1000, kProtocolError = 1002, kMessageTooBig = 1009 };

Ms remainingUntil(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<Ms>(deadline - Clock::now()), Ms{0});
}

// Holds `m` if it can be taken within `wait`. Polls try_lock rather than using a timed mutex, whose
// timed lock ThreadSanitizer does not follow (it then reports every unlock as a wrong-thread unlock).
std::unique_lock<std::mutex> lockWithin(std::mutex& m, Ms wait) {
  const Clock::time_point deadline = Clock::now() + wait;
  std::unique_lock<std::mutex> hold(m, std::try_to_lock);
  while (!hold.owns_lock() && Clock::now() < deadline) {
    std::this_thread::sleep_for(Ms{1});
    hold.try_lock();
  }
  return hold;
}

// `what`, followed by the reasons OpenSSL queued on this thread (the queue is emptied).
std::string openSslError(std::string_view what) {
  std::string text(what);
  char reason[256];
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    ERR_error_string_n(e, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  return text;
}

// ---- TLS on memory buffers over a plain stream ----

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

SslCtxPtr serverContext(const WsOptions& options) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error(openSslError("TLS context"));
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.certFile.c_str()) != 1)
    throw std::runtime_error(openSslError("certificate " + options.certFile));
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error(openSslError("key " + options.keyFile));
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    throw std::runtime_error(openSslError("key " + options.keyFile + " does not fit " + options.certFile));
  return ctx;
}

// The server side of TLS. The handshake runs in the first receive calls; OpenSSL only ever sees memory
// buffers, so no call of it blocks and one mutex serialises it between the receiving and a sending thread.
class TlsServerStream final : public PeerStream {
 public:
  TlsServerStream(std::unique_ptr<PeerStream> tcp, SSL_CTX* ctx) : tcp_(std::move(tcp)), ssl_(SSL_new(ctx)) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl_ || !in || !out) {
      BIO_free(in);
      BIO_free(out);
      failure_ = openSslError("TLS session");
      ended_ = true;
      return;
    }
    BIO_set_mem_eof_return(in, -1);  // empty input means "wait for more", not end of stream
    SSL_set_bio(ssl_.get(), in, out);
    SSL_set_accept_state(ssl_.get());
    in_ = in;
    out_ = out;
  }

  long receive(char* buf, std::size_t len, Ms timeout) override {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      long got = decrypt(buf, len);
      if (got != 0) return got;
      char raw[kReadChunk];
      long n = tcp_->receive(raw, sizeof raw, remainingUntil(deadline));
      if (n == 0) return 0;
      std::lock_guard<std::mutex> hold(mutex_);
      if (n < 0) {
        if (!established_ && failure_.empty()) failure_ = "TLS handshake failed: the peer closed the connection";
        ended_ = true;
        return -1;
      }
      BIO_write(in_, raw, static_cast<int>(n));
    }
  }

  bool send(std::string_view bytes) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (ended_ || !established_) return false;
    if (bytes.empty()) return true;
    if (bytes.size() > INT_MAX) return false;
    ERR_clear_error();
    const int size = static_cast<int>(bytes.size());
    const bool written = SSL_write(ssl_.get(), bytes.data(), size) == size;
    return flushLocked() && written;
  }

  void shutdown() override {
    std::unique_lock<std::mutex> hold = lockWithin(mutex_, kGoodbyeWait);
    if (hold.owns_lock() && established_ && !ended_) {
      SSL_shutdown(ssl_.get());
      flushLocked();
    }
    tcp_->shutdown();
  }

  std::string failure() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return failure_;
  }

 private:
  // Runs the handshake or reads plaintext from what has arrived: bytes (> 0), 0 when more input is
  // needed, -1 once the session has ended.
  long decrypt(char* buf, std::size_t len) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (ended_) return -1;
    if (!established_) {
      ERR_clear_error();
      const int rc = SSL_do_handshake(ssl_.get());
      const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
      if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) failure_ = openSslError("TLS handshake failed");
      flushLocked();  // the handshake's own records, or the alert that ends it
      if (err == SSL_ERROR_WANT_READ) return 0;
      if (err != SSL_ERROR_NONE) {
        ended_ = true;
        return -1;
      }
      established_ = true;
    }
    ERR_clear_error();
    const int rc = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<std::size_t>(len, INT_MAX)));
    const int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN)
      failure_ = openSslError("TLS read failed");
    flushLocked();
    if (rc > 0) return rc;
    if (err == SSL_ERROR_WANT_READ) return 0;
    ended_ = true;
    return -1;
  }

  // Writes what OpenSSL produced to the peer, in order; caller holds mutex_.
  bool flushLocked() {
    if (!out_) return false;
    std::string pending;
    char chunk[kReadChunk];
    for (int n; (n = BIO_read(out_, chunk, sizeof chunk)) > 0;) pending.append(chunk, static_cast<std::size_t>(n));
    return pending.empty() || tcp_->send(pending);
  }

  std::unique_ptr<PeerStream> tcp_;
  mutable std::mutex mutex_;
  SslPtr ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  bool established_ = false;
  bool ended_ = false;
  std::string failure_;
};

// ---- the upgrade request ----

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether a comma-separated header value lists `token`.
bool listsToken(std::string_view list, std::string_view token, bool ignoreCase) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = trimmed(list.substr(0, comma));
    if (ignoreCase ? lowerCase(item) == lowerCase(token) : item == token) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

struct RequestHead {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case

  // The values of every field of that (lower-case) name, joined by ", "; "" when there is none.
  std::string field(std::string_view name) const {
    std::string out;
    for (const auto& f : fields)
      if (f.first == name) out += (out.empty() ? "" : ", ") + f.second;
    return out;
  }
};

// The head without its blank line: a request line and header lines, each ended by CRLF but the last.
RequestHead parseRequestHead(std::string_view head) {
  RequestHead out;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 != std::string_view::npos) {
    out.method = std::string(line.substr(0, sp1));
    out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    out.version = std::string(line.substr(sp2 + 1));
  }
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.fields.emplace_back(lowerCase(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
  }
  return out;
}

bool isWebsocketKey(std::string_view key) {
  // Base64 of 16 bytes: 24 characters ending in "==", decoding to 18 bytes with the padding.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  unsigned char decoded[18];
  return EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), 24) == 18;
}

// Why the head is no websocket upgrade; "" when it is one.
std::string upgradeProblem(const RequestHead& req) {
  if (req.method != "GET") return "the method is not GET";
  if (req.target.empty() || req.version != "HTTP/1.1") return "the request line is not GET <target> HTTP/1.1";
  if (!listsToken(req.field("upgrade"), "websocket", true)) return "no Upgrade: websocket";
  if (!listsToken(req.field("connection"), "upgrade", true)) return "no Connection: Upgrade";
  if (req.field("sec-websocket-version") != "13") return "Sec-WebSocket-Version is not 13";
  if (!isWebsocketKey(req.field("sec-websocket-key"))) return "no valid Sec-WebSocket-Key";
  return {};
}

std::string switchingProtocols(const RequestHead& req) {
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  answer += "Sec-WebSocket-Accept: " + websocketAcceptFor(req.field("sec-websocket-key")) + "\r\n";
  if (listsToken(req.field("sec-websocket-protocol"), kSubProtocol, false))
    answer += "Sec-WebSocket-Protocol: " + std::string(kSubProtocol) + "\r\n";
  return answer + "\r\n";
}

constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// ---- frames ----

// A server frame: final, unmasked.
std::string serverFrame(unsigned opcode, std::string_view payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const std::uint64_t size = payload.size();
  const int lengthBytes = size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
  frame += static_cast<char>(lengthBytes == 0 ? size : lengthBytes == 2 ? 126 : 127);
  for (int i = lengthBytes - 1; i >= 0; --i) frame += static_cast<char>((size >> (8 * i)) & 0xFF);
  frame.append(payload);
  return frame;
}

std::string closePayload(unsigned code) {
  return {static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
}

struct FrameHead {
  bool fin = false;
  unsigned rsv = 0;
  unsigned opcode = 0;
  bool masked = false;
  std::size_t headerSize = 0;  // with the length and the mask key
  std::uint64_t length = 0;
};

// The head of the frame at the start of `bytes`; headerSize 0 while it is incomplete.
FrameHead readFrameHead(std::string_view bytes) {
  FrameHead head;
  if (bytes.size() < 2) return head;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  head.fin = byte(0) & 0x80;
  head.rsv = byte(0) & 0x70;
  head.opcode = byte(0) & 0x0F;
  head.masked = byte(1) & 0x80;
  const unsigned len7 = byte(1) & 0x7F;
  const std::size_t lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const std::size_t headerSize = 2 + lengthBytes + (head.masked ? 4 : 0);
  if (bytes.size() < headerSize) return head;
  head.length = lengthBytes == 0 ? len7 : 0;
  for (std::size_t i = 0; i < lengthBytes; ++i) head.length = head.length << 8 | byte(2 + i);
  head.headerSize = headerSize;
  return head;
}

// The websocket server side over a plain or TLS stream. Everything but send and shutdown runs on the
// receiving thread; send_mutex_ keeps frames whole and orders the state changes seen by senders.
class WebsocketStream final : public PeerStream {
 public:
  WebsocketStream(std::unique_ptr<PeerStream> inner, const TlsServerStream* tls)
      : inner_(std::move(inner)), tls_(tls) {
    info_.tls = tls != nullptr;
  }

  long receive(char* buf, std::size_t len, Ms timeout) override {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      if (out_at_ < out_.size()) return handOut(buf, len);
      if (ended_) return -1;
      char raw[kReadChunk];
      const long n = inner_->receive(raw, sizeof raw, remainingUntil(deadline));
      if (n < 0) {
        peerEnded();
        return -1;
      }
      if (n == 0) return 0;
      in_.append(raw, static_cast<std::size_t>(n));
      takeInput();
      if (out_at_ == out_.size() && !ended_ && Clock::now() >= deadline) return 0;
    }
  }

  bool send(std::string_view bytes) override {
    std::lock_guard<std::mutex> hold(send_mutex_);
    return state_ == State::Open && inner_->send(serverFrame(kText, bytes));
  }

  void shutdown() override {
    closeWith(kNormalClosure);
    inner_->shutdown();
  }

  std::optional<WsSessionInfo> websocketInfoSince(std::size_t firstMessage) const override {
    std::lock_guard<std::mutex> hold(info_mutex_);
    WsSessionInfo copy;
    copy.requestPath = info_.requestPath;
    copy.subProtocol = info_.subProtocol;
    copy.hostHeader = info_.hostHeader;
    copy.tls = info_.tls;
    copy.upgraded = info_.upgraded;
    copy.failure = info_.failure;
    if (firstMessage < info_.messages.size())
      copy.messages.assign(info_.messages.begin() + static_cast<std::ptrdiff_t>(firstMessage), info_.messages.end());
    return copy;
  }

 private:
  enum class State { Upgrading, Open, Closed };

  long handOut(char* buf, std::size_t len) {
    const std::size_t n = std::min(len, out_.size() - out_at_);
    out_.copy(buf, n, out_at_);
    out_at_ += n;
    if (out_at_ == out_.size()) {
      out_.clear();
      out_at_ = 0;
    }
    return static_cast<long>(n);
  }

  void takeInput() {
    if (state_ == State::Upgrading) takeUpgrade();
    while (state_ == State::Open && !ended_ && takeFrame()) {
    }
    in_.erase(0, in_at_);
    in_at_ = 0;
  }

  void takeUpgrade() {
    const std::string_view pending = std::string_view(in_).substr(in_at_);
    const std::size_t end = pending.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (pending.size() > kMaxRequestHead) refuseUpgrade("the request head is too long");
      return;
    }
    const RequestHead req = parseRequestHead(pending.substr(0, end));
    in_at_ += end + 4;
    {
      std::lock_guard<std::mutex> hold(info_mutex_);
      info_.requestPath = req.target;
      info_.subProtocol = req.field("sec-websocket-protocol");
      info_.hostHeader = req.field("host");
    }
    const std::string problem = upgradeProblem(req);
    if (!problem.empty()) return refuseUpgrade(problem);
    std::lock_guard<std::mutex> hold(send_mutex_);
    if (state_ != State::Upgrading) return;  // shut down meanwhile
    if (!inner_->send(switchingProtocols(req))) return;
    state_ = State::Open;
    std::lock_guard<std::mutex> note(info_mutex_);
    info_.upgraded = true;
  }

  void refuseUpgrade(const std::string& why) {
    noteFailure("bad upgrade request: " + why);
    {
      std::lock_guard<std::mutex> hold(send_mutex_);
      if (state_ == State::Upgrading) inner_->send(kBadRequest);
      state_ = State::Closed;
    }
    end();
  }

  // Takes one complete frame from the input; false when none is complete or the session ended.
  bool takeFrame() {
    const std::string_view pending = std::string_view(in_).substr(in_at_);
    const FrameHead head = readFrameHead(pending);
    if (pending.size() >= 2 && !head.masked) return fail(kProtocolError, "an unmasked client frame");
    if (head.headerSize == 0) return false;
    if (head.rsv != 0) return fail(kProtocolError, "reserved bits set without an extension");
    if (head.length > kMaxFramePayload) return fail(kMessageTooBig, "a frame longer than 64 MiB");
    if (pending.size() - head.headerSize < head.length) return false;
    const std::string_view mask = pending.substr(head.headerSize - 4, 4);
    const std::string_view masked = pending.substr(head.headerSize, head.length);
    in_at_ += head.headerSize + head.length;
    if (head.opcode >= kClose) return takeControlFrame(head, unmasked(masked, mask));
    return takeDataFrame(head, masked, mask);
  }

  static std::string unmasked(std::string_view payload, std::string_view mask) {
    std::string out(payload);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ mask[i % 4]);
    return out;
  }

  bool takeDataFrame(const FrameHead& head, std::string_view payload, std::string_view mask) {
    if (head.opcode == kContinuation && message_kind_ == 0)
      return fail(kProtocolError, "a continuation frame outside a message");
    if (head.opcode != kContinuation && head.opcode != kText && head.opcode != kBinary)
      return fail(kProtocolError, "unknown opcode " + std::to_string(head.opcode));
    if (head.opcode != kContinuation && message_kind_ != 0)
      return fail(kProtocolError, "a new message inside a fragmented one");
    if (head.opcode != kContinuation) {
      message_kind_ = head.opcode == kText ? 'T' : 'B';
      message_size_ = 0;
    }
    out_ += unmasked(payload, mask);
    message_size_ += payload.size();
    if (head.fin) {
      std::lock_guard<std::mutex> hold(info_mutex_);
      info_.messages.emplace_back(message_kind_, message_size_);
      message_kind_ = 0;
    }
    return true;
  }

  bool takeControlFrame(const FrameHead& head, const std::string& payload) {
    if (!head.fin || payload.size() > kMaxControlPayload)
      return fail(kProtocolError, "a fragmented or oversized control frame");
    switch (head.opcode) {
      case kPing: {
        std::lock_guard<std::mutex> hold(send_mutex_);
        if (state_ == State::Open) inner_->send(serverFrame(kPong, payload));
        return true;
      }
      case kPong: return true;
      case kClose:
        if (payload.size() == 1) return fail(kProtocolError, "a close frame with a one-byte body");
        answerClose(payload.substr(0, 2));
        return false;
      default: return fail(kProtocolError, "unknown opcode " + std::to_string(head.opcode));
    }
  }

  // Echoes the peer's close (its status code, if it gave one) and ends the session.
  void answerClose(const std::string& code) {
    {
      std::lock_guard<std::mutex> hold(send_mutex_);
      if (state_ == State::Open) inner_->send(serverFrame(kClose, code));
      state_ = State::Closed;
    }
    end();
  }

  bool fail(CloseCode code, const std::string& why) {
    noteFailure(why);
    closeWith(code);
    end();
    return false;
  }

  // Sends a close frame when the session is open and marks it closed.
  void closeWith(unsigned code) {
    std::unique_lock<std::mutex> hold = lockWithin(send_mutex_, kGoodbyeWait);
    if (hold.owns_lock() && state_ == State::Open) inner_->send(serverFrame(kClose, closePayload(code)));
    state_ = State::Closed;
  }

  void peerEnded() {
    if (state_ == State::Upgrading) {
      const std::string tlsFailure = tls_ ? tls_->failure() : std::string();
      noteFailure(tlsFailure.empty() ? "the connection ended before the upgrade request was complete" : tlsFailure);
    }
    std::lock_guard<std::mutex> hold(send_mutex_);
    state_ = State::Closed;
    ended_ = true;
  }

  void end() {
    ended_ = true;
    inner_->shutdown();
  }

  void noteFailure(const std::string& why) {
    std::lock_guard<std::mutex> hold(info_mutex_);
    if (info_.failure.empty()) info_.failure = why;
  }

  std::unique_ptr<PeerStream> inner_;
  const TlsServerStream* tls_;  // inner_ itself when the session runs over TLS
  std::mutex send_mutex_;
  std::atomic<State> state_{State::Upgrading};  // changed under send_mutex_ (but by a shutdown that waited in vain)
  // The receiving thread's own.
  std::string in_;  // received bytes from in_at_ on are not taken yet
  std::size_t in_at_ = 0;
  std::string out_;  // payload bytes from out_at_ on are not handed out yet
  std::size_t out_at_ = 0;
  char message_kind_ = 0;  // 'T' or 'B' while a message is open
  std::size_t message_size_ = 0;
  bool ended_ = false;
  mutable std::mutex info_mutex_;
  WsSessionInfo info_;
};

class WebsocketListener final : public PeerListener {
 public:
  WebsocketListener(int port, const WsOptions& options) {
    if (options.tls) tls_ = serverContext(options);
    tcp_ = listenTcp(port);
  }

  int port() const override { return tcp_->port(); }

  std::unique_ptr<PeerStream> accept(Ms timeout) override {
    std::unique_ptr<PeerStream> tcp = tcp_->accept(timeout);
    if (!tcp) return nullptr;
    if (!tls_) return std::make_unique<WebsocketStream>(std::move(tcp), nullptr);
    auto tls = std::make_unique<TlsServerStream>(std::move(tcp), tls_.get());
    const TlsServerStream* view = tls.get();
    return std::make_unique<WebsocketStream>(std::move(tls), view);
  }

  void shutdown() override { tcp_->shutdown(); }

 private:
  SslCtxPtr tls_;  // sessions hold their own reference, so streams may outlive the listener
  std::unique_ptr<PeerListener> tcp_;
};

}  // namespace

std::string websocketAcceptFor(std::string_view key) {
  const std::string text = std::string(key) + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(std::max(n, 0)));
}

std::unique_ptr<PeerListener> listenWebsocket(int port, WsOptions options) {
  return std::make_unique<WebsocketListener>(port, options);
}

}  // namespace qxtest
