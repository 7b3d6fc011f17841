// One request to the loopback sign-in listener, which any local process or page can reach: read
// from a socket, checked and answered as the listener does.
#include "accounts/callback_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return 0;
  // The whole request is sent and the sending side closed, so the read ends at its end; the
  // harness's largest input fits the socket's buffer.
  const int buffer = 1 << 20;
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(ends[0], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(ends[0], SHUT_WR);
  vellumark::accounts::detail::serve_connection(ends[1], 1420);
  ::close(ends[1]);
  char reply[4096];
  while (::recv(ends[0], reply, sizeof reply, 0) > 0) {
  }
  ::close(ends[0]);
  return 0;
}
