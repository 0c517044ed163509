// Before SDL connects (Xlib's XOpenDisplay waits for ever on a server that
// accepts a connection and never answers: a stopped Xvfb, a dead forward),
// the X server that DISPLAY names is asked for its first answer on a socket
// of our own: a connection setup, and a wait for the first byte of the reply
// with a deadline and break requests live.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/displays/devices.h"
#include "machine/machine_internal.h"

namespace machine::display {
namespace {

// A live server answers its setup in milliseconds; an X server started on
// demand (Xwayland) within a second or two.
constexpr uint64_t kAnswerWaitNs = 5'000'000'000;

enum class Probe : uint8_t { Answered, Silent, Unreachable };

// Waits for `events` on `fd` until `deadline` (CLOCK_MONOTONIC), a break
// request running its handler meanwhile. False at the deadline.
bool waitFor(int fd, short events, uint64_t deadline) {
  bool watchBreaks = detail::breakPipeFd() >= 0;
  for (;;) {
    const uint64_t now = detail::monotonicNowNs();
    if (now >= deadline) return false;
    const uint64_t left = deadline - now;
    const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                        static_cast<long>(left % 1'000'000'000)};
    pollfd watched[2] = {{fd, events, 0}, {detail::breakPipeFd(), POLLIN, 0}};
    const int ready = ppoll(watched, watchBreaks ? 2 : 1, &wait, nullptr);
    detail::checkBreak();  // a break ends the program here
    if (ready > 0 && watched[0].revents != 0) return true;
    // A wake-up that was no break (Ctrl-Z) leaves its byte for the main line;
    // a signal still ends the wait on its own.
    if (ready > 0 && watchBreaks && watched[1].revents != 0) watchBreaks = false;
  }
}

// Connects `fd` (non-blocking) to `address` by the deadline.
bool connectBy(int fd, const sockaddr* address, socklen_t length, uint64_t deadline) {
  if (connect(fd, address, length) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  if (!waitFor(fd, POLLOUT, deadline)) return false;
  int failure = 0;
  socklen_t size = sizeof failure;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
}

// Sends a connection setup (little-endian, protocol 11.0, no authorization)
// and waits for the first byte of the reply: success, failure or a demand
// for authentication all mean a server that answers.
Probe askServer(int fd, uint64_t deadline) {
  static constexpr unsigned char kSetup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (send(fd, kSetup, sizeof kSetup, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kSetup)) {
    return Probe::Unreachable;
  }
  if (!waitFor(fd, POLLIN, deadline)) return Probe::Silent;
  unsigned char status = 0;
  return recv(fd, &status, 1, 0) == 1 ? Probe::Answered : Probe::Unreachable;
}

Probe probeAddress(const sockaddr* address, socklen_t length, uint64_t deadline) {
  const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Probe::Unreachable;
  const Probe probe =
      connectBy(fd, address, length, deadline) ? askServer(fd, deadline) : Probe::Unreachable;
  close(fd);
  return probe;
}

// The local server's sockets as Xlib tries them: the abstract name, then the path.
Probe probeLocal(int number, uint64_t deadline) {
  Probe probe = Probe::Unreachable;
  for (const bool abstract : {true, false}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int written = std::snprintf(address.sun_path + (abstract ? 1 : 0),
                                      sizeof address.sun_path - 1, "/tmp/.X11-unix/X%d", number);
    if (written <= 0) return Probe::Unreachable;
    const socklen_t length = static_cast<socklen_t>(
        offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(written) + (abstract ? 1 : 0));
    probe = probeAddress(reinterpret_cast<const sockaddr*>(&address), length, deadline);
    if (probe != Probe::Unreachable) return probe;
  }
  return probe;
}

// A server over TCP (port 6000 + number), named by a numeric address or
// localhost; other names are not looked up (a name lookup can stall too).
// Answered when it cannot tell: SDL then connects as it always did.
Probe probeTcp(const char* host, int number, uint64_t deadline) {
  if (std::strcmp(host, "localhost") == 0) host = "127.0.0.1";
  const auto port = static_cast<uint16_t>(6000 + number);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return probeAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, deadline);
  }
  if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return probeAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, deadline);
  }
  return Probe::Answered;
}

}  // namespace

bool xServerAnswers(char* reason, std::size_t reasonSize) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return true;  // a Wayland session
  // [protocol/][host]:number[.screen]; a path (launchd's) is left to Xlib.
  const char* name = display;
  if (std::strncmp(name, "unix/", 5) == 0 || std::strncmp(name, "tcp/", 4) == 0) {
    name = std::strchr(name, '/') + 1;
  }
  const char* colon = std::strrchr(name, ':');
  if (display[0] == '/' || colon == nullptr || colon - name >= 256) return true;
  char* end = nullptr;
  const long number = std::strtol(colon + 1, &end, 10);
  if (end == colon + 1 || number < 0 || number > 59535 || (*end != '\0' && *end != '.')) {
    return true;
  }
  char host[256];
  std::memcpy(host, name, static_cast<std::size_t>(colon - name));
  host[colon - name] = '\0';
  const uint64_t deadline = detail::monotonicNowNs() + kAnswerWaitNs;
  const bool local = host[0] == '\0' || std::strcmp(host, "unix") == 0;
  const Probe probe = local ? probeLocal(static_cast<int>(number), deadline)
                            : probeTcp(host, static_cast<int>(number), deadline);
  if (probe == Probe::Silent) {
    detail::formatError(reason, reasonSize, "the X server of DISPLAY %s does not answer", display);
    return false;
  }
  return true;  // unreachable: SDL names the reason
}

}  // namespace machine::display
