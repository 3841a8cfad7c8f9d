#include "qxlb_sock.h"

#include <apr_errno.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <climits>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "qxlb_mt_log.h"

bool (*qxlb_client_con_refused_of_thread)() = nullptr;

namespace {

bool hasErrorBuffer(const char* error_buf, int error_buf_len) { return error_buf && error_buf_len > 0; }

// APR's text for `rv`, cut to the error buffer; returns the length written.
int putAprError(apr_status_t rv, char* error_buf, int error_buf_len) {
  if (!hasErrorBuffer(error_buf, error_buf_len)) return 0;
  apr_strerror(rv, error_buf, static_cast<apr_size_t>(error_buf_len));
  return static_cast<int>(strnlen(error_buf, static_cast<size_t>(error_buf_len)));
}

// APR's text directly followed by "rv = <status>", both within the buffer.
void putAprErrorWithStatus(apr_status_t rv, char* error_buf, int error_buf_len) {
  int used = putAprError(rv, error_buf, error_buf_len);
  if (hasErrorBuffer(error_buf, error_buf_len) && used < error_buf_len - 1)
    snprintf(error_buf + used, static_cast<size_t>(error_buf_len - used), "rv = %d", rv);
}

bool proxyConnectionUnsupported() { return qxlb_client_con_refused_of_thread && qxlb_client_con_refused_of_thread(); }

// Moves the caller's carried tail to the front of the buffer and empties the
// tail; returns the bytes copied.
int takeCarriedTail(char* read_buf, int buf_size, char** partial_buf, int* partial_buf_len) {
  if (!partial_buf || !partial_buf_len || *partial_buf_len <= 0 || !*partial_buf || (*partial_buf)[0] == '\0')
    return 0;
  int copied = *partial_buf_len < buf_size - 1 ? *partial_buf_len : buf_size - 1;
  memcpy(read_buf, *partial_buf, static_cast<size_t>(copied));
  read_buf[copied] = '\0';
  (*partial_buf)[0] = '\0';
  *partial_buf_len = 0;
  return copied;
}

int readLineFailureCode(apr_status_t rv) {
  if (APR_STATUS_IS_TIMEUP(rv)) return -3;
  if (APR_STATUS_IS_EOF(rv)) return -2;
  if (rv != APR_SUCCESS) return -4;
  return -5;  // a receive that brought nothing
}

}  // namespace

QxNoSigPipeScope::QxNoSigPipeScope() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask_);
}

