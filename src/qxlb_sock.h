// Raw TCP and UDP helpers of the collector connections and the proxy.
// They keep no state and set no timeout: the caller sets the socket's
// timeout beforehand and decides what a negative result means for it.
// Error texts go into a caller-owned buffer when its length is non-zero.
#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include <csignal>

// Whether the calling thread's instance refuses plain client connections (a proxy connection
// type this agent does not support); set by the instance layer when the library loads.
extern bool (*qxlb_client_con_refused_of_thread)();
// A connected IPv4 TCP socket in `pool`, or null (APR's text in the error buffer).
apr_socket_t* qxlb_create_client_con(const char* hostname, int port, char* error_buf, int error_buf_len,
                                     apr_pool_t* pool);

// Reads until the bytes read hold a newline; a non-empty carried tail is put in
// front and the caller's tail emptied. Returns the bytes in the buffer, -1 buffer
// full without a newline, -2 end of stream, -3 time-up, -4 other error, -5 empty receive.
int qxlb_read_line(apr_socket_t* skt, char* read_buf, int buf_size, char** partial_buf, int* partial_buf_len,
                   char* error_buf, int error_buf_len);

// Reads exactly buf_size - 1 bytes: returns that count, -2 end of stream or error, -3 time-up.
int qxlb_read_n_bytes(apr_socket_t* skt, char* read_buf, int buf_size, char* error_buf, int error_buf_len);

// One receive of at most buf_size - 1 bytes: the count, or -2 for anything else (time-up included).
int qxlb_read_bytes(apr_socket_t* skt, char* read_buf, int buf_size, char* error_buf, int error_buf_len);

// One datagram of at most buf_size - 1 bytes, the sender into saddr: the count, or -2.
int qxlb_receive_bytes(apr_sockaddr_t* saddr, apr_socket_t* skt, char* read_buf, int buf_size, char* error_buf,
                       int error_buf_len);

// Sends all buf_size bytes: the count, -2 null socket, end of stream or error, -3 time-up.
int qxlb_send_n_bytes(apr_socket_t* skt, const char* buffer, int buf_size, char* error_buf, int error_buf_len);
// The same on a blocking socket, but a peer that takes no byte for `limitMs` ends the send with -3
// (the bytes written so far have gone). The socket's own mode and time-out are left alone, so that
// another thread may read it meanwhile.
int qxlb_send_n_bytes_within(apr_socket_t* skt, const char* buffer, int buf_size, long long limitMs, char* error_buf,
                             int error_buf_len);

// Sends one datagram: 0, -2 null socket or error, -3 time-up.
int qxlb_sendto_n_bytes(apr_socket_t* skt, apr_sockaddr_t* saddr, const char* buffer, apr_size_t buf_size);

// IP text and port of the socket's local (type 0) or remote (type 1) end: 0, or -1.
int get_ip_port(apr_socket_t* sock, char* buf, int len, int* port, int type);
int get_src_addr(apr_socket_t* sock, char* buf, int len, int* port);
int get_dst_addr(apr_socket_t* sock, char* buf, int len, int* port);

// While alive, a write on a connection the peer has closed fails with EPIPE
// instead of raising SIGPIPE, which would end the host process. Every raw
// socket write of the agent holds one around the write.
class QxNoSigPipeScope {
 public:
  QxNoSigPipeScope();
  ~QxNoSigPipeScope();
  QxNoSigPipeScope(const QxNoSigPipeScope&) = delete;
  QxNoSigPipeScope& operator=(const QxNoSigPipeScope&) = delete;

 private:
  sigset_t old_mask_;
  bool was_pending_;
};
