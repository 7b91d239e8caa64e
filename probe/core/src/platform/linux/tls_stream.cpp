// TCP connects and the MSG_NOSIGNAL socket BIO under the agent's own TLS connections.
#include "tolvaran/core/platform/linux/tls_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/deadline.hpp"
#include "tolvaran/core/platform/linux/sockaddr.hpp"

namespace tolvaran::platform::tls {
namespace {

// What one socket BIO holds: the descriptor (not owned), the errno of its last failure, and
// whether the peer ended the stream.
struct SocketState {
  int fd = -1;
  int last_errno = 0;
  bool eof = false;
  std::optional<clock::Instant> deadline;
};

// Under a deadline: waits until the socket is ready for `events` (true), or fails with ETIMEDOUT
// or the poll's errno (false, the errno in `s`). Without one the socket's own limits bound the
// call that follows.
bool ready(SocketState* s, short events) {
  if (!s->deadline) return true;
  const auto revents = wait_ready(s->fd, events, *s->deadline);
  if (revents && *revents != 0) return true;
  s->last_errno = revents ? ETIMEDOUT : revents.error();
  return false;
}

SocketState* state(BIO* b) { return static_cast<SocketState*>(BIO_get_data(b)); }

int bio_write(BIO* b, const char* data, size_t len, size_t* written) {
  SocketState* s = state(b);
  BIO_clear_retry_flags(b);
  s->last_errno = 0;
  for (;;) {
    if (!ready(s, POLLOUT)) return 0;
    // Under a deadline a write takes what fits now and never blocks.
    const ssize_t n = ::send(s->fd, data, len, MSG_NOSIGNAL | (s->deadline ? MSG_DONTWAIT : 0));
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR || (s->deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    s->last_errno = errno;
    return 0;
  }
}

int bio_read(BIO* b, char* data, size_t len, size_t* got) {
  SocketState* s = state(b);
  BIO_clear_retry_flags(b);
  s->last_errno = 0;
  for (;;) {
    if (!ready(s, POLLIN)) {
      *got = 0;
      return 0;
    }
    const ssize_t n = ::recv(s->fd, data, len, s->deadline ? MSG_DONTWAIT : 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return 1;
    }
    if (n < 0 && (errno == EINTR || (s->deadline && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
    if (n == 0) {
      // OpenSSL tells an end of stream without close-notify by BIO_eof, as with its own BIO.
      s->eof = true;
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    } else {
      s->last_errno = errno;
    }
    *got = 0;
    return 0;
  }
}

long bio_ctrl(BIO* b, int cmd, long, void* ptr) {
  SocketState* s = state(b);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is held back: every write goes straight to the socket
    case BIO_CTRL_EOF:
      return s->eof ? 1 : 0;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = s->fd;
      return s->fd;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_data(b, new SocketState);
  BIO_set_init(b, 1);
  return 1;
}

int bio_destroy(BIO* b) {
  delete state(b);
  BIO_set_data(b, nullptr);
  return 1;
}

// Made once, never freed: BIOs made from it may live until the process ends.
BIO_METHOD* method = nullptr;
int method_type = BIO_TYPE_NONE;

BIO_METHOD* socket_method() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int index = BIO_get_new_index();
    if (index == -1) return;
    const int type = index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
    BIO_METHOD* m = BIO_meth_new(type, "tolvaran socket");
    if (m != nullptr && BIO_meth_set_write_ex(m, bio_write) == 1 && BIO_meth_set_read_ex(m, bio_read) == 1 &&
        BIO_meth_set_ctrl(m, bio_ctrl) == 1 && BIO_meth_set_create(m, bio_create) == 1 &&
        BIO_meth_set_destroy(m, bio_destroy) == 1) {
      method = m;
      method_type = type;
    } else if (m != nullptr) {
      BIO_meth_free(m);
    }
  });
  return method;
}

timeval to_timeval(std::chrono::nanoseconds d) {
  const auto us = std::max<std::int64_t>(std::chrono::ceil<std::chrono::microseconds>(d).count(), 1000);
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

}  // namespace

std::string error_text(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

bool valid_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

std::expected<UniqueFd, int> connect_tcp(const SocketAddr& to, std::chrono::nanoseconds limit) {
  sockaddr_storage sa;
  const socklen_t len = to_sockaddr(to, sa);
  auto connected = connect_until(reinterpret_cast<const sockaddr*>(&sa), len, deadline_in(limit));
  if (!connected) return std::unexpected(connected.error());
  UniqueFd fd = std::move(*connected);
  // Blocking from here on, each read and write bounded by the socket's own time limits.
  const int one = 1;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

bool set_io_limits(int fd, std::chrono::nanoseconds read, std::chrono::nanoseconds write) {
  const timeval r = to_timeval(read), w = to_timeval(write);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) == 0;
}

bool attach(SSL* ssl, int fd) {
  BIO_METHOD* method = socket_method();
  if (method == nullptr) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  state(bio)->fd = fd;
  SSL_set_bio(ssl, bio, bio);  // the connection owns the BIO from here on
  return true;
}

bool set_deadline(SSL* ssl, clock::Instant deadline) {
  BIO* bio = SSL_get_rbio(ssl);
  if (bio == nullptr || method == nullptr || BIO_method_type(bio) != method_type) return false;
  state(bio)->deadline = deadline;
  return true;
}

int last_socket_errno(SSL* ssl) {
  BIO* bio = SSL_get_rbio(ssl);
  if (bio == nullptr || method == nullptr || BIO_method_type(bio) != method_type) return 0;
  const SocketState* s = state(bio);
  return s != nullptr ? s->last_errno : 0;
}

}  // namespace tolvaran::platform::tls