QxNoSigPipeScope::~QxNoSigPipeScope() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  if (!was_pending_) {
    // A SIGPIPE raised by our own write is consumed before the mask is restored.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec no_wait{0, 0};
      sigtimedwait(&pipe_set, nullptr, &no_wait);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

apr_socket_t* qxlb_create_client_con(const char* hostname, int port, char* error_buf, int error_buf_len,
                                     apr_pool_t* pool) {
  if (proxyConnectionUnsupported()) {
    QX_LOG("CONTROL_THREAD", "Info", "Proxy conntype 1 is not supported.");
    return nullptr;
  }
  if (!pool) {
    putAprError(APR_EINVAL, error_buf, error_buf_len);
    return nullptr;
  }
  apr_sockaddr_t* addr = nullptr;
  apr_status_t rv = apr_sockaddr_info_get(&addr, hostname, APR_INET, static_cast<apr_port_t>(port), 0, pool);
  if (rv != APR_SUCCESS) {
    putAprError(rv, error_buf, error_buf_len);
    return nullptr;
  }
  apr_socket_t* skt = nullptr;
  rv = apr_socket_create(&skt, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool);
  if (rv != APR_SUCCESS) {
    putAprError(rv, error_buf, error_buf_len);
    return nullptr;
  }
  rv = apr_socket_connect(skt, addr);
  if (rv != APR_SUCCESS) {
    putAprError(rv, error_buf, error_buf_len);
    apr_socket_close(skt);
    return nullptr;
  }
  return skt;
}

int qxlb_read_line(apr_socket_t* skt, char* read_buf, int buf_size, char** partial_buf, int* partial_buf_len,
                   char* error_buf, int error_buf_len) {
  if (!read_buf || buf_size < 1) return -1;
  read_buf[0] = '\0';
  int received = takeCarriedTail(read_buf, buf_size, partial_buf, partial_buf_len);
  // A tail that already holds its newline is a whole line: waiting for more could hang.
  if (received > 0 && memchr(read_buf, '\n', static_cast<size_t>(received))) return received;
  for (;;) {
    int room = buf_size - received - 1;
    if (room <= 0) {
      if (hasErrorBuffer(error_buf, error_buf_len))
        snprintf(error_buf, static_cast<size_t>(error_buf_len),
                 "Return Partial Buffer as buffer get full, and still 'New Line' to received, received bytes '%d'.",
                 received);
      return -1;
    }
    apr_size_t len = static_cast<apr_size_t>(room);
    char* at = read_buf + received;
    apr_status_t rv = skt ? apr_socket_recv(skt, at, &len) : APR_ENOTSOCK;
    if (rv != APR_SUCCESS || len == 0) {
      putAprErrorWithStatus(rv, error_buf, error_buf_len);
      return readLineFailureCode(rv);
    }
    received += static_cast<int>(len);
    read_buf[received] = '\0';
    // memchr, not strchr: a NUL byte in the stream must not hide the newline.
    if (memchr(at, '\n', len)) return received;
  }
}

int qxlb_read_n_bytes(apr_socket_t* skt, char* read_buf, int buf_size, char* error_buf, int error_buf_len) {
  if (!read_buf || buf_size < 1) return -2;
  read_buf[0] = '\0';
  int received = 0;
  while (buf_size - received - 1 > 0) {
    apr_size_t len = static_cast<apr_size_t>(buf_size - received - 1);
    apr_status_t rv = skt ? apr_socket_recv(skt, read_buf + received, &len) : APR_ENOTSOCK;
    if (APR_STATUS_IS_TIMEUP(rv)) {
      putAprError(rv, error_buf, error_buf_len);
      return -3;
    }
    if (rv != APR_SUCCESS || len == 0) {
      putAprError(rv, error_buf, error_buf_len);
      QX_LOG("CONTROL_THREAD", "Error", "Error while reading receiving message from QXC. rv = %d", rv);
      return -2;
    }
    received += static_cast<int>(len);
    read_buf[received] = '\0';
  }
  return received;
}

int qxlb_read_bytes(apr_socket_t* skt, char* read_buf, int buf_size, char* error_buf, int error_buf_len) {
  if (!read_buf || buf_size < 1) return -2;
  read_buf[0] = '\0';
  apr_size_t len = static_cast<apr_size_t>(buf_size - 1);
  apr_status_t rv = skt && len > 0 ? apr_socket_recv(skt, read_buf, &len) : APR_EINVAL;
  if (rv != APR_SUCCESS || len == 0) {
    putAprError(rv, error_buf, error_buf_len);
    return -2;
  }
  read_buf[len] = '\0';
  return static_cast<int>(len);
}

int qxlb_receive_bytes(apr_sockaddr_t* saddr, apr_socket_t* skt, char* read_buf, int buf_size, char* error_buf,
                       int error_buf_len) {
  if (!read_buf || buf_size < 2 || !skt || !saddr) return -2;
  read_buf[0] = '\0';
  apr_size_t len = static_cast<apr_size_t>(buf_size - 1);
  apr_status_t rv = apr_socket_recvfrom(saddr, skt, 0, read_buf, &len);
  if (rv != APR_SUCCESS || len == 0) return -2;
  read_buf[len] = '\0';
  return static_cast<int>(len);
}

int qxlb_send_n_bytes(apr_socket_t* skt, const char* buffer, int buf_size, char* error_buf, int error_buf_len) {
  if (!skt) {
    QX_LOG("CONTROL_THREAD", "Info", "Socket '%p' is NULL, returning.", static_cast<void*>(skt));
    return -2;
  }
  if (!buffer || buf_size < 0) return -2;
  QxNoSigPipeScope no_sigpipe;
  int sent = 0;
  while (sent < buf_size) {
    apr_size_t len = static_cast<apr_size_t>(buf_size - sent);
    apr_status_t rv = apr_socket_send(skt, buffer + sent, &len);
    sent += static_cast<int>(len);
    if (rv == APR_SUCCESS) continue;
    char text[256];
    apr_strerror(rv, text, sizeof text);
    if (hasErrorBuffer(error_buf, error_buf_len)) apr_cpystrn(error_buf, text, static_cast<apr_size_t>(error_buf_len));
    if (APR_STATUS_IS_TIMEUP(rv)) {
      QX_LOG("CONTROL_THREAD", "Info", "Send Failed '%d', %s", rv, text);
      return -3;
    }
    QX_LOG("CONTROL_THREAD", "Info", "Send Failed while sending buffer'%d', %s", rv, text);
    return -2;
  }
  return sent;
}

int qxlb_send_n_bytes_within(apr_socket_t* skt, const char* buffer, int buf_size, long long limitMs, char* error_buf,
                             int error_buf_len) {
  apr_os_sock_t fd = -1;
  if (!skt || apr_os_sock_get(&fd, skt) != APR_SUCCESS || fd < 0) {
    QX_LOG("CONTROL_THREAD", "Info", "Socket '%p' is NULL, returning.", static_cast<void*>(skt));
    return -2;
  }
  if (!buffer || buf_size < 0) return -2;
  auto fail = [&](const char* text, int result) {
    if (hasErrorBuffer(error_buf, error_buf_len)) apr_cpystrn(error_buf, text, static_cast<apr_size_t>(error_buf_len));
    QX_LOG("CONTROL_THREAD", "Info", "Send Failed while sending buffer, %s", text);
    return result;
  };
  int sent = 0;
  while (sent < buf_size) {
    const ssize_t n = ::send(fd, buffer + sent, static_cast<size_t>(buf_size - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::strerror(errno), -2);
    // The peer's window is full: wait for it to take bytes, at most the limit.
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(limitMs, 0, INT_MAX)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return fail("no byte taken within the send limit", -3);
    if (ready < 0) return fail(std::strerror(errno), -2);
    if (!(p.revents & POLLOUT)) return fail("connection closed", -2);
  }
  return sent;
}

int qxlb_sendto_n_bytes(apr_socket_t* skt, apr_sockaddr_t* saddr, const char* buffer, apr_size_t buf_size) {
  if (!skt) {
    QX_LOG("CONTROL_THREAD", "Info", "UDP Socket is NULL, returning.");
    return -2;
  }
  if (!saddr || !buffer) return -2;
  apr_size_t len = buf_size;
  apr_status_t rv = apr_socket_sendto(skt, saddr, 0, buffer, &len);
  if (rv == APR_SUCCESS) return 0;
  char text[1024];
  apr_strerror(rv, text, sizeof text);
  if (APR_STATUS_IS_TIMEUP(rv)) {
    QX_LOG("CONTROL_THREAD", "Info", "Send Failed '%d', %s", rv, text);
    return -3;
  }
  QX_LOG("CONTROL_THREAD", "Info", "Send Failed while sending buffer'%d', %s", rv, text);
  return -2;
}

int get_ip_port(apr_socket_t* sock, char* buf, int len, int* port, int type) {
  if (!sock || !buf || len < 1 || !port) {
    QX_LOG("CONTROL_THREAD", "Error", "Invalid input provided, now returning");
    return -1;
  }
  apr_sockaddr_t* addr = nullptr;
  bool known_end = type == 0 || type == 1;
  if (!known_end || apr_socket_addr_get(&addr, type == 0 ? APR_LOCAL : APR_REMOTE, sock) != APR_SUCCESS || !addr) {
    QX_LOG("CONTROL_THREAD", "Error", "Error in getting sock_addr, now returning");
    return -1;
  }
  if (apr_sockaddr_ip_getbuf(buf, static_cast<apr_size_t>(len), addr) != APR_SUCCESS) {
    QX_LOG("CONTROL_THREAD", "Error", "Error in getting ip from sock_addr, now returning");
    return -1;
  }
  *port = addr->port;
  return 0;
}

int get_src_addr(apr_socket_t* sock, char* buf, int len, int* port) { return get_ip_port(sock, buf, len, port, 0); }

int get_dst_addr(apr_socket_t* sock, char* buf, int len, int* port) { return get_ip_port(sock, buf, len, port, 1); }
