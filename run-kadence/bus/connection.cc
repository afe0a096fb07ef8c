// A D-Bus connection: the socket, the EXTERNAL authentication, and the reading of answers and
// signals under one deadline.
#include "run-kadence/bus/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kadence::bus {
namespace {

constexpr size_t kReadChunk = 4096;
// The server's answer to the authentication is one short line.
constexpr size_t kMaxAuthLine = 512;

Error timedOut() { return Error("timed out", ErrorKind::kSystem, ETIMEDOUT); }

// Waits until fd is ready for events or the deadline passes.
Status waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return timedOut();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left + 1));
    if (r > 0) return std::nullopt;
    if (r < 0 && errno != EINTR) return SystemError(errno);
  }
}

std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

}  // namespace

Result<Connection> Connection::Open(const std::string& path, bool hello,
                                    Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return PathError("connect", path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: a listener whose backlog is full fails the connect at once instead of
  // holding the run.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return SystemError(errno);
  if (RetryOnEintr([&] {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      }) != 0)
    return PathError("connect", path, errno);
  Connection c(std::move(fd), deadline);

  // The whole opening in one write, as the bus library sends it: the authentication, BEGIN
  // (which assumes it succeeds), and on a bus the hello. Its answer, this connection's name, is
  // not needed: a failed hello ends the connection, which the calls behind it then see.
  std::string opening =
      std::string(1, '\0') + "AUTH EXTERNAL " + hex(std::to_string(::geteuid())) + "\r\nBEGIN\r\n";
  if (hello) {
    Message m;
    m.serial = ++c.serial_;
    m.destination = "org.freedesktop.DBus";
    m.path = "/org/freedesktop/DBus";
    m.interface = "org.freedesktop.DBus";
    m.member = "Hello";
    opening += Encode(m);
  }
  if (Status err = c.writeAll(opening)) return *err;
  std::string line;
  for (;;) {
    const size_t end = c.in_.find("\r\n");
    if (end != std::string::npos) {
      line = c.in_.substr(0, end);
      c.in_.erase(0, end + 2);
      break;
    }
    if (c.in_.size() > kMaxAuthLine) return Error("authentication: overlong answer");
    if (Status err = c.receive()) return Error::Wrap("authentication", *err);
  }
  if (line.rfind("OK ", 0) != 0) return Error("authentication refused: " + line);
  return c;
}

Result<uid_t> Connection::PeerUid() const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return SystemError(errno);
  return peer.uid;
}

Status Connection::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer gone must not end the run by SIGPIPE, whose disposition the command
    // inherits untouched.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN) {
      if (Status err = waitFor(fd_.get(), POLLOUT, deadline_)) return err;
    } else if (errno != EINTR) {
      return Error::Wrap("send", SystemError(errno));
    }
  }
  return std::nullopt;
}

Result<uint32_t> Connection::Send(Message m) {
  m.serial = ++serial_;
  if (Status err = writeAll(Encode(m))) return *err;
  return m.serial;
}

Status Connection::receive() {
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return std::nullopt;
    }
    if (n == 0) return Error("the peer closed the connection");
    if (errno == EAGAIN) {
      if (Status err = waitFor(fd_.get(), POLLIN, deadline_)) return err;
    } else if (errno != EINTR) {
      return Error::Wrap("receive", SystemError(errno));
    }
  }
}

Status Connection::readMore() {
  if (Status err = receive()) return err;
  while (in_.size() >= 16) {
    Result<size_t> size = MessageSize(in_);
    if (!size) return size.error();
    if (in_.size() < *size) break;
    Result<Message> m = Decode(std::string_view(in_).substr(0, *size));
    in_.erase(0, *size);
    if (!m) return m.error();
    if (m->type == MessageType::kMethodReturn || m->type == MessageType::kError) {
      replies_.emplace(m->replySerial, std::move(*m));
    } else if (m->type == MessageType::kSignal) {
      signals_.push_back(std::move(*m));
    }
    // Calls to this side and messages of unknown types are not for it.
  }
  return std::nullopt;
}

Result<Message> Connection::Reply(uint32_t serial) {
  for (;;) {
    const auto it = replies_.find(serial);
    if (it != replies_.end()) {
      Message m = std::move(it->second);
      replies_.erase(it);
      return m;
    }
    if (Status err = readMore()) return *err;
  }
}

Result<Message> Connection::Signal(const std::function<bool(const Message&)>& match) {
  for (size_t seen = 0;;) {
    for (; seen < signals_.size(); ++seen) {
      if (!match(signals_[seen])) continue;
      Message m = std::move(signals_[seen]);
      signals_.erase(signals_.begin() + static_cast<std::ptrdiff_t>(seen));
      return m;
    }
    if (Status err = readMore()) return *err;
  }
}

std::string ErrorText(const Message& m) {
  std::string text = m.errorName;
  std::string message;
  if (m.signature.rfind('s', 0) == 0 && Reader(m.body, m.bigEndian).String(&message) &&
      !message.empty())
    text += ": " + message;
  return text;
}

}  // namespace kadence::bus
